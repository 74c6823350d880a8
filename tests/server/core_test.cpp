// The network core with a small fake application: per-route body limits, header values that
// cannot split a header, and a quick path that answers while every worker is busy.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "server/http.hpp"
#include "testkit/raw.hpp"
#include "testkit/testkit.hpp"

namespace kiv::http {
namespace {

constexpr size_t kUploadLimit = 9 << 20;

class FakeApp : public App {
 public:
  Response Serve(Request& request) override {
    if (request.path == "/block") {
      std::unique_lock lock(mu_);
      ++blocked_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return Text(200, "unblocked");
    }
    if (request.path == "/inject") {
      Response r = Text(302, "");
      r.set("Location", "/next\r\nSet-Cookie: session=stolen");
      r.set("X-Tail", std::string("a\0b\nc", 5));
      return r;
    }
    if (request.body_over_limit) return Text(400, "too large");
    return Text(200, std::to_string(request.body.size()));
  }
  size_t BodyLimit(const Request& request) override {
    return request.path == "/upload" ? kUploadLimit : kJSONBodyLimit;
  }
  std::optional<Response> ServeQuick(Request& request) override {
    if (request.path == "/quick") return Text(200, "quick");
    return std::nullopt;
  }
  void Decorate(Response& response) override { response.set("X-Decorated", "yes"); }
  Response Resume(Request&, const std::function<Response()>& continuation) override { return continuation(); }
  void Finished(const Request&, int) override {}
  void Tick() override {}
  double TickSeconds() const override { return 3600; }

  // Waits until `n` requests are blocked in Serve.
  bool waitBlocked(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;  // guards blocked_ and released_
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::promise<std::string> bound;
    auto address = bound.get_future();
    server_ = std::thread([&] { http::Run(app_, "127.0.0.1:0", [&](const std::string& a) { bound.set_value(a); }); });
    url_ = "http://" + address.get();
  }
  void TearDown() override {
    app_.release();
    // The core handles SIGTERM itself from the moment it listens: a graceful stop.
    ::kill(::getpid(), SIGTERM);
    server_.join();
  }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }

  FakeApp app_;
  std::thread server_;
  std::string url_;
};

TEST_F(CoreTest, BodyLimitsAreTheRoutes) {
  auto upload = testkit::Http("POST", url_ + "/upload", std::string(5 << 20, 'x'));
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, std::to_string(5 << 20));
  auto exact = testkit::Http("POST", url_ + "/json", std::string(kJSONBodyLimit, 'x'));
  EXPECT_EQ(exact.body, std::to_string(kJSONBodyLimit));
  for (const auto& [path, size] : {std::pair<std::string, size_t>{"/json", kJSONBodyLimit + 1},
                                   {"/upload", kUploadLimit + 1}}) {
    SCOPED_TRACE(path);
    auto refused = testkit::Http("POST", url_ + path, std::string(size, 'x'));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "too large");
    EXPECT_EQ(refused.header("Connection"), "close");
  }
}

TEST_F(CoreTest, HeaderValuesNeverSplit) {
  auto r = testkit::Http("GET", url_ + "/inject");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/nextSet-Cookie: session=stolen");
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_EQ(r.header("X-Tail"), "abc");
}

TEST_F(CoreTest, QuickAnswersWhileEveryWorkerIsBusy) {
  std::vector<std::future<testkit::HttpResult>> blocked;
  for (int i = 0; i < 4; ++i)
    blocked.push_back(std::async(std::launch::async, [&] { return testkit::Http("GET", url_ + "/block"); }));
  ASSERT_TRUE(app_.waitBlocked(4));
  auto quick = testkit::Http("GET", url_ + "/quick", "", {}, 5000);
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  app_.release();
  for (auto& b : blocked) EXPECT_EQ(b.get().body, "unblocked");
}

TEST_F(CoreTest, MalformedRequestsAreDecorated) {
  // curl refuses to send a broken request line, so a raw socket does.
  testkit::RawConnection raw(port());
  ASSERT_TRUE(raw.connected());
  raw.send("GET /\x01 HTTP/1.1\r\n\r\n");
  std::string got = raw.readAll(10000);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
  EXPECT_NE(got.find("X-Decorated: yes\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace kiv::http
