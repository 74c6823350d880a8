// The MCP tools as runs of API requests, driven by scripted answers: which requests a call makes
// in which order, and how the answers (refusals included) become the tool's result.
#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/sha256.hpp"

namespace kiv::mcp {
namespace {

using Json = nlohmann::json;
using Answerer = std::function<ApiAnswer(const ApiRequest&)>;

ApiAnswer answer(int status, Json body = Json::object()) {
  ApiAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Runs the call to its end; the requests it made, in order, go to `asked`.
Json drive(const std::string& tool, const Json& args, const Answerer& answerer, std::vector<ApiRequest>& asked) {
  auto run = StartTool(tool, args, {});
  ApiAnswer last;
  const ApiAnswer* previous = nullptr;
  while (auto request = run->next(previous)) {
    asked.push_back(*request);
    if (asked.size() > 20) ADD_FAILURE() << "the run does not end";
    if (asked.size() > 20) break;
    last = answerer(*request);
    previous = &last;
  }
  return run->result();
}

std::vector<std::string> lines(const std::vector<ApiRequest>& asked) {
  std::vector<std::string> out;
  for (const auto& r : asked) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(FilePut, SendsOnlyTheChunkTheRoomLacks) {
  const std::string sha = Sha256Hex("hello\n");
  for (int held : {404, 200}) {
    SCOPED_TRACE(held);
    std::vector<ApiRequest> asked;
    Json result = drive(
        "file_put", {{"path", "notes/a.txt"}, {"content", "hello\n"}, {"base", 3}, {"message", "m"}},
        [&](const ApiRequest& r) {
          if (r.method == "HEAD") return answer(held);
          if (r.path == "files/notes/a.txt") return answer(200, {{"path", "notes/a.txt"}, {"version", 4}});
          return answer(201, {{"sha", sha}});
        },
        asked);
    std::vector<std::string> expected = {"HEAD chunks/" + sha};
    if (held == 404) expected.push_back("PUT chunks/" + sha);
    expected.push_back("POST blobs");
    expected.push_back("PUT files/notes/a.txt");
    EXPECT_EQ(lines(asked), expected);
    if (held == 404) {
      EXPECT_EQ(asked[1].raw.value_or(""), "hello\n");
    }
    EXPECT_EQ(asked.back().body->at("base"), 3);
    EXPECT_EQ(asked.back().body->at("sha"), sha);
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["structuredContent"]["version"], 4);
  }
}

TEST(FilePut, RefusesSecretsBeforeAnyRequest) {
  for (Json args : {Json{{"path", "keys/id.txt"}, {"content", "-----BEGIN RSA PRIVATE KEY-----\nx\n"}},
                    Json{{"path", "app/.env"}, {"content", "A=1\n"}}}) {
    SCOPED_TRACE(args.dump());
    std::vector<ApiRequest> asked;
    Json result = drive(
        "file_put", args, [](const ApiRequest&) { return answer(200); }, asked);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"]["error"], "looks_secret");
  }
}

TEST(Results, ARefusalIsAToolErrorWithTheApiCode) {
  std::vector<ApiRequest> asked;
  Json result = drive(
      "doc_set", {{"path", "plans/api"}, {"data", {{"port", 1}}}, {"base", 1}},
      [](const ApiRequest&) {
        return answer(
            409,
            {{"error", "conflict"}, {"message", "plans/api is at v2 (by b), not v1"}, {"version", 2}, {"actor", "b"}});
      },
      asked);
  EXPECT_EQ(lines(asked), std::vector<std::string>{"PUT docs/plans/api"});
  EXPECT_EQ(asked[0].body, (Json{{"data", {{"port", 1}}}, {"base", 1}, {"force", false}}));
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["structuredContent"]["error"], "conflict");
  EXPECT_EQ(result["structuredContent"]["version"], 2);
  EXPECT_EQ(result["structuredContent"]["status"], 409);
  EXPECT_EQ(result["content"][0]["text"], "conflict: plans/api is at v2 (by b), not v1");

  asked.clear();
  Json unreachable = drive(
      "whoami", Json::object(), [](const ApiRequest&) { return answer(0, nullptr); }, asked);
  EXPECT_EQ(unreachable["structuredContent"]["error"], "unreachable");
}

TEST(Send, WaitsPastOtherEventsForTheAnswer) {
  std::vector<ApiRequest> asked;
  int polls = 0;
  Json result = drive(
      "send", {{"to", {"@b"}}, {"body", "port?"}, {"kind", "question"}, {"wait_for_answer", 30}},
      [&](const ApiRequest& r) {
        if (r.method == "POST") return answer(201, {{"id", 7}, {"thread", 7}, {"seq", 100}});
        if (r.path == "events") {
          ++polls;
          Json other = {{"kind", "msg.new"}, {"payload", {{"id", 8}, {"thread", 3}, {"reply_to", nullptr}}}};
          Json reply = {{"kind", "msg.new"}, {"payload", {{"id", 9}, {"thread", 7}, {"reply_to", 7}}}};
          return polls == 1 ? answer(200, {{"events", {other}}, {"last_seq", 101}})
                            : answer(200, {{"events", {reply}}, {"last_seq", 102}});
        }
        return answer(200,
                      {{"id", 9}, {"from", "b"}, {"body", "8080"}, {"kind", "answer"}, {"thread", 7}, {"to", {"a"}}});
      },
      asked);
  EXPECT_EQ(lines(asked), (std::vector<std::string>{"POST messages", "GET events", "GET events", "GET messages/9"}));
  EXPECT_EQ(asked[1].query.at("since"), "100");
  EXPECT_EQ(asked[2].query.at("since"), "101");
  EXPECT_GT(asked[1].wait, 0);
  EXPECT_EQ(result["structuredContent"]["answer"]["body"], "8080");
}

TEST(Wait, StartsWhereTheSessionLastLookedAndMovesOn) {
  struct Case {
    Json args;
    std::string since;
    std::string on;
    std::string wait;
  };
  const std::vector<Case> cases = {
      {Json::object(), "42", "@me", "55"},
      {{{"since", 7}, {"filter", "doc:plans/**"}, {"timeout_seconds", 3}}, "7", "doc:plans/**", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    int64_t remembered = 0;
    RunContext context;
    context.since = "42";
    context.remember = [&](int64_t seq) { remembered = seq; };
    auto run = StartTool("wait", c.args, context);
    auto request = run->next(nullptr);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->query, (std::map<std::string, std::string>{{"since", c.since}, {"on", c.on}, {"wait", c.wait}}));
    EXPECT_EQ(request->wait, std::stod(c.wait));
    ApiAnswer page = answer(200, {{"events", Json::array()}, {"last_seq", 90}});
    EXPECT_FALSE(run->next(&page));
    EXPECT_EQ(remembered, 90);
    EXPECT_NE(run->result()["content"][0]["text"].get<std::string>().find("next wait: since 90"), std::string::npos);
  }
}

TEST(Reply, AnswersAQuestionToItsSender) {
  std::vector<ApiRequest> asked;
  drive(
      "reply", {{"id", 5}, {"body", "yes"}},
      [](const ApiRequest& r) {
        if (r.method == "GET") return answer(200, {{"id", 5}, {"from", "bob"}, {"kind", "question"}});
        return answer(201, {{"id", 6}, {"thread", 5}});
      },
      asked);
  ASSERT_EQ(lines(asked), (std::vector<std::string>{"GET messages/5", "POST messages"}));
  EXPECT_EQ(asked[1].body, (Json{{"to", {"bob"}}, {"body", "yes"}, {"kind", "answer"}, {"reply_to", 5}}));
}

TEST(Arguments, AreCheckedAgainstTheSchema) {
  struct Case {
    std::string tool;
    Json args;
    bool ok;
  };
  std::string accents;
  for (int i = 0; i < 4096; ++i) accents += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"send", {{"to", {"@b"}}, {"body", "hi"}}, true},
      {"send", {{"body", "hi"}}, false},                                     // required member missing
      {"send", {{"to", "@b"}, {"body", "hi"}}, false},                       // a text where a list goes
      {"send", {{"to", {"@b"}}, {"body", std::string(4097, 'x')}}, false},   // over maxLength
      {"send", {{"to", {"@b"}}, {"body", accents}}, true},                   // 4096 characters, 8192 bytes
      {"send", {{"to", {"@b"}}, {"body", "hi"}, {"kind", "shout"}}, false},  // not in the enum
      {"send", {{"to", {"@b"}}, {"body", "hi"}, {"cc", "x"}}, false},        // no such member
      {"inbox", {{"limit", 51}}, false},
      {"inbox", {{"limit", 2.5}}, false},
      {"inbox", {{"limit", 5.0}}, true},
      {"wait", {{"timeout_seconds", 56}}, false},
      {"doc_set", {{"path", "a"}, {"data", std::string(300000, 'x')}}, false},
      {"doc_set", {{"path", "a"}, {"data", nullptr}}, false},
      {"file_put", {{"path", "a"}, {"content", "x"}, {"local_path", "/x"}}, false},
      {"file_put", {{"path", "a"}}, false},
      {"nope", Json::object(), false},
      {"whoami", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump().substr(0, 80));
    if (c.ok) {
      EXPECT_NO_THROW(CheckArguments(c.tool, c.args));
    } else {
      EXPECT_THROW(CheckArguments(c.tool, c.args), InvalidParams);
    }
  }
}

}  // namespace
}  // namespace kiv::mcp
