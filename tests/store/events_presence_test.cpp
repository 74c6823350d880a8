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

TEST(Filter, ParseFilterBoundsTermsAndTheirLength) {
  std::string many;
  for (size_t i = 0; i < kMaxFilterTerms; ++i) many += "msg,";
  EXPECT_EQ(ParseFilter(many).size(), kMaxFilterTerms);
  EXPECT_EQ(ParseFilter(many + " , ,").size(), kMaxFilterTerms);  // empty terms do not count
  std::string longest = "doc:" + std::string(kMaxFilterTermBytes - 4, 'a');
  EXPECT_EQ(ParseFilter(" " + longest + " "), (std::vector<std::string>{longest}));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"one term too many", many + "lease"},
      {"one byte too long", "msg," + longest + "a"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    try {
      ParseFilter(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.code(), "bad_query");
    }
  }
}

// The matcher itself: the shell-style rules, and patterns built to make a backtracking matcher
// take exponential time, which must finish at once.
TEST(Filter, GlobMatch) {
  const std::string long_a(4000, 'a');
  std::string stars_a;
  for (int i = 0; i < 60; ++i) stars_a += "*a";
  struct Case {
    std::string name, glob, subject;
    bool want;
  } cases[] = {
      {"literal", "a.md", "a.md", true},
      {"literal is whole", "a.md", "a.mdx", false},
      {"empty glob, empty subject", "", "", true},
      {"empty glob", "", "a", false},
      {"star alone", "*", "abc", true},
      {"star matches empty", "a*", "a", true},
      {"star stops at slash", "*", "a/b", false},
      {"star each side of a slash", "*/*", "a/b", true},
      {"star backtracks within a segment", "*.md", "a.b.md", true},
      {"star retries after a partial match", "*ab", "aaab", true},
      {"later star may not borrow a slash", "*/*x", "a/b/x", false},
      {"stars in two segments", "a*/b*c", "axx/bxxc", true},
      {"a class may match the slash a star may not", "*[a/]b*c", "ab/bc", true},
      {"a negated class matches a slash", "a[^x]b", "a/b", true},
      {"question mark", "plans/?", "plans/a", true},
      {"question mark is one char", "plans/?", "plans/ab", false},
      {"question mark never a slash", "a?b", "a/b", false},
      {"class range", "plans/[a-c]", "plans/b", true},
      {"class range miss", "plans/[a-c]", "plans/d", false},
      {"negated class", "plans/[^a-c]", "plans/d", true},
      {"negated class miss", "plans/[^a-c]", "plans/a", false},
      {"class with escaped bracket", "[\\]]x", "]x", true},
      {"leading bracket in class is literal", "[]a]", "]", true},
      {"escaped star is literal", "a\\*", "a*", true},
      {"escaped star no wildcard", "a\\*", "ab", false},
      {"escaped question mark", "a\\?", "a?", true},
      {"unclosed class", "[abc", "a", false},
      {"reversed range", "[c-a]", "b", false},
      {"trailing backslash", "a\\", "a\\", false},
      {"malformed after a star", "*[a", "xa", false},
      {"double star is a prefix", "docs/**", "docs/x/y.md", true},
      {"double star prefix is literal", "d?cs/**", "docs/x", false},
      {"double star prefix miss", "docs/**", "doc/x", false},
      {"double star inside is one star", "a/**/b", "a/x/b", true},
      {"double star inside stops at slash", "a/**/b", "a/x/y/b", false},
      // Pathological: exponential for a matcher that backtracks over every star.
      {"many stars, no b", "doc" + stars_a + "*b", "doc" + long_a, false},
      {"many stars, b at the end", stars_a + "*b", long_a + "b", true},
      {"many stars then slash", stars_a + "*/x", long_a + "/y", false},
      {"stars and question marks", "*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?b", long_a, false},
      {"star then long literal", "*" + std::string(200, 'a') + "b", long_a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.glob.substr(0, 40));
    EXPECT_EQ(globMatch(c.glob, c.subject), c.want);
  }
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

// Online reads only recent open sessions; it must agree with the online rule of Who in every
// state a session can be in.
TEST_F(PresenceTest, OnlineAgreesWithWho) {
  Caller cy = actor(room_, "cy");
  Caller dee = actor(room_, "dee");
  Caller eve = actor(room_, "eve");
  Caller gone = actor(room_, "gone");
  int64_t other = room("elsewhere");
  Caller far = actor(other, "far");
  auto names = [](const std::vector<Presence>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.Name);
    return out;
  };
  auto check = [&](const std::vector<std::string>& want) {
    std::vector<Presence> online = Online(*store_, room_);
    std::vector<Presence> from_who;
    for (auto& p : Who(*store_, room_))
      if (p.Online) from_who.push_back(p);
    EXPECT_EQ(names(online), want);
    ASSERT_EQ(online.size(), from_who.size());
    for (size_t i = 0; i < online.size(); ++i)
      EXPECT_EQ(toJSONValue(online[i]), toJSONValue(from_who[i]));
  };
  check({});
  SetStatus(*store_, bob_, Hello(*store_, bob_, "b"), "testing");
  int64_t ann_old = Hello(*store_, ann_, "old");
  Hello(*store_, ann_, "new");
  age(ann_old, 10);
  // cy's newest session ended after the open one was last seen: not online.
  int64_t cy_open = Hello(*store_, cy, "open");
  age(cy_open, 100);
  Bye(*store_, cy, Hello(*store_, cy, "closed"));
  age(Hello(*store_, dee, "stale"), 16 * 60);
  store_->Write([&](Tx& tx) { tx.exec("UPDATE actors SET paused_at=? WHERE id=?", Now(), eve.ActorID); });
  Hello(*store_, eve, "paused");
  Hello(*store_, gone, "revoked");
  store_->Write([&](Tx& tx) { tx.exec("UPDATE actors SET revoked_at=? WHERE id=?", Now(), gone.ActorID); });
  Hello(*store_, far, "other room");
  check({"ann", "bob", "eve"});
}

}  // namespace
}  // namespace kiv::store
