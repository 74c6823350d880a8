// Calling people: which messages get a call, when it is due, that a claim makes each call once
// and settles the calls whose message was read, and the person's choice to turn them off.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/calls.hpp"
#include "store/delivery.hpp"
#include "store/fixture.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"

namespace kiv::store {
namespace {

using kiv::testing::StoreFixture;

// Room "r" (owned by owner@example.com, whose person "owner" is in it) with the agents alice
// and bob and the person carol; a pick-up time of 60 seconds.
class Calls : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    owner_ = actor(room_, "owner", "human", "owner");
    store_->Write([&](Tx& tx) {
      tx.exec("UPDATE actors SET user_id=(SELECT owner_id FROM rooms WHERE id=?) WHERE id=?", room_, owner_.ActorID);
      tx.exec("UPDATE rooms SET pickup_s=60 WHERE id=?", room_);
    });
    owner_.UserID = user("owner@example.com");
    alice_ = actor(room_, "alice");
    bob_ = actor(room_, "bob");
    carol_ = actor(room_, "carol", "human");
  }

  std::vector<std::string> claim(double after) {
    std::vector<std::string> out;
    for (const auto& c : ClaimCalls(*store_, Now() + after)) out.push_back(c.To + " " + c.Reader + " #" + std::to_string(c.MessageID));
    return out;
  }

  int64_t room_ = 0;
  Caller owner_, alice_, bob_, carol_;
};

TEST_F(Calls, WhoIsCalledForWhat) {
  int64_t q = Send(*store_, alice_, {"carol"}, "where?", "question", std::nullopt).ID;
  Send(*store_, alice_, {"carol"}, "fyi", "note", std::nullopt);                   // a plain note: no call
  Send(*store_, alice_, {"bob"}, "ready?", "question", std::nullopt);              // a question to an agent: no call
  int64_t u = Send(*store_, alice_, {"bob"}, "build broke", "note", std::nullopt, {.Urgent = true}).ID;
  int64_t all = Send(*store_, alice_, {"@all"}, "who has time?", "question", std::nullopt).ID;
  EXPECT_TRUE(claim(30).empty()) << "nothing before the pick-up time";
  std::vector<std::string> got = claim(61);
  std::set<std::string> calls(got.begin(), got.end());
  EXPECT_EQ(calls, (std::set<std::string>{
                       "carol@example.com carol #" + std::to_string(q),
                       "owner@example.com bob #" + std::to_string(u),
                       "owner@example.com owner #" + std::to_string(all),
                   }));
  EXPECT_TRUE(claim(120).empty()) << "each call is made once";
}

TEST_F(Calls, ReadMessagesAndTurnedOffPeopleAreNotCalled) {
  Send(*store_, alice_, {"carol"}, "one", "question", std::nullopt);
  Inbox(*store_, carol_, true, 10);
  EXPECT_TRUE(claim(61).empty());
  SetCallsOff(*store_, room_, carol_.UserID, true);
  EXPECT_TRUE(CallsOff(*store_, room_, carol_.UserID));
  Send(*store_, alice_, {"carol"}, "two", "question", std::nullopt);
  EXPECT_TRUE(claim(61).empty());
  SetCallsOff(*store_, room_, carol_.UserID, false);
  Send(*store_, alice_, {"carol"}, "three", "question", std::nullopt);
  EXPECT_EQ(claim(61).size(), 1u);
}

TEST_F(Calls, RacingClaimsMakeEachCallOnce) {
  for (int i = 0; i < 10; ++i) Send(*store_, alice_, {"carol"}, "q" + std::to_string(i), "question", std::nullopt);
  std::vector<size_t> made(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&, i] { made[i] = ClaimCalls(*store_, Now() + 61).size(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made[0] + made[1] + made[2] + made[3], 10u);
}

TEST_F(Calls, AgentsNotPickingUpShowInWho) {
  auto stalled = [&] {
    std::vector<std::string> out;
    for (const auto& p : Who(*store_, room_))
      if (p.NotPickingUp) out.push_back(p.Name);
    return out;
  };
  Send(*store_, alice_, {"bob", "carol"}, "ping", "note", std::nullopt);
  EXPECT_TRUE(stalled().empty()) << "not before the pick-up time";
  store_->Write([&](Tx& tx) { tx.exec("UPDATE deliveries SET sent_at=sent_at-120"); });
  EXPECT_EQ(stalled(), std::vector<std::string>{"bob"}) << "people are not agents that pick up";
  // Activity after the message arrived counts as picking up.
  Hello(*store_, bob_, "test");
  EXPECT_TRUE(stalled().empty());
  store_->Write([&](Tx& tx) { tx.exec("UPDATE sessions SET last_seen_at=last_seen_at-600"); });
  EXPECT_EQ(stalled(), std::vector<std::string>{"bob"});
  Inbox(*store_, bob_, true, 10);
  EXPECT_TRUE(stalled().empty()) << "nothing unread, nothing waiting";
}

}  // namespace
}  // namespace kiv::store
