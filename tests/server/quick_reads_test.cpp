// Agent reads answered on the io thread from a remembered token (ApiOptions::quick), without
// the network: they answer exactly as the worker would, refuse as it would, and leave to the
// worker whatever memory cannot settle.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/api/frame.hpp"
#include "server/server.hpp"
#include "store/access.hpp"
#include "room_fixture.hpp"

namespace kiv::server {
namespace {

// Serves the same request on the quick path and on the worker path and compares the answers down
// to the order of their headers. An empty result from quick stands for a request that has to go to
// a worker. A worker's answer is what brings a token into memory, so the tests call worker first,
// and again after a change to the agent.
class QuickReads : public RoomFixture {
 protected:
  void SetUp() override {
    openRoom("Quick Room");
    server_ = Server::New(*store_, Config{});
  }

  // The path becomes a single segment, so it must not hold a slash. An empty authorization sends
  // no such header.
  http::Request request(const std::string& method, const std::string& room, const std::string& path,
                        const std::string& authorization) {
    http::Request r;
    r.method = method;
    r.path = "/v1/r/" + room + "/" + path;
    r.segments = {"v1", "r", room, path};
    if (!authorization.empty()) r.headers.push_back({"Authorization", authorization});
    r.peer = "127.0.0.1";
    return r;
  }

  // The answer of the io thread, as the core asks for it; nothing when a worker is to serve.
  std::optional<http::Response> quick(http::Request r) {
    // Both helpers take the request by value, so whatever routing does to it stays out of the
    // object that the tests send again.
    http::Plan plan = server_->Route(r);
    if (!plan.quick && !plan.attempt) return std::nullopt;
    return server_->ServeQuick(r);
  }

  http::Response worker(http::Request r) {
    server_->Route(r);
    return server_->Serve(r);
  }

  std::string bearer() const { return "Bearer " + token_; }
};

TEST_F(QuickReads, WhoamiFromMemoryIsTheWorkersAnswer) {
  auto who = request("GET", slug_, "whoami", bearer());
  EXPECT_FALSE(quick(who)) << "a token never seen is read from the database, on a worker";
  http::Response first = worker(who);
  ASSERT_EQ(first.status, 200);

  struct Case {
    std::string method, room, authorization;
  } cases[] = {
      {"GET", slug_, bearer()},
      {"HEAD", slug_, bearer()},
      {"GET", "another-room", bearer()},
      {"GET", slug_, ""},
      {"GET", slug_, "Basic abc"},
  };
  // The refusals count as much as the success: a wrong room, a missing header and one that is not
  // Bearer must be settled from memory, with the worker's exact answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.room + " [" + c.authorization + "]");
    auto req = request(c.method, c.room, "whoami", c.authorization);
    std::optional<http::Response> fast = quick(req);
    ASSERT_TRUE(fast);
    http::Response slow = worker(req);
    EXPECT_EQ(fast->status, slow.status);
    EXPECT_EQ(fast->body, slow.body);
    // Stops the test on a difference, because the loop below indexes both lists with the same i.
    ASSERT_EQ(fast->headers.size(), slow.headers.size());
    for (size_t i = 0; i < slow.headers.size(); ++i) {
      EXPECT_EQ(fast->headers[i].name, slow.headers[i].name);
      EXPECT_EQ(fast->headers[i].value, slow.headers[i].value);
    }
  }
  EXPECT_EQ(quick(who)->body, first.body);
}

TEST_F(QuickReads, WhatMemoryCannotSettleGoesToAWorker) {
  auto who = request("GET", slug_, "whoami", bearer());
  worker(who);
  ASSERT_TRUE(quick(who));
  EXPECT_FALSE(quick(request("GET", slug_, "whoami", "Bearer kiv_unknown")))
      << "an unknown token is refused only after the database was read";
  EXPECT_FALSE(quick(request("GET", slug_, "inbox", bearer()))) << "a route that reads the store";

  // A change to the agent moves the access generation: memory no longer answers.
  int64_t ann = store::Authenticate(*store_, token_, slug_).ActorID;
  store::SetAgentPaused(*store_, person_, ann, true);
  EXPECT_FALSE(quick(who));
  // The worker reads the new state and so refills memory; the quick answers after it show the
  // pause too.
  http::Response paused = worker(who);
  EXPECT_NE(paused.body.find(R"("paused":true)"), std::string::npos) << paused.body;
  ASSERT_TRUE(quick(who));
  EXPECT_EQ(quick(who)->body, paused.body);
}

TEST_F(QuickReads, TheRateLimitCountsReadsFromMemory) {
  auto who = request("GET", slug_, "whoami", bearer());
  // Taken before the first request, so elapsed covers all the time in which the bucket could
  // refill.
  auto start = std::chrono::steady_clock::now();
  worker(who);  // the first of the bucket's 60
  int passed = 1;
  std::optional<http::Response> last;
  // With 60 at the start and 20 more a second, the loop would have to last about 7 seconds to end
  // without a 429.
  for (int i = 0; i < 200; ++i) {
    last = quick(who);
    ASSERT_TRUE(last);
    if (last->status != 200) break;
    ++passed;
  }
  EXPECT_EQ(last->status, 429);
  EXPECT_EQ(last->header("Retry-After"), "2");
  EXPECT_NE(last->body.find("rate_limited"), std::string::npos) << last->body;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(passed, 60);
  // After 0.1 seconds the bound is 60 + 2 + 1 = 63, where the last 1 is slack.
  EXPECT_LE(passed, 60 + 20 * elapsed + 1) << "the bucket refills at 20 a second, no faster";
}

}  // namespace
}  // namespace kiv::server
