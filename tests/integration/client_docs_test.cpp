// The real client binary against the real server: two agents sharing docs and locks.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "integration/client_room.hpp"

namespace kiv::testkit {
namespace {

// A clock time as the client prints it: today's "HH:MMZ", or "MM-DD HH:MMZ" past midnight.
const std::string kClock = "(\\d\\d-\\d\\d )?\\d\\d:\\d\\dZ";

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// The versions cache of a profile; the "@" of a profile name is a "_" in the file's name.
std::string remembered(const Machine& m, const std::string& profile) {
  std::ifstream in(m.cacheDir() + "/versions-" + std::regex_replace(profile, std::regex("@"), "_") + ".json");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(ClientRoom, DocWritesFromTwoProfilesMeetTheConflictHint) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");

  // One profile writing twice: the second write is based on the version the first got back.
  CliResult first = a.run({"doc", "set", "plan", R"({"step": 1})"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "plan v1\n");
  EXPECT_EQ(a.run({"doc", "set", "plan", R"({"step": 2})"}).out, "plan v2\n");
  EXPECT_EQ(remembered(a, "ann@" + slug_), R"({"doc:plan":2})");

  // Another profile that never read the doc is told to read it first.
  CliResult blind = b.run({"doc", "set", "plan", R"({"step": 9})"});
  EXPECT_EQ(blind.status, 1);
  EXPECT_EQ(blind.out, "");
  EXPECT_EQ(blind.err,
            "error: plan exists at v2 (by ann); pass its version as the base, or force. Read the current version "
            "(kiv doc get plan), merge your change, then write with --base 2; or --force\n");

  CliResult read = b.run({"doc", "get", "plan"});
  EXPECT_TRUE(matches(read.out, "# plan v2 by ann \\d+s ago\n\\{\n \"step\": 2\n\\}\n")) << read.out;
  EXPECT_EQ(b.run({"doc", "set", "plan", R"({"step": 3})"}).out, "plan v3\n");

  // Now the first profile's remembered version is stale.
  CliResult stale = a.run({"doc", "set", "plan", R"({"step": 4})"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err,
            "error: plan is at v3 (by bob), not v2. Read the current version (kiv doc get plan), merge your change, "
            "then write with --base 3; or --force\n");
  EXPECT_EQ(remembered(a, "ann@" + slug_), R"({"doc:plan":2})");

  CliResult forced = a.run({"doc", "set", "plan", R"({"step": 4})", "--force"});
  EXPECT_EQ(forced.out, "plan v4\n") << forced.err;

  // Reading an old version leaves the remembered one alone, so the next write still succeeds.
  CliResult old = a.run({"doc", "get", "plan", "--version", "1", "--json"});
  auto doc = nlohmann::json::parse(old.out);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["data"], (nlohmann::json{{"step", 1}}));
  EXPECT_EQ(doc["actor"], "ann");
  EXPECT_EQ(a.run({"doc", "set", "plan", R"({"step": 5})"}).out, "plan v5\n");
}

TEST_F(ClientRoom, DocPatchRmListAndHistory) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");
  TempDir files;
  std::ofstream(files.path() + "/two.json") << R"({"owner": "ann"})";

  EXPECT_EQ(a.run({"doc", "set", "tasks/one", "-"}, R"({"a": 1, "b": 2})").out, "tasks/one v1\n");
  EXPECT_EQ(a.run({"doc", "set", "tasks/two", "@" + files.path() + "/two.json"}).out, "tasks/two v1\n");

  // A patch without a base applies to the head, whatever this profile saw last.
  EXPECT_EQ(b.run({"doc", "patch", "tasks/one", R"({"b": null, "c": "x"})"}).out, "tasks/one v2\n");
  EXPECT_EQ(a.run({"doc", "patch", "tasks/one", R"({"d": true})"}).out, "tasks/one v3\n");
  auto one = nlohmann::json::parse(a.run({"doc", "get", "tasks/one", "--json"}).out);
  EXPECT_EQ(one["data"], (nlohmann::json{{"a", 1}, {"c", "x"}, {"d", true}}));
  CliResult stale = b.run({"doc", "patch", "tasks/one", "{}", "--base", "2"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.err,
            "error: tasks/one is at v3 (by ann), not v2. Read the current version (kiv doc get tasks/one), merge your "
            "change, then write with --base 3; or --force\n");

  CliResult ls = b.run({"doc", "ls", "tasks/"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(matches(ls.out, "tasks/one {32}v3 {9}24 B ann {18}\\d+s ago\n"
                              "tasks/two {32}v1 {9}15 B ann {18}\\d+s ago\n"))
      << ls.out;
  auto listed = nlohmann::json::parse(b.run({"doc", "ls", "--json"}).out);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["Path"], "tasks/one");
  EXPECT_EQ(listed[0]["Version"], 3);
  EXPECT_EQ(listed[0]["Actor"], "ann");
  EXPECT_EQ(listed[0]["Bytes"], 24);
  EXPECT_TRUE(listed[0]["TS"].is_number());
  EXPECT_EQ(b.run({"doc", "ls", "elsewhere/"}).out, "no docs\n");

  // Deleting needs a base: the remembered one, or none at all.
  CliResult unread = b.run({"doc", "rm", "tasks/two"});
  EXPECT_EQ(unread.status, 1);
  EXPECT_EQ(unread.err,
            "error: pass the version you delete as the base, or force. Read the current version (kiv doc get "
            "tasks/two), merge your change, then write with --base 0; or --force\n");
  CliResult removed = a.run({"doc", "rm", "tasks/two"});
  EXPECT_EQ(removed.out, "tasks/two deleted (v2)\n") << removed.err;
  CliResult gone = a.run({"doc", "rm", "tasks/two", "--force"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "error: not_found: no doc tasks/two\n");
  // Deleting does not move the remembered version, so writing again names the deletion's number.
  CliResult after = a.run({"doc", "set", "tasks/two", "[1]"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err,
            "error: tasks/two is at v2 (by ann), not v1. Read the current version (kiv doc get tasks/two), merge your "
            "change, then write with --base 2; or --force\n");
  EXPECT_EQ(a.run({"doc", "set", "tasks/two", "[1]", "--base", "2"}).out, "tasks/two v3\n");

  CliResult history = b.run({"doc", "history", "tasks/two"});
  EXPECT_TRUE(matches(history.out, "v3    ann {18}" + kClock + "\nv2    ann {18}" + kClock +
                                       " deleted\nv1    ann {18}" + kClock + "\n"))
      << history.out;
  auto versions = nlohmann::json::parse(b.run({"doc", "history", "tasks/two", "--json"}).out);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[1]["Version"], 2);
  EXPECT_EQ(versions[1]["Deleted"], true);
  EXPECT_EQ(versions[1]["Actor"], "ann");
  EXPECT_EQ(versions[0]["Deleted"], false);
}

TEST_F(ClientRoom, LockRenewHeldUnlockAndLocks) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");
  EXPECT_EQ(a.run({"locks"}).out, "no locks\n");

  CliResult locked = a.run({"lock", "tasks/build:1", "--note", "compiling"});
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_TRUE(matches(locked.out, "locked tasks/build:1 until " + kClock + "\n")) << locked.out;
  CliResult renewed = a.run({"lock", "tasks/build:1", "--ttl", "30m", "--note", "still compiling"});
  EXPECT_TRUE(matches(renewed.out, "renewed tasks/build:1 until " + kClock + "\n")) << renewed.out;

  CliResult held = b.run({"lock", "tasks/build:1"});
  EXPECT_EQ(held.status, 2);
  EXPECT_TRUE(matches(held.out, "held by ann until " + kClock + " \\(still compiling\\)\n")) << held.out;
  EXPECT_EQ(held.err, "");

  CliResult list = b.run({"locks", "tasks/"});
  EXPECT_TRUE(matches(list.out, "tasks/build:1 {27} ann {17} until " + kClock + "  still compiling\n")) << list.out;
  auto leases = nlohmann::json::parse(b.run({"locks", "--json"}).out);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0]["name"], "tasks/build:1");
  EXPECT_EQ(leases[0]["holder"], "ann");
  EXPECT_EQ(leases[0]["note"], "still compiling");
  EXPECT_EQ(leases[0]["renewed"], false);
  EXPECT_TRUE(leases[0]["expires_at"].is_number());
  EXPECT_EQ(b.run({"locks", "other/"}).out, "no locks\n");

  CliResult refused = b.run({"unlock", "tasks/build:1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: forbidden: tasks/build:1 is held by ann; only they or the room's owner can release it\n");
  EXPECT_EQ(a.run({"unlock", "tasks/build:1"}).out, "unlocked tasks/build:1\n");
  EXPECT_EQ(a.run({"locks"}).out, "no locks\n");
  CliResult again = a.run({"unlock", "tasks/build:1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: not_found: no lock tasks/build:1\n");

  // Free again, so the other agent takes it.
  EXPECT_TRUE(matches(b.run({"lock", "tasks/build:1"}).out, "locked tasks/build:1 until " + kClock + "\n"));
  CliResult bad_name = a.run({"lock", "two words"});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(bad_name.err, "error: bad_name: invalid lock name \"two words\"\n");
}

TEST_F(ClientRoom, DocAndLockArgumentErrors) {
  Machine a;
  join(a, "ann");
  std::string usage = "error: usage: kiv doc get|set|patch|rm|ls|history <path> [json]\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;  // a prefix where the rest is the parser's wording
  } cases[] = {
      {{"doc", "set", "plan", "{\"a\": }"}, "", "error: not valid JSON: parse error at line 1, column 7: "},
      {{"doc", "set", "plan", "-"}, "{} {}", "error: not valid JSON: parse error at line 1, column 4: "},
      {{"doc", "patch", "plan", "@/nonexistent/patch.json"}, "",
       "error: open /nonexistent/patch.json: No such file or directory\n"},
      {{"doc", "set", "plan", "1", "--base", "v2"}, "", "error: --base must be a number\n"},
      {{"doc", "rm", "plan", "--base="}, "", "error: --base must be a number\n"},
      {{"doc", "remove", "plan"}, "", usage},
      {{"doc", "get"}, "", usage},
      {{"lock", "x", "--ttl", "1 h"}, "", "error: bad duration \"1 h\": use e.g. 90s, 30m, 4h, 2d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    CliResult r = a.run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(a.run({"doc", "ls"}).out, "no docs\n");
  EXPECT_EQ(a.run({"locks"}).out, "no locks\n");
  CliResult help = a.run({"help"});
  for (const std::string line : {"  kiv doc get|set|patch|rm|ls|history <path> [json|@file|-] [--base N] "
                                 "[--version N] [--force]\n",
                                 "  kiv lock <name> [--ttl 1h] [--note text]: take or renew a lock (exit 2 if someone "
                                 "else holds it)\n",
                                 "  kiv locks [prefix]\n", "  kiv unlock <name>\n",
                                 "  kiv usage: storage used against the room's quota\n"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kiv::testkit
