// A long-poll's life inside the server, without the network: it registers one signal while
// it waits and leaves none behind however the wait ends.
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "store/access.hpp"
#include "store/presence.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace kiv::server {
namespace {

class LongPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::Store::Open(dir_.path(), 1 << 30, store::Limits{});
    int64_t owner = store_->Write([](store::Tx& tx) {
      tx.exec("INSERT INTO users(email, created_at) VALUES ('o@example.com', 1)");
      return tx.lastId();
    });
    slug_ = store::CreateRoom(*store_, owner, "o@example.com", "Poll Room");
    auto [person, room] = store::RoomForUser(*store_, slug_, owner);
    room_ = person.RoomID;
    token_ = store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, person, "ann"), "t").Token;
    auto bob = store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, person, "bob"), "t").Token;
    bob_ = store::Authenticate(*store_, bob, slug_);
    server_ = Server::New(*store_, Config{});
  }

  http::Response poll(const std::string& query) {
    http::Request r;
    r.method = "GET";
    r.path = "/v1/r/" + slug_ + "/events";
    r.segments = {"v1", "r", slug_, "events"};
    r.query = {{"wait", "30"}, {"on", query}};
    r.headers.push_back({"Authorization", "Bearer " + token_});
    r.peer = "127.0.0.1";
    request_ = r;
    return server_->Serve(request_);
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  std::string slug_, token_;
  int64_t room_ = 0;
  store::Caller bob_;
  http::Request request_;
};

TEST_F(LongPollTest, ClientGoingAwayLeavesNoSignal) {
  auto waiting = poll("*");
  ASSERT_TRUE(waiting.suspend);
  EXPECT_EQ(server_->bus().waiting(room_), 1u);
  auto answer = waiting.suspend->resume(true);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.find(R"("events":[])"), 1u) << answer.body;
  EXPECT_EQ(server_->bus().waiting(room_), 0u);
}

TEST_F(LongPollTest, NonMatchingCommitWaitsAgainMatchingOneAnswers) {
  auto waiting = poll("session.status");
  ASSERT_TRUE(waiting.suspend);
  int64_t session = store::Hello(*store_, bob_, "cli");  // commits, fires, does not match
  EXPECT_TRUE(waiting.suspend->signal->fired());
  EXPECT_EQ(server_->bus().waiting(room_), 0u) << "a fired signal is unregistered";
  auto again = waiting.suspend->resume(false);
  ASSERT_TRUE(again.suspend) << again.body;
  EXPECT_EQ(server_->bus().waiting(room_), 1u);
  store::SetStatus(*store_, bob_, session, "busy");
  auto answer = again.suspend->resume(false);
  EXPECT_FALSE(answer.suspend);
  EXPECT_NE(answer.body.find("session.status"), std::string::npos) << answer.body;
  EXPECT_EQ(server_->bus().waiting(room_), 0u);
}

}  // namespace
}  // namespace kiv::server
