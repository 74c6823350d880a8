// Hostile requests against the real server: each is refused with the uniform error body and
// the security headers, stores nothing, and leaves the server answering everyone else.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "testkit/proc.hpp"
#include "testkit/raw.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Uses the steady clock, so a change of the wall clock during a test cannot bend the time limits.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Wraps the inner text in the given number of arrays: deepJSON(2, "1") is [[1]]. At 300000 levels
// it adds 600000 bytes, and the cases using it still expect the nesting message, not the one about
// size.
std::string deepJSON(size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// GoogleTest builds a fixture for each test, so every test here has its own server process, room
// and memory baseline.
class HostileInput : public ::testing::Test {
 protected:
  // Bob joins only to be someone messages can be addressed to; his token is not kept. The memory
  // baseline comes last, so that seeding the room and joining do not count as growth.
  void SetUp() override {
    slug_ = SeedRoom(server_, "Hostile Room");
    ann_ = JoinAgent(server_, slug_, "ann");
    JoinAgent(server_, slug_, "bob");
    baseline_kib_ = ResidentKiB(server_.pid());
  }
  int port() const { return std::stoi(server_.url().substr(server_.url().rfind(':') + 1)); }
  std::string room(const std::string& path) const { return "/v1/r/" + slug_ + "/" + path; }
  HttpResult as(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_.call(method, room(path), body, {Bearer(ann_), "Content-Type: application/json"});
  }
  // A request head for the raw cases, with the agent's token.
  std::string head(const std::string& method, const std::string& path, const std::string& fields) const {
    // The fields must each end in CRLF, since the CRLF added after them is the blank line that
    // ends the head.
    return method + " " + room(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ann_ +
           "\r\nContent-Type: application/json\r\n" + fields + "\r\n";
  }
  // The server still serves the health check and an ordinary agent call.
  void expectStillServing() {
    auto health = server_.call("GET", "/healthz", "", {}, 10000);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, R"({"ok":true})");
    auto whoami = as("GET", "whoami");
    EXPECT_EQ(whoami.status, 200) << whoami.body;
    // Compared with the baseline from SetUp, not with the previous call, so small leaks over many
    // cases add up and show.
    EXPECT_LT(ResidentKiB(server_.pid()), baseline_kib_ + kHostileGrowthKiB) << "began at " << baseline_kib_ << " KiB";
  }

  ServerProcess server_;
  std::string slug_, ann_;
  long baseline_kib_ = 0;
};

// The policy's text is left open; the other three headers must match exactly.
void expectSecurityHeaders(const HttpResult& r) {
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "same-origin");
  EXPECT_NE(r.header("Content-Security-Policy"), "");
}

TEST_F(HostileInput, RefusedWithTheUniformErrorStoringNothing) {
  const std::string token43 = std::string(43, 'Q');
  // Makes 33 terms, one more than the 32 that PathologicalGlobsFinishQuickly sends and expects to
  // be accepted.
  std::string many_terms;
  for (int i = 0; i < 33; ++i) many_terms += "msg,";
  struct Case {
    std::string name;
    std::function<HttpResult()> send;
    long status;
    std::string code;
    std::string message;  // compared when not empty
  };
  // A refused body is never read to its end, so the connection closes after the answer.
  auto answerThenClose = [](RawConnection& c) {
    // Takes the answer first, then reads on for the end of the connection, which closed() is asked
    // about.
    auto r = ParseAnswer(c.readAnswer(10000));
    c.readAll(5000);
    EXPECT_TRUE(c.closed()) << "the connection closes after the refusal";
    return r;
  };
  // Each case is a function, so its request goes out only when the loop below reaches it, after
  // that case's event count and clock have been taken. The long filter term is 4 bytes of "doc:"
  // plus 253 letters, 257 in all.
  std::vector<Case> cases = {
      {"member nested 300000 deep, join without a token",
       [&] { return server_.call("POST", "/v1/join", R"({"code":)" + deepJSON(300000, "1") + "}"); }, 400,
       "bad_json", "the body must be JSON: nested deeper than 64 levels"},
      {"message body nested 300000 deep",
       [&] { return as("POST", "messages", R"({"to":["bob"],"body":)" + deepJSON(300000, R"("hi")") + "}"); }, 400,
       "bad_json", "the body must be JSON: nested deeper than 64 levels"},
      {"objects nested 65 deep",
       [&] {
         // The 64 objects built here sit inside the outer one holding "data", which makes 65
         // levels, one past the limit of 64.
         std::string doc = "1";
         for (int i = 0; i < 64; ++i) doc = R"({"a":)" + doc + "}";
         return as("PUT", "docs/deep", R"({"data":)" + doc + "}");
       },
       400, "bad_json", "the body must be JSON: nested deeper than 64 levels"},
      {"body of 2 MiB sent whole",
       [&] { return as("POST", "messages", R"({"to":["bob"],"body":")" + std::string(2 << 20, 'a') + R"("})"); },
       400, "bad_json", "the body must be JSON: the body is too large"},
      {"declared length of 5 GB, nothing sent",
       [&] {
         // No body byte follows the head, so the refusal has to come from the declared length
         // alone. That length does not fit in 32 bits.
         RawConnection c(port());
         c.send(head("POST", "messages", "Content-Length: 5000000000\r\n"));
         return answerThenClose(c);
       },
       400, "bad_json", "the body must be JSON: the body is too large"},
      {"chunked body that grows past the limit",
       [&] {
         RawConnection c(port());
         c.send(head("POST", "messages", "Transfer-Encoding: chunked\r\n"));
         // Chunk sizes are hexadecimal: 4000 announces 16384 bytes.
         std::string chunk = "4000\r\n" + std::string(0x4000, 'a') + "\r\n";
         // Sending stops once an answer is waiting, a send fails or 8 MiB have gone out. The
         // closing zero chunk is never sent, so the server must refuse without seeing the body's
         // end.
         size_t sent = 0;
         while (!c.readable() && sent < (8u << 20) && c.send(chunk)) sent += chunk.size();
         return answerThenClose(c);
       },
       400, "bad_json", "the body must be JSON: the body is too large"},
      {"filter term of 257 bytes",
       [&] { return as("GET", "events?wait=0&on=doc:" + std::string(253, 'a')); }, 400, "bad_query", ""},
      {"filter of 33 terms", [&] { return as("GET", "events?wait=0&on=" + many_terms); }, 400, "bad_query", ""},
      {"stream with a filter of 33 terms",
       [&] {
         // Although this asks for an upgrade to a WebSocket, the refusal must come as a plain HTTP
         // answer with the uniform error body.
         RawConnection c(port());
         c.send(head("GET", "ws?on=" + many_terms,
                     "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
         return ParseAnswer(c.readAnswer(10000));
       },
       400, "bad_query", ""},
      {"message with a zero byte before a token",
       [&] {
         return as("POST", "messages", json{{"to", {"bob"}}, {"body", std::string(1, '\0') + "kiv_" + token43}}.dump());
       },
       400, "looks_secret", ""},
      {"session status with a zero byte before a token",
       [&] {
         // A status needs a session, so this one is opened first; it accounts for the extra event
         // the loop allows.
         auto hello = as("POST", "hello", R"({"client":"t"})");
         return as("POST", "status",
                   json{{"session", hello.json()["session"]}, {"status", std::string(3, '\0') + "kiv_" + token43}}.dump());
       },
       400, "looks_secret", ""},
  };
  // Messages and documents are compared once after all cases, while events are counted anew for
  // each case.
  int64_t messages = CountRows(server_, "messages");
  int64_t docs = CountRows(server_, "docs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t events = CountRows(server_, "events");
    auto start = Clock::now();
    HttpResult r = c.send();
    EXPECT_LT(secondsSince(start), 20) << "refused at once";
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    json body = r.json();
    // value() throws when the body is not a JSON object, so such an answer also fails the test.
    EXPECT_EQ(body.value("error", ""), c.code) << r.body.substr(0, 300);
    EXPECT_TRUE(body.contains("message"));
    if (!c.message.empty()) {
      EXPECT_EQ(body.value("message", ""), c.message);
    }
    expectSecurityHeaders(r);
    // A session.hello is the one event a case may cause on purpose.
    EXPECT_EQ(CountRows(server_, "events"), events + (c.name.starts_with("session") ? 1 : 0));
    expectStillServing();
  }
  EXPECT_EQ(CountRows(server_, "messages"), messages);
  EXPECT_EQ(CountRows(server_, "docs"), docs);
}

// These requests break HTTP itself, so only the status and headers are checked, not the error
// body.
TEST_F(HostileInput, MalformedRequestsStillCarryTheSecurityHeaders) {
  struct Case {
    std::string name, bytes;
    long status;
  } cases[] = {
      {"broken request line", "GET\x01/ nonsense\r\n\r\n", 400},
      {"bad chunk size", head("POST", "messages", "Transfer-Encoding: chunked\r\n") + "zz\r\n", 400},
      {"header over 64 KiB", "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    auto r = ParseAnswer(conn.readAnswer(10000));
    EXPECT_EQ(r.status, c.status) << r.body;
    expectSecurityHeaders(r);
    expectStillServing();
  }
}

TEST_F(HostileInput, PathologicalGlobsFinishQuickly) {
  // Long subjects of the kind a backtracking matcher needs to take exponential time.
  std::vector<std::string> subjects;
  // No subject contains a "b", so a glob ending in "*b" can match none of them, and a matcher that
  // backtracks would try every way of placing the stars before giving up.
  for (int i = 0; i < 50; ++i) subjects.push_back(std::string(900, 'a') + std::to_string(i));
  AppendEvents(server_, slug_, "bob", "doc.updated", subjects);
  std::string glob = "doc:";
  while (glob.size() + 2 < 250) glob += "*a";
  // The loop stops at 248 bytes, 4 of "doc:" and 122 pairs of "*a"; this brings the term to 250,
  // shorter than the 257 refused above.
  glob += "*b";
  std::string on = glob;
  // With the first copy this makes 32 terms, so 50 subjects mean up to 1600 attempts to match.
  for (int i = 0; i < 31; ++i) on += "," + glob;
  auto start = Clock::now();
  auto r = as("GET", "events?since=0&wait=0&on=" + on);
  EXPECT_LT(secondsSince(start), 30);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_TRUE(r.json()["events"].empty());
  // The same shape with a subject it does match.
  auto hit = as("GET", "events?since=0&wait=0&on=doc:*a*a*a*a*a*a*a*a*a*a*a*1");
  ASSERT_EQ(hit.status, 200);
  // A subject ending in 10 contains a 1 but does not end in it, so the count also shows that a
  // glob must match up to the subject's end.
  EXPECT_EQ(hit.json()["events"].size(), 5u);  // subjects ending in 1, 11, 21, 31, 41
  expectStillServing();
}

TEST_F(HostileInput, ControlCharactersInThePathAreEscapedInTheLog) {
  // The path decodes to a line feed, a space, a carriage return and a zero byte. The log must show
  // the control characters as escapes, while the space stays as it is.
  auto r = server_.call("GET", "/nowhere%0Aforged%20line%0D%00");
  EXPECT_EQ(r.status, 404);
  std::string log = server_.log();
  EXPECT_NE(log.find("GET /nowhere\\x0aforged line\\x0d\\x00 404"), std::string::npos) << log;
  // An unescaped line feed would let the path start a log line of its own.
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
}

TEST_F(HostileInput, SlowBodiesAreCutOffWhileOthersAreServed) {
  RawConnection drip(port());
  ASSERT_TRUE(drip.connected());
  // One chunk holding "{" starts a body that is never finished.
  drip.send(head("POST", "messages", "Transfer-Encoding: chunked\r\n") + "1\r\n{\r\n");
  auto start = Clock::now();
  // The time limits of reading a request end with the request: a long-poll without a body
  // still answers after waiting longer than them.
  auto poll = std::async(std::launch::async, [&] { return as("GET", "events?wait=12&on=nothing.matches"); });
  // While the body drips (here: stops), everyone else is served.
  for (int i = 0; i < 5; ++i) {
    expectStillServing();
    EXPECT_FALSE(drip.readable(0)) << "the server waits for the body for a while";
    // Each pass adds one space, which JSON allows there, so the body stays incomplete without
    // becoming wrong.
    drip.send("1\r\n \r\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Nothing more is sent from here on. The wait is longer than the 50 seconds allowed below, so a
  // late close is still seen and measured.
  drip.readAll(60000);
  EXPECT_TRUE(drip.closed());
  // Counted from just after the first chunk, so it includes the five seconds or so of dripping.
  double waited = secondsSince(start);
  EXPECT_GT(waited, 20) << "a body gets tens of seconds";
  EXPECT_LT(waited, 50) << "but not forever";
  // Blocks until the long-poll's thread is done; its answer must be a normal empty list after the
  // full wait.
  auto polled = poll.get();
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_TRUE(polled.json()["events"].empty()) << polled.body;
  expectStillServing();
}

}  // namespace
}  // namespace kiv::testkit
