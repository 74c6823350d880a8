// Leases through the real server: acquire, renew and the "held" answer, refused requests,
// listing by prefix, release by a path with slashes, and the tick expiring a lease and
// waking its former holder.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <string>

#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;

// A room with the agents alice and bob joined; the tick runs five times a second.
class LeasesApi : public ::testing::Test {
 protected:
  LeasesApi() : server_(std::map<std::string, std::string>{{"KIV_TICK_S", "0.2"}}) {
    slug_ = SeedRoom(server_, "Lease room");
    for (const char* name : {"alice", "bob"}) tokens_[name] = Bearer(JoinAgent(server_, slug_, name));
  }

  HttpResult as(const std::string& agent, const std::string& method, const std::string& path,
                const std::string& body = "", long timeout_ms = 70000) {
    return server_.call(method, "/v1/r/" + slug_ + "/" + path, body, {tokens_.at(agent)}, timeout_ms);
  }
  HttpResult as(const std::string& agent, const std::string& method, const std::string& path, const json& body) {
    return as(agent, method, path, body.dump());
  }
  int64_t lastSeq(const std::string& agent) { return as(agent, "GET", "events").json()["last_seq"]; }

  ServerProcess server_;
  std::string slug_;
  std::map<std::string, std::string> tokens_;
};

std::string clockOf(double ts) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[8];
  std::strftime(out, sizeof out, "%H:%MZ", &tm);
  return out;
}

TEST_F(LeasesApi, AcquireRenewAndConflict) {
  auto first = as("alice", "POST", "leases", json{{"name", "task:build/linux"}, {"note", "on it"}});
  ASSERT_EQ(first.status, 200) << first.body;
  json lease = first.json();
  EXPECT_EQ(lease["name"], "task:build/linux");
  EXPECT_EQ(lease["holder"], "alice");
  EXPECT_EQ(lease["note"], "on it");
  EXPECT_FALSE(lease.contains("renewed")) << first.body;
  // No ttl_s means one hour.
  EXPECT_DOUBLE_EQ(lease["expires_at"].get<double>() - lease["acquired_at"].get<double>(), 3600);

  auto held = as("bob", "POST", "leases", json{{"name", "task:build/linux"}, {"ttl_s", 60}, {"note", "me too"}});
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.json(), json({{"error", "held"},
                               {"message", "task:build/linux is held by alice until " + clockOf(lease["expires_at"])},
                               {"holder", "alice"},
                               {"expires_at", lease["expires_at"]},
                               {"note", "on it"}}));

  auto renewed = as("alice", "POST", "leases", json{{"name", "task:build/linux"}, {"ttl_s", 120.5}, {"note", "later"}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(renewed.json()["renewed"], true);
  EXPECT_EQ(renewed.json()["acquired_at"], lease["acquired_at"]);
  EXPECT_LT(renewed.json()["expires_at"].get<double>(), lease["expires_at"].get<double>());
  EXPECT_EQ(renewed.json()["note"], "later");

  auto listed = as("bob", "GET", "leases").json()["leases"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["holder"], "alice");
  EXPECT_EQ(listed[0]["note"], "later");
  EXPECT_FALSE(listed[0].contains("renewed"));

  auto events = as("bob", "GET", "events?on=lease&since=0").json()["events"];
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "lease.acquired");
  EXPECT_EQ(events[1]["kind"], "lease.renewed");
  EXPECT_EQ(events[1]["payload"], json({{"holder", "alice"}, {"expires_at", renewed.json()["expires_at"]}, {"note", "later"}}));
}

TEST_F(LeasesApi, RefusedAcquiresLeaveNothing) {
  struct Case {
    const char* what;
    std::string body;
    json want;
  };
  const std::vector<Case> cases = {
      {"blank in the name", json{{"name", "my task"}}.dump(),
       {{"error", "bad_name"}, {"message", R"(invalid lock name "my task")"}}},
      {"no name", "{}", {{"error", "bad_name"}, {"message", R"(invalid lock name "")"}}},
      {"half a second", json{{"name", "t"}, {"ttl_s", 0.5}}.dump(),
       {{"error", "bad_ttl"}, {"message", "ttl must be 1 s to 7 days"}}},
      {"over a week", json{{"name", "t"}, {"ttl_s", 604801}}.dump(),
       {{"error", "bad_ttl"}, {"message", "ttl must be 1 s to 7 days"}}},
      {"secret note", json{{"name", "t"}, {"note", "AKIAIOSFODNN7EXAMPLE"}}.dump(), {{"error", "looks_secret"}}},
      {"ttl of the wrong type", json{{"name", "t"}, {"ttl_s", "60"}}.dump(), {{"error", "bad_json"}}},
      {"no JSON", "name=t", {{"error", "bad_json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = as("alice", "POST", "leases", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r.json()[k], v) << r.body;
  }
  EXPECT_EQ(as("alice", "GET", "leases").json(), json({{"leases", json::array()}}));
  EXPECT_EQ(as("alice", "GET", "events?on=lease&since=0").json()["events"], json::array());
  // Seven days exactly is allowed.
  EXPECT_EQ(as("alice", "POST", "leases", json{{"name", "t"}, {"ttl_s", 604800}}).status, 200);
}

TEST_F(LeasesApi, ListAndRelease) {
  for (const char* name : {"ci/linux", "ci/mac", "docs"})
    ASSERT_EQ(as("alice", "POST", "leases", json{{"name", name}, {"ttl_s", 600}}).status, 200);

  auto listed = as("bob", "GET", "leases?prefix=ci/").json()["leases"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "ci/linux");
  EXPECT_EQ(listed[1]["name"], "ci/mac");
  EXPECT_EQ(as("bob", "GET", "leases?prefix=nothing").json(), json({{"leases", json::array()}}));

  auto forbidden = as("bob", "DELETE", "leases/ci/linux");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.json(), json({{"error", "forbidden"},
                                    {"message", "ci/linux is held by alice; only they or the room's owner can release it"}}));

  int64_t seq = lastSeq("bob");
  auto released = as("alice", "DELETE", "leases/ci/linux");
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(released.json(), json({{"released", "ci/linux"}}));
  auto events = as("bob", "GET", "events?on=lease&since=" + std::to_string(seq)).json()["events"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "lease.released");
  EXPECT_EQ(events[0]["actor"], "alice");
  EXPECT_EQ(events[0]["recipients"], json({"alice"}));

  auto again = as("alice", "DELETE", "leases/ci/linux");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), json({{"error", "not_found"}, {"message", "no lock ci/linux"}}));
  // Now free, bob can take it.
  EXPECT_EQ(as("bob", "POST", "leases", json{{"name", "ci/linux"}}).json()["holder"], "bob");
}

TEST_F(LeasesApi, TickExpiresALeaseAndTellsItsHolder) {
  int64_t seq = lastSeq("alice");
  auto taken = as("alice", "POST", "leases", json{{"name", "short"}, {"ttl_s", 1}});
  ASSERT_EQ(taken.status, 200) << taken.body;

  // The long-poll wakes when the tick's sweep commits the expiry.
  auto woken = as("alice", "GET", "events?wait=20&on=lease.expired&since=" + std::to_string(seq));
  ASSERT_EQ(woken.status, 200) << woken.body;
  auto events = woken.json()["events"];
  ASSERT_EQ(events.size(), 1u) << woken.body;
  EXPECT_EQ(events[0]["actor"], "kiv");
  EXPECT_EQ(events[0]["subject"], "short");
  EXPECT_EQ(events[0]["recipients"], json({"alice"}));
  EXPECT_EQ(events[0]["payload"], json({{"holder", "alice"}}));

  EXPECT_EQ(as("alice", "GET", "leases").json(), json({{"leases", json::array()}}));
  auto gone = as("alice", "DELETE", "leases/short");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json()["message"], "no lock short");
}

}  // namespace
}  // namespace kiv::testkit
