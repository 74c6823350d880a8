// Following the room's log over HTTP: long-polls that wake on commit, catch-up in batches,
// WebSocket streams and their per-room cap.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "integration/wsclient.hpp"
#include "store/store.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slug_ = SeedRoom(server_, "Event Room");
    ann_ = JoinAgent(server_, slug_, "ann");
    bob_ = JoinAgent(server_, slug_, "bob");
  }
  HttpResult poll(const std::string& token, const std::string& query, long timeout_ms = 70000) {
    return server_.call("GET", "/v1/r/" + slug_ + "/events?" + query, "", {Bearer(token)}, timeout_ms);
  }
  int64_t hello(const std::string& token) {
    auto r = server_.call("POST", "/v1/r/" + slug_ + "/hello", R"({"client":"t"})", {Bearer(token)});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("session", int64_t{0});
  }
  void status(const std::string& token, int64_t session, const std::string& text) {
    auto r = server_.call("POST", "/v1/r/" + slug_ + "/status", json{{"session", session}, {"status", text}}.dump(),
                          {Bearer(token)});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Appends events straight into the database, as another process would.
  void appendEvents(int n) {
    auto store = store::Store::Open(server_.dataDir() + "/data", 1 << 30, store::Limits{});
    int64_t room = store->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT id FROM rooms WHERE slug=?", slug_); });
    store->Write([&](store::Tx& tx) {
      for (int i = 0; i < n; ++i) tx.Emit(room, "bob", "doc.updated", "d/" + std::to_string(i));
    });
  }
  int port() const { return std::stoi(server_.url().substr(server_.url().rfind(':') + 1)); }

  ServerProcess server_;
  std::string slug_, ann_, bob_;
};

TEST_F(EventsTest, LongPollWakesOnMatchingCommitOnly) {
  int64_t session = hello(bob_);
  auto start = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return poll(ann_, "wait=30&on=session.status"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hello(bob_);  // a session.hello moves the position but does not match
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  status(bob_, session, "reading the code");
  auto r = waiting.get();
  EXPECT_LT(secondsSince(start), 20) << "woken by the commit, not at the end of the 30 s wait";
  ASSERT_EQ(r.status, 200) << r.body;
  auto events = r.json()["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "session.status");
  EXPECT_EQ(events[0]["actor"], "bob");
  EXPECT_EQ(events[0]["payload"]["status"], "reading the code");
  EXPECT_EQ(r.json()["last_seq"], events[0]["seq"]);
  for (const char* key : {"seq", "ts", "actor", "kind", "subject", "recipients", "payload"})
    EXPECT_TRUE(events[0].contains(key)) << key;
}

TEST_F(EventsTest, OwnEventsNeverWakeTheReader) {
  auto waiting = std::async(std::launch::async, [&] { return poll(ann_, "wait=1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hello(ann_);
  auto r = waiting.get();
  EXPECT_EQ(r.json()["events"].size(), 0u);
  EXPECT_GT(r.json()["last_seq"].get<int64_t>(), 0) << "the own event still moves the position";
}

TEST_F(EventsTest, SinceAndWaitValues) {
  hello(bob_);
  auto head = poll(ann_, "");
  EXPECT_EQ(head.json()["events"].size(), 0u) << "no since: only later events";
  int64_t last = head.json()["last_seq"];
  EXPECT_GT(last, 0);
  // bob's join and hello; ann's own join never matches her filter.
  EXPECT_EQ(poll(ann_, "since=0").json()["events"].size(), 2u);
  EXPECT_EQ(poll(ann_, "since=head").json()["last_seq"], last);
  EXPECT_EQ(poll(ann_, "since=cursor").json()["events"].size(), 2u);
  for (const char* bad : {"since=abc", "since=1.5", "since=-"}) {
    auto r = poll(ann_, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"], "bad_query");
    EXPECT_EQ(r.json()["message"], "since must be an event number, head or cursor");
  }
  auto start = Clock::now();
  EXPECT_EQ(poll(ann_, "wait=-5").status, 200);
  EXPECT_EQ(poll(ann_, "wait=soon").status, 200);
  EXPECT_LT(secondsSince(start), 10) << "a bad wait means no wait";
}

TEST_F(EventsTest, CatchUpInBatchesOf500) {
  int64_t start = poll(ann_, "").json()["last_seq"];
  appendEvents(1200);
  std::vector<size_t> sizes;
  std::vector<int64_t> positions;
  int64_t position = start;
  for (int i = 0; i < 3; ++i) {
    auto r = poll(ann_, "since=" + std::to_string(position) + "&on=doc");
    sizes.push_back(r.json()["events"].size());
    EXPECT_GT(r.json()["last_seq"].get<int64_t>(), position);
    position = r.json()["last_seq"];
    positions.push_back(position);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  // A filter that matches nothing still moves the position past every event read: a plain
  // poll answers after one batch, a waiting one reads on through the whole backlog.
  auto none = poll(ann_, "since=" + std::to_string(start) + "&on=lease");
  EXPECT_EQ(none.json()["events"].size(), 0u);
  EXPECT_EQ(none.json()["last_seq"], positions[0]);
  auto waited = poll(ann_, "since=" + std::to_string(start) + "&on=lease&wait=0.5");
  EXPECT_EQ(waited.json()["events"].size(), 0u);
  EXPECT_EQ(waited.json()["last_seq"], position);
}

TEST_F(EventsTest, NoWakeUpIsLostAcrossManyRounds) {
  int64_t session = hello(bob_);
  int64_t position = poll(ann_, "").json()["last_seq"];
  for (int round = 0; round < 30; ++round) {
    auto waiting = std::async(std::launch::async, [&] {
      return poll(ann_, "wait=10&on=session.status&since=" + std::to_string(position));
    });
    status(bob_, session, "round " + std::to_string(round));
    auto r = waiting.get();
    ASSERT_EQ(r.json()["events"].size(), 1u) << "round " << round;
    EXPECT_EQ(r.json()["events"][0]["payload"]["status"], "round " + std::to_string(round));
    position = r.json()["last_seq"];
  }
}

TEST_F(EventsTest, ClientGoingAwayEndsTheWait) {
  auto start = Clock::now();
  auto r = poll(ann_, "wait=30", 300);
  EXPECT_EQ(r.status, 0) << "the client gave up";
  // The server notices at once and finishes the request instead of holding it for 30 s.
  bool logged = false;
  while (secondsSince(start) < 5 && !logged) {
    logged = server_.log().find("GET /v1/r/" + slug_ + "/events 200") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << server_.log();
}

// CPU seconds the server process has used so far.
double serverCpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double user = 0, sys = 0;
  fields >> user >> sys;
  return (user + sys) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(EventsTest, PipelinedRequestDoesNotSpinAWaitingPoll) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string head = "Host: 127.0.0.1\r\nAuthorization: Bearer " + ann_ + "\r\n\r\n";
  std::string poll = "GET /v1/r/" + slug_ + "/events?wait=2 HTTP/1.1\r\n" + head;
  std::string next = "GET /healthz HTTP/1.1\r\n" + head;
  double before = serverCpu(server_.pid());
  auto start = Clock::now();
  ::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL);
  // The next request arrives while the poll waits, so it sits unread in the socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find(R"({"ok":true})") == std::string::npos && secondsSince(start) < 10) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  EXPECT_NE(got.find(R"("events":[])"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"ok":true})"), std::string::npos) << got;
  EXPECT_GT(secondsSince(start), 1.5) << "the poll still waits its time";
  EXPECT_LT(serverCpu(server_.pid()) - before, 0.5) << "the wait must not wake again and again";
}

TEST_F(EventsTest, StreamSendsBacklogInOrderThenLiveEvents) {
  int64_t start = poll(ann_, "").json()["last_seq"];
  appendEvents(1200);
  WsClient ws(port(), "/v1/r/" + slug_ + "/ws?since=" + std::to_string(start) + "&on=doc", ann_);
  ASSERT_EQ(ws.status, 101);
  int64_t last = start;
  for (int i = 0; i < 1200; ++i) {
    auto message = ws.next();
    ASSERT_TRUE(message) << "after " << i;
    EXPECT_EQ(message->back(), '\n');
    auto e = json::parse(*message);
    EXPECT_GT(e["seq"].get<int64_t>(), last);
    last = e["seq"];
  }
  int64_t session = hello(bob_);  // does not match "doc"
  EXPECT_FALSE(ws.next(300));
  status(bob_, session, "x");
  // A live commit through the API wakes the stream.
  auto r = server_.call("PUT", "/v1/r/" + slug_ + "/docs/notes/live", R"({"data":{"a":1}})", {Bearer(bob_)});
  ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
  auto live = ws.next(5000);
  ASSERT_TRUE(live);
  EXPECT_EQ(json::parse(*live)["subject"], "notes/live");
}

TEST_F(EventsTest, PingsAreAnsweredWhileEventsFlow) {
  WsClient ws(port(), "/v1/r/" + slug_ + "/ws?on=session", ann_);
  ASSERT_EQ(ws.status, 101);
  ws.sendPing();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  hello(bob_);
  auto message = ws.next(3000);
  ASSERT_TRUE(message) << "a ping must not stall the stream";
  EXPECT_EQ(json::parse(*message)["kind"], "session.hello");
}

TEST_F(EventsTest, StreamRefusals) {
  WsClient bad_since(port(), "/v1/r/" + slug_ + "/ws?since=x", ann_);
  EXPECT_EQ(bad_since.status, 400);
  WsClient no_token(port(), "/v1/r/" + slug_ + "/ws", "");
  EXPECT_EQ(no_token.status, 401);
  WsClient foreign(port(), "/v1/r/" + slug_ + "/ws", ann_, "http://evil.example");
  EXPECT_EQ(foreign.status, 403);
  WsClient same(port(), "/v1/r/" + slug_ + "/ws", ann_, "http://127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(same.status, 101);
  // Client data is a policy violation; the slot is free again soon after, even though this
  // client never answers the close.
  same.sendText("hello");
  EXPECT_FALSE(same.next(3000));
  EXPECT_EQ(same.close_code, 1008);
  std::vector<std::unique_ptr<WsClient>> others;
  bool slot_freed = false;
  for (int i = 0; i < 49; ++i) others.push_back(std::make_unique<WsClient>(port(), "/v1/r/" + slug_ + "/ws", bob_));
  for (int attempt = 0; attempt < 100 && !slot_freed; ++attempt) {
    WsClient last(port(), "/v1/r/" + slug_ + "/ws", bob_);
    slot_freed = last.status == 101;
    if (!slot_freed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(slot_freed);
}

TEST_F(EventsTest, FiftyStreamsPerRoom) {
  std::vector<std::unique_ptr<WsClient>> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(std::make_unique<WsClient>(port(), "/v1/r/" + slug_ + "/ws", i % 2 ? ann_ : bob_));
    ASSERT_EQ(streams.back()->status, 101) << i;
  }
  WsClient extra(port(), "/v1/r/" + slug_ + "/ws", ann_);
  EXPECT_EQ(extra.status, 429);
  EXPECT_EQ(json::parse(extra.body)["error"], "too_many_streams");
  EXPECT_EQ(json::parse(extra.body)["message"], "too many open streams in this room");
  streams.front()->close();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    WsClient next(port(), "/v1/r/" + slug_ + "/ws", ann_);
    admitted = next.status == 101;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(admitted) << "a closed stream frees its slot";
}

}  // namespace
}  // namespace kiv::testkit
