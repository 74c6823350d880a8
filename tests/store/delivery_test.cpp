// Per-reader delivery: the rows a send makes, the steps and their order, acknowledgements by
// call and by reply, what each caller may see, the sent list and its filter, and the nudge
// that reports each unread message once.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "store/calls.hpp"
#include "store/db.hpp"
#include "store/delivery.hpp"
#include "store/fixture.hpp"
#include "store/messages.hpp"

namespace kiv::store {
namespace {

using kiv::testing::refusal;
using kiv::testing::StoreFixture;

// Room "r" with agents alice, bob and zed, the person carol (a member) and the owner olga; the
// revoked agent dave.
class Deliveries : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    alice_ = actor(room_, "alice");
    bob_ = actor(room_, "bob");
    zed_ = actor(room_, "zed");
    carol_ = actor(room_, "carol", "human");
    olga_ = actor(room_, "olga", "human", "owner");
    dave_ = actor(room_, "dave");
    store_->Write([&](Tx& tx) { tx.exec("UPDATE actors SET revoked_at=? WHERE id=?", Now(), dave_.ActorID); });
  }

  Sent send(const Caller& from, std::vector<std::string> to, SendOptions options = {},
            std::optional<int64_t> reply_to = std::nullopt, const std::string& kind = "note") {
    return Send(*store_, from, to, "hello", kind, reply_to, options);
  }

  std::map<std::string, Delivery> readers(int64_t id) {
    std::map<std::string, Delivery> out;
    store_->Read([&](Q& q) {
      for (auto& d : store::Deliveries(q, id)) out[d.Reader] = d;
    });
    return out;
  }

  std::string state(int64_t id, const std::string& reader) {
    auto all = readers(id);
    auto it = all.find(reader);
    return it == all.end() ? "none" : it->second.State();
  }

  Message message(int64_t id) { return GetMessage(*store_, olga_, id); }

  int64_t room_ = 0;
  Caller alice_, bob_, zed_, carol_, olga_, dave_;
};

TEST_F(Deliveries, SendMakesOneRowPerReader) {
  struct Case {
    std::string name;
    std::vector<std::string> to;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"one name", {"bob"}, {"bob"}},
      {"the sender naming itself gets no row", {"alice", "bob"}, {"bob"}},
      {"a person", {"carol"}, {"carol"}},
      {"everybody: every member but the sender and the revoked", {"@all"}, {"bob", "carol", "olga", "zed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = send(alice_, c.to);
    std::vector<std::string> got;
    for (const auto& [name, d] : readers(s.ID)) {
      got.push_back(name);
      EXPECT_EQ(d.State(), "sent");
      EXPECT_GT(d.SentAt, 0);
      EXPECT_FALSE(d.DeliveredAt || d.ReadAt || d.AckedAt);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Deliveries, StepsMoveForwardOnlyAndKeepTheirFirstTime) {
  Sent s = send(alice_, {"bob"}, {.Ack = true});
  // A peek hands the message over without reading it.
  Inbox(*store_, bob_, false, 10);
  store_->deliveryQueue().Flush();
  auto first = readers(s.ID)["bob"];
  ASSERT_EQ(first.State(), "delivered");
  ASSERT_TRUE(first.DeliveredAt);

  Inbox(*store_, bob_, true, 10);
  auto read = readers(s.ID)["bob"];
  EXPECT_EQ(read.State(), "read");
  EXPECT_EQ(read.DeliveredAt, first.DeliveredAt) << "the first delivery's time stays";

  Ack(*store_, bob_, s.ID);
  auto acked = readers(s.ID)["bob"];
  EXPECT_EQ(acked.State(), "acked");
  EXPECT_EQ(acked.ReadAt, read.ReadAt);

  // Later reads and deliveries never move a step back or change a time.
  Inbox(*store_, bob_, false, 10);
  Thread(*store_, bob_, s.Thread, false);
  store_->deliveryQueue().Flush();
  Thread(*store_, bob_, s.Thread, true);
  Delivery again = Ack(*store_, bob_, s.ID);
  EXPECT_EQ(again.State(), "acked");
  EXPECT_EQ(again.AckedAt, acked.AckedAt);
  EXPECT_EQ(again.DeliveredAt, first.DeliveredAt);
}

TEST_F(Deliveries, AckFillsTheStepsBeforeIt) {
  Sent s = send(alice_, {"bob"}, {.Ack = true});
  Delivery d = Ack(*store_, bob_, s.ID);
  EXPECT_EQ(d.State(), "acked");
  EXPECT_EQ(d.DeliveredAt, d.AckedAt);
  EXPECT_EQ(d.ReadAt, d.AckedAt);
  EXPECT_EQ(Unread(*store_, bob_).Unread, 0) << "an acknowledged message is read";
}

TEST_F(Deliveries, ThreadReadsRecordOnlyTheCallersOwnRows) {
  Sent s = send(alice_, {"bob"});
  Thread(*store_, zed_, s.Thread, true);
  EXPECT_EQ(state(s.ID, "bob"), "sent");
  EXPECT_EQ(state(s.ID, "zed"), "none");
  Thread(*store_, bob_, s.Thread, false);
  store_->deliveryQueue().Flush();
  EXPECT_EQ(state(s.ID, "bob"), "delivered");
  Thread(*store_, bob_, s.Thread, true);
  EXPECT_EQ(state(s.ID, "bob"), "read");
}

TEST_F(Deliveries, EverybodyIsDeliveredOneByOne) {
  Sent s = send(alice_, {"@all"});
  Inbox(*store_, bob_, true, 10);
  Inbox(*store_, carol_, false, 10);
  store_->deliveryQueue().Flush();
  EXPECT_EQ(state(s.ID, "bob"), "read");
  EXPECT_EQ(state(s.ID, "carol"), "delivered");
  EXPECT_EQ(state(s.ID, "zed"), "sent");
  EXPECT_EQ(state(s.ID, "olga"), "sent");
}

TEST_F(Deliveries, AReplyAcknowledges) {
  Sent q = send(alice_, {"bob", "zed"}, {.Ack = true}, std::nullopt, "question");
  send(bob_, {"alice"}, {}, q.ID, "answer");
  EXPECT_EQ(state(q.ID, "bob"), "acked");
  EXPECT_EQ(state(q.ID, "zed"), "sent");
  // A reply by someone the message was not addressed to acknowledges nothing.
  send(carol_, {"alice"}, {}, q.ID);
  EXPECT_EQ(state(q.ID, "carol"), "none");
  EXPECT_EQ(Unread(*store_, bob_).Unread, 1) << "a reply leaves the inbox as it was";
}

TEST_F(Deliveries, AckRefusalsRecordNothing) {
  Sent s = send(alice_, {"bob"}, {.Ack = true});
  struct Case {
    std::string name;
    Caller who;
    int64_t id;
    int status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"not addressed to the caller", zed_, s.ID, 403, "not_addressed"},
      {"the sender itself", alice_, s.ID, 403, "not_addressed"},
      {"unknown id", bob_, s.ID + 100, 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = refusal([&] { Ack(*store_, c.who, c.id); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
  }
  EXPECT_EQ(state(s.ID, "bob"), "sent");
  EXPECT_EQ(readers(s.ID).size(), 1u);
}

TEST_F(Deliveries, WhoSeesWhichEntries) {
  Sent s = send(alice_, {"bob", "carol"});
  struct Case {
    std::string name;
    Caller who;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"the sender sees every reader", alice_, {"bob", "carol"}},
      {"the owner sees every reader", olga_, {"bob", "carol"}},
      {"a reader sees its own", bob_, {"bob"}},
      {"a person who reads sees its own", carol_, {"carol"}},
      {"anyone else sees none", zed_, {}},
  };
  Message m = message(s.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& d : DeliveryFor(*store_, c.who, m)) got.push_back(d.Reader);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Deliveries, SentListsAndFilters) {
  Sent plain = send(alice_, {"bob"});
  Sent asks = send(alice_, {"bob", "zed"}, {.Ack = true});
  Sent done = send(alice_, {"zed"});
  send(bob_, {"alice"});  // not alice's
  Inbox(*store_, zed_, true, 10);  // zed reads asks and done
  Inbox(*store_, bob_, false, 10);  // bob is handed plain and asks
  store_->deliveryQueue().Flush();
  auto ids = [&](const std::string& state) {
    std::vector<int64_t> out;
    for (const auto& s : SentMessages(*store_, alice_, state, 10)) out.push_back(s.Msg.ID);
    return out;
  };
  struct Case {
    std::string state;
    std::vector<int64_t> want;
  };
  std::vector<Case> cases = {
      {"", {done.ID, asks.ID, plain.ID}},
      {"sent", {}},
      {"delivered", {}},
      {"read", {asks.ID, plain.ID}},
      {"acked", {asks.ID}},
      {"waiting", {asks.ID, plain.ID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(ids(c.state), c.want);
  }
  Ack(*store_, bob_, asks.ID);
  Ack(*store_, zed_, asks.ID);
  EXPECT_EQ(ids("waiting"), std::vector<int64_t>{plain.ID});
  auto listed = SentMessages(*store_, alice_, "", 1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Readers.size(), 1u);

  Error e = refusal([&] { SentMessages(*store_, alice_, "nosuch", 10); });
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.code(), "bad_state");
  EXPECT_EQ(e.extra().value("allowed", nlohmann::json()),
            nlohmann::json({"sent", "delivered", "read", "acked", "waiting"}));
}

TEST_F(Deliveries, NudgeReportsEachMessageOnce) {
  send(alice_, {"bob"});
  send(alice_, {"@all"}, {}, std::nullopt, "question");
  NudgeResult first = Nudge(*store_, bob_);
  EXPECT_EQ(first.Fresh, 2);
  EXPECT_EQ(first.Summary.Unread, 2);
  EXPECT_EQ(first.Summary.Questions, 1);
  NudgeResult second = Nudge(*store_, bob_);
  EXPECT_EQ(second.Fresh, 0);
  EXPECT_EQ(second.Summary.Unread, 2) << "the messages stay unread";
  Sent third = send(alice_, {"bob"});
  EXPECT_EQ(Nudge(*store_, bob_).Fresh, 1);
  EXPECT_EQ(state(third.ID, "bob"), "delivered") << "a nudge hands the message over";
}

TEST_F(Deliveries, NudgesRacingReportEachMessageOnce) {
  for (int i = 0; i < 20; ++i) send(alice_, {"bob"});
  std::vector<int64_t> fresh(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fresh.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) fresh[i] += Nudge(*store_, bob_).Fresh;
    });
  for (auto& t : threads) t.join();
  int64_t total = 0;
  for (int64_t n : fresh) total += n;
  EXPECT_EQ(total, 20);
}

TEST_F(Deliveries, LateJoinerMeetsAMessageToEverybody) {
  Sent s = send(alice_, {"@all"}, {.Ack = true});
  Caller late = actor(room_, "late");
  EXPECT_EQ(state(s.ID, "late"), "none") << "only the members at the time of sending are readers";
  EXPECT_EQ(Nudge(*store_, late).Fresh, 1);
  EXPECT_EQ(Ack(*store_, late, s.ID).State(), "acked");
}

TEST_F(Deliveries, MessageFlagsTravelWithTheMessage) {
  Sent s = send(alice_, {"bob"}, {.Ack = true, .Urgent = true});
  Message m = message(s.ID);
  EXPECT_TRUE(m.Ack);
  EXPECT_TRUE(m.Urgent);
  EXPECT_EQ(toJSONValue(m).value("ack", false), true);
  auto page = Inbox(*store_, bob_, false, 10);
  ASSERT_EQ(page.Messages.size(), 1u);
  EXPECT_TRUE(page.Messages[0].Ack);
  EXPECT_EQ(nlohmann::json::parse(toJSONText(page)), toJSONValue(page));
  Sent plain = send(alice_, {"bob"});
  EXPECT_FALSE(toJSONValue(message(plain.ID)).contains("ack"));
}

}  // namespace
}  // namespace kiv::store

namespace kiv::store {
namespace {

TEST(DeliveryUpgrade, AnOldDatabaseGainsTheColumnsAndKeepsItsMessages) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/d");
  {
    // Tables as databases made before delivery states held them.
    Db db(dir.path() + "/d/kiv.db");
    db.script(
        "CREATE TABLE rooms (id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
        " owner_id INTEGER NOT NULL, rules TEXT NOT NULL DEFAULT '', quota_bytes INTEGER NOT NULL,"
        " created_at REAL NOT NULL, deleted_at REAL);"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL, thread_id INTEGER NOT NULL DEFAULT 0,"
        " sender TEXT NOT NULL, recipients TEXT NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL, reply_to INTEGER,"
        " ts REAL NOT NULL);"
        "INSERT INTO rooms(slug, name, owner_id, quota_bytes, created_at) VALUES ('r', 'r', 1, 1, 1);"
        "INSERT INTO messages(room_id, thread_id, sender, recipients, kind, body, ts)"
        " VALUES (1, 1, 'alice', '[\"bob\"]', 'note', 'old', 5);");
  }
  auto s = Store::Open(dir.path() + "/d", 1, Limits{});
  s->Read([](Q& q) {
    auto rows = q.query("SELECT " + std::string(kMessageColumns) + " FROM messages");
    auto messages = scanMessages(rows);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Body, "old");
    EXPECT_FALSE(messages[0].Ack);
    EXPECT_FALSE(messages[0].Urgent);
    EXPECT_EQ(PickupSeconds(q, 1), kDefaultPickupSeconds);
    EXPECT_TRUE(store::Deliveries(q, 1).empty()) << "messages from before have no delivery rows";
  });
}

}  // namespace
}  // namespace kiv::store
