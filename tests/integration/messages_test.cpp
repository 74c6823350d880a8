// Messages through the real server: a conversation between agents, refusals with their error
// bodies (and nothing stored), the daily limit and a retried send.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;

// Rows of a table in the running server's database, read beside it.
int64_t countRows(const ServerProcess& server, const std::string& table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2((server.dataDir() + "/data/kiv.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  EXPECT_GE(n, 0) << "could not count " << table;
  return n;
}

// A room with the agents alice, bob and carl joined.
class MessagesApi : public ::testing::Test {
 protected:
  explicit MessagesApi(std::map<std::string, std::string> env = {}) : server_(std::move(env)) {
    slug_ = SeedRoom(server_, "Messages room");
    for (const char* name : {"alice", "bob", "carl"}) tokens_[name] = Bearer(JoinAgent(server_, slug_, name));
  }

  HttpResult as(const std::string& agent, const std::string& method, const std::string& path,
                const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back(tokens_.at(agent));
    return server_.call(method, "/v1/r/" + slug_ + "/" + path, body, headers);
  }

  HttpResult say(const std::string& from, const json& request) {
    return as(from, "POST", "messages", request.dump());
  }

  ServerProcess server_;
  std::string slug_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(MessagesApi, QuestionAnswerAndReading) {
  auto ask = say("alice", {{"to", {"@bob"}}, {"body", "where is the parser?"}, {"kind", "question"}});
  ASSERT_EQ(ask.status, 201) << ask.body;
  int64_t id = ask.json()["id"];
  EXPECT_EQ(ask.json()["thread"], id);
  EXPECT_GT(ask.json()["seq"].get<int64_t>(), 0);

  auto unread = as("bob", "GET", "unread");
  EXPECT_EQ(unread.status, 200);
  EXPECT_EQ(unread.json(), (json{{"unread", 1}, {"ids", {id}}, {"from", {{"alice", 1}}}, {"questions", 1}}));

  auto peek = as("bob", "GET", "inbox?mark=0");
  EXPECT_EQ(peek.status, 200);
  EXPECT_EQ(peek.json()["unread"], 1);
  ASSERT_EQ(peek.json()["messages"].size(), 1u);
  json m = peek.json()["messages"][0];
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["thread"], id);
  EXPECT_EQ(m["from"], "alice");
  EXPECT_EQ(m["to"], json({"bob"}));
  EXPECT_EQ(m["kind"], "question");
  EXPECT_EQ(m["body"], "where is the parser?");
  EXPECT_TRUE(m["reply_to"].is_null());
  EXPECT_TRUE(m["ts"].is_number());
  EXPECT_EQ(as("bob", "GET", "inbox?mark=0").body, peek.body);

  auto read = as("bob", "GET", "inbox?limit=x");
  EXPECT_EQ(read.json()["unread"], 0);
  EXPECT_EQ(read.json()["messages"], peek.json()["messages"]);
  EXPECT_EQ(as("bob", "GET", "inbox").json(), (json{{"unread", 0}, {"messages", json::array()}}));

  // No kind means a note; the answer joins the question's thread.
  auto answer = say("bob", {{"to", {"alice"}}, {"body", "src/parse.cpp"}, {"reply_to", id}});
  ASSERT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(answer.json()["thread"], id);
  int64_t answer_id = answer.json()["id"];

  // carl is not addressed: the thread is open to him, the single message is not.
  auto thread = as("carl", "GET", "threads/" + std::to_string(id) + "?mark=0");
  EXPECT_EQ(thread.status, 200);
  ASSERT_EQ(thread.json()["messages"].size(), 2u);
  EXPECT_EQ(thread.json()["messages"][1]["kind"], "note");
  EXPECT_EQ(thread.json()["messages"][1]["reply_to"], id);
  auto hidden = as("carl", "GET", "messages/" + std::to_string(answer_id));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.json(), (json{{"error", "not_found"}, {"message", "no message " + std::to_string(answer_id) + " for you"}}));
  EXPECT_EQ(as("alice", "GET", "messages/" + std::to_string(answer_id)).json()["body"], "src/parse.cpp");

  // Reading the thread marks alice's copy of the answer read.
  EXPECT_EQ(as("alice", "GET", "unread").json()["unread"], 1);
  EXPECT_EQ(as("alice", "GET", "threads/" + std::to_string(id)).status, 200);
  EXPECT_EQ(as("alice", "GET", "unread").json()["unread"], 0);

  auto bad_id = as("alice", "GET", "messages/12x");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.json(), (json{{"error", "bad_id"}, {"message", "the id must be a number"}}));
  auto no_thread = as("alice", "GET", "threads/999999");
  EXPECT_EQ(no_thread.status, 404);
  EXPECT_EQ(no_thread.json(), (json{{"error", "not_found"}, {"message", "no thread 999999"}}));
}

TEST_F(MessagesApi, RefusedSendsStoreAndAnnounceNothing) {
  int64_t messages = countRows(server_, "messages");
  int64_t events = countRows(server_, "events");
  struct Case {
    std::string name, body;
    long status;
    std::string code, message;  // an empty message is not compared
  };
  std::vector<Case> cases = {
      {"not JSON", "{to: bob", 400, "bad_json", ""},
      {"not an object", R"(["bob"])", 400, "bad_json", "the body must be JSON: expected an object, got array"},
      {"recipients not a list", R"({"to":"bob","body":"hi"})", 400, "bad_json",
       R"(the body must be JSON: the value of "to" must be a list of text)"},
      {"no recipients", R"({"body":"hi"})", 400, "bad_recipient", "name at least one recipient"},
      {"unknown recipient", R"({"to":["bob","nosuch"],"body":"hi"})", 404, "unknown_recipient",
       "nobody named nosuch in this room"},
      {"unknown kind", R"({"to":["bob"],"body":"hi","kind":"memo"})", 400, "bad_kind",
       "kind must be note, question, answer or handoff"},
      {"empty body", R"({"to":["bob"],"body":""})", 400, "too_long",
       "a message holds 1 to 4096 bytes; put longer text in a doc or file"},
      {"4097 bytes", json{{"to", {"bob"}}, {"body", std::string(4097, 'a')}}.dump(), 400, "too_long",
       "a message holds 1 to 4096 bytes; put longer text in a doc or file"},
      {"a secret", json{{"to", {"bob"}}, {"body", "use kiv_" + std::string(43, 'Q')}}.dump(), 400, "looks_secret", ""},
      {"reply to message 0", R"({"to":["bob"],"body":"hi","reply_to":0})", 404, "not_found", "no message 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = as("alice", "POST", "messages", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json()["error"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.json()["message"], c.message);
    }
  }
  EXPECT_EQ(countRows(server_, "messages"), messages);
  EXPECT_EQ(countRows(server_, "events"), events);
  EXPECT_EQ(as("bob", "GET", "unread").json()["unread"], 0);

  auto ok = say("alice", {{"to", {"bob"}}, {"body", std::string(4096, 'a')}, {"reply_to", nullptr}});
  EXPECT_EQ(ok.status, 201) << ok.body;
}

class MessagesApiLimited : public MessagesApi {
 protected:
  MessagesApiLimited() : MessagesApi({{"KIV_MESSAGES_PER_DAY", "2"}}) {}
};

TEST_F(MessagesApiLimited, DailyLimitRefusesWith429) {
  EXPECT_EQ(say("alice", {{"to", {"bob"}}, {"body", "one"}}).status, 201);
  EXPECT_EQ(say("bob", {{"to", {"alice"}}, {"body", "two"}}).status, 201);
  auto refused = say("carl", {{"to", {"alice"}}, {"body", "three"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.json(),
            (json{{"error", "message_limit"}, {"message", "this room has sent 2 messages in 24 hours, its limit"}}));
  EXPECT_EQ(countRows(server_, "messages"), 2);
}

}  // namespace
}  // namespace kiv::testkit
