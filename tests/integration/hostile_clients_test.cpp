// Clients that misbehave on purpose against the real server: each is refused or cut off, and
// afterwards the health check answers at once and the server's memory stays bounded. Deeply
// nested and oversized bodies are in hostile_input_test.cpp.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "integration/wsclient.hpp"
#include "testkit/proc.hpp"
#include "testkit/raw.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    slug_ = SeedRoom(server_, "Hostile Clients");
    ann_ = JoinAgent(server_, slug_, "ann");
    bob_ = JoinAgent(server_, slug_, "bob");
    expectStillServing();
    baseline_kib_ = ResidentKiB(server_.pid());
  }
  int port() const { return std::stoi(server_.url().substr(server_.url().rfind(':') + 1)); }
  std::string room(const std::string& path) const { return "/v1/r/" + slug_ + "/" + path; }
  HttpResult as(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_.call(method, room(path), body, {Bearer(ann_), "Content-Type: application/json"}, 20000);
  }
  // The health check answers at once, an agent is served, and memory stays near where it began.
  void expectStillServing() {
    auto start = Clock::now();
    auto health = server_.call("GET", "/healthz", "", {}, 10000);
    EXPECT_EQ(health.status, 200);
    EXPECT_LT(secondsSince(start), 5) << "the health check answers at once";
    EXPECT_EQ(as("GET", "whoami").status, 200);
    if (baseline_kib_ > 0) {
      EXPECT_LT(ResidentKiB(server_.pid()), baseline_kib_ + kHostileGrowthKiB)
          << "began at " << baseline_kib_ << " KiB";
    }
  }

  ServerProcess server_;
  std::string slug_, ann_, bob_;
  long baseline_kib_ = 0;
};

// Requests whose framing a proxy in front could read differently are refused and the
// connection closed: nothing after the head is ever taken for a second request.
TEST_F(HostileClients, AmbiguousFramingIsRefusedAndClosed) {
  const std::string smuggled = "GET /v1/smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string chunked_smuggle = "0\r\n\r\n" + smuggled;
  auto post = [&](const std::string& fields, const std::string& body) {
    return "POST " + room("messages") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ann_ +
           "\r\nContent-Type: application/json\r\n" + fields + "\r\n" + body;
  };
  const std::string length = "Content-Length: " + std::to_string(chunked_smuggle.size()) + "\r\n";
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"length and chunked", post(length + "Transfer-Encoding: chunked\r\n", chunked_smuggle)},
      {"chunked and length", post("Transfer-Encoding: chunked\r\n" + length, chunked_smuggle)},
      {"two different lengths", post("Content-Length: 5\r\nContent-Length: 48\r\n", smuggled)},
      {"a list of lengths", post("Content-Length: 5, 48\r\n", smuggled)},
      {"a signed length", post("Content-Length: +48\r\n", smuggled)},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked_smuggle)},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n", chunked_smuggle)},
      {"an unknown coding", post("Transfer-Encoding: xchunked\r\n", chunked_smuggle)},
      {"a space before the colon", post("Transfer-Encoding : chunked\r\n" + length, chunked_smuggle)},
      {"a folded coding", post("Transfer-Encoding:\r\n chunked\r\n" + length, chunked_smuggle)},
      {"a bare LF in the head", post("Transfer-Encoding: chunked\n" + length, chunked_smuggle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    std::string raw = conn.readAll(15000);
    EXPECT_TRUE(conn.closed()) << "the connection closes after the refusal";
    auto r = ParseAnswer(raw);
    EXPECT_EQ(r.status, 400) << raw.substr(0, 300);
    EXPECT_EQ(count(raw, "HTTP/1.1 "), 1u) << "one answer, no second request parsed from the body: " << raw;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    expectStillServing();
  }
  EXPECT_EQ(CountRows(server_, "messages"), 0);
  EXPECT_EQ(server_.log().find("/v1/smuggled"), std::string::npos) << server_.log();
}

// Heads too large, or made of too many lines, are refused before they are stored; a head
// sent a byte at a time is cut off by its time limit, not kept for as long as bytes come.
TEST_F(HostileClients, HostileHeadsAreCutOff) {
  std::string flood_over, flood_under;
  for (int i = 0; i < 20000; ++i) flood_over += "X-A: b\r\n";
  for (int i = 0; i < 6000; ++i) flood_under += "A:" + std::to_string(i % 10) + "\r\n";
  struct Case {
    std::string name, bytes;
    long status;
  } cases[] = {
      {"a flood of header lines over 64 KiB", "GET /healthz HTTP/1.1\r\nHost: a\r\n" + flood_over + "\r\n", 431},
      {"a target over 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
      {"a flood of short lines under the limit", "GET /healthz HTTP/1.1\r\nHost: a\r\n" + flood_under + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_TRUE(conn.connected());
    auto start = Clock::now();
    conn.send(c.bytes);
    auto r = ParseAnswer(conn.readAnswer(15000));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_LT(secondsSince(start), 10);
    expectStillServing();
  }

  SCOPED_TRACE("a head trickled a byte at a time");
  RawConnection trickle(port());
  ASSERT_TRUE(trickle.connected());
  const std::string endless = "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100000, 'a');
  auto start = Clock::now();
  size_t sent = 0;
  while (sent < endless.size() && secondsSince(start) < 40 && !trickle.readable(0)) {
    trickle.send(endless.substr(sent++, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (sent % 40 == 0) expectStillServing();
  }
  trickle.readAll(5000);
  EXPECT_TRUE(trickle.closed());
  EXPECT_GT(secondsSince(start), 5) << "a head gets seconds";
  EXPECT_LT(secondsSince(start), 30) << "but not as long as bytes keep coming";
  expectStillServing();
}

// Bytes that are not UTF-8, in bodies, paths and queries, are refused or kept harmless: never
// a server error, and nothing stored that a later answer cannot carry.
TEST_F(HostileClients, InvalidUTF8IsRefusedOrHarmless) {
  struct Case {
    std::string name;
    std::function<HttpResult()> send;
    long status;       // 0: any refusal below 500
    std::string code;  // compared when not empty
  };
  auto raw = [&](const std::string& method, const std::string& target) {
    return [this, method, target] {
      RawConnection c(port());
      c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ann_ +
             "\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"data\":{}}\n");
      return ParseAnswer(c.readAnswer(10000));
    };
  };
  std::vector<Case> cases = {
      {"a message body with a byte 0xFF",
       [&] { return as("POST", "messages", "{\"to\":[\"bob\"],\"body\":\"a\xff" "b\"}"); }, 400, "bad_json"},
      {"a message body with an overlong slash",
       [&] { return as("POST", "messages", "{\"to\":[\"bob\"],\"body\":\"\xc0\xaf\"}"); }, 400, "bad_json"},
      {"a message body with a lone surrogate escape",
       [&] { return as("POST", "messages", R"({"to":["bob"],"body":"\ud800"})"); }, 400, "bad_json"},
      {"a document name with a cut sequence",
       [&] { return as("PUT", "docs/plan%E2%82", R"({"data":{}})"); }, 0, ""},
      {"a document name with bytes 0xFF 0xFE",
       [&] { return as("PUT", "docs/%FF%FE", R"({"data":{}})"); }, 0, ""},
      {"a file path with a byte 0xC3 alone",
       [&] { return as("PUT", "files/a%C3.txt", R"({"content":"x"})"); }, 0, ""},
      {"a lease name with a byte 0xFF",
       [&] { return as("POST", "leases", "{\"name\":\"l\xff\",\"ttl\":60}"); }, 400, "bad_json"},
      {"a room slug with a byte 0xFF", [&] { return server_.call("GET", "/v1/r/%FF/whoami", "", {Bearer(ann_)}); }, 0, ""},
      {"an event filter with a byte 0xFF", [&] { return as("GET", "events?wait=0&on=doc:%FF"); }, 0, ""},
      {"raw bytes 0xFF in the target", raw("PUT", room("docs/\xff\xfe")), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = c.send();
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << r.body;
    } else {
      EXPECT_GE(r.status, 200) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(r.json().value("error", ""), c.code) << r.body;
    }
    // Whatever was kept, the listings that show it still answer in JSON (asked by the other
    // agent, so that neither meets its rate limit).
    for (std::string listing : {"docs", "files", "leases", "inbox", "events?since=0&wait=0"}) {
      auto list = server_.call("GET", room(listing), "", {Bearer(bob_)}, 20000);
      EXPECT_EQ(list.status, 200) << listing << ": " << list.body.substr(0, 300);
      EXPECT_FALSE(list.json().is_null()) << listing << ": " << list.body.substr(0, 300);
    }
    expectStillServing();
  }
  EXPECT_EQ(CountRows(server_, "messages"), 0);
}

// Thousands of connections that never send a byte, with the server allowed 128 descriptors:
// the excess is closed at once instead of spinning the listener, and once the crowd leaves
// the server answers again with its descriptors given back.
TEST_F(HostileClients, IdleConnectionsBeyondTheDescriptorLimitAreShed) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 3000) GTEST_SKIP() << "this process may open only " << own.rlim_max << " descriptors";
  if (own.rlim_cur < 3000) {
    rlimit raised = own;
    raised.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  rlimit small{128, 128};
  ASSERT_EQ(::prlimit(server_.pid(), RLIMIT_NOFILE, &small, nullptr), 0) << "lowering the server's limit";
  int descriptors = OpenDescriptors(server_.pid());

  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 2000; ++i) crowd.push_back(std::make_unique<RawConnection>(port()));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu = CpuSeconds(server_.pid());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LT(CpuSeconds(server_.pid()) - cpu, 1.0) << "no busy loop while out of descriptors";
  int shed = 0;
  for (auto& c : crowd) {
    if (c->readable(0)) {
      c->readAll(100);
      shed += c->closed();
    }
  }
  EXPECT_GT(shed, 1000) << "the excess is turned away, not left waiting";
  crowd.clear();

  auto start = Clock::now();
  HttpResult health;
  while (secondsSince(start) < 20 && health.status != 200) health = server_.call("GET", "/healthz", "", {}, 2000);
  EXPECT_EQ(health.status, 200);
  EXPECT_LT(secondsSince(start), 10) << "answered soon after the crowd leaves";
  while (secondsSince(start) < 20 && OpenDescriptors(server_.pid()) > descriptors + 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(OpenDescriptors(server_.pid()), descriptors + 2) << "every shed or closed connection is given back";
  expectStillServing();
}

// A stream client that never reads: once the server cannot hand it a message for a while it
// is dropped, its slot freed; another stream in the room gets every event meanwhile.
TEST_F(HostileClients, AStreamClientThatNeverReadsIsDropped) {
  // Far more backlog than the kernel's buffers on both sides hold.
  constexpr int kBacklog = 12000;
  std::vector<std::string> subjects;
  for (int i = 0; i < kBacklog; ++i) subjects.push_back(std::to_string(i) + std::string(1000, 'x'));
  AppendEvents(server_, slug_, "bob", "doc.updated", subjects);

  WsClient stalled(port(), room("ws?since=0&on=doc"), ann_, "", 4096);
  ASSERT_EQ(stalled.status, 101);
  WsClient reader(port(), room("ws?on=msg"), bob_);
  ASSERT_EQ(reader.status, 101);
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    auto sent = as("POST", "messages", json{{"to", {"bob"}}, {"body", "note " + std::to_string(i)}}.dump());
    ASSERT_EQ(sent.status, 201) << sent.body;
    auto got = reader.next(10000);
    ASSERT_TRUE(got.has_value()) << "the reading stream is served while the other stalls";
    EXPECT_NE(got->find("note " + std::to_string(i)), std::string::npos) << *got;
    expectStillServing();
  }
  // A client gets tens of seconds to take a message; this one takes none.
  while (secondsSince(start) < 35) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    expectStillServing();
  }
  // What reached the stalled client before the drop, then the end of its stream.
  int received = 0;
  while (stalled.next(5000)) ++received;
  EXPECT_GT(received, 0);
  EXPECT_LT(received, kBacklog) << "the server gave up on it instead of waiting to send everything";

  auto after = as("POST", "messages", json{{"to", {"bob"}}, {"body", "after"}}.dump());
  ASSERT_EQ(after.status, 201);
  auto got = reader.next(10000);
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("after"), std::string::npos);
  expectStillServing();
}

}  // namespace
}  // namespace kiv::testkit
