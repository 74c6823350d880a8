#include <gtest/gtest.h>

#include <regex>

#include "client/http.hpp"
#include "fake_server.hpp"
#include "kiv/version.hpp"

namespace kiv::client {
namespace {

using kiv::testing::FakeServer;
using kiv::testing::Recorded;
using kiv::testing::Reply;

// A client whose waits are recorded instead of slept.
struct Recording {
  explicit Recording(const std::string& url, const std::string& room = "lab")
      : client("p", Profile{url, room, "me", "kiv_tok"}) {
    client.setSleep([this](Seconds s) { waits.push_back(s.count()); });
  }
  Client client;
  std::vector<double> waits;
};

// Answers with the statuses in order, then 200.
FakeServer::Handler script(std::vector<Reply> replies) {
  auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
  auto next = std::make_shared<size_t>(0);
  return [shared, next](const Recorded&) { return *next < shared->size() ? (*shared)[(*next)++] : Reply{}; };
}

TEST(EscapePath, SegmentsAreEscapedSlashesKept) {
  EXPECT_EQ(escapePath("docs/a b/c?d#e%f"), "docs/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(escapePath("x@y:z+w=v&u$"), "x@y:z+w=v&u$");
  EXPECT_EQ(escapePath("a//b/"), "a//b/");
  EXPECT_EQ(escapePath("caf\u00e9"), "caf%C3%A9");
  EXPECT_EQ(encodeQuery({{"wait", "5"}, {"on", "@me,from:x"}, {"since", "a b"}}),
            "on=%40me%2Cfrom%3Ax&since=a+b&wait=5");
  EXPECT_EQ(encodeQuery({}), "");
}

TEST(Url, TrailingSlashesAndRoomEscaping) {
  Client plain("p", Profile{"http://h:1", "lab", "a", "t"});
  Client slashes("p", Profile{"http://h:1///", "lab", "a", "t"});
  EXPECT_EQ(plain.url("messages", {}), "http://h:1/v1/r/lab/messages");
  EXPECT_EQ(slashes.url("messages", {}), plain.url("messages", {}));
  Client odd("p", Profile{"http://h:1/", "a b/c", "a", "t"});
  EXPECT_EQ(odd.url("docs/x y", {{"limit", ""}}), "http://h:1/v1/r/a%20b%2Fc/docs/x%20y?limit=");
}

TEST(NewKey, ThirtyTwoHexDigitsEachTimeNew) {
  std::string a = newKey(), b = newKey();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
}

TEST(Request, HeadersOfAJsonCall) {
  FakeServer server([](const Recorded&) { return Reply{201, R"({"id":4})"}; });
  Recording r(server.url() + "/");
  nlohmann::json result;
  r.client.Call("POST", "messages", {}, nlohmann::json{{"body", "hi"}}, &result);
  EXPECT_EQ(result["id"], 4);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/r/lab/messages");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer kiv_tok");
  EXPECT_EQ(reqs[0].header("user-agent"), std::string("kiv/") + kiv::Version());
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(reqs[0].header("idempotency-key"), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"body", "hi"}}));
}

TEST(Request, BodiesAndKeysByMethod) {
  FakeServer server([](const Recorded&) { return Reply{}; });
  Recording r(server.url());
  r.client.request("GET", "inbox", {{"limit", "3"}}, std::nullopt, kCallTimeout, std::nullopt, 1);
  r.client.request("HEAD", "chunks/ab", {}, std::nullopt, kCallTimeout, std::nullopt, 1);
  r.client.request("PUT", "chunks/ab", {}, std::nullopt, kCallTimeout, std::string("\x00\x01", 2), 1);
  r.client.request("DELETE", "leases/x", {}, std::nullopt, kCallTimeout, std::nullopt, 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/v1/r/lab/inbox?limit=3");
  EXPECT_FALSE(reqs[0].hasHeader("idempotency-key"));
  EXPECT_FALSE(reqs[0].hasHeader("content-type"));
  EXPECT_EQ(reqs[1].method, "HEAD");
  EXPECT_FALSE(reqs[1].hasHeader("idempotency-key"));
  EXPECT_EQ(reqs[2].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[2].body, std::string("\x00\x01", 2));
  EXPECT_TRUE(reqs[2].hasHeader("idempotency-key"));
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_FALSE(reqs[3].hasHeader("content-type"));
  EXPECT_TRUE(reqs[3].hasHeader("idempotency-key"));
}

TEST(Request, RetriesReuseOneKeyAndBackOff) {
  FakeServer server(script({Reply{503, "busy", {{"Retry-After", "3"}}}, Reply{502, "bad gateway"}}));
  Recording r(server.url());
  r.client.Call("POST", "messages", {}, nlohmann::json::object(), nullptr);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("idempotency-key"), reqs[1].header("idempotency-key"));
  EXPECT_EQ(reqs[0].header("idempotency-key"), reqs[2].header("idempotency-key"));
  EXPECT_EQ(reqs[0].body, reqs[2].body);
  EXPECT_EQ(r.waits, (std::vector<double>{3, 2, 4}));

  r.client.Call("POST", "messages", {}, nlohmann::json::object(), nullptr);
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_NE(server.requests()[3].header("idempotency-key"), reqs[0].header("idempotency-key"));
}

TEST(Request, NoRetryAfterWaitOnTheLastAttempt) {
  Reply limited{429, R"({"error":"rate_limited","message":"too many requests; slow down"})",
                {{"Retry-After", "2"}, {"Content-Type", "application/json"}}};
  FakeServer server(script({limited, limited, limited}));
  Recording r(server.url());
  try {
    r.client.Call("POST", "messages", {}, nlohmann::json::object(), nullptr);
    ADD_FAILURE();
  } catch (const KivError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.code(), "rate_limited");
    EXPECT_TRUE(retryable(e));
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(r.waits, (std::vector<double>{2, 2, 2, 4}));
}

TEST(Request, ClientErrorsAreNotRetried) {
  struct Case {
    Reply reply;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {Reply{404, "404 page not found\n", {{"Content-Type", "text/plain"}}}, 404, "http_404", "404 page not found"},
      {Reply{409, R"({"error":"conflict","message":"stale base","current":3})"}, 409, "conflict", "stale base"},
      {Reply{400, R"({"error":7})"}, 400, "", ""},
      {Reply{500, R"(["x"])"}, 500, "http_500", R"(["x"])"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](const Recorded&) { return c.reply; });
    Recording r(server.url());
    try {
      r.client.Call("POST", "docs/x", {}, nlohmann::json::object(), nullptr);
      ADD_FAILURE() << c.status;
    } catch (const KivError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(std::string(e.what()), c.code + ": " + c.message);
      EXPECT_FALSE(retryable(e));
    }
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
    EXPECT_TRUE(r.waits.empty());
  }
}

TEST(Request, ErrorBodyKeepsExtraMembers) {
  FakeServer server([](const Recorded&) {
    return Reply{409, R"({"error":"held","message":"held by b","holder":"b"})"};
  });
  Recording r(server.url());
  try {
    r.client.Call("POST", "leases", {}, nlohmann::json::object(), nullptr);
  } catch (const KivError& e) {
    EXPECT_EQ(e.body()["holder"], "b");
  }
}

TEST(Request, UnreachableServerIsRetriedThenReported) {
  std::string url = "http://127.0.0.1:" + std::to_string(kiv::testing::closedPort());
  Recording r(url);
  try {
    r.client.Call("GET", "whoami", {}, std::nullopt, nullptr);
    ADD_FAILURE();
  } catch (const KivError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.code(), "unreachable");
    EXPECT_EQ(e.message().rfind(url + ": ", 0), 0u) << e.message();
    EXPECT_EQ(e.message().find("kiv_tok"), std::string::npos);
    EXPECT_TRUE(retryable(e));
  }
  EXPECT_EQ(r.waits, (std::vector<double>{2, 4}));
}

TEST(Request, TimeOutCoversTheWholeExchange) {
  FakeServer server([](const Recorded&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    return Reply{};
  });
  Recording r(server.url());
  auto start = std::chrono::steady_clock::now();
  try {
    r.client.callWith("GET", "events", {}, std::nullopt, Seconds(0.3), nullptr, 1);
    ADD_FAILURE();
  } catch (const KivError& e) {
    EXPECT_EQ(e.code(), "unreachable");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000)) << "the answer takes 4 s";
}

TEST(CallWith, DecodesTheFirstValueOnly) {
  FakeServer server([](const Recorded&) { return Reply{200, "{\"a\":1}\n{\"b\":2}"}; });
  Recording r(server.url());
  nlohmann::json result;
  r.client.Call("GET", "x", {}, std::nullopt, &result);
  EXPECT_EQ(result, (nlohmann::json{{"a", 1}}));
}

TEST(CallWith, BadJsonReplyFailsOnlyWhenAResultIsWanted) {
  FakeServer server([](const Recorded&) { return Reply{200, "not json"}; });
  Recording r(server.url());
  EXPECT_NO_THROW(r.client.Call("POST", "bye", {}, nlohmann::json::object(), nullptr));
  nlohmann::json result;
  EXPECT_THROW(r.client.Call("GET", "who", {}, std::nullopt, &result), std::runtime_error);
}

TEST(Retryable, LooksThroughNestedErrors) {
  try {
    try {
      throw KivError(503, "http_503", "");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("poll failed"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(retryable(e));
  }
  EXPECT_FALSE(retryable(std::runtime_error("plain")));
  EXPECT_FALSE(retryable(KivError(500, "internal", "internal error")));
}

}  // namespace
}  // namespace kiv::client
