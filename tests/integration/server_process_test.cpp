// The server process from outside: health check, routing refusals, security headers,
// configuration from the environment and graceful shutdown.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <regex>
#include <thread>

#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Compares whole header values, so a change to the server's policy has to be repeated here word
// for word. The checks are EXPECTs, so one wrong header does not hide the others. Callers pass
// refusals as well as successes, because the 401, 404 and 405 answers must carry the same headers.
void expectSecurityHeaders(const HttpResult& r) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'self'");
}

TEST(ServerProcess, HealthRoutingAndHeaders) {
  ServerProcess server;
  auto health = server.call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true})");
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  expectSecurityHeaders(health);
  EXPECT_EQ(health.header("Strict-Transport-Security"), "");
  EXPECT_EQ(server.call("HEAD", "/healthz").status, 200);

  // Unknown addresses get the console's page; the agent API's the plain answer its client reads.
  auto missing = server.call("GET", "/no/such/path");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(missing.body.find("<title>Page not found</title>"), std::string::npos);
  expectSecurityHeaders(missing);
  auto missing_api = server.call("GET", "/v1/r/some-room/no-such-route");
  EXPECT_EQ(missing_api.status, 404);
  EXPECT_EQ(missing_api.body, "404 page not found\n");
  expectSecurityHeaders(missing_api);

  auto wrong = server.call("DELETE", "/healthz");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");
  expectSecurityHeaders(wrong);

  auto api = server.call("GET", "/v1/r/some-room/whoami");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.json()["error"], "unauthorized");
  EXPECT_EQ(api.json()["message"], "send Authorization: Bearer <token>");
  expectSecurityHeaders(api);

  auto lower = server.call("GET", "/v1/r/some-room/whoami", "", {"Authorization: bearer kiv_x"});
  EXPECT_EQ(lower.status, 401);

  std::string log = server.log();
  EXPECT_NE(log.find("vorla listening on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /no/such/path 404 "), std::string::npos) << log;
  // GET, HEAD and the refused DELETE have all gone to /healthz by now, and none of them may show
  // up here.
  EXPECT_EQ(log.find("/healthz"), std::string::npos) << "the health check leaves no access line";
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} vorla)")));
  EXPECT_EQ(server.stop(), 0);
}

TEST(ServerProcess, HstsOnlyForHttpsBase) {
  ServerProcess server(std::map<std::string, std::string>{{"KIV_BASE_URL", "https://kiv.example.com"}});
  EXPECT_EQ(server.call("GET", "/healthz").header("Strict-Transport-Security"), "max-age=31536000");
  // A 404 carries the header too. The value is in seconds: 365 * 24 * 3600 = 31536000.
  EXPECT_EQ(server.call("GET", "/nope").header("Strict-Transport-Security"), "max-age=31536000");
}

TEST(ServerProcess, MalformedRequestsAreRefusedNotFatal) {
  ServerProcess server;
  // JSON allows leading spaces, so this body is well formed; what stands out is its size, 2097152
  // spaces and two braces.
  auto big = server.call("POST", "/v1/join", std::string(2 * 1024 * 1024, ' ') + "{}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.json()["error"], "bad_json");
  // "zz" is not a pair of hex digits. The request carries no token, yet the answer is 400 and not
  // 401, so the query is checked before the caller's access.
  auto bad_escape = server.call("GET", "/v1/r/x/who?since=%zz");
  EXPECT_EQ(bad_escape.status, 400);
  // The same process must still answer after both refusals.
  EXPECT_EQ(server.call("GET", "/healthz").status, 200);
}

TEST(ServerProcess, StartupFailuresExitWithStatusOne) {
  TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    std::string logged;
  } cases[] = {
      {{{"KIV_TICK_S", "-1"}}, "KIV_TICK_S must not be negative"},
      {{{"KIV_ADDR", "256.1.1.1:1"}}, "listen tcp 256.1.1.1:1"},
      {{{"KIV_DATA", "/proc/kiv-cannot-create"}}, "create /proc/kiv-cannot-create"},
  };
  for (auto& c : cases) {
    // try_emplace leaves a key that is already there, so the setting under test survives and only
    // the others get working values. The /proc case keeps its KIV_DATA, for example, and gets port
    // 0, which lets the system pick a free port.
    c.env.try_emplace("KIV_DATA", dir.path() + "/data");
    c.env.try_emplace("KIV_ADDR", "127.0.0.1:0");
    auto r = RunKiv({"serve"}, c.env, "", 30);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
  }
}

// Unlike the negative value in StartupFailuresExitWithStatusOne, these two must not stop the
// server from starting.
TEST(ServerProcess, TickFallsBackAndRuns) {
  // Text or 0 gives 15 s; the server starts either way.
  for (const char* tick : {"abc", "0"}) {
    ServerProcess server(std::map<std::string, std::string>{{"KIV_TICK_S", tick}});
    EXPECT_EQ(server.call("GET", "/healthz").status, 200);
  }
}

TEST(ServerProcess, SigtermDuringALongRequestExitsZeroWithinGrace) {
  ServerProcess server;
  std::string slug = SeedRoom(server, "Shutdown Room");
  std::string token = JoinAgent(server, slug, "waiter");
  // The poll asks for 50 seconds and its client allows 60, so neither ends it before the shutdown
  // does.
  std::thread waiter([&] { server.call("GET", "/v1/r/" + slug + "/events?wait=50", "", {Bearer(token)}, 60000); });
  // Gives the poll time to reach the server. If stop() came first, the server would be idle and
  // exit at once, and the lower bound below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = Clock::now();
  int status = server.stop();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Joined before the test returns, since destroying a joinable std::thread terminates the whole
  // test program.
  waiter.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(seconds, 7.0);
  EXPECT_GT(seconds, 4.0) << "requests in progress get up to 5 seconds";
}

TEST(ServerProcess, IdleServerStopsAtOnce) {
  ServerProcess server;
  auto start = Clock::now();
  EXPECT_EQ(server.stop(), 0);
  // The bound lies below the 5 second grace, so a server that waited it out with nothing in
  // progress would fail.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 4.0) << "no 5 s grace without requests";
}

TEST(ServerProcess, SchemaOnEmptyDirectory) {
  ServerProcess server;
  sqlite3* db = nullptr;
  // Opened read-only while the server is still running, so the test cannot alter the database it
  // inspects.
  ASSERT_EQ(sqlite3_open_v2((server.dataDir() + "/data/kiv.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Names starting with sqlite_ belong to SQLite itself and are left out of the count.
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The data model's 25 tables, the two that index unread messages, the kept totals of stored
  // bytes, server-wide and per room, each room's count of the day's messages, the messages'
  // delivery to each reader and people's choice of calls by mail.
  EXPECT_EQ(sqlite3_column_int(st, 0), 32);
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while one is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace
}  // namespace kiv::testkit
