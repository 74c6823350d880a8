// A long-poll's life inside the server, without the network: it registers one signal while
// it waits and leaves none behind however the wait ends.
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/access.hpp"
#include "store/events.hpp"
#include "store/presence.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"
#include "room_fixture.hpp"

namespace kiv::server {
namespace {

// Drives long-polls by hand: a request that finds nothing comes back with suspend set, and the
// test then calls resume or tryResume as the server's core would. The number of signals waiting on
// the room is checked around these steps, because a commit or a client that left must bring it
// back to 0. Expected bodies come from direct, which filters the same log on its own. The polls
// are ann's, while bob_ and emit supply the commits that wake them.
class LongPollTest : public RoomFixture {
 protected:
  void SetUp() override {
    openRoom("Poll Room");
    auto bob = store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, person_, "bob"), "t").Token;
    bob_ = store::Authenticate(*store_, bob, slug_);
    server_ = Server::New(*store_, Config{});
  }

  // An empty since makes the poll wait for what comes after the present end of the log. The
  // default wait of 30 lets it suspend, while "0" asks for an answer at once.
  http::Response poll(const std::string& query, const std::string& since = "", const std::string& wait = "30") {
    http::Request r;
    r.method = "GET";
    r.path = "/v1/r/" + slug_ + "/events";
    r.segments = {"v1", "r", slug_, "events"};
    r.query = {{"wait", wait}, {"on", query}, {"since", since}};
    r.headers.push_back({"Authorization", "Bearer " + token_});
    r.peer = "127.0.0.1";
    // Serve gets the member and not the local, so the request object still exists when a test
    // resumes the answer later. The next poll overwrites it.
    request_ = r;
    return server_->Serve(request_);
  }

  // What reading the log directly gives a long-poll of ann's at the position: the matching
  // events among the next 500 and the position after them.
  std::string direct(int64_t after, const std::string& on) {
    auto events = store::EventsSince(*store_, room_, after, 500);
    nlohmann::json matched = nlohmann::json::array();
    // The filter is applied for "ann" because poll sends ann's token, and an agent's own events do
    // not match her filters.
    for (const auto& e : events)
      if (e.Matches(store::ParseFilter(on), "ann")) matched.push_back(store::toJSONValue(e));
    // Takes the last event read, not the last one matched, so a reader does not go through the
    // skipped events again. With nothing read the position stays at after.
    int64_t position = events.empty() ? after : events.back().Seq;
    return store::toJSON({{"events", matched}, {"last_seq", position}});
  }

  // Appends events to the room's log in one commit; gives the last one's number.
  int64_t emit(const std::vector<std::vector<std::string>>& events) {
    return store_->Write([&](store::Tx& tx) {
      int64_t seq = 0;
      // Each entry needs at least three strings, and the rest are recipients: {"bob", "msg.new",
      // "msg:1", "ann"} is addressed to ann, while an entry of three has none.
      for (const auto& e : events)  // actor, kind, subject, recipients...
        seq = tx.Emit(room_, e[0], e[1], e[2], std::vector<std::string>(e.begin() + 3, e.end()));
      return seq;
    });
  }

  store::Caller bob_;
  http::Request request_;
};

// Passing true to resume says that the client is gone: the poll ends with an empty answer instead
// of registering again.
TEST_F(LongPollTest, ClientGoingAwayLeavesNoSignal) {
  auto waiting = poll("*");
  ASSERT_TRUE(waiting.suspend);
  EXPECT_EQ(server_->bus().waiting(room_), 1u);
  auto answer = waiting.suspend->resume(true);
  EXPECT_EQ(answer.status, 200);
  // Position 1 is right after the opening brace, so the body starts with the empty event list.
  EXPECT_EQ(answer.body.find(R"("events":[])"), 1u) << answer.body;
  EXPECT_EQ(server_->bus().waiting(room_), 0u);
}

// A commit fires the room's signals whatever they wait for, and the filter is applied only on
// resume. Hello therefore wakes the poll without answering it, and the poll registers a new signal
// that SetStatus fires.
TEST_F(LongPollTest, NonMatchingCommitWaitsAgainMatchingOneAnswers) {
  auto waiting = poll("session.status");
  ASSERT_TRUE(waiting.suspend);
  int64_t session = store::Hello(*store_, bob_, "cli");  // commits, fires, does not match
  EXPECT_TRUE(waiting.suspend->signal->fired());
  EXPECT_EQ(server_->bus().waiting(room_), 0u) << "a fired signal is unregistered";
  // The resumed poll hands back a new suspension, and the test has to go on with that one because
  // the first signal is spent.
  auto again = waiting.suspend->resume(false);
  ASSERT_TRUE(again.suspend) << again.body;
  EXPECT_EQ(server_->bus().waiting(room_), 1u);
  store::SetStatus(*store_, bob_, session, "busy");
  auto answer = again.suspend->resume(false);
  EXPECT_FALSE(answer.suspend);
  EXPECT_NE(answer.body.find("session.status"), std::string::npos) << answer.body;
  EXPECT_EQ(server_->bus().waiting(room_), 0u);
}

TEST_F(LongPollTest, ManyWaitersWokenByOneCommitEachGetTheirOwnMatches) {
  int64_t p0 = store::Head(*store_, room_);
  // The three events before the polls match none of the filters below; the doc.updated one is
  // ann's own. So even a poll from p0 has to suspend.
  int64_t p1 = emit({{"bob", "lease.acquired", "build"}});
  int64_t p2 = emit({{"ann", "doc.updated", "notes.md"}});
  int64_t p3 = emit({{"bob", "session.hello", "1"}});
  struct Waiter {
    std::string on;
    int64_t since;
    bool matches;  // something of the coming commit matches
    http::Response waiting;
  };
  std::vector<Waiter> waiters;
  for (int64_t since : {p0, p1, p2, p3}) {
    for (auto [on, matches] : std::vector<std::pair<std::string, bool>>{{"msg", true},
                                                                        {"@me", true},
                                                                        {"doc", true},
                                                                        {"file:*.md", true},
                                                                        {"from:carol", false},
                                                                        {"proposal , msg.new", true},
                                                                        {"tag:release-*", false}}) {
      // The copies sit next to each other, so each filter and position is resumed once by
      // tryResume (even index) and once by resume (odd index).
      for (int copy = 0; copy < 2; ++copy) waiters.push_back({on, since, matches, {}});
    }
  }
  for (auto& w : waiters) {
    w.waiting = poll(w.on, std::to_string(w.since));
    ASSERT_TRUE(w.waiting.suspend) << w.on << " since " << w.since << ": " << w.waiting.body;
  }
  // Four positions, seven filters and two copies make 56 signals.
  EXPECT_EQ(server_->bus().waiting(room_), waiters.size());
  // One commit with events for some filters; one of ann's own, which matches none of hers.
  emit({{"bob", "msg.new", "msg:1", "ann"},
        {"ann", "msg.new", "msg:2", "*"},
        {"bob", "doc.updated", "docs/a.md"},
        {"bob", "file.updated", "a.md"}});
  EXPECT_EQ(server_->bus().waiting(room_), 0u);
  for (size_t i = 0; i < waiters.size(); ++i) {
    auto& w = waiters[i];
    SCOPED_TRACE(w.on + " since " + std::to_string(w.since) + (i % 2 ? " on a worker" : " on the io thread"));
    ASSERT_TRUE(w.waiting.suspend->signal->fired());
    // Read after the commit: from p0 it covers the three earlier events and the four new ones,
    // from p3 only the new ones.
    std::string expected = direct(w.since, w.on);
    http::Response answer;
    if (i % 2) {
      answer = w.waiting.suspend->resume(false);
    } else {
      // Gives an empty optional when the answer cannot come from memory, which the check below
      // rules out for these recent positions.
      auto quick = w.waiting.suspend->tryResume(false);
      ASSERT_TRUE(quick) << "the commit's events are held in memory";
      answer = std::move(*quick);
    }
    if (w.matches) {
      EXPECT_FALSE(answer.suspend);
      EXPECT_EQ(answer.body, expected);
    } else {
      ASSERT_TRUE(answer.suspend) << answer.body;
      // A waiter without a match has registered again, so it has to be ended here for the final
      // count to reach 0.
      answer.suspend->resume(true);  // the client goes
    }
  }
  EXPECT_EQ(server_->bus().waiting(room_), 0u);
}

// Puts 1200 events into one commit and then reads on from the position that each answer gives:
// 500, 500 and 200, and then an empty page that ends the loop.
TEST_F(LongPollTest, ReaderFarBehindCatchesUpFiveHundredAtATimeInOrder) {
  auto waiting = poll("*");  // the room's recent events are held from the head on
  ASSERT_TRUE(waiting.suspend);
  std::vector<std::vector<std::string>> burst;
  for (int i = 0; i < 1200; ++i) burst.push_back({"bob", "msg.new", "msg:" + std::to_string(i), "*"});
  // Taken before the burst, so exactly the 1200 new events lie after it.
  int64_t start = store::Head(*store_, room_);
  emit(burst);
  auto woken = waiting.suspend->resume(false);
  auto first = nlohmann::json::parse(woken.body);
  EXPECT_EQ(first["events"].size(), 500u);

  std::vector<int64_t> seen;
  std::vector<size_t> sizes;
  int64_t position = start;
  // Four passes are enough, the last one empty. The bound of ten keeps a position that does not
  // advance from looping for ever.
  for (int pass = 0; pass < 10; ++pass) {
    std::string expected = direct(position, "*");
    auto answer = poll("*", std::to_string(position), "0");
    ASSERT_FALSE(answer.suspend);
    EXPECT_EQ(answer.body, expected);
    auto body = nlohmann::json::parse(answer.body);
    if (body["events"].empty()) break;
    sizes.push_back(body["events"].size());
    for (const auto& e : body["events"]) seen.push_back(e["seq"].get<int64_t>());
    position = body["last_seq"].get<int64_t>();
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  // Sorted order alone would let a repeated event pass, so the count and the last number are
  // checked with it.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.size(), 1200u);
  EXPECT_EQ(seen.back(), store::Head(*store_, room_));
}

}  // namespace
}  // namespace kiv::server
