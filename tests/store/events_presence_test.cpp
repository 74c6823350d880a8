// The filter language, reading the log, and sessions and presence.
#include <gtest/gtest.h>

#include "store/events.hpp"
#include "store/fixture.hpp"
#include "store/presence.hpp"

namespace kiv::store {
namespace {

using kiv::testing::StoreFixture;

Event event(const std::string& kind, const std::string& subject = "", std::vector<std::string> to = {},
            const std::string& actor = "bob") {
  Event e;
  e.Kind = kind;
  e.Subject = subject;
  e.Recipients = std::move(to);
  e.Actor = actor;
  return e;
}

TEST(Filter, ParseFilter) {
  EXPECT_EQ(ParseFilter(""), (std::vector<std::string>{"*"}));
  EXPECT_EQ(ParseFilter(" , ,, "), (std::vector<std::string>{"*"}));
  EXPECT_EQ(ParseFilter(" msg , @me,"), (std::vector<std::string>{"msg", "@me"}));
}

TEST(Filter, Matches) {
  struct Case {
    std::string filter;
    Event e;
    bool want;
  } cases[] = {
      {"*", event("doc.updated"), true},
      {"msg", event("msg.new"), true},
      {"msg", event("msgs.new"), false},
      {"lease", event("lease.acquired"), true},
      {"lease", event("lease.renewed"), true},
      {"lease", event("lease.released"), true},
      {"lease", event("lease.expired"), true},
      {"lease.expired", event("lease.expired"), true},
      {"lease.expired", event("lease.released"), false},
      {"le", event("lease.expired"), false},
      {"@me", event("msg.new", "", {"*"}), true},
      {"@me", event("msg.new", "", {"ann"}), true},
      {"@me", event("msg.new", "", {"carl"}), false},
      {"@me", event("msg.new", "", {"*"}, "ann"), false},  // own events never match
      {"*", event("msg.new", "", {}, "ann"), false},
      {"from:bob", event("doc.updated"), true},
      {"from:bo", event("doc.updated"), false},
      {"file:*.md", event("file.updated", "a.md"), true},
      {"file:*.md", event("file.updated", "docs/a.md"), false},
      {"file:docs/**", event("file.deleted", "docs/x/y.md"), true},
      {"file:docs/**", event("doc.updated", "docs/x"), false},
      {"doc:plans/?", event("doc.updated", "plans/a"), true},
      {"doc:plans/[a-c]", event("doc.updated", "plans/d"), false},
      {"doc:plans/[^a-c]", event("doc.updated", "plans/d"), true},
      {"doc:a\\*", event("doc.updated", "a*"), true},
      {"doc:a\\*", event("doc.updated", "ab"), false},
      {"doc:[abc", event("doc.updated", "a"), false},  // malformed glob matches nothing
      {"tag:release-*", event("blob.tagged", "release-7"), true},
      {"lease:build/*", event("lease.expired", "build/linux"), true},
      {"room:x", event("room.updated", "x"), false},
      {"nope, msg", event("msg.new"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.e.Matches(ParseFilter(c.filter), "ann"), c.want) << c.filter << " on " << c.e.Kind << " " << c.e.Subject;
}

class PresenceTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("office");
    ann_ = actor(room_, "ann");
    bob_ = actor(room_, "bob");
    pat_ = actor(room_, "pat", "human", "member");
  }
  void age(int64_t session, double seconds) {
    store_->Write([&](Tx& tx) {
      tx.exec("UPDATE sessions SET last_seen_at=last_seen_at-? WHERE id=?", seconds, session);
    });
  }
  Presence of(const std::string& name) {
    for (auto& p : Who(*store_, room_))
      if (p.Name == name) return p;
    return {};
  }
  int64_t room_;
  Caller ann_, bob_, pat_;
};

TEST_F(PresenceTest, HelloCutsClientTextAndEmits) {
  std::string client(300, 'c');
  int64_t id = Hello(*store_, ann_, client);
  auto stored = store_->Read([&](Q& q) { return *q.one<std::string>("SELECT client FROM sessions WHERE id=?", id); });
  EXPECT_EQ(stored.size(), 200u);
  auto events = EventsSince(*store_, room_, 0, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "session.hello");
  EXPECT_EQ(events[0].Subject, std::to_string(id));
  EXPECT_EQ(events[0].Payload["client"].get<std::string>().size(), 120u);
}

TEST_F(PresenceTest, StatusAndByeBelongToTheCaller) {
  int64_t id = Hello(*store_, ann_, "cli");
  int64_t before = count("events");
  for (auto op : {+[](Store& s, const Caller& c, int64_t id) { SetStatus(s, c, id, "x"); },
                  +[](Store& s, const Caller& c, int64_t id) { Bye(s, c, id); }}) {
    try {
      op(*store_, bob_, id);
      ADD_FAILURE() << "another agent's session was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 404);
      EXPECT_EQ(e.message(), "no session " + std::to_string(id) + " of yours");
    }
  }
  try {
    SetStatus(*store_, ann_, id, "token kiv_" + std::string(43, 'a'));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "looks_secret");
    EXPECT_EQ(e.message(), "refused the status: it contains a vorla token");
  }
  EXPECT_EQ(count("events"), before);
  Bye(*store_, ann_, id);
  Bye(*store_, ann_, id);
  EXPECT_EQ(count("events"), before + 2) << "bye twice succeeds twice";
}

TEST_F(PresenceTest, OnlineRuleIdleEndingAndReopening) {
  int64_t id = Hello(*store_, ann_, "cli");
  SetStatus(*store_, ann_, id, "reading");
  auto who = Who(*store_, room_);
  ASSERT_EQ(who.size(), 3u);
  EXPECT_EQ(who[0].Name, "ann");
  EXPECT_EQ(who[1].Name, "bob");
  EXPECT_EQ(who[2].Name, "pat");  // people after agents
  EXPECT_TRUE(who[0].Online);
  EXPECT_EQ(who[0].Status, "reading");
  EXPECT_FALSE(who[1].Online) << "no hello, no presence";
  EXPECT_FALSE(who[2].Online);
  EXPECT_EQ(who[2].LastSeen, 0);

  age(id, 16 * 60);
  EXPECT_FALSE(of("ann").Online);
  EndIdleSessions(*store_);
  EXPECT_EQ(count("sessions"), 1);
  auto ended = store_->Read([&](Q& q) {
    auto r = q.query("SELECT ended_at IS NULL FROM sessions WHERE id=?", id);
    r.next();
    return r.i64(0) == 1;
  });
  EXPECT_TRUE(ended) << "16 minutes idle: not online, but not ended yet";
  age(id, 15 * 60);
  EndIdleSessions(*store_);
  auto [end, seen] = store_->Read([&](Q& q) {
    auto r = q.query("SELECT ended_at, last_seen_at FROM sessions WHERE id=?", id);
    r.next();
    return std::pair{r.optReal(0), r.real(1)};
  });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, seen);
  SetStatus(*store_, ann_, id, "back");
  EXPECT_TRUE(of("ann").Online) << "a status reopens the session";
}

}  // namespace
}  // namespace kiv::store
