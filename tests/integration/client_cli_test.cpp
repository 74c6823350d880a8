// The real client binary where no real server is needed or where a fault must be injected:
// dispatch and parser edge cases, a corrupt configuration, retries with one Idempotency-Key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "client/fake_server.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using kiv::testing::FakeServer;
using kiv::testing::Recorded;
using kiv::testing::Reply;

class ClientCli : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"KIV_CONFIG", dir_.path() + "/kiv/config.json"}, {"KIV_CACHE", dir_.path() + "/cache"}};
  }
  CliResult run(const std::vector<std::string>& args, const std::string& input = "") const {
    return RunKiv(args, env(), input, 60);
  }
  void writeConfig(const std::string& text) const {
    std::filesystem::create_directories(dir_.path() + "/kiv");
    std::ofstream(dir_.path() + "/kiv/config.json") << text;
  }
  void useServer(const std::string& url) const {
    writeConfig(nlohmann::json{{"profiles", {{"p", {{"url", url}, {"room", "lab"}, {"agent", "me"},
                                                    {"token", "kiv_hiddenhiddenhidden"}}}}},
                               {"default", "p"}}
                    .dump());
  }
  TempDir dir_;
};

TEST_F(ClientCli, StatusesOfHelpUnknownsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
    std::string err;
  } cases[] = {
      {{}, 0, "kiv: talk to a vorla room.", ""},
      {{"help"}, 0, "kiv: talk to a vorla room.", ""},
      {{"--json"}, 2, "kiv: talk to a vorla room.", ""},
      {{"--json", "help"}, 2, "", "unknown command \"help\"; run kiv help\n"},
      {{"nope"}, 2, "", "unknown command \"nope\"; run kiv help\n"},
      {{"say", "--colour", "red"}, 2, "", "error: unknown option --colour (kiv <command> --help)\n"},
      {{"inbox", "--limit"}, 2, "", "error: --limit needs a value\n"},
      {{"ask", "-h"}, 0, "kiv ask @name \"question\" [--wait 30m] [--urgent]: ask, optionally wait for the answer\n", ""},
      {{"say", "@b"}, 1, "", "error: usage: kiv say @name \"text\"\n"},
      {{"version"}, 0, "kiv ", ""},
  };
  for (const auto& c : cases) {
    CliResult r = run(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << label << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST_F(ClientCli, CorruptConfigurationFailsEveryCommandWithItsPath) {
  writeConfig(R"({"profiles": {"p": {"token": "kiv_leakleakleak)");
  for (auto args : std::vector<std::vector<std::string>>{{"inbox"}, {"profiles"}, {"whoami", "--json"}}) {
    CliResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("error: " + dir_.path() + "/kiv/config.json: ", 0), 0u) << r.err;
    EXPECT_EQ((r.out + r.err).find("leak"), std::string::npos) << r.err;
  }
}

TEST_F(ClientCli, RetriesSendOneIdempotencyKeyAndNeverShowTheToken) {
  int calls = 0;
  FakeServer server([&](const Recorded&) {
    if (++calls < 3) return Reply{503, "upstream restarting", {{"Content-Type", "text/plain"}}};
    return Reply{201, R"({"id":5,"thread":5,"seq":9})"};
  });
  useServer(server.url() + "//");
  auto start = std::chrono::steady_clock::now();
  CliResult r = run({"say", "@b", "hi"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent #5 (thread 5)\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.target, "/v1/r/lab/messages");
    EXPECT_EQ(req.header("idempotency-key"), reqs[0].header("idempotency-key"));
    EXPECT_EQ(req.header("authorization"), "Bearer kiv_hiddenhiddenhidden");
    EXPECT_EQ(req.header("user-agent").rfind("kiv/", 0), 0u);
  }
  EXPECT_EQ(reqs[0].header("idempotency-key").size(), 32u);
  EXPECT_GE(took, std::chrono::seconds(6));  // 2 s, then 4 s
  EXPECT_EQ((r.out + r.err).find("hidden"), std::string::npos);
}

TEST_F(ClientCli, ErrorsAfterTheLastAttemptAndAtOnceForClientErrors) {
  FakeServer server([](const Recorded& r) {
    if (r.method == "GET") return Reply{404, "404 page not found\n", {{"Content-Type", "text/plain"}}};
    return Reply{504, R"({"error":"gateway","message":"too slow"})"};
  });
  useServer(server.url());
  CliResult missing = run({"thread", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: http_404: 404 page not found\n");
  EXPECT_EQ(server.requests().size(), 1u);

  CliResult slow = run({"say", "@b", "x"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.err, "error: gateway: too slow\n");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(ClientCli, UnreachableServerNamesTheUrl) {
  std::string url = "http://127.0.0.1:" + std::to_string(kiv::testing::closedPort());
  useServer(url);
  CliResult r = run({"whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: unreachable: " + url + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("hidden"), std::string::npos);
}

TEST_F(ClientCli, JoinAgainstANonJsonServer) {
  FakeServer server([](const Recorded&) { return Reply{502, "<html>bad gateway</html>", {{"Content-Type", "text/html"}}}; });
  CliResult r = run({"join", "ABCD-EFGH", "--url", server.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: unexpected answer from " + server.url() + ": ", 0), 0u) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);  // never retried
  EXPECT_EQ(reqs[0].target, "/v1/join");
  EXPECT_FALSE(reqs[0].hasHeader("authorization"));
  EXPECT_FALSE(reqs[0].hasHeader("idempotency-key"));
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["code"], "ABCD-EFGH");
  EXPECT_NE(body["client"].get<std::string>().find(" kiv "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/kiv/config.json"));
}

}  // namespace
}  // namespace kiv::testkit
