#pragma once
// Agents of one room on their own machines, each running the real client binary against a real
// server: a fixture shared by the client's integration tests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "testkit/testkit.hpp"

namespace kiv::testkit {

// A file's whole content; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the file, making its folders first.
inline void spill(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// One machine of one agent: its own configuration and cache.
class Machine {
 public:
  Machine() : env_{{"KIV_CONFIG", dir_.path() + "/config/config.json"}, {"KIV_CACHE", dir_.path() + "/cache"}} {}
  CliResult run(const std::vector<std::string>& args, const std::string& input = "", int timeout_s = 120) const {
    return RunKiv(args, env_, input, timeout_s);
  }
  // In the folder `cwd`, as a shell there would run it.
  CliResult runIn(const std::string& cwd, const std::vector<std::string>& args) const {
    return RunKiv(args, env_, "", 120, cwd);
  }
  CliResult runWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra) const {
    auto env = env_;
    env.insert(extra.begin(), extra.end());
    return RunKiv(args, env);
  }
  std::string configPath() const { return env_.at("KIV_CONFIG"); }
  std::string cacheDir() const { return env_.at("KIV_CACHE"); }
  nlohmann::json config() const {
    std::ifstream in(configPath());
    return nlohmann::json::parse(in);
  }

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

class ClientRoom : public ::testing::Test {
 protected:
  // A server per test: joins are rate-limited per client address, and every join here comes from
  // the same loopback address.
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    static std::atomic<int> rooms{0};
    int n = ++rooms;
    room_name_ = "Room " + std::to_string(n);
    // A person owns only a few rooms, so every room gets its own owner.
    slug_ = SeedRoom(*server_, room_name_, "owner" + std::to_string(n) + "@example.com");
  }

  // Joins `agent` on `machine` and expects success.
  CliResult join(const Machine& machine, const std::string& agent, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"join", SeedJoinCode(*server_, slug_, agent), "--url", server_->url() + "/"};
    args.insert(args.end(), extra.begin(), extra.end());
    CliResult r = machine.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  static int firstNumber(const std::string& text, const std::string& after) {
    std::smatch m;
    std::regex re(after + "(\\d+)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string room_name_;
  std::string slug_;
};

}  // namespace kiv::testkit
