// The network core with a small fake application: per-route body limits, header values that
// cannot split a header, and a quick path that answers while every worker is busy.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.hpp"
#include "server/http.hpp"
#include "testkit/raw.hpp"
#include "testkit/testkit.hpp"

namespace kiv::http {
namespace {

constexpr size_t kUploadLimit = 9 << 20;

// An event stream whose steps the test feeds: each pass sends what was queued and waits on a
// fresh signal, which `push` fires; with `flood` set, every pass sends that many bytes and
// asks to be called again at once.
class FakeEvents : public Stream {
 public:
  explicit FakeEvents(size_t flood) : flood_(flood) {}
  Step next() override {
    std::lock_guard lock(mu_);
    ++calls_;
    Step step;
    step.messages.swap(queued_);
    if (flood_ > 0) {
      step.messages.push_back(std::string(flood_, 'x'));
      step.again = true;
      return step;
    }
    signal_ = std::make_shared<server::Signal>();
    step.signal = signal_;
    return step;
  }
  void forget(const std::shared_ptr<server::Signal>&) override {}

  void push(std::string message) {
    std::shared_ptr<server::Signal> signal;
    {
      std::lock_guard lock(mu_);
      queued_.push_back(std::move(message));
      signal = signal_;
    }
    if (signal) signal->fire();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;  // guards the rest
  size_t flood_;
  std::vector<std::string> queued_;
  std::shared_ptr<server::Signal> signal_;
  int calls_ = 0;
};

class FakeApp : public App {
 public:
  Response Serve(Request& request) override {
    if (request.path == "/events" || request.path == "/flood") {
      auto events = std::make_shared<FakeEvents>(request.path == "/flood" ? 1 << 20 : 0);
      {
        std::lock_guard lock(mu_);
        streams_.push_back(events);
      }
      Response r = Text(200, ": connected\n\n", "text/event-stream");
      r.stream = events;
      r.event_stream = true;
      return r;
    }
    if (request.path == "/park") return park(request);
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
    if (request.path == "/headers") {
      Response r = Text(200, "");
      r.add("Set-Cookie", "a=1");
      r.add("Set-Cookie", "b=2");
      r.add("X-Once", "first");
      r.add("X-Once", "second");
      r.set("X-Once", "only");
      return r;
    }
    if (request.path == "/framing") return framing(request);
    if (request.body_over_limit) return Text(400, "too large");
    if (request.body_reader) return readStream(*request.body_reader);
    return Text(200, std::to_string(request.body.size()));
  }
  // "/stream" pulls its body in small pieces, at most kUploadLimit bytes of it.
  Plan Route(Request& request) override {
    Plan plan;
    plan.streams_body = request.path == "/stream";
    plan.body_limit = request.path == "/upload" || request.path == "/stream" ? kUploadLimit : kJSONBodyLimit;
    plan.quick = request.path == "/quick" || onIoThread(request);
    return plan;
  }
  std::optional<Response> ServeQuick(Request& request) override {
    if (request.path == "/quick") return Text(200, "quick");
    if (onIoThread(request)) return framing(request);
    return std::nullopt;
  }
  void Decorate(Response& response) override { response.set("X-Decorated", "yes"); }
  Response Resume(Request&, const std::function<Response()>& continuation) override { return continuation(); }
  void Finished(const Request&, int, double) override {}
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
  // Waits until `n` requests are parked on "/park".
  bool waitParked(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return parked_.size() >= n; });
  }
  // Wakes every parked request at once, as one commit does.
  void wakeParked() {
    std::vector<std::shared_ptr<server::Signal>> parked;
    {
      std::lock_guard lock(mu_);
      parked.swap(parked_);
    }
    for (auto& signal : parked) signal->fire();
  }
  // The event streams served so far; expired once the core let one go.
  std::vector<std::weak_ptr<FakeEvents>> streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

 private:
  // "/park?size=N" waits for wakeParked, then answers N bytes: on the io thread, or with
  // "&on=worker" on a worker.
  Response park(const Request& request) {
    size_t size = std::stoul(request.queryValue("size").value_or("0"));
    bool worker = request.queryValue("on").value_or("") == "worker";
    Response r;
    r.suspend = std::make_shared<Suspend>();
    r.suspend->signal = std::make_shared<server::Signal>();
    r.suspend->deadline = Now() + 60;
    r.suspend->resume = [size](bool) { return Text(200, std::string(size, 'p')); };
    r.suspend->tryResume = [size, worker](bool) -> std::optional<Response> {
      if (worker) return std::nullopt;
      return Text(200, std::string(size, 'p'));
    };
    std::lock_guard lock(mu_);
    parked_.push_back(r.suspend->signal);
    changed_.notify_all();
    return r;
  }

  // "/framing?status=N" answers with the status, a body unless the status takes none, and
  // framing headers of its own between two others; "&on=io" answers on the io thread.
  static bool onIoThread(const Request& request) {
    return request.path == "/framing" && request.queryValue("on").value_or("") == "io";
  }
  static Response framing(const Request& request) {
    int status = std::stoi(request.queryValue("status").value_or("200"));
    Response r = Text(status, status == 204 || status == 304 ? "" : "body");
    r.add("Content-Length", "999");
    r.add("Connection", "upgrade");
    r.add("Transfer-Encoding", "chunked");
    r.add("X-After", "kept");
    return r;
  }

  static Response readStream(BodyReader& body) {
    char piece[1000];
    size_t total = 0;
    try {
      while (size_t n = body.read(piece, sizeof piece)) total += n;
    } catch (const std::exception& e) {
      return Text(400, e.what());
    }
    return Text(200, std::to_string(total));
  }

  std::mutex mu_;  // guards blocked_, released_, streams_ and parked_
  std::vector<std::weak_ptr<FakeEvents>> streams_;
  std::vector<std::shared_ptr<server::Signal>> parked_;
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

// One commit wakes many waiting requests at once: each gets its whole answer, however large
// (more than the socket takes at once, while its client reads other answers first), and its
// connection then serves the next request.
TEST_F(CoreTest, RequestsWokenTogetherEachGetTheirWholeAnswerAndKeepTheirConnection) {
  struct Case {
    size_t size;
    bool worker;
  };
  std::vector<Case> cases;
  for (size_t i = 0; i < 300; ++i) cases.push_back({100 + i, i % 10 == 0});
  cases.push_back({8 << 20, false});
  cases.push_back({8 << 20, true});
  std::vector<std::unique_ptr<testkit::RawConnection>> conns;
  for (const auto& c : cases) {
    conns.push_back(std::make_unique<testkit::RawConnection>(port()));
    ASSERT_TRUE(conns.back()->connected());
    std::string target = "/park?size=" + std::to_string(c.size) + (c.worker ? "&on=worker" : "");
    ASSERT_TRUE(conns.back()->send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(app_.waitParked(cases.size()));
  app_.wakeParked();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].size) + " bytes" + (cases[i].worker ? " from a worker" : ""));
    auto answer = testkit::ParseAnswer(conns[i]->readAnswer(30000));
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.body.size(), cases[i].size);
    EXPECT_EQ(answer.body.find_first_not_of('p'), std::string::npos);
    ASSERT_TRUE(conns[i]->send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(testkit::ParseAnswer(conns[i]->readAnswer(10000)).body, "quick");
  }
}

// Answers are framed by the core alone, the same on the io thread and on a worker: the length
// of the body (none for a status without one), Connection only where the version's default
// does not hold, and the handler's own framing headers left out.
TEST_F(CoreTest, AnswersAreFramedByTheCore) {
  const std::string kHead = "Content-Type: text/plain; charset=utf-8\r\nX-After: kept\r\n";
  struct Case {
    std::string request;  // the request line's method and target, then the rest of the head
    std::string answer;   // the whole answer, byte for byte
    bool kept;            // the connection serves another request afterwards
  } cases[] = {
      {"GET /framing HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\n" + kHead + "Content-Length: 4\r\n\r\nbody", true},
      {"GET /framing HTTP/1.1\r\nConnection: close\r\n",
       "HTTP/1.1 200 OK\r\n" + kHead + "Content-Length: 4\r\nConnection: close\r\n\r\nbody", false},
      {"GET /framing HTTP/1.0\r\n", "HTTP/1.0 200 OK\r\n" + kHead + "Content-Length: 4\r\n\r\nbody", false},
      {"GET /framing HTTP/1.0\r\nConnection: keep-alive\r\n",
       "HTTP/1.0 200 OK\r\n" + kHead + "Content-Length: 4\r\nConnection: keep-alive\r\n\r\nbody", true},
      {"HEAD /framing HTTP/1.1\r\nConnection: close\r\n",
       "HTTP/1.1 200 OK\r\n" + kHead + "Content-Length: 4\r\nConnection: close\r\n\r\n", false},
      {"GET /framing?status=304 HTTP/1.1\r\n", "HTTP/1.1 304 Not Modified\r\n" + kHead + "\r\n", true},
      {"GET /framing?status=404 HTTP/1.1\r\n",
       "HTTP/1.1 404 Not Found\r\n" + kHead + "Content-Length: 4\r\n\r\nbody", true},
  };
  for (const std::string where : {"worker", "io"}) {
    for (const auto& c : cases) {
      std::string request = c.request;
      size_t target_end = request.find(" HTTP/");
      request.insert(target_end, std::string(request.find('?') < target_end ? "&" : "?") + "on=" + where);
      SCOPED_TRACE(where + ": " + request.substr(0, request.find('\r')));
      testkit::RawConnection raw(port());
      ASSERT_TRUE(raw.connected());
      ASSERT_TRUE(raw.send(request + "Host: x\r\n\r\n"));
      if (!c.kept) {
        EXPECT_EQ(raw.readAll(10000), c.answer);
        EXPECT_TRUE(raw.closed());
        continue;
      }
      EXPECT_EQ(raw.readAnswer(10000), c.answer);
      ASSERT_TRUE(raw.send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(testkit::ParseAnswer(raw.readAnswer(10000)).body, "quick");
    }
  }
}

TEST_F(CoreTest, HeadersMayRepeat) {
  testkit::RawConnection raw(port());
  ASSERT_TRUE(raw.connected());
  raw.send("GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = raw.readAnswer(10000);
  EXPECT_NE(got.find("Set-Cookie: a=1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Set-Cookie: b=2\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Once: only\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Once: first"), std::string::npos) << "set replaces every line of the name";
  EXPECT_EQ(got.find("X-Once: second"), std::string::npos) << got;
}

TEST_F(CoreTest, StreamedBodiesArriveWholeAndStopAtTheLimit) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<std::string> headers;
    long status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"empty", 0, {}, 200, "0"},
      {"by length", 5 << 20, {}, 200, std::to_string(5 << 20)},
      {"chunked", 3 << 20, {"Transfer-Encoding: chunked"}, 200, std::to_string(3 << 20)},
      {"exactly the limit", kUploadLimit, {"Transfer-Encoding: chunked"}, 200, std::to_string(kUploadLimit)},
      {"declared over the limit", kUploadLimit + 1, {}, 413, "413 Request Entity Too Large\n"},
      {"chunked past the limit", kUploadLimit + 1, {"Transfer-Encoding: chunked"}, 400,
       "the body is longer than " + std::to_string(kUploadLimit) + " bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = testkit::Http("PUT", url_ + "/stream", std::string(tc.size, 'x'), tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
  }
}

TEST_F(CoreTest, StalledStreamedBodiesHoldNoOrdinaryWorker) {
  // More stalled uploads than there are workers: ordinary requests are still served.
  std::vector<std::unique_ptr<testkit::RawConnection>> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(std::make_unique<testkit::RawConnection>(port()));
    stalled.back()->send("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(500, 'x'));
  }
  auto plain = testkit::Http("POST", url_ + "/json", "{}", {}, 10000);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "2");
  // The stalled clients finish: their bodies arrive whole.
  for (auto& c : stalled) {
    c->send(std::string(100000 - 500, 'x'));
    auto r = testkit::ParseAnswer(c->readAnswer(10000));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "100000");
  }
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

namespace kiv::http {
namespace {

// A loopback socket read by hand: an event stream's answer never ends.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Reads until what was read holds `part`, at most `ms`; true when it does.
  bool readUntil(const std::string& part, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (seen.find(part) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  std::string seen;

 private:
  int fd_ = -1;
};

bool expires(const std::weak_ptr<FakeEvents>& stream, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stream.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return stream.expired();
}

TEST_F(CoreTest, EventStreamSendsEachStepAndKeepsAliveWithoutReading) {
  Socket client(port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.readUntil(": connected\n\n", 10000)) << client.seen;
  EXPECT_EQ(client.seen.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << client.seen;
  EXPECT_NE(client.seen.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(client.seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  ASSERT_EQ(app_.streams().size(), 1u);
  auto events = app_.streams()[0].lock();
  ASSERT_TRUE(events);

  for (int i = 1; i <= 3; ++i) {
    std::string row = "id: " + std::to_string(i) + "\ndata: \"row\"\n\n";
    // The stream may still be reading its first pass; the push then lands in it.
    events->push(row);
    ASSERT_TRUE(client.readUntil(row, 10000)) << client.seen;
  }
  // Steps without messages send nothing: never the empty chunk that ends a body.
  EXPECT_EQ(client.seen.find("\r\n0\r\n\r\n"), std::string::npos) << client.seen;
  int calls = events->calls();
  // A quiet stream gets a comment now and then, and is not read again meanwhile.
  ASSERT_TRUE(client.readUntil(": keep-alive\n\n", (kEventStreamKeepAlive + 10) * 1000)) << client.seen;
  EXPECT_EQ(events->calls(), calls);

  // The client going away ends the stream.
  std::weak_ptr<FakeEvents> gone = events;
  events.reset();
  client.close();
  EXPECT_TRUE(expires(gone, 20));
}

TEST_F(CoreTest, EventStreamToAReaderThatStopsHoldsOneStep) {
  Socket client(port());
  client.send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.readUntil("xxxx", 10000));
  ASSERT_EQ(app_.streams().size(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // 1 MiB a step: what the sockets' buffers hold, and one step waiting, never more.
  auto events = app_.streams()[0].lock();
  ASSERT_TRUE(events);
  int calls = events->calls();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(events->calls(), calls);
  EXPECT_LT(calls, 40);
  std::weak_ptr<FakeEvents> gone = events;
  events.reset();
  client.close();
  EXPECT_TRUE(expires(gone, 40));
}

}  // namespace
}  // namespace kiv::http
