// Taking an agent's access away through the real server, and giving it back: revoking it,
// rotating its token, reconnecting it with a new join code, deleting its room. Every such
// change ends the agent's open long-polls and WebSocket streams within a second, with the
// refusal its next request gets, and a deleted room ends the console's live timeline too.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "integration/client_room.hpp"
#include "integration/wsclient.hpp"
#include "store/accounts.hpp"
#include "store/store.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A person's signed-in browser: the session cookie and the CSRF token of its forms.
struct Browser {
  std::string cookie;
  std::string csrf;
};

// The unreserved characters go as they are, everything else %-escaped, as a browser sends a form.
std::string formEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

class RevokeTest : public ::testing::Test {
 public:  // the cases of a table reach the fixture through a reference
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A room of its own, with its own owner, signed in, and one agent.
  void SetUp() override {
    static int n = 0;
    ++n;
    owner_email_ = "owner" + std::to_string(n) + "@example.com";
    slug_ = SeedRoom(*server_, "Revoke " + std::to_string(n), owner_email_);
    owner_ = signIn(owner_email_);
    token_ = join("bot");
  }

  std::unique_ptr<store::Store> openStore() const {
    return store::Store::Open(server_->storeDir(), int64_t{1} << 30, store::Limits{});
  }

  Browser signIn(const std::string& email) const {
    auto s = openStore();
    int64_t uid = s->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT id FROM users WHERE email=?", email); });
    store::NewWebSession session = store::CreateWebSession(*s, uid);
    return Browser{"Cookie: kiv_session=" + session.ID, session.CSRF};
  }

  // Joins through POST /v1/join, each from its own forwarded address so that the per-address
  // join limit never counts these against each other.
  std::string join(const std::string& agent) const { return redeem(SeedJoinCode(*server_, slug_, agent)); }

  std::string redeem(const std::string& code) const {
    static int from = 0;
    ++from;
    HttpResult r = server_->call(
        "POST", "/v1/join", json{{"code", code}, {"client", "test"}}.dump(),
        {"Content-Type: application/json", "X-Forwarded-For: 10.9." + std::to_string(from / 250) + "." +
                                               std::to_string(from % 250 + 1)});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json().value("token", "");
  }

  int64_t agentID(const std::string& name) const {
    auto s = openStore();
    return s->Read([&](store::Q& q) {
      return *q.one<int64_t>("SELECT a.id FROM actors a JOIN rooms r ON r.id=a.room_id WHERE r.slug=? AND a.name=?",
                             slug_, name);
    });
  }

  HttpResult api(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "", long timeout_ms = 70000) const {
    return server_->call(method, "/v1/r/" + slug_ + "/" + path, body, {Bearer(token)}, timeout_ms);
  }

  // A form of the room's console, posted as the browser does.
  HttpResult post(const Browser& who, const std::string& path, const std::string& fields = "") const {
    std::string body = "csrf=" + formEscape(who.csrf) + (fields.empty() ? "" : "&" + fields);
    return server_->call("POST", "/r/" + slug_ + path, body,
                         {who.cookie, "Content-Type: application/x-www-form-urlencoded"});
  }

  // The one-time code on the connect page that a reconnection draws.
  static std::string codeOn(const std::string& page) {
    std::smatch m;
    if (!std::regex_search(page, m, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) return "";
    return m.str(0);
  }

  int port() const { return std::stoi(server_->url().substr(server_->url().rfind(':') + 1)); }

  static ServerProcess* server_;
  std::string owner_email_, slug_, token_;
  Browser owner_;
};

ServerProcess* RevokeTest::server_ = nullptr;

const std::string kReplaced = "this token was replaced by a new one";
const std::string kBotRevoked = "agent bot was revoked; the room's owner can reconnect it on the Agents page";

// For each way of taking access away: a long-poll, a WebSocket stream and the owner's live
// timeline are open when it happens. The agent's readers end within a second with the refusal
// its next request gets; the timeline ends only when the room is gone, with the page's own
// refusal, and otherwise shows the change as a row and goes on.
TEST_F(RevokeTest, OpenReadersEndAtOnceWithTheReason) {
  struct Case {
    std::string name;
    // Takes the access away (through the server, as a person or the agent would); gives the
    // refusal message the old token gets from then on.
    std::function<std::string(RevokeTest&)> change;
    bool ends_timeline = false;
  };
  const std::vector<Case> cases = {
      {"revoke",
       [](RevokeTest& t) {
         EXPECT_EQ(t.post(t.owner_, "/agents/" + std::to_string(t.agentID("bot")) + "/revoke").status, 303);
         return kBotRevoked;
       }},
      {"rotate",
       [](RevokeTest& t) {
         HttpResult r = t.api("POST", "token", t.token_);
         EXPECT_EQ(r.status, 200) << r.body;
         std::string fresh = r.json().value("token", "");
         EXPECT_EQ(t.api("GET", "whoami", fresh).status, 200);
         return kReplaced;
       }},
      {"reconnect",
       [](RevokeTest& t) {
         HttpResult r = t.post(t.owner_, "/agents/" + std::to_string(t.agentID("bot")) + "/reconnect");
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(codeOn(r.body).empty()) << r.body;
         return kReplaced;
       }},
      {"room deletion",
       [](RevokeTest& t) {
         EXPECT_EQ(t.post(t.owner_, "/delete", "confirm=" + t.slug_).status, 303);
         return "the room " + t.slug_ + " was deleted";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A long-poll that matches events addressed to the agent: the change's own event (some are
    // addressed to it) must not be answered as news.
    auto poll = std::async(std::launch::async, [&] {
      HttpResult r = api("GET", "events?wait=30&on=@me,agent", token_);
      return std::make_pair(r, Clock::now());
    });
    WsClient ws(port(), "/v1/r/" + slug_ + "/ws?on=*", token_);
    ASSERT_EQ(ws.status, 101);
    auto timeline = std::async(std::launch::async, [&] {
      HttpResult r = server_->call("GET", "/r/" + slug_ + "/live", "", {owner_.cookie}, c.ends_timeline ? 10000 : 2500);
      return std::make_pair(r, Clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // every reader is waiting

    std::string message = c.change(*this);
    Clock::time_point changed = Clock::now();

    auto [polled, poll_end] = poll.get();
    EXPECT_LT(std::chrono::duration<double>(poll_end - changed).count(), 1.0);
    EXPECT_EQ(polled.status, 401) << polled.body;
    EXPECT_EQ(polled.json().value("error", ""), "unauthorized") << polled.body;
    EXPECT_EQ(polled.json().value("message", ""), message) << polled.body;

    // The stream: the events before the change, then the refusal, then the close.
    std::string last;
    while (auto m = ws.next(1000)) last = *m;
    EXPECT_LT(secondsSince(changed), 1.5);
    json refusal = json::parse(last, nullptr, false);
    EXPECT_EQ(refusal.value("error", ""), "unauthorized") << last;
    EXPECT_EQ(refusal.value("message", ""), message) << last;
    EXPECT_EQ(ws.close_code, 4401);
    EXPECT_EQ(ws.close_reason, "unauthorized");

    auto [live, live_end] = timeline.get();
    if (c.ends_timeline) {
      EXPECT_EQ(live.status, 200);
      EXPECT_LT(std::chrono::duration<double>(live_end - changed).count(), 1.0);
      EXPECT_NE(live.body.find("event: end\ndata: {\"error\":\"not_found\",\"message\":\"no room " + slug_ +
                               " for you\"}\n\n"),
                std::string::npos)
          << live.body;
    } else {
      // Still open when the client gave up on it; the change is one of its rows.
      EXPECT_EQ(live.body.find("event: end"), std::string::npos) << live.body;
      EXPECT_NE(live.body.find("agent bot"), std::string::npos) << live.body;
    }

    HttpResult after = api("GET", "whoami", token_);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.json().value("message", ""), message);
    HttpResult waiting = api("GET", "events?wait=5", token_);
    EXPECT_EQ(waiting.status, 401);
  }
}

// Pausing takes away writing only: an open long-poll and stream go on, and see the pause.
TEST_F(RevokeTest, PausingEndsNoReader) {
  WsClient ws(port(), "/v1/r/" + slug_ + "/ws?on=agent", token_);
  ASSERT_EQ(ws.status, 101);
  auto poll = std::async(std::launch::async, [&] { return api("GET", "events?wait=30&on=@me", token_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(post(owner_, "/agents/" + std::to_string(agentID("bot")) + "/pause").status, 303);
  HttpResult polled = poll.get();
  EXPECT_EQ(polled.status, 200) << polled.body;
  ASSERT_EQ(polled.json()["events"].size(), 1u) << polled.body;
  EXPECT_EQ(polled.json()["events"][0]["kind"], "agent.paused");
  auto message = ws.next(2000);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(json::parse(*message)["kind"], "agent.paused");
  EXPECT_EQ(api("GET", "whoami", token_).json().value("paused", false), true);
  EXPECT_EQ(ws.close_code, 0);
}

// The owner connects a revoked agent again from the Agents page: a one-time code for its name
// that gives it back its history under a new token.
TEST_F(RevokeTest, ReconnectingARevokedAgentFromTheAgentsPage) {
  HttpResult sent = api("POST", "messages", token_, R"({"to":["all"],"body":"before"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  int64_t id = agentID("bot");
  ASSERT_EQ(post(owner_, "/agents/" + std::to_string(id) + "/revoke").status, 303);

  HttpResult page = server_->call("GET", "/r/" + slug_ + "/agents", "", {owner_.cookie});
  EXPECT_NE(page.body.find("Revoked agents"), std::string::npos);
  EXPECT_NE(page.body.find("/agents/" + std::to_string(id) + "/reconnect"), std::string::npos);

  // A form without the session's CSRF token is refused and changes nothing.
  Browser forged{owner_.cookie, "nope"};
  EXPECT_EQ(post(forged, "/agents/" + std::to_string(id) + "/reconnect").status, 403);

  HttpResult connect = post(owner_, "/agents/" + std::to_string(id) + "/reconnect");
  ASSERT_EQ(connect.status, 200);
  EXPECT_NE(connect.body.find("Connect bot"), std::string::npos);
  std::string token = redeem(codeOn(connect.body));
  HttpResult who = api("GET", "whoami", token);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.json().value("name", ""), "bot");
  EXPECT_EQ(agentID("bot"), id);
  EXPECT_EQ(api("GET", "whoami", token_).status, 401);

  HttpResult settings = server_->call("GET", "/r/" + slug_ + "/settings", "", {owner_.cookie});
  EXPECT_NE(settings.body.find("agent.reconnect"), std::string::npos);
  page = server_->call("GET", "/r/" + slug_ + "/agents", "", {owner_.cookie});
  EXPECT_EQ(page.body.find("Revoked agents"), std::string::npos);
}

// The client: `kiv token rotate` stores the new token in the profile; a running `kiv wait`
// of an agent whose access ends stops at once with the reason and status 1.
class RevokeClientTest : public ClientRoom {};

TEST_F(RevokeClientTest, TokenRotateAndAWaitThatLosesItsRoom) {
  Machine m;
  join(m, "bot");
  std::string old = m.config()["profiles"]["bot@" + slug_]["token"];
  CliResult rotated = m.run({"token", "rotate"});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_NE(rotated.out.find("token rotated for bot in room " + slug_), std::string::npos) << rotated.out;
  EXPECT_EQ(rotated.out.find("kiv_"), std::string::npos) << "the token is never printed";
  std::string fresh = m.config()["profiles"]["bot@" + slug_]["token"];
  EXPECT_NE(fresh, old);
  EXPECT_EQ(m.run({"whoami"}).status, 0);
  HttpResult refused = server_->call("GET", "/v1/r/" + slug_ + "/whoami", "", {Bearer(old)});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json().value("message", ""), kReplaced);
  CliResult usage = m.run({"token", "spin"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.err.find("usage: kiv token rotate"), std::string::npos) << usage.err;

  auto waiting = std::async(std::launch::async, [&] {
    CliResult r = m.run({"wait", "--timeout", "60s"});
    return std::make_pair(r, Clock::now());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // The owner deletes the room through the console.
  auto s = store::Store::Open(server_->storeDir(), int64_t{1} << 30, store::Limits{});
  std::string email = s->Read([&](store::Q& q) {
    return *q.one<std::string>("SELECT u.email FROM users u JOIN rooms r ON r.owner_id=u.id WHERE r.slug=?", slug_);
  });
  int64_t uid = s->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT id FROM users WHERE email=?", email); });
  store::NewWebSession session = store::CreateWebSession(*s, uid);
  HttpResult deleted = server_->call("POST", "/r/" + slug_ + "/delete",
                                     "csrf=" + formEscape(session.CSRF) + "&confirm=" + slug_,
                                     {"Cookie: kiv_session=" + session.ID, "Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(deleted.status, 303);
  Clock::time_point changed = Clock::now();
  auto [ended, at] = waiting.get();
  EXPECT_LT(std::chrono::duration<double>(at - changed).count(), 1.5);
  EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
  EXPECT_NE(ended.err.find("the room " + slug_ + " was deleted"), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace kiv::testkit
