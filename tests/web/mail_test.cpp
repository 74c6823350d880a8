// The mailers: the log mailer keeps and logs, the Resend mailer sends the one request its API
// takes and reports refusals, failures and hangs without the API key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/fake_server.hpp"
#include "server/web/mail.hpp"

namespace kiv::web {
namespace {

using testing::FakeServer;
using testing::Recorded;
using testing::Reply;

// A recognisable text, so that the tests below can search error messages for it.
constexpr const char* kKey = "re_secret_key_123";

// Last is empty before the first message and then holds only the newest body, which is what the
// sign-in tests read their codes from.
TEST(LogMailer, KeepsTheLastBody) {
  LogMailer mailer;
  EXPECT_EQ(mailer.Last(), "");
  mailer.Send("a@example.com", "first", "body one");
  mailer.Send("b@example.com", "second", "body two");
  EXPECT_EQ(mailer.Last(), "body two");
}

TEST(ResendMailer, PostsTheMessageWithTheKey) {
  FakeServer api([](const Recorded&) { return Reply{200, R"({"id":"m1"})"}; });
  ResendMailer mailer(kKey, "vorla <no-reply@example.org>", api.url() + "/emails");
  mailer.Send("ann@example.com", "vorla sign-in code 123456", "Your code is 123456\n");

  auto seen = api.requests();
  // Exactly one request: a retry or a repeated post would mail the person twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/emails");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Parsed before comparing, so key order and spacing do not matter. The recipient is a list even
  // for one address.
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body, (nlohmann::json{{"from", "vorla <no-reply@example.org>"},
                                  {"to", {"ann@example.com"}},
                                  {"subject", "vorla sign-in code 123456"},
                                  {"text", "Your code is 123456\n"}}));
}

TEST(ResendMailer, RefusalsCarryTheStatusAndAShortBodyButNeverTheKey) {
  // Over 1000 bytes, well past the 300 of the answer that an error message may carry.
  std::string long_answer = R"({"message":"invalid from")" + std::string(1000, 'x') + "}";
  struct Case {
    int status;
    std::string answer;
    std::string want_prefix;
  };
  // The 302 shows that a redirect is reported as a failure instead of being followed.
  for (const Case& c : {Case{422, long_answer, "resend: 422 X: "}, Case{500, "oops", "resend: 500 X: oops"},
                        Case{302, "", "resend: 302 X: "}}) {
    SCOPED_TRACE(c.status);
    FakeServer api([&](const Recorded&) { return Reply{c.status, c.answer}; });
    ResendMailer mailer(kKey, "from@example.org", api.url() + "/emails");
    try {
      mailer.Send("ann@example.com", "s", "b");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      // rfind from position 0 gives 0 only if the message starts with the prefix.
      EXPECT_EQ(what.rfind(c.want_prefix, 0), 0u) << what;
      EXPECT_LE(what.size(), c.want_prefix.size() + 300);
      if (c.status == 422) {
        // The long answer is cut at exactly 300 bytes, so the test fails if the limit moves either
        // way.
        EXPECT_EQ(what, c.want_prefix + long_answer.substr(0, 300));
      }
      EXPECT_EQ(what.find(kKey), std::string::npos);
    }
  }
}

TEST(ResendMailer, AHangingOrMissingApiFailsWithinTheTimeOut) {
  // The answer takes 3 seconds and the mailer waits 300 ms. The bound of 2500 ms lies between
  // them: a Send that waited for the answer would miss it, while a slow machine still has room.
  FakeServer hanging([](const Recorded&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return Reply{};
  });
  ResendMailer slow(kKey, "f@example.org", hanging.url() + "/emails", std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(slow.Send("ann@example.com", "s", "b"), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // A failed connection must surface as the same exception type as a refusal, again without the
  // key.
  ResendMailer nobody(kKey, "f@example.org", "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/emails");
  try {
    nobody.Send("ann@example.com", "s", "b");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos);
  }
}

TEST(Mailers, TheEnvironmentChooses) {
  // The sender's domain is the host of the base URL, without scheme, port or path.
  EXPECT_EQ(defaultSender("https://vorla.example.com/base"), "vorla <no-reply@vorla.example.com>");
  EXPECT_EQ(defaultSender("http://127.0.0.1:8080"), "vorla <no-reply@127.0.0.1>");
  ::unsetenv("KIV_MAIL");
  EXPECT_NE(dynamic_cast<LogMailer*>(MailerFromEnv("http://x.org").get()), nullptr);
  ::setenv("KIV_MAIL", "smtp", 1);
  // A value the chooser does not know falls back to the log mailer instead of failing.
  EXPECT_NE(dynamic_cast<LogMailer*>(MailerFromEnv("http://x.org").get()), nullptr);
  ::setenv("KIV_MAIL", "resend", 1);
  // Only the type is checked and nothing is sent. The variable is removed afterwards because later
  // tests share the process environment.
  EXPECT_NE(dynamic_cast<ResendMailer*>(MailerFromEnv("http://x.org").get()), nullptr);
  ::unsetenv("KIV_MAIL");
}

}  // namespace
}  // namespace kiv::web
