// Each message's way to each reader through the real server: every way of delivery moves the
// reader's step, steps never move back, "*" reaches every member, acknowledgements by call and
// by reply, who sees the "delivery" member, the sent list, the inbox hook's single nudge, and
// the refusals with their error bodies.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "integration/client_room.hpp"
#include "integration/wsclient.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;

// A room with the agents alice, bob, carl and dora joined.
class Delivery : public ::testing::Test {
 protected:
  // The environment has to reach the server before it starts, so a derived fixture passes it
  // through here. The empty default lets TEST_F build the plain fixture without arguments.
  explicit Delivery(std::map<std::string, std::string> env = {}) : server_(std::move(env)) {
    slug_ = SeedRoom(server_, "Delivery room");
    for (const char* name : {"alice", "bob", "carl", "dora"}) tokens_[name] = JoinAgent(server_, slug_, name);
  }

  // The map holds bare tokens, since the WebSocket client takes them in that form; the header is
  // made here for each call.
  HttpResult as(const std::string& agent, const std::string& method, const std::string& path,
                const std::string& body = "") {
    return server_.call(method, "/v1/r/" + slug_ + "/" + path, body, {Bearer(tokens_.at(agent))});
  }

  // Uses EXPECT because ASSERT works only in functions returning void. A refused message gives -1,
  // which keeps the test running with an id that matches no message.
  int64_t say(const std::string& from, const json& request) {
    auto r = as(from, "POST", "messages", request.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["id"].get<int64_t>() : -1;
  }

  json delivery(int64_t id, const std::string& viewer = "alice") {
    auto r = as(viewer, "GET", "messages/" + std::to_string(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json()["delivery"] : json();
  }

  // "none" means that the message has no entry for this reader, which differs from "sent", where
  // an entry exists but nothing was picked up.
  std::string state(int64_t id, const std::string& reader) {
    json d = delivery(id);
    return d.contains(reader) ? d[reader]["state"].get<std::string>() : "none";
  }

  // Deliveries by event answers are written shortly after the answer.
  std::string waitFor(int64_t id, const std::string& reader, const std::string& want) {
    std::string got;
    // 100 tries 50 ms apart give about 5 seconds. On a timeout the last state seen is returned, so
    // the caller's comparison prints it.
    for (int i = 0; i < 100; ++i) {
      got = state(id, reader);
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  int port() const { return std::stoi(server_.url().substr(server_.url().rfind(':') + 1)); }

  ServerProcess server_;
  std::string slug_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(Delivery, EachWayOfDeliveryMovesTheReadersStep) {
  // Read before the message is sent, so that "since" lies just ahead of its event. Taken
  // afterwards, it would leave the event out of the poll and the stream.
  int64_t head = as("bob", "GET", "events?since=head").json()["last_seq"];
  int64_t id = say("alice", {{"to", {"bob", "carl", "dora"}}, {"body", "status?"}, {"ack", true}});
  EXPECT_EQ(state(id, "bob"), "sent");

  // bob: a long-poll answer carrying the message's "msg.new".
  auto poll = as("bob", "GET", "events?on=@me&since=" + std::to_string(head));
  ASSERT_EQ(poll.status, 200);
  ASSERT_EQ(poll.json()["events"].size(), 1u);
  EXPECT_EQ(waitFor(id, "bob", "delivered"), "delivered");

  // carl: a WebSocket stream.
  WsClient ws(port(), "/v1/r/" + slug_ + "/ws?on=@me&since=" + std::to_string(head), tokens_.at("carl"));
  ASSERT_TRUE(ws.next().has_value());
  EXPECT_EQ(waitFor(id, "carl", "delivered"), "delivered");

  // dora: a peek at the inbox, then a thread read without marking, then a marking read.
  ASSERT_EQ(as("dora", "GET", "inbox?mark=0").status, 200);
  EXPECT_EQ(waitFor(id, "dora", "delivered"), "delivered");
  // Kept to show that the later step to "read" does not overwrite the time of the earlier one.
  double delivered_at = delivery(id)["dora"]["delivered_at"];
  ASSERT_EQ(as("dora", "GET", "threads/" + std::to_string(id)).status, 200);
  json d = delivery(id)["dora"];
  EXPECT_EQ(d["state"], "read");
  EXPECT_EQ(d["delivered_at"], delivered_at) << "each step keeps its first time";

  // Acknowledgements: by command for dora, by reply for bob; carl has not got there.
  auto ack = as("dora", "POST", "messages/" + std::to_string(id) + "/ack", "{}");
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(ack.json()["state"], "acked");
  // Bob never opened the message, so the reply takes him from "delivered" straight to "acked".
  say("bob", {{"to", {"alice"}}, {"body", "fine"}, {"reply_to", id}});
  d = delivery(id);
  EXPECT_EQ(d["bob"]["state"], "acked");
  EXPECT_EQ(d["carl"]["state"], "delivered");
  EXPECT_EQ(d["dora"]["state"], "acked");

  // Later deliveries move nothing back.
  ASSERT_EQ(as("dora", "GET", "inbox?mark=0").status, 200);
  ASSERT_EQ(as("bob", "GET", "events?on=@me&since=" + std::to_string(head)).status, 200);
  // Event deliveries are written after their answer, so a step moved back by mistake might not
  // show at once. The pause gives it time before the whole object, times included, is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(delivery(id), d);
}

TEST_F(Delivery, EverybodyMeansEveryMemberAtSending) {
  int64_t id = say("alice", {{"to", {"@all"}}, {"body", "standup"}});
  json d = delivery(id);
  // The room has five members, four agents and the owner; without the sender that leaves four.
  EXPECT_EQ(d.size(), 4u) << d;
  // The agents and the room's owner, a person of the room.
  for (const char* reader : {"bob", "carl", "dora", "owner"}) {
    SCOPED_TRACE(reader);
    // Stops here when a reader is missing, because operator[] on a non-const json object would
    // quietly add a null entry.
    ASSERT_TRUE(d.contains(reader));
    EXPECT_EQ(d[reader]["state"], "sent");
    EXPECT_TRUE(d[reader]["delivered_at"].is_null());
  }
  EXPECT_FALSE(d.contains("alice"));
}

TEST_F(Delivery, TheDeliveryMemberShowsOnlyWhatTheViewerMaySee) {
  int64_t id = say("alice", {{"to", {"@all"}}, {"body", "hello all"}});
  struct Case {
    std::string viewer;
    std::vector<std::string> want;
  };
  // A json object gives its keys in sorted order, so the wanted names must be listed
  // alphabetically. The sender sees every reader; a reader sees only their own entry.
  for (const Case& c : std::vector<Case>{{"alice", {"bob", "carl", "dora", "owner"}}, {"bob", {"bob"}}, {"carl", {"carl"}}}) {
    SCOPED_TRACE(c.viewer);
    std::vector<std::string> got;
    for (const auto& [reader, entry] : delivery(id, c.viewer).items()) got.push_back(reader);
    EXPECT_EQ(got, c.want);
  }
  int64_t to_bob = say("alice", {{"to", {"bob"}}, {"body", "just you"}});
  // Reading a message addressed to someone else gives 404, while acknowledging one gives 403 in
  // the next test.
  auto other = as("carl", "GET", "messages/" + std::to_string(to_bob));
  EXPECT_EQ(other.status, 404) << "a message not addressed to an agent stays hidden";
}

TEST_F(Delivery, BadInputIsRefusedAndRecordsNothing) {
  int64_t id = say("alice", {{"to", {"bob"}}, {"body", "ack me"}, {"ack", true}});
  struct Case {
    std::string name, agent, method, path;
    int status;
    json body;
  };
  // The last case leaves its body empty, which means that only the status is compared.
  std::vector<Case> cases = {
      {"ack of a message not addressed to the caller", "carl", "POST", "messages/" + std::to_string(id) + "/ack", 403,
       {{"error", "not_addressed"}, {"message", "message " + std::to_string(id) + " is not addressed to you"}}},
      {"ack by the sender", "alice", "POST", "messages/" + std::to_string(id) + "/ack", 403,
       {{"error", "not_addressed"}, {"message", "message " + std::to_string(id) + " is not addressed to you"}}},
      {"ack of an unknown id", "bob", "POST", "messages/999999/ack", 404,
       {{"error", "not_found"}, {"message", "no message 999999 for you"}}},
      {"sent with a state that does not exist", "alice", "GET", "sent?state=lost", 400,
       {{"error", "bad_state"},
        {"message", "state must be one of sent, delivered, read, acked, waiting"},
        {"allowed", {"sent", "delivered", "read", "acked", "waiting"}}}},
      {"ack flag of the wrong type", "alice", "POST", "messages", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the "messages" route gets the wrongly typed flag, "yes" as a string. The
    // acknowledgement calls send an empty object and the GET sends nothing.
    std::string body = c.method == "POST" ? (c.path == "messages" ? R"({"to":["bob"],"body":"x","ack":"yes"})" : "{}")
                                          : "";
    auto r = as(c.agent, c.method, c.path, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.json(), c.body);
  }
  // The one message and its one delivery come from the valid send at the top; a refused send that
  // was stored anyway would make two.
  EXPECT_EQ(CountRows(server_, "messages"), 1);
  EXPECT_EQ(CountRows(server_, "deliveries"), 1);
  EXPECT_EQ(state(id, "bob"), "sent");
  // A second ack answers as the first and changes nothing.
  auto first = as("bob", "POST", "messages/" + std::to_string(id) + "/ack", "{}");
  auto second = as("bob", "POST", "messages/" + std::to_string(id) + "/ack", "{}");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(first.json(), second.json());
}

TEST_F(Delivery, SentListsTheCallersMessagesWithTheirReaders) {
  int64_t plain = say("alice", {{"to", {"bob"}}, {"body", "one"}});
  int64_t asks = say("alice", {{"to", {"carl"}}, {"body", "two"}, {"ack", true}});
  say("bob", {{"to", {"alice"}}, {"body", "not alice's"}});
  // Without mark=0 the inbox call marks what it shows as read, which the list below relies on.
  ASSERT_EQ(as("bob", "GET", "inbox").status, 200);
  ASSERT_EQ(as("carl", "GET", "inbox").status, 200);
  auto all = as("alice", "GET", "sent");
  ASSERT_EQ(all.status, 200) << all.body;
  json list = all.json()["messages"];
  // Two, not three: bob's own message is left out. The newest comes first, so "asks" is at index
  // 0.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], asks);
  EXPECT_EQ(list[0]["ack"], true);
  EXPECT_EQ(list[0]["delivery"]["carl"]["state"], "read");
  EXPECT_EQ(list[1]["id"], plain);
  // Waiting means that an acknowledgement was asked for and has not come. Carl has read his
  // message but still counts; bob's never asked for one, so it is left out.
  auto waiting = as("alice", "GET", "sent?state=waiting");
  ASSERT_EQ(waiting.json()["messages"].size(), 1u) << waiting.body;
  EXPECT_EQ(waiting.json()["messages"][0]["id"], asks);
  EXPECT_EQ(as("alice", "GET", "sent?limit=1").json()["messages"].size(), 1u);
}

TEST_F(Delivery, NudgeReportsEachMessageOnceAcrossCallers) {
  say("alice", {{"to", {"bob"}}, {"body", "one"}});
  say("alice", {{"to", {"bob"}}, {"body", "two"}, {"kind", "question"}});
  std::vector<std::future<HttpResult>> runs;
  // The async policy makes each request run on its own thread. Otherwise it could be put off until
  // get(), and the calls would run one after another without competing.
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return as("bob", "GET", "unread?nudge=1"); }));
  // Which caller reports which message is open: 2+0+0+0 and 1+1+0+0 are both right, so only the
  // sum is checked. Each answer still counts 2 unread, as a nudge reads nothing.
  int64_t reported = 0;
  for (auto& run : runs) {
    HttpResult r = run.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["unread"], 2);
    reported += r.json()["new"].get<int64_t>();
  }
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(as("bob", "GET", "unread").json().contains("new"), false) << "the plain summary is as before";
}

// A server that ticks often, for the calls made when a message is not picked up.
class DeliveryCalls : public Delivery {
 protected:
  DeliveryCalls() : Delivery({{"KIV_TICK_S", "0.2"}}) {}

  // Writes straight to the server's database and, having no WHERE, changes every room in it. It
  // returns void so that ASSERT can be used.
  void setPickup(double seconds) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((server_.storeDir() + "/kiv.db").c_str(), &db), SQLITE_OK);
    // The running server uses the same file. With the timeout, a lock is waited on for up to 5
    // seconds instead of failing the update at once.
    sqlite3_busy_timeout(db, 5000);
    std::string sql = "UPDATE rooms SET pickup_s=" + std::to_string(seconds);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(DeliveryCalls, AnUnreadQuestionToAPersonIsMailedOnceAlsoAfterARestart) {
  setPickup(1);
  const std::string mail = "mail (not sent, KIV_MAIL=log) to owner@example.com";
  say("alice", {{"to", {"owner"}}, {"body", "may I merge?"}, {"kind", "question"}});
  // Waits up to about 10 seconds, but stops as soon as the first mail shows.
  for (int i = 0; i < 100 && count(server_.log(), mail) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = server_.log();
  ASSERT_EQ(count(log, mail), 1u) << log;
  EXPECT_NE(log.find("alice asked you in Delivery room"), std::string::npos) << log;
  EXPECT_NE(log.find("may I merge?"), std::string::npos);
  EXPECT_NE(log.find("/r/" + slug_ + "/threads/"), std::string::npos);
  server_.stop();
  server_.start();
  // Two seconds is longer than the 1 second pickup time and spans about ten ticks of 0.2 seconds,
  // enough for a second mail to appear. The expected count is 1, not 0, because the log still
  // holds the first run's mail.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(server_.log(), mail), 1u) << "the restarted server does not call again";
}

// The client's commands against the server.
class DeliveryClient : public ClientRoom {};

TEST_F(DeliveryClient, SayAckSentAndAskTimeOut) {
  Machine a, b, c;
  join(a, "alice");
  join(b, "bob");
  join(c, "carl");
  CliResult said = a.run({"say", "@bob,@carl", "please confirm", "--ack"});
  ASSERT_EQ(said.status, 0) << said.err;
  int id = firstNumber(said.out, "sent #");
  // Only bob opens his inbox, so the single line checked below covers two different steps, read
  // and sent.
  ASSERT_EQ(b.run({"inbox"}).status, 0);

  CliResult waiting = a.run({"sent", "--waiting"});
  ASSERT_EQ(waiting.status, 0) << waiting.err;
  // regex_match has to cover the whole output, so any extra line fails the check. Only the ages in
  // seconds may vary.
  EXPECT_TRUE(std::regex_match(waiting.out, std::regex("#" + std::to_string(id) +
                                                       " to bob: read \\d+s ago, not acknowledged; carl: sent "
                                                       "\\d+s ago, not delivered\n")))
      << waiting.out;

  CliResult acked = b.run({"ack", std::to_string(id)});
  ASSERT_EQ(acked.status, 0) << acked.err;
  EXPECT_EQ(acked.out, "acknowledged #" + std::to_string(id) + "\n");
  // Carl acknowledges without opening his inbox first, so no earlier step is required.
  EXPECT_EQ(c.run({"ack", std::to_string(id)}).status, 0);
  EXPECT_EQ(a.run({"sent", "--waiting"}).out, "nothing waiting on anyone\n");
  EXPECT_EQ(a.run({"sent"}).out, "#" + std::to_string(id) + " to bob: acknowledged; carl: acknowledged\n");

  CliResult refused = c.run({"ack", "999999"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("no message 999999 for you"), std::string::npos) << refused.err;

  ASSERT_EQ(c.run({"hello"}).status, 0);
  CliResult asked = a.run({"ask", "@carl", "anyone?", "--wait", "1s"});
  // Status 3 tells a question that ran out of time from a refused command, which ends with 1
  // above.
  EXPECT_EQ(asked.status, 3) << asked.err;
  EXPECT_NE(asked.out.find("\nnot read yet by carl (last seen "), std::string::npos) << asked.out;
}

TEST_F(DeliveryClient, TwoHookRunsOfOneAgentNudgeOnce) {
  Machine a, b, b2;
  join(a, "alice");
  join(b, "bob");
  // bob's second machine: the same profile, its own cache.
  spill(b2.configPath(), slurp(b.configPath()));
  ASSERT_EQ(a.run({"say", "@bob", "look at this"}).status, 0);
  auto first = std::async(std::launch::async, [&] { return b.run({"hook", "inbox", "--every", "0"}); });
  // With a cache of its own, this run can't learn from the first machine that bob was already
  // nudged. Only the server, which both ask, can keep it to one.
  auto second = std::async(std::launch::async, [&] { return b2.run({"hook", "inbox", "--every", "0"}); });
  CliResult r1 = first.get(), r2 = second.get();
  // Each comparison adds 0 or 1. Either machine may win, so the sum is checked and not a
  // particular output.
  int nudges = (r1.out.find("1 unread message(s)") != std::string::npos) +
               (r2.out.find("1 unread message(s)") != std::string::npos);
  EXPECT_EQ(nudges, 1) << r1.out << "\n--\n" << r2.out;
  EXPECT_EQ(b.run({"hook", "inbox", "--every", "0"}).out, "");
}

}  // namespace
}  // namespace kiv::testkit
