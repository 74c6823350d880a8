#pragma once
// A fixture that points the client's configuration and cache into a fresh temporary directory,
// and runs the client in-process with captured streams.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/commands.hpp"
#include "client/config.hpp"

namespace kiv::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

class ClientEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiv-client-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("KIV_CONFIG", (dir_ + "/config/config.json").c_str(), 1);
    ::setenv("KIV_CACHE", (dir_ + "/cache").c_str(), 1);
    ::unsetenv("KIV_PROFILE");
  }
  void TearDown() override {
    ::unsetenv("KIV_CONFIG");
    ::unsetenv("KIV_CACHE");
    ::unsetenv("KIV_PROFILE");
    std::filesystem::remove_all(dir_);
  }

  // Saves one profile "p" (the default) that talks to `url`.
  void useServer(const std::string& url, const std::string& room = "lab") {
    client::Config config;
    config.profiles["p"] = client::Profile{url, room, "me", "kiv_secrettoken"};
    config.default_name = "p";
    client::saveConfig(config);
  }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    client::Io io{in, out, err};
    RunResult r;
    r.status = client::RunWith(args, io);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  std::string dir_;
};

}  // namespace kiv::testing
