// The agent API's entry through the real server: redeeming join codes, who a token belongs to,
// the bearer rule, paused agents, the per-agent and per-address rate limits and idempotent
// replays.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "store/access.hpp"
#include "store/rooms.hpp"
#include "store/store.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

const std::string kSendBearer = "send Authorization: Bearer <token>";

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

class AccessApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A room of its own, with its own owner, for every test.
  void SetUp() override {
    int n = ++rooms_;
    owner_email_ = "owner" + std::to_string(n) + "@example.com";
    room_name_ = "Access " + std::to_string(n);
    slug_ = SeedRoom(*server_, room_name_, owner_email_);
  }

  // Every join comes from its own forwarded address, so that the tests do not share the
  // per-address join limit.
  static std::string freshAddress() {
    static std::atomic<int> n{0};
    int i = ++n;
    return "X-Forwarded-For: 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }

  HttpResult postJoin(const std::string& body, const std::string& from) const {
    return server_->call("POST", "/v1/join", body, {from, "Content-Type: application/json"});
  }

  // A connected agent's token.
  std::string connect(const std::string& agent) {
    nlohmann::json body = {{"code", SeedJoinCode(*server_, slug_, agent)}, {"client", "test"}};
    HttpResult r = postJoin(body.dump(), freshAddress());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("token", "");
  }

  HttpResult api(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "", std::vector<std::string> headers = {}) const {
    headers.push_back(bearer(token));
    return server_->call(method, "/v1/r/" + slug_ + "/" + path, body, headers);
  }

  // The server's store, opened beside it as the operator's tools do.
  std::unique_ptr<store::Store> openStore() const {
    return store::Store::Open(server_->dataDir() + "/data", int64_t{1} << 30, store::Limits{});
  }

  store::Caller ownerCaller(store::Store& s) const {
    int64_t uid = s.Read([&](store::Q& q) { return *q.one<int64_t>("SELECT id FROM users WHERE email=?", owner_email_); });
    return store::RoomForUser(s, slug_, uid).first;
  }

  int64_t events(const std::string& kind) const {
    auto s = openStore();
    return s->Read([&](store::Q& q) {
      return *q.one<int64_t>("SELECT count(*) FROM events e JOIN rooms r ON r.id=e.room_id WHERE r.slug=? AND e.kind=?",
                             slug_, kind);
    });
  }

  static void expectError(const HttpResult& r, long status, const std::string& code, const std::string& message = "") {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto body = r.json();
    EXPECT_EQ(body.value("error", ""), code) << r.body;
    if (!message.empty()) {
      EXPECT_EQ(body.value("message", ""), message) << r.body;
    }
  }

  static inline ServerProcess* server_ = nullptr;
  static inline std::atomic<int> rooms_{0};
  std::string owner_email_;
  std::string room_name_;
  std::string slug_;
};

TEST_F(AccessApi, JoinThenWhoami) {
  std::string code = SeedJoinCode(*server_, slug_, "bot");
  std::string typed = code;
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HttpResult joined = postJoin(nlohmann::json{{"Code", "  " + typed + " "}, {"client", "tests"}}.dump(), freshAddress());
  ASSERT_EQ(joined.status, 201) << joined.body;
  EXPECT_EQ(joined.header("content-type"), "application/json");
  auto body = joined.json();
  EXPECT_EQ(body["room"], slug_);
  EXPECT_EQ(body["room_name"], room_name_);
  EXPECT_EQ(body["agent"], "bot");
  EXPECT_TRUE(body["expires_at"].is_number());
  std::string token = body["token"];

  HttpResult who = api("GET", "whoami", token);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(who.json(), (nlohmann::json{{"name", "bot"},
                                        {"kind", "agent"},
                                        {"room", slug_},
                                        {"room_name", room_name_},
                                        {"paused", false}}));

  // The join route keeps no idempotency record: a repeated join finds its code used.
  expectError(postJoin(nlohmann::json{{"code", code}}.dump(), freshAddress()), 404, "bad_code");
  for (std::string bad : {"", "{", "[1]", R"({"code": 7})"})
    expectError(postJoin(bad, freshAddress()), 400, "bad_json");
}

TEST_F(AccessApi, AJoinCodeSentTwiceAtOnceGivesOneToken) {
  std::string body = nlohmann::json{{"code", SeedJoinCode(*server_, slug_, "racer")}}.dump();
  auto a = std::async(std::launch::async, [&] { return postJoin(body, freshAddress()).status; });
  auto b = std::async(std::launch::async, [&] { return postJoin(body, freshAddress()).status; });
  std::multiset<long> statuses = {a.get(), b.get()};
  EXPECT_EQ(statuses, (std::multiset<long>{201, 404}));
}

TEST_F(AccessApi, BearerRuleAndTokenChecks) {
  std::string token = connect("bot");
  std::string other = SeedRoom(*server_, "Elsewhere", "elsewhere@example.com");
  struct Case {
    std::vector<std::string> headers;
    std::string slug;
    long status;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {{}, other, 401, "unauthorized", kSendBearer},
           {{"Authorization: bearer " + token}, other, 401, "unauthorized", kSendBearer},
           {{"Authorization: Basic abc"}, other, 401, "unauthorized", kSendBearer},
           {{"Authorization: Bearer kiv_unknown"}, other, 401, "unauthorized", "invalid, expired or revoked token"},
           {{bearer(token)}, other, 403, "wrong_room", "this token belongs to room " + slug_},
       }) {
    HttpResult r = server_->call("GET", "/v1/r/" + c.slug + "/whoami", "", c.headers);
    expectError(r, c.status, c.code, c.message);
  }
}

TEST_F(AccessApi, PausedAgentReadsButDoesNotWrite) {
  std::string token = connect("bot");
  auto s = openStore();
  store::Caller owner = ownerCaller(*s);
  int64_t id = store::Authenticate(*s, token, slug_).ActorID;
  store::SetAgentPaused(*s, owner, id, true);

  HttpResult who = api("GET", "whoami", token);
  ASSERT_EQ(who.status, 200);
  EXPECT_EQ(who.json()["paused"], true);
  EXPECT_EQ(api("HEAD", "whoami", token).status, 200);
  expectError(api("POST", "messages", token, R"({"to":["all"],"body":"hello"})"), 403, "paused",
              "this agent is paused by its room; it can read but not write");
  EXPECT_EQ(events("msg.new"), 0);

  store::SetAgentPaused(*s, owner, id, false);
  EXPECT_EQ(api("POST", "messages", token, R"({"to":["all"],"body":"hello"})").status, 201);
}

TEST_F(AccessApi, TheSixtyFirstRequestInASecondWaits) {
  std::string token = connect("busy");
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // The bucket refills at 20 per second while the requests run, so count until the first refusal.
  int passed = 0;
  HttpResult last;
  while (passed < 200) {
    last = api("GET", "whoami", token);
    if (last.status != 200) break;
    ++passed;
  }
  expectError(last, 429, "rate_limited", "too many requests; slow down");
  EXPECT_EQ(last.header("retry-after"), "2");
  EXPECT_GE(passed, 60);
  EXPECT_LE(passed, 60 + 20 * elapsed() + 1);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  start = std::chrono::steady_clock::now();
  passed = 0;
  while (passed < 200 && api("GET", "whoami", token).status == 200) ++passed;
  EXPECT_GE(passed, 20);
  EXPECT_LE(passed, 20 + 20 * elapsed() + 1);
}

TEST_F(AccessApi, IdempotentRetriesAreAnsweredAgainWithoutRunning) {
  std::string token = connect("writer");
  const std::string send = R"({"to":["all"],"body":"once"})";
  HttpResult first = api("POST", "messages", token, send, {"Idempotency-Key: k1"});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.header("idempotent-replay"), "");
  // Found by key alone: another body with the same key gets the first answer.
  for (const std::string& body : {send, std::string(R"({"to":["all"],"body":"other"})")}) {
    HttpResult again = api("POST", "messages", token, body, {"Idempotency-Key: k1"});
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replay"), "true");
    EXPECT_EQ(again.header("content-type"), "application/json");
  }
  EXPECT_EQ(events("msg.new"), 1);

  // Only the first 100 bytes of a key count.
  std::string long_key = std::string(100, 'k');
  api("POST", "messages", token, send, {"Idempotency-Key: " + long_key + "1"});
  EXPECT_EQ(api("POST", "messages", token, send, {"Idempotency-Key: " + long_key + "2"}).header("idempotent-replay"),
            "true");

  // A refusal is remembered too, and a retry with a good body still gets it.
  HttpResult refused = api("POST", "messages", token, "{", {"Idempotency-Key: k2"});
  expectError(refused, 400, "bad_json");
  HttpResult retried = api("POST", "messages", token, send, {"Idempotency-Key: k2"});
  EXPECT_EQ(retried.body, refused.body);
  EXPECT_EQ(retried.header("idempotent-replay"), "true");

  // Reads are never stored or replayed.
  api("GET", "whoami", token, "", {"Idempotency-Key: k3"});
  api("HEAD", "whoami", token, "", {"Idempotency-Key: k3"});
  HttpResult write = api("POST", "messages", token, send, {"Idempotency-Key: k3"});
  EXPECT_EQ(write.status, 201);
  EXPECT_EQ(write.header("idempotent-replay"), "");
  EXPECT_EQ(events("msg.new"), 3);
}

TEST_F(AccessApi, JoinAttemptsAreLimitedPerForwardedAddress) {
  const std::string bad = R"({"code":"AAAA-AAAA"})";
  // From loopback, the first entry of X-Forwarded-For is the client.
  for (int i = 0; i < 10; ++i)
    expectError(postJoin(bad, "X-Forwarded-For: 192.0.2.7, 198.51.100.1"), 404, "bad_code");
  expectError(postJoin(bad, "X-Forwarded-For:  192.0.2.7 "), 429, "rate_limited", "too many attempts; wait a minute");
  expectError(postJoin(bad, "X-Forwarded-For: 198.51.100.1"), 404, "bad_code");
  expectError(postJoin(bad, "X-Forwarded-For: 192.0.2.8"), 404, "bad_code");
}

TEST_F(AccessApi, TokensOfADeletedRoomAnswer401) {
  std::string token = connect("bot");
  ASSERT_EQ(api("GET", "whoami", token).status, 200);
  auto s = openStore();
  store::DeleteRoom(*s, ownerCaller(*s));
  expectError(api("GET", "whoami", token), 401, "unauthorized", "the room " + slug_ + " was deleted");
}

}  // namespace
}  // namespace kiv::testkit
