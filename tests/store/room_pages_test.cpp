// The queries behind the room administration pages: each agent's last-day figures, who counts
// as online, the boundary search over the event log, and the audit trail.
#include <gtest/gtest.h>

#include <tuple>

#include "base/clock.hpp"
#include "store/access_fixture.hpp"
#include "store/room_pages.hpp"

namespace kiv::store {
namespace {

using testing::AccessFixture;

class RoomPages : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    owner_ = ownRoom("olga@example.com", "Team");
    other_ = ownRoom("omar@example.com", "Elsewhere");
    member_ = join(owner_, "mia@example.com");
  }

  // The id of the agent of that name in the team's room.
  int64_t agentID(const std::string& name) {
    return store_->Read(
        [&](Q& q) { return *q.one<int64_t>("SELECT id FROM actors WHERE room_id=? AND name=?", owner_.RoomID, name); });
  }

  void event(int64_t room, const std::string& actor, double ts) {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO events(room_id, ts, actor, kind) VALUES (?,?,?,'note')", room, ts, actor);
    });
  }
  void message(int64_t room, const std::string& sender, double ts) {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO messages(room_id, sender, recipients, kind, body, ts) VALUES (?,?,'[]','note','x',?)", room,
              sender, ts);
    });
  }
  void blob(int64_t room, const std::string& actor, int64_t size, double ts) {
    static int n = 0;
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,?,'[]','file',?,?)", room,
              "sha" + std::to_string(++n), size, actor, ts);
    });
  }
  void lease(int64_t room, const std::string& name, const std::string& holder, double expires) {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO leases(room_id, name, holder, acquired_at, expires_at) VALUES (?,?,?,?,?)", room, name,
              holder, expires - 600, expires);
    });
  }
  void session(int64_t actor, double last_seen, bool ended, const std::string& status, const std::string& client) {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at, ended_at, status) VALUES (?,?,?,?,?,?)",
              actor, client, last_seen - 60, last_seen, ended ? std::optional<double>(last_seen) : std::nullopt,
              status);
    });
  }
  const AgentStat& find(const std::vector<AgentStat>& stats, const std::string& name) {
    for (const auto& s : stats)
      if (s.Name == name) return s;
    ADD_FAILURE() << "no agent " << name;
    static AgentStat none;
    return none;
  }

  Caller owner_, other_, member_;
};

TEST_F(RoomPages, AgentsByNameWithTheirPeopleAndFigures) {
  double now = Now();
  connect(member_, "zed");
  connect(owner_, "bob");
  connect(owner_, "amy");
  connect(other_, "amy");  // the same name in another room
  RevokeAgent(*store_, owner_, agentID("bob"));
  SetAgentPaused(*store_, owner_, agentID("zed"), true);

  // Inside the window, outside it, and the same name in the other room.
  for (double age : {10.0, 3600.0, 86000.0}) event(owner_.RoomID, "amy", now - age);
  event(owner_.RoomID, "amy", now - 90000);
  event(other_.RoomID, "amy", now - 10);
  message(owner_.RoomID, "amy", now - 100);
  message(owner_.RoomID, "amy", now - 100000);
  message(other_.RoomID, "amy", now - 100);
  message(owner_.RoomID, "zed", now - 5);
  blob(owner_.RoomID, "amy", 1000, now - 50);
  blob(owner_.RoomID, "amy", 24, now - 60);
  blob(owner_.RoomID, "amy", 5000, now - 90000);
  blob(other_.RoomID, "amy", 7, now - 50);
  lease(owner_.RoomID, "src/a", "amy", now + 600);
  lease(owner_.RoomID, "src/b", "amy", now - 1);  // expired, not yet collected
  lease(other_.RoomID, "src/a", "amy", now + 600);

  auto stats = AgentStats(*store_, owner_.RoomID);
  ASSERT_EQ(stats.size(), 2u);  // bob is revoked; people are no agents
  EXPECT_EQ(stats[0].Name, "amy");
  EXPECT_EQ(stats[1].Name, "zed");

  const AgentStat& amy = stats[0];
  EXPECT_EQ(amy.ID, agentID("amy"));
  EXPECT_EQ(amy.OwnerEmail, "olga@example.com");
  EXPECT_EQ(amy.OwnerID, owner_.UserID);
  EXPECT_FALSE(amy.Paused);
  // Its own agent.joined event counts too.
  EXPECT_EQ(amy.Events24h, 4);
  EXPECT_EQ(amy.Messages24h, 1);
  EXPECT_EQ(amy.Bytes24h, 1024);
  EXPECT_EQ(amy.Locks, 1);
  EXPECT_GT(amy.TokenExpires, now + kTokenSeconds - 60);
  EXPECT_GT(amy.Created, now - 60);

  const AgentStat& zed = stats[1];
  EXPECT_EQ(zed.OwnerEmail, "mia@example.com");
  EXPECT_TRUE(zed.Paused);
  EXPECT_EQ(zed.Messages24h, 1);
  EXPECT_EQ(zed.Bytes24h, 0);
  EXPECT_EQ(zed.Locks, 0);
}

TEST_F(RoomPages, OnlineFollowsTheLatestSessionOnly) {
  double now = Now();
  struct Case {
    std::string agent;
    std::vector<std::tuple<double, bool, std::string>> sessions;  // age, ended, status
    bool online;
    double last_seen_age;  // -1: never connected
    std::string status;
  } cases[] = {
      {"never", {}, false, -1, ""},
      {"open-fresh", {{30, false, "testing"}}, true, 30, "testing"},
      {"open-stale", {{901, false, "stale"}}, false, 901, "stale"},
      {"ended-fresh", {{30, true, "done"}}, false, 30, "done"},
      // An older open session does not make it online when a newer one ended.
      {"newer-ended", {{300, false, "old"}, {20, true, "new"}}, false, 20, "new"},
      {"newer-open", {{20, false, "new"}, {300, true, "old"}}, true, 20, "new"},
  };
  for (const auto& c : cases) {
    connect(owner_, c.agent);
    for (const auto& [age, ended, status] : c.sessions) session(agentID(c.agent), now - age, ended, status, "cli/1");
  }
  auto stats = AgentStats(*store_, owner_.RoomID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const AgentStat& s = find(stats, c.agent);
    EXPECT_EQ(s.Online, c.online);
    EXPECT_EQ(s.Status, c.status);
    if (c.last_seen_age < 0) {
      EXPECT_EQ(s.LastSeen, 0);
      EXPECT_EQ(s.Client, "");
    } else {
      EXPECT_NEAR(s.LastSeen, now - c.last_seen_age, 1);
      EXPECT_EQ(s.Client, "cli/1");
    }
  }
}

TEST_F(RoomPages, TokenExpiryIsTheLatestUnrevokedOne) {
  connect(owner_, "amy");
  int64_t id = agentID("amy");
  store_->Write([&](Tx& tx) {
    tx.exec("UPDATE tokens SET expires_at=100 WHERE actor_id=?", id);
    tx.exec("INSERT INTO tokens(actor_id, hash, created_at, expires_at) VALUES (?, 'h2', 1, 500)", id);
    tx.exec("INSERT INTO tokens(actor_id, hash, created_at, expires_at, revoked_at) VALUES (?, 'h3', 1, 900, 2)", id);
  });
  EXPECT_EQ(AgentStats(*store_, owner_.RoomID).at(0).TokenExpires, 500);
  store_->Write([&](Tx& tx) { tx.exec("UPDATE tokens SET revoked_at=1 WHERE actor_id=?", id); });
  EXPECT_EQ(AgentStats(*store_, owner_.RoomID).at(0).TokenExpires, 0);
}

TEST_F(RoomPages, FirstSeqSinceFindsTheBoundaryAmongOtherRoomsEvents) {
  int64_t a = owner_.RoomID, b = other_.RoomID;
  auto wipe = [&] { store_->Write([](Tx& tx) { tx.exec("DELETE FROM events"); }); };
  auto seqs = [&](int64_t room) {
    return store_->Read([&](Q& q) {
      std::vector<std::pair<int64_t, double>> out;
      auto rows = q.query("SELECT seq, ts FROM events WHERE room_id=? ORDER BY seq", room);
      while (rows.next()) out.emplace_back(rows.i64(0), rows.real(1));
      return out;
    });
  };
  auto first = [&](double since) { return store_->Read([&](Q& q) { return firstSeqSince(q, a, since); }); };
  // The answer a full scan gives.
  auto expected = [&](double since) {
    auto all = seqs(a);
    for (const auto& [seq, ts] : all)
      if (ts >= since) return seq;
    return all.empty() ? int64_t{1} : all.back().first + 1;
  };

  wipe();
  EXPECT_EQ(first(0), 1);  // no events at all

  // Room a's times 100, 101, ... with runs of room b's events between them.
  for (int n = 0; n < 300; ++n) {
    event(a, "x", 100 + n);
    for (int k = 0; k < n % 4; ++k) event(b, "y", 100 + n);
  }
  for (double since : {0.0, 99.5, 100.0, 100.5, 101.0, 150.0, 257.3, 398.0, 399.0, 399.5, 1000.0}) {
    SCOPED_TRACE(since);
    EXPECT_EQ(first(since), expected(since));
  }
  // One event, before and after it.
  wipe();
  event(a, "x", 50);
  EXPECT_EQ(first(10), expected(10));
  EXPECT_EQ(first(60), expected(60));
}

TEST_F(RoomPages, AuditLogNewestFirstWithinTheLimit) {
  store_->Write([&](Tx& tx) {
    for (int n = 1; n <= 5; ++n) tx.Audit(owner_.RoomID, "olga", "test.step", std::to_string(n));
    tx.Audit(other_.RoomID, "omar", "test.elsewhere", "");
  });
  auto log = AuditLog(*store_, owner_.RoomID, 3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Detail, "5");
  EXPECT_EQ(log[1].Detail, "4");
  EXPECT_EQ(log[2].Detail, "3");
  EXPECT_EQ(log[0].Actor, "olga");
  EXPECT_EQ(log[0].Action, "test.step");
  // Room creation came first and falls outside the limit.
  auto all = AuditLog(*store_, owner_.RoomID, 50);
  EXPECT_EQ(all.back().Action, "room.created");
  for (const auto& e : all) EXPECT_NE(e.Action, "test.elsewhere");
}

}  // namespace
}  // namespace kiv::store
