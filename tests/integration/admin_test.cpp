// The operator's command against a data directory, alone and beside a running server:
// listings, quota, ban, maintenance with backups and their rotation, and malformed commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "store/store.hpp"
#include "testkit/testkit.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testkit::CliResult;
using testkit::RunKiv;
using testkit::ServerProcess;

const std::string kUsage =
    "usage: kiv admin users | rooms | reports | ban <email> | unban <email> | quota <room> <GB> | maintain [keep]\n";

CliResult admin(const std::string& data, std::vector<std::string> args) {
  args.insert(args.begin(), "admin");
  return RunKiv(args, {{"KIV_DATA", data}});
}

// Waits until the wall clock enters a new second, so that two backups get different names.
void nextSecond() {
  auto second = static_cast<int64_t>(Now());
  while (static_cast<int64_t>(Now()) == second) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<std::string> backupsIn(const std::string& data) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data + "/backups")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The path on the "backup:" line of maintenance's output.
std::string backupPath(const std::string& out) {
  auto at = out.find("backup: ");
  if (at == std::string::npos) return "";
  return out.substr(at + 8, out.find('\n', at) - at - 8);
}

TEST(AdminCommand, MalformedCommandsPrintTheUsageAndChangeNothing) {
  testkit::TempDir dir;
  std::string data = dir.path() + "/data";
  // Without a command the store is not even opened.
  CliResult none = admin(data, {});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, kUsage);
  EXPECT_FALSE(fs::exists(data));

  const std::vector<std::vector<std::string>> cases = {
      {"nope"},          {"USERS"},          {"ban"},
      {"unban"},         {"quota"},          {"quota", "room"},
      {"quota", "room", "abc"}, {"quota", "room", "1.5GB"}, {"quota", "room", ""},
      {"quota", "room", "-1"},  {"quota", "room", "nan"},   {"quota", "room", "1e300"},
      {"maintain", "1.5"},      {"maintain", "-1"},         {"maintain", "two"},
      {"maintain", ""},         {"maintain", "2", "3"},     {"maintain", "99999999999999999999"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += "[" + a + "]";
    SCOPED_TRACE(line);
    CliResult r = admin(data, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(data + "/backups"));
}

TEST(AdminCommand, AStoreThatCannotBeOpenedIsAnErrorOnStandardError) {
  testkit::TempDir dir;
  std::string file = dir.path() + "/plain-file";
  { std::ofstream(file) << "x"; }
  CliResult r = admin(file, {"users"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

TEST(AdminCommand, ListsQuotaBanAndPurgeWhileTheServerServes) {
  ServerProcess server;
  std::string data = server.dataDir() + "/data";
  std::string slug = testkit::SeedRoom(server, "Team", "owner@example.com");
  ASSERT_EQ(slug, "team");
  std::string token = testkit::JoinAgent(server, slug, "bot");
  auto auth = std::vector<std::string>{testkit::Bearer(token)};

  CliResult users = admin(data, {"users"});
  ASSERT_EQ(users.status, 0) << users.err;
  EXPECT_NE(users.out.find("[banned_at=null created_at="), std::string::npos) << users.out;
  EXPECT_NE(users.out.find(" email=\"owner@example.com\" id="), std::string::npos) << users.out;
  EXPECT_NE(users.out.find(" last_login_at=null rooms=1]\n"), std::string::npos) << users.out;

  CliResult rooms = admin(data, {"rooms"});
  ASSERT_EQ(rooms.status, 0) << rooms.err;
  EXPECT_EQ(rooms.out.rfind("[agents=1 bytes=0 created_at=", 0), 0u) << rooms.out;
  EXPECT_NE(rooms.out.find(" deleted_at=null id="), std::string::npos) << rooms.out;
  EXPECT_NE(rooms.out.find(" members=1 owner=\"owner@example.com\" slug=\"team\"]\n"), std::string::npos) << rooms.out;

  CliResult reports = admin(data, {"reports"});
  EXPECT_EQ(reports.status, 0);
  EXPECT_EQ(reports.out, "");

  // The server applies the new quota at once; the amount may have a fraction.
  CliResult quota = admin(data, {"quota", slug, "1.5"});
  EXPECT_EQ(quota.status, 0) << quota.err;
  EXPECT_EQ(quota.out, "");
  EXPECT_EQ(server.call("GET", "/v1/r/" + slug + "/usage", "", auth).json().value("quota_bytes", int64_t{0}),
            1610612736);

  const std::vector<std::pair<std::vector<std::string>, std::string>> misses = {
      {{"quota", "nosuch", "1"}, "error: not_found: no room nosuch\n"},
      {{"ban", "Nobody@Example.com"}, "error: not_found: no user Nobody@Example.com\n"},
      {{"unban", "nobody@example.com"}, "error: not_found: no user nobody@example.com\n"},
  };
  for (const auto& [args, err] : misses) {
    SCOPED_TRACE(args[0]);
    CliResult r = admin(data, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }

  // A ban deletes the owner's room: the agent's token stops working on the running server.
  CliResult ban = admin(data, {"ban", "OWNER@example.com"});
  EXPECT_EQ(ban.status, 0) << ban.err;
  EXPECT_EQ(server.call("GET", "/v1/r/" + slug + "/usage", "", auth).status, 401);
  EXPECT_EQ(admin(data, {"rooms"}).out.find("deleted_at=null"), std::string::npos);

  // A week and a day later, maintenance purges the room, and its slug is free again.
  {
    auto store = store::Store::Open(data, int64_t{1} << 30, store::Limits{});
    store->Write([&](store::Tx& tx) { tx.exec("UPDATE rooms SET deleted_at=?", Now() - 8 * 86400); });
  }
  CliResult maintain = admin(data, {"maintain"});
  ASSERT_EQ(maintain.status, 0) << maintain.err;
  EXPECT_EQ(maintain.out.substr(0, maintain.out.find('\n') + 1),
            "gc: {Rooms:1 Blobs:0 Chunks:0 Events:0 ChunkFiles:0}\n");
  EXPECT_EQ(admin(data, {"rooms"}).out, "");
  EXPECT_EQ(admin(data, {"unban", "owner@example.com"}).status, 0);
  EXPECT_EQ(testkit::SeedRoom(server, "Team", "owner@example.com"), "team");
  EXPECT_EQ(server.call("GET", "/healthz").status, 200);
}

TEST(AdminCommand, MaintainKeepsTheNewestBackupsAndEachIsACompleteDatabase) {
  ServerProcess server;
  std::string data = server.dataDir() + "/data";
  testkit::SeedRoom(server, "Team");
  std::vector<std::string> made;
  for (int run = 0; run < 3; ++run) {
    if (run > 0) nextSecond();
    CliResult r = admin(data, {"maintain"});
    ASSERT_EQ(r.status, 0) << r.err;
    made.push_back(backupPath(r.out));
  }
  EXPECT_EQ(backupsIn(data).size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat((data + "/backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  nextSecond();
  CliResult keep2 = admin(data, {"maintain", "2"});
  ASSERT_EQ(keep2.status, 0) << keep2.err;
  std::string newest = backupPath(keep2.out);
  EXPECT_EQ(newest.rfind(data + "/backups/kiv-", 0), 0u) << newest;
  EXPECT_EQ(backupsIn(data),
            (std::vector<std::string>{fs::path(made[2]).filename().string(), fs::path(newest).filename().string()}));
  {
    store::Db copy(newest);
    store::Q q(copy);
    EXPECT_EQ(q.one<std::string>("SELECT slug FROM rooms").value_or(""), "team");
    EXPECT_EQ(q.one<std::string>("PRAGMA integrity_check").value_or(""), "ok");
  }

  nextSecond();
  CliResult none = admin(data, {"maintain", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(backupsIn(data).empty());
  EXPECT_EQ(server.call("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace kiv
