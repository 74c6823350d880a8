// Leases: the acquire rules and their order, renewal and takeover, listing, who may release,
// and the sweep, including rows that change between the sweep's read and its deletion.
#include "store/leases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "store/fixture.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;
using testing::refusal;

// Room "r" with the agents a and b, the owner olga and the member mia; room "other" with the
// agent c.
class LeasesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    a_ = actor(room_, "a");
    b_ = actor(room_, "b");
    olga_ = actor(room_, "olga", "human", "owner");
    mia_ = actor(room_, "mia", "human", "member");
    other_ = room("other");
    c_ = actor(other_, "c");
  }

  // Every event after the sequence number, oldest first, with the room it went to.
  json eventsAfter(int64_t seq) {
    return store_->Read([&](Q& q) {
      auto rows = q.query(
          "SELECT room_id, actor, kind, subject, recipients, payload FROM events WHERE seq > ? ORDER BY seq", seq);
      json out = json::array();
      while (rows.next())
        out.push_back({{"room", rows.i64(0)},
                       {"actor", rows.text(1)},
                       {"kind", rows.text(2)},
                       {"subject", rows.text(3)},
                       {"recipients", fromJSON(rows.text(4))},
                       {"payload", fromJSON(rows.text(5))}});
      return out;
    });
  }
  int64_t lastSeq() {
    return store_->Read([](Q& q) { return q.one<int64_t>("SELECT MAX(seq) FROM events").value_or(0); });
  }

  // The stored row as JSON; null when there is none.
  json row(int64_t room_id, const std::string& name) {
    return store_->Read([&](Q& q) {
      auto rows = q.query("SELECT holder, acquired_at, expires_at, note FROM leases WHERE room_id=? AND name=?",
                          room_id, name);
      if (!rows.next()) return json();
      return json{{"holder", rows.text(0)},
                  {"acquired_at", rows.real(1)},
                  {"expires_at", rows.real(2)},
                  {"note", rows.text(3)}};
    });
  }

  // Moves the lease's expiry to the given number of seconds before now.
  void expire(int64_t room_id, const std::string& name, double seconds_ago = 1) {
    store_->Write([&](Tx& tx) {
      tx.exec("UPDATE leases SET expires_at=? WHERE room_id=? AND name=?", Now() - seconds_ago, room_id, name);
    });
  }

  std::vector<std::string> names(const std::vector<Lease>& leases) {
    std::vector<std::string> out;
    for (const auto& l : leases) out.push_back(l.Name);
    return out;
  }

  int64_t room_ = 0, other_ = 0;
  Caller a_, b_, olga_, mia_, c_;
};

TEST_F(LeasesTest, RefusedAcquiresLeaveNothing) {
  Acquire(*store_, a_, "build", "compiling the parser", 600);
  // 2100-01-01 00:59:59.9 UTC: the message shows the whole seconds' hour and minute.
  const double expiry = 4102448399.9;
  store_->Write([&](Tx& tx) { tx.exec("UPDATE leases SET expires_at=? WHERE name='build'", expiry); });
  const json held_row = row(room_, "build");

  struct Case {
    const char* what;
    std::string name;
    double ttl;
    std::string note;
    int status;
    std::string code;
    std::string message;  // empty: only the prefix below is checked
  };
  const std::string long_name(201, 'n');
  const std::vector<Case> cases = {
      {"empty name", "", 60, "", 400, "bad_name", R"(invalid lock name "")"},
      {"name over 200 characters", long_name, 60, "", 400, "bad_name", "invalid lock name \"" + long_name + "\""},
      {"blank in the name", "my task", 60, "", 400, "bad_name", R"(invalid lock name "my task")"},
      {"comma in the name", "a,b", 60, "", 400, "bad_name", R"(invalid lock name "a,b")"},
      {"letter outside ASCII", "t\xc3\xa4sk", 60, "", 400, "bad_name", "invalid lock name \"t\xc3\xa4sk\""},
      {"line break is escaped", "a\nb", 60, "", 400, "bad_name", R"(invalid lock name "a\nb")"},
      {"quote is escaped", "a\"b", 60, "", 400, "bad_name", R"(invalid lock name "a\"b")"},
      {"bad name before bad ttl", "a b", 0.5, "", 400, "bad_name", R"(invalid lock name "a b")"},
      {"half a second", "t", 0.5, "", 400, "bad_ttl", "ttl must be 1 s to 7 days"},
      {"negative", "t", -60, "", 400, "bad_ttl", "ttl must be 1 s to 7 days"},
      {"beyond 7 days", "t", 604800.5, "", 400, "bad_ttl", "ttl must be 1 s to 7 days"},
      {"not a number", "t", std::numeric_limits<double>::quiet_NaN(), "", 400, "bad_ttl", "ttl must be 1 s to 7 days"},
      {"bad ttl before a secret note", "t", 700000, "key AKIAIOSFODNN7EXAMPLE", 400, "bad_ttl",
       "ttl must be 1 s to 7 days"},
      {"secret in the note", "t", 60, "key AKIAIOSFODNN7EXAMPLE", 400, "looks_secret", ""},
      {"secret note of the holder", "build", 60, "key AKIAIOSFODNN7EXAMPLE", 400, "looks_secret", ""},
      {"live lease of somebody else", "build", 60, "mine now", 409, "held",
       "build is held by a until 00:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t rows = count("leases"), events = count("events");
    Error e = refusal([&] { Acquire(*store_, b_, c.name, c.note, c.ttl); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
    if (c.code == "looks_secret") {
      EXPECT_TRUE(e.message().starts_with("refused the note: ")) << e.message();
    }
    if (c.code == "held") {
      EXPECT_EQ(e.extra(), json({{"holder", "a"}, {"expires_at", expiry}, {"note", "compiling the parser"}}));
    } else {
      EXPECT_EQ(e.extra(), json::object());
    }
    EXPECT_EQ(count("leases"), rows);
    EXPECT_EQ(count("events"), events);
    EXPECT_EQ(row(room_, "build"), held_row);
  }
}

TEST_F(LeasesTest, AcceptedNamesAndTimesToLive) {
  struct Case {
    const char* what;
    std::string name;
    double ttl;
    double want_ttl;
  };
  const std::vector<Case> cases = {
      {"every allowed character", "a-Z_0.9@x=y+z:w/v", 60, 60},
      {"task with a folder-like suffix", "task:build/linux/arm64", 60, 60},
      {"200 characters", std::string(200, 'n'), 60, 60},
      {"no ttl means an hour", "default", 0, 3600},
      {"one second", "shortest", 1, 1},
      {"seven days", "longest", 604800, 604800},
      {"fractions of seconds", "fraction", 1.5, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    double before = Now();
    Lease l = Acquire(*store_, a_, c.name, "", c.ttl);
    double after = Now();
    EXPECT_EQ(l.Name, c.name);
    EXPECT_EQ(l.Holder, "a");
    EXPECT_FALSE(l.Renewed);
    EXPECT_GE(l.AcquiredAt, before);
    EXPECT_LE(l.AcquiredAt, after);
    EXPECT_DOUBLE_EQ(l.ExpiresAt - l.AcquiredAt, c.want_ttl);
    EXPECT_EQ(row(room_, c.name)["expires_at"], l.ExpiresAt);
  }
}

TEST_F(LeasesTest, AcquireStoresTheRowAndTellsTheRoom) {
  int64_t seq = lastSeq();
  Lease l = Acquire(*store_, a_, "build", "compiling", 600);
  EXPECT_EQ(row(room_, "build"),
            json({{"holder", "a"}, {"acquired_at", l.AcquiredAt}, {"expires_at", l.ExpiresAt}, {"note", "compiling"}}));
  EXPECT_EQ(eventsAfter(seq), json::array({{{"room", room_},
                                            {"actor", "a"},
                                            {"kind", "lease.acquired"},
                                            {"subject", "build"},
                                            {"recipients", json::array()},
                                            {"payload", {{"holder", "a"}, {"expires_at", l.ExpiresAt}, {"note", "compiling"}}}}}));
  // The record's JSON form leaves "renewed" out unless it is set.
  EXPECT_EQ(toJSONValue(l), json({{"name", "build"},
                                  {"holder", "a"},
                                  {"acquired_at", l.AcquiredAt},
                                  {"expires_at", l.ExpiresAt},
                                  {"note", "compiling"}}));
  // The same name in another room is another lease.
  EXPECT_FALSE(Acquire(*store_, c_, "build", "", 60).Renewed);
}

TEST_F(LeasesTest, RenewalKeepsTheStartAndMayShorten) {
  Lease first = Acquire(*store_, a_, "build", "first", 600);
  // Set the start well in the past, so a renewal that took "now" would show.
  store_->Write([&](Tx& tx) { tx.exec("UPDATE leases SET acquired_at=acquired_at-100 WHERE name='build'"); });
  double started = first.AcquiredAt - 100;

  int64_t seq = lastSeq();
  Lease renewed = Acquire(*store_, a_, "build", "second", 60);
  EXPECT_TRUE(renewed.Renewed);
  EXPECT_EQ(renewed.AcquiredAt, started);
  EXPECT_LT(renewed.ExpiresAt, first.ExpiresAt);
  EXPECT_EQ(renewed.Note, "second");
  EXPECT_EQ(toJSONValue(renewed)["renewed"], true);
  EXPECT_EQ(row(room_, "build"),
            json({{"holder", "a"}, {"acquired_at", started}, {"expires_at", renewed.ExpiresAt}, {"note", "second"}}));
  EXPECT_EQ(eventsAfter(seq),
            json::array({{{"room", room_},
                          {"actor", "a"},
                          {"kind", "lease.renewed"},
                          {"subject", "build"},
                          {"recipients", json::array()},
                          {"payload", {{"holder", "a"}, {"expires_at", renewed.ExpiresAt}, {"note", "second"}}}}}));

  // An empty note replaces the old one.
  EXPECT_EQ(Acquire(*store_, a_, "build", "", 60).Note, "");
  EXPECT_EQ(row(room_, "build")["note"], "");
  EXPECT_EQ(row(room_, "build")["acquired_at"], started);
}

TEST_F(LeasesTest, LongNotesAreCutOnCharacterBoundaries) {
  struct Case {
    const char* what;
    std::string character;  // repeated to make the note
    size_t repeat;
    size_t stored_chars;
  };
  const std::vector<Case> cases = {
      {"800 bytes of two-byte characters", "\xc3\xa9", 400, 250},
      {"801 bytes of three-byte characters", "\xe2\x82\xac", 267, 166},
      {"800 bytes of ASCII", "x", 800, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string note;
    for (size_t i = 0; i < c.repeat; ++i) note += c.character;
    std::string want_stored, want_preview;
    for (size_t i = 0; i < c.stored_chars; ++i) want_stored += c.character;
    for (size_t i = 0; i < 160; ++i) want_preview += c.character;

    int64_t seq = lastSeq();
    Lease l = Acquire(*store_, a_, "noted", note, 60);
    EXPECT_EQ(l.Note, want_stored);
    EXPECT_LE(l.Note.size(), 500u);
    EXPECT_EQ(row(room_, "noted")["note"], want_stored);
    EXPECT_EQ(eventsAfter(seq)[0]["payload"]["note"], want_preview);
  }
}

TEST_F(LeasesTest, ExpiredLeaseIsTakenOverWithoutExpiryNotice) {
  Acquire(*store_, a_, "build", "old", 600);
  expire(room_, "build");
  EXPECT_TRUE(Leases(*store_, room_, "").empty());

  int64_t seq = lastSeq();
  double before = Now();
  Lease taken = Acquire(*store_, b_, "build", "new", 60);
  EXPECT_FALSE(taken.Renewed);
  EXPECT_EQ(taken.Holder, "b");
  EXPECT_GE(taken.AcquiredAt, before);
  ExpireLeases(*store_);
  json events = eventsAfter(seq);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "lease.acquired");
  EXPECT_EQ(events[0]["actor"], "b");
  EXPECT_EQ(row(room_, "build")["holder"], "b");

  // The former holder taking its own expired lease again starts a new one, not a renewal.
  expire(room_, "build");
  Lease again = Acquire(*store_, b_, "build", "", 60);
  EXPECT_FALSE(again.Renewed);
  EXPECT_GT(again.AcquiredAt, taken.AcquiredAt);
  EXPECT_EQ(eventsAfter(lastSeq() - 1)[0]["kind"], "lease.acquired");
}

TEST_F(LeasesTest, ListingShowsLiveLeasesByPrefix) {
  for (const char* name : {"task_b", "task_a", "taskXa", "Task_c", "other"}) Acquire(*store_, a_, name, "", 60);
  Acquire(*store_, b_, "task_old", "", 60);
  expire(room_, "task_old");
  Acquire(*store_, c_, "task_elsewhere", "", 60);

  struct Case {
    const char* what;
    std::string prefix;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"everything live, by name", "", {"Task_c", "other", "taskXa", "task_a", "task_b"}},
      {"underscore is no wildcard, case counts", "task_", {"task_a", "task_b"}},
      {"percent matches nothing", "%", {}},
      {"the whole name is a prefix", "other", {"other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names(Leases(*store_, room_, c.prefix)), c.want);
  }
  auto listed = Leases(*store_, room_, "other");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Holder, "a");
  EXPECT_FALSE(listed[0].Renewed);
}

TEST_F(LeasesTest, WhoMayRelease) {
  Acquire(*store_, a_, "build", "", 600);
  Acquire(*store_, a_, "stale", "", 600);
  expire(room_, "stale");

  struct Case {
    const char* what;
    const Caller* who;
    std::string name;
    int status;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"never taken", &a_, "nothing", 404, "not_found", "no lock nothing"},
      {"expired, by its former holder", &a_, "stale", 404, "not_found", "no lock stale"},
      {"expired, by the owner", &olga_, "stale", 404, "not_found", "no lock stale"},
      {"another agent", &b_, "build", 403, "forbidden",
       "build is held by a; only they or the room's owner can release it"},
      {"a member who is no owner", &mia_, "build", 403, "forbidden",
       "build is held by a; only they or the room's owner can release it"},
      {"the same name in another room", &c_, "build", 404, "not_found", "no lock build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t rows = count("leases"), events = count("events");
    Error e = refusal([&] { Release(*store_, *c.who, c.name); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(count("leases"), rows);
    EXPECT_EQ(count("events"), events);
  }

  int64_t seq = lastSeq();
  Release(*store_, a_, "build");
  EXPECT_TRUE(row(room_, "build").is_null());
  EXPECT_EQ(eventsAfter(seq), json::array({{{"room", room_},
                                            {"actor", "a"},
                                            {"kind", "lease.released"},
                                            {"subject", "build"},
                                            {"recipients", {"a"}},
                                            {"payload", {{"holder", "a"}}}}}));
  EXPECT_EQ(refusal([&] { Release(*store_, a_, "build"); }).code(), "not_found");
}

TEST_F(LeasesTest, OwnerReleasesAnAgentsLease) {
  Acquire(*store_, a_, "deploy", "", 600);
  int64_t seq = lastSeq();
  Release(*store_, olga_, "deploy");
  EXPECT_TRUE(row(room_, "deploy").is_null());
  EXPECT_EQ(eventsAfter(seq), json::array({{{"room", room_},
                                            {"actor", "olga"},
                                            {"kind", "lease.released"},
                                            {"subject", "deploy"},
                                            {"recipients", {"a"}},
                                            {"payload", {{"holder", "a"}}}}}));
  // The name is free again for anybody.
  EXPECT_EQ(Acquire(*store_, b_, "deploy", "", 60).Holder, "b");
}

TEST_F(LeasesTest, SweepRemovesExpiredLeasesOfEveryRoom) {
  Acquire(*store_, a_, "x", "", 600);
  Acquire(*store_, b_, "y", "", 600);
  Acquire(*store_, c_, "z", "", 600);
  Acquire(*store_, a_, "live", "", 600);
  expire(room_, "x");
  expire(room_, "y", 0);  // exactly at its expiry counts as expired
  expire(other_, "z", 3600);

  int64_t seq = lastSeq();
  ExpireLeases(*store_);
  EXPECT_EQ(count("leases"), 1);
  EXPECT_FALSE(row(room_, "live").is_null());
  json events = eventsAfter(seq);
  auto expired = [](int64_t room, const std::string& name, const std::string& holder) {
    return json{{"room", room},
                {"actor", "kiv"},
                {"kind", "lease.expired"},
                {"subject", name},
                {"recipients", {holder}},
                {"payload", {{"holder", holder}}}};
  };
  ASSERT_EQ(events.size(), 3u) << events.dump();
  std::vector<json> got(events.begin(), events.end());
  std::sort(got.begin(), got.end(), [](const json& l, const json& r) { return l["subject"] < r["subject"]; });
  EXPECT_EQ(got[0], expired(room_, "x", "a"));
  EXPECT_EQ(got[1], expired(room_, "y", "b"));
  EXPECT_EQ(got[2], expired(other_, "z", "c"));

  // A second pass finds nothing and writes nothing.
  int64_t after = lastSeq();
  ExpireLeases(*store_);
  EXPECT_EQ(lastSeq(), after);
}

// The sweep reads the expired rows before its write transaction; a renewal or a takeover that
// commits in between must survive the deletion, and its former holder hears of no expiry.
TEST_F(LeasesTest, SweepSparesLeasesChangedAfterItsRead) {
  Acquire(*store_, a_, "renewed", "", 600);
  Acquire(*store_, a_, "taken", "", 600);
  Acquire(*store_, c_, "left", "", 600);
  for (auto [room_id, name] : {std::pair{room_, "renewed"}, {room_, "taken"}, {other_, "left"}}) expire(room_id, name);

  auto read = store_->Read([](Q& q) { return expiredLeases(q, Now()); });
  ASSERT_EQ(read.size(), 3u);
  // Between the read and the deletion: a takes its name again, b takes a's other name.
  Lease renewed = Acquire(*store_, a_, "renewed", "still on it", 60);
  Lease taken = Acquire(*store_, b_, "taken", "", 60);

  int64_t seq = lastSeq();
  EXPECT_EQ(store_->Write([&](Tx& tx) { return removeExpired(tx, read); }), 1);
  EXPECT_EQ(row(room_, "renewed")["expires_at"], renewed.ExpiresAt);
  EXPECT_EQ(row(room_, "taken")["holder"], "b");
  EXPECT_EQ(row(room_, "taken")["expires_at"], taken.ExpiresAt);
  EXPECT_TRUE(row(other_, "left").is_null());
  json events = eventsAfter(seq);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["subject"], "left");
  EXPECT_EQ(events[0]["recipients"], json({"c"}));
}

// Of several actors racing for a free name, exactly one gets it; the others are told who.
TEST_F(LeasesTest, RacingAcquiresHaveOneWinner) {
  std::vector<Caller> racers;
  for (int i = 0; i < 6; ++i) racers.push_back(actor(room_, fmt::format("racer{}", i)));
  std::atomic<int> won{0}, held{0};
  std::vector<std::thread> threads;
  for (const auto& who : racers) {
    threads.emplace_back([&, who] {
      try {
        Acquire(*store_, who, "prize", "", 60);
        ++won;
      } catch (const Error& e) {
        if (e.code() == "held") ++held;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(held.load(), 5);
  EXPECT_EQ(count("leases"), 1);
  EXPECT_EQ(store_->Read([](Q& q) { return *q.one<int64_t>("SELECT count(*) FROM events WHERE kind LIKE 'lease.%'"); }),
            1);
}

}  // namespace
}  // namespace kiv::store
