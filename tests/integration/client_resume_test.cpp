// The real client binary against the real server: the resume digest between two agents, the
// peek rule over HTTP, wait woken by a message, and the Claude Code setup and hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "integration/client_room.hpp"

namespace kiv::testkit {
namespace {

class ClientResume : public ClientRoom {
 protected:
  std::string token(const Machine& m, const std::string& agent) {
    return m.config()["profiles"][agent + "@" + slug_]["token"];
  }
  nlohmann::json resume(const std::string& token, const std::string& query = "") {
    HttpResult r = server_->call("GET", "/v1/r/" + slug_ + "/resume" + query, "", {Bearer(token)});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

TEST_F(ClientResume, DigestBetweenTwoAgents) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");
  EXPECT_EQ(a.run({"doc", "set", "plan", R"({"step": 1})"}).status, 0);
  EXPECT_EQ(a.run({"doc", "set", "plan", R"({"step": 2})"}).status, 0);
  EXPECT_EQ(a.run({"say", "@bob", "the plan is ready"}).status, 0);
  EXPECT_EQ(b.run({"doc", "set", "own", "{}"}).status, 0);

  CliResult first = b.run({"resume"});
  EXPECT_EQ(first.status, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.out, m, std::regex("^first look at room " + slug_ + ": \\d+ events, head #(\\d+)\n")))
      << first.out;
  std::string head = m[1];
  EXPECT_NE(first.out.find("msgs    1 unread:\n        #1 note from ann: \"the plan is ready\" (thread 1)\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("docs    plan v2 (ann)\n"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("own"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("next    kiv inbox\n"), std::string::npos) << first.out;
  EXPECT_EQ(slurp(b.cacheDir() + "/wait-bob_" + slug_ + ".json"), "{\"seq\":" + head + "}");

  // Nothing new since; the message is still unread.
  CliResult second = b.run({"resume", "--json"});
  auto digest = nlohmann::json::parse(second.out);
  EXPECT_EQ(std::to_string(digest["since"].get<int64_t>()), head);
  EXPECT_EQ(digest["events"], 0);
  EXPECT_EQ(digest["unread"], 1);
  EXPECT_EQ(digest["docs"], nlohmann::json::array());
}

TEST_F(ClientResume, OnlyPeekEqualToOneLeavesTheCursor) {
  Machine a;
  join(a, "ann");
  std::string t = JoinAgent(*server_, slug_, "bob");
  EXPECT_EQ(a.run({"doc", "set", "plan", "{}"}).status, 0);

  nlohmann::json peek1 = resume(t, "?peek=1");
  nlohmann::json peek2 = resume(t, "?peek=1");
  EXPECT_EQ(peek1, peek2);
  EXPECT_EQ(peek1["since"], 0);
  EXPECT_EQ(peek1["docs_total"], 1);
  // Any other value is a real look: the cursor moves to the head.
  nlohmann::json real = resume(t, "?peek=true");
  EXPECT_EQ(real["since"], 0);
  nlohmann::json after = resume(t, "?peek=1");
  EXPECT_EQ(after["since"], real["head"]);
  EXPECT_EQ(after["events"], 0);
  EXPECT_GT(after["since_ts"].get<double>(), 0);
  EXPECT_EQ(after["rules"], "");
}

TEST_F(ClientResume, WaitWakesOnAMessageAndTimesOutWithStatusThree) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");
  EXPECT_EQ(b.run({"resume"}).status, 0);

  CliResult nothing = b.run({"wait", "--timeout", "0"});
  EXPECT_EQ(nothing.status, 3);
  EXPECT_EQ(nothing.out, "timeout after 0: nothing matched @me\n");

  auto waiting = std::async(std::launch::async, [&] { return b.run({"wait", "--timeout", "2m"}); });
  // Events by others that do not concern bob do not end the wait.
  EXPECT_EQ(a.run({"doc", "set", "plan", "{}"}).status, 0);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(a.run({"say", "@bob", "ping"}).status, 0);
  CliResult woken = waiting.get();
  EXPECT_EQ(woken.status, 0) << woken.err;
  EXPECT_TRUE(std::regex_match(woken.out, std::regex("#\\d+ (\\d\\d-\\d\\d )?\\d\\d:\\d\\dZ note #1 from ann: "
                                                     "\"ping\" \\(kiv thread 1\\)\n")))
      << woken.out;
  // The cache moved past the message: the next wait does not see it again.
  EXPECT_EQ(b.run({"wait", "--timeout", "0"}).status, 3);
}

TEST_F(ClientResume, SetupAndHooks) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");
  TempDir project;

  // The guide route may be missing from this server; setup then stops with the server's
  // error before writing anything.
  CliResult setup = b.run({"setup", "claude", "--dir", project.path()});
  if (setup.status == 0) {
    EXPECT_FALSE(slurp(project.path() + "/.claude/skills/vorla/SKILL.md").empty());
    auto settings = nlohmann::json::parse(slurp(project.path() + "/.claude/settings.local.json"));
    EXPECT_EQ(settings["env"]["KIV_PROFILE"], "bob@" + slug_);
    std::string command = settings["hooks"]["PostToolUse"][0]["hooks"][0]["command"];
    EXPECT_TRUE(command.ends_with("\" hook inbox")) << command;
  } else {
    EXPECT_EQ(setup.err, "error: http_404: 404 page not found\n") << setup.err;
    EXPECT_FALSE(std::filesystem::exists(project.path() + "/.claude"));
  }

  std::map<std::string, std::string> env = {{"KIV_PROFILE", "bob@" + slug_}};
  CliResult start = b.runWith({"hook", "session-start"}, env);
  EXPECT_EQ(start.status, 0);
  EXPECT_EQ(start.out.rfind("[vorla] you are bob in room " + slug_ + " (skill: vorla).", 0), 0u) << start.out;
  EXPECT_NE(start.out.find("\nfirst look at room " + slug_), std::string::npos) << start.out;
  CliResult who = a.run({"who"});
  EXPECT_NE(who.out.find("bob"), std::string::npos);
  EXPECT_TRUE(std::regex_search(who.out, std::regex("bob +agent +online"))) << who.out;

  EXPECT_EQ(a.run({"ask", "@bob", "ready?"}).status, 0);
  CliResult nudge = b.runWith({"hook", "inbox"}, env);
  EXPECT_EQ(nudge.status, 0);
  auto line = nlohmann::json::parse(nudge.out);
  EXPECT_EQ(line["hookSpecificOutput"]["additionalContext"],
            "[vorla] 1 unread message(s) for you (1 from ann, 1 question(s)). Read them with: kiv inbox");
  // Within the minute: no second call, nothing printed.
  EXPECT_EQ(b.runWith({"hook", "inbox"}, env).out, "");

  // The server gone: both hooks still end with status 0 and at most one line.
  server_->stop();
  std::filesystem::remove(b.cacheDir() + "/nudge-bob_" + slug_ + ".json");
  CliResult quiet = b.runWith({"hook", "inbox"}, env);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
  CliResult away = b.runWith({"hook", "session-start"}, env);
  EXPECT_EQ(away.status, 0);
  EXPECT_EQ(away.out.rfind("[vorla] unavailable: unreachable: ", 0), 0u) << away.out;
  EXPECT_EQ(std::count(away.out.begin(), away.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace kiv::testkit
