// Idempotent writes through the agent API wrapper, without the network: the key's lookup, the
// handler and the record of its answer share one write transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "server/api/frame.hpp"
#include "server/server.hpp"
#include "store/access.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"
#include "room_fixture.hpp"

namespace kiv::server {
namespace {

// Sends POST requests straight into Serve and uses commit counts, handler runs and table rows to
// show when an answer is kept under an Idempotency-Key and replayed. SetUp registers five routes
// whose handlers raise runs_ before anything else, so a replay shows as a counter that did not
// move. The gate_ promise holds the emit handler after its write, which lets another thread look
// at the store meanwhile. A test that uses the gate has to create it before the request starts and
// fulfil it before taking the answer.
class Idempotency : public RoomFixture {
 protected:
  void SetUp() override {
    openRoom("Keyed Room");
    server_ = Server::New(*store_, Config{});
    // Each test route counts its runs; "emit" appends an event in a write of its own.
    Api(*server_, "POST", "test/emit", [this](http::Request&, const store::Caller& c) {
      // The run number goes into the body, so a second run would answer with run 2 and differ from
      // the kept first answer.
      int n = ++runs_;
      store_->Write([&](store::Tx& tx) { tx.Emit(c.RoomID, c.Name, "test.emit", ""); });
      // The wait comes after Write has returned, so only a transaction around the whole handler
      // can still hold the writer here. A promise gives out its future once, so a gated test can
      // let this handler run only once.
      if (gate_) gate_->get_future().wait();
      return Json(201, {{"run", n}});
    });
    Api(*server_, "POST", "test/refuse", [this](http::Request&, const store::Caller& c) -> http::Response {
      ++runs_;
      store_->Write([&](store::Tx& tx) {
        tx.Emit(c.RoomID, c.Name, "test.refused", "");
        throw Fail(409, "conflict", "refused after a write");
      });
      // The write above throws every time, but the lambda declares a response and so needs a
      // return.
      return Json(200, {});
    });
    Api(*server_, "POST", "test/crash", [this](http::Request&, const store::Caller&) -> http::Response {
      ++runs_;
      throw std::runtime_error("handler bug");
    });
    Api(*server_, "POST", "test/busy", [this](http::Request&, const store::Caller&) {
      ++runs_;
      return Json(429, {{"error", "busy"}});
    });
    Api(*server_, "POST", "test/unavailable", [this](http::Request&, const store::Caller&) {
      ++runs_;
      return Json(503, {{"error", "later"}});
    });
    // Without this call the first counted request would commit twice, and the expected difference
    // of 1 would fail.
    call("GET", "whoami", "");  // the token's first use touches it in a write of its own
  }

  http::Response call(const std::string& method, const std::string& path, const std::string& key) {
    http::Request r;
    r.method = method;
    r.path = "/v1/r/" + slug_ + "/" + path;
    r.segments = {"v1", "r", slug_};
    // Splits at each slash: "test/emit" adds "test" and "emit" after the slug, while "whoami" is
    // added whole in a single pass.
    for (size_t start = 0;;) {
      size_t end = path.find('/', start);
      r.segments.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    r.headers.push_back({"Authorization", "Bearer " + token_});
    if (!key.empty()) r.headers.push_back({"Idempotency-Key", key});
    r.peer = "127.0.0.1";
    return server_->Serve(r);
  }

  // The value is taken without a check, so the statement has to give a row, as count(*) does even
  // on an empty table.
  int64_t rows(const std::string& sql) {
    return store_->Read([&](store::Q& q) { return *q.one<int64_t>(sql); });
  }

  // Atomic because handlers run on std::async threads while the test polls the counter.
  std::atomic<int> runs_{0};
  // Null unless a test sets it; the emit handler then does not wait.
  std::unique_ptr<std::promise<void>> gate_;
};

TEST_F(Idempotency, AnswersAreKeptInTheHandlersTransaction) {
  struct Case {
    std::string route;
    int status;
    bool replayed;   // the retry gets the first answer without running the handler
    int64_t events;  // events the first call left
  } cases[] = {
      {"test/emit", 201, true, 1},
      {"test/refuse", 409, true, 0},  // the refusal is kept; the write before it is undone
      {"test/crash", 500, false, 0},
      {"test/busy", 429, false, 0},
      {"test/unavailable", 503, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    std::string key = "key-" + std::to_string(++n);
    runs_ = 0;
    int64_t events = rows("SELECT count(*) FROM events WHERE kind LIKE 'test.%'");
    int64_t commits = store_->Commits();
    http::Response first = call("POST", c.route, key);
    EXPECT_EQ(first.status, c.status) << first.body;
    EXPECT_EQ(store_->Commits() - commits, 1) << "lookup, handler and record take one transaction";
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE kind LIKE 'test.%'") - events, c.events);
    EXPECT_EQ(first.header("Idempotent-Replay"), "");

    commits = store_->Commits();
    http::Response again = call("POST", c.route, key);
    // A replay commits as well, because the lookup itself sits in the write transaction.
    EXPECT_EQ(store_->Commits() - commits, 1);
    EXPECT_EQ(runs_, c.replayed ? 1 : 2);
    EXPECT_EQ(again.status, c.status);
    if (c.replayed) {
      EXPECT_EQ(again.body, first.body);
      EXPECT_EQ(again.header("Idempotent-Replay"), "true");
      EXPECT_EQ(again.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(again.header("Idempotent-Replay"), "");
    }
  }
  // Five keys leave two records, the 201 and the 409. The 500, 429 and 503 leave none, so a client
  // can retry under the same key.
  EXPECT_EQ(rows("SELECT count(*) FROM idempotency"), 2);
}

TEST_F(Idempotency, TheSameKeyAtOnceRunsOnceAndCommitsWithTheRecord) {
  gate_ = std::make_unique<std::promise<void>>();
  auto first = std::async(std::launch::async, [&] { return call("POST", "test/emit", "same"); });
  while (runs_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The handler has written its event and waits: nothing of it is visible yet.
  EXPECT_EQ(rows("SELECT count(*) FROM events WHERE kind='test.emit'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM idempotency"), 0);
  auto second = std::async(std::launch::async, [&] { return call("POST", "test/emit", "same"); });
  // A correct second request stays blocked until the gate opens, so a slow machine cannot make
  // this check fail.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "a second request with the key must wait for the first";
  // Has to come before the get calls: the first request waits on the gate and the second on the
  // first.
  gate_->set_value();
  http::Response a = first.get(), b = second.get();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(b.header("Idempotent-Replay"), "true");
  EXPECT_EQ(rows("SELECT count(*) FROM events WHERE kind='test.emit'"), 1);
}

// With no key there is no surrounding transaction: the handler's own Write has committed before it
// waits on the gate, so an unrelated write can finish.
TEST_F(Idempotency, WithoutAKeyTheHandlerDoesNotHoldTheWriter) {
  gate_ = std::make_unique<std::promise<void>>();
  auto keyless = std::async(std::launch::async, [&] { return call("POST", "test/emit", ""); });
  while (runs_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto other = std::async(std::launch::async, [&] {
    store_->Write([](store::Tx& tx) { tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 't', 1)"); });
  });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Reached even when the check above fails, since EXPECT goes on; otherwise the futures from
  // std::async would block in their destructors.
  gate_->set_value();
  other.wait();
  EXPECT_EQ(keyless.get().status, 201);
  EXPECT_EQ(rows("SELECT count(*) FROM idempotency"), 0);
}

}  // namespace
}  // namespace kiv::server
