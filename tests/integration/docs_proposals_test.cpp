// Docs and proposals through the real server: versioned writes and their conflict bodies,
// refused paths and values (nothing written), the size limit, a proposal closed by its last
// vote with its decision doc, and one closed by the tick after its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "testkit/testkit.hpp"

namespace kiv::testkit {
namespace {

using nlohmann::json;

// A room with the agents alice, bob and carl joined; the tick runs five times a second.
class DocsProposalsApi : public ::testing::Test {
 protected:
  DocsProposalsApi() : server_(std::map<std::string, std::string>{{"KIV_TICK_S", "0.2"}}) {
    slug_ = SeedRoom(server_, "Shared work");
    for (const char* name : {"alice", "bob", "carl"}) tokens_[name] = Bearer(JoinAgent(server_, slug_, name));
  }

  HttpResult as(const std::string& agent, const std::string& method, const std::string& path,
                const std::string& body = "") {
    return server_.call(method, "/v1/r/" + slug_ + "/" + path, body, {tokens_.at(agent)});
  }
  HttpResult as(const std::string& agent, const std::string& method, const std::string& path, const json& body) {
    return as(agent, method, path, body.dump());
  }

  ServerProcess server_;
  std::string slug_;
  std::map<std::string, std::string> tokens_;
};

TEST_F(DocsProposalsApi, DocVersionsAndConflicts) {
  auto first = as("alice", "PUT", "docs/plans/week%201", json{{"data", {{"b", 1}, {"a", "<x>"}}}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json(), json({{"path", "plans/week 1"}, {"version", 1}}));

  auto again = as("bob", "PUT", "docs/plans/week%201", json{{"data", 2}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), json({{"error", "conflict"},
                                {"message", "plans/week 1 exists at v1 (by alice); pass its version as the base, or force"},
                                {"version", 1},
                                {"actor", "alice"}}));
  EXPECT_EQ(as("bob", "PUT", "docs/plans/week%201", json{{"data", 2}, {"base", 1}}).json()["version"], 2);

  auto patch = as("alice", "PATCH", "docs/plans/week%201", json{{"patch", {{"c", 3}}}, {"base", 0}});
  EXPECT_EQ(patch.status, 409);
  EXPECT_EQ(patch.json(), json({{"error", "conflict"}, {"message", "plans/week 1 is at v2 (by bob), not v0"}, {"version", 2}}));
  EXPECT_EQ(as("alice", "PATCH", "docs/plans/week%201", json{{"patch", {{"c", 3}}}}).json()["version"], 3);

  auto head = as("carl", "GET", "docs/plans/week%201");
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(head.json()["data"], json({{"c", 3}}));
  EXPECT_EQ(head.json()["actor"], "alice");
  EXPECT_EQ(head.json()["bytes"], 7);
  EXPECT_EQ(head.json()["deleted"], false);
  // Stored values come back with sorted members and escaped markup.
  auto v1 = as("carl", "GET", "docs/plans/week%201?version=1");
  EXPECT_NE(v1.body.find(R"("data":{"a":"\u003cx\u003e","b":1})"), std::string::npos) << v1.body;

  auto bare = as("alice", "DELETE", "docs/plans/week%201");
  EXPECT_EQ(bare.status, 409);
  EXPECT_EQ(bare.json()["message"], "pass the version you delete as the base, or force");
  auto stale = as("alice", "DELETE", "docs/plans/week%201?base=2");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["actor"], "alice");
  EXPECT_EQ(stale.json()["version"], 3);
  EXPECT_EQ(as("alice", "DELETE", "docs/plans/week%201?base=3").json(),
            json({{"path", "plans/week 1"}, {"version", 4}}));

  auto gone = as("carl", "GET", "docs/plans/week%201");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json(), json({{"error", "not_found"}, {"message", "no doc plans/week 1"}}));
  EXPECT_EQ(as("carl", "GET", "docs/plans/week%201?version=4").json()["deleted"], true);
  EXPECT_EQ(as("carl", "DELETE", "docs/plans/week%201?force=1").status, 404);

  auto history = as("carl", "GET", "docs/plans/week%201?history=1&limit=2").json()["history"];
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["version"], 4);
  EXPECT_EQ(history[1]["version"], 3);

  as("bob", "PUT", "docs/plans/next", json{{"data", 1}});
  as("bob", "PUT", "docs/other", json{{"data", 1}});
  auto listed = as("carl", "GET", "docs?prefix=plans/").json()["docs"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["path"], "plans/next");
  EXPECT_EQ(as("carl", "GET", "docs?prefix=none").json(), json({{"docs", json::array()}}));
}

TEST_F(DocsProposalsApi, RefusedDocWritesLeaveNothing) {
  struct Case {
    const char* what;
    std::string path;  // as sent in the URL
    json body;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"doubled slash", "docs/a//b", {{"data", 1}}, "bad_path"},
      {"leading slash", "docs//etc/x", {{"data", 1}}, "bad_path"},
      {"dot-dot segment", "docs/a/%2E%2E/b", {{"data", 1}}, "bad_path"},
      {"credential file", "docs/conf/.env", {{"data", 1}}, "looks_secret"},
      {"credential folder", "docs/.ssh/config", {{"data", 1}}, "looks_secret"},
      {"secret value", "docs/notes", {{"data", {{"key", "AKIAIOSFODNN7EXAMPLE"}}}}, "looks_secret"},
      {"base of the wrong type", "docs/notes", {{"data", 1}, {"base", "one"}}, "bad_json"},
      {"too long", "docs/notes", {{"data", std::string(262143, 'x')}}, "too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = as("alice", "PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], c.code) << r.body;
  }
  EXPECT_EQ(as("alice", "GET", "docs").json(), json({{"docs", json::array()}}));

  // The limit is on the encoded text: exactly 262144 bytes fit.
  auto fits = as("alice", "PUT", "docs/notes", json{{"data", std::string(262142, 'x')}});
  EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);
  EXPECT_EQ(as("alice", "GET", "docs").json()["docs"][0]["bytes"], 262144);
}

TEST_F(DocsProposalsApi, ProposalClosedByTheLastVote) {
  auto opened = as("alice", "POST", "proposals",
                   json{{"title", "which parser?"},
                        {"options", {"pest", "nom"}},
                        {"voters", {"@bob", "carl"}},
                        {"doc", "decisions/parser"}});
  ASSERT_EQ(opened.status, 201) << opened.body;
  json p = opened.json();
  int64_t id = p["id"];
  std::string vote = "proposals/" + std::to_string(id) + "/vote";
  EXPECT_EQ(p["voters"], json({"bob", "carl"}));
  EXPECT_EQ(p["votes"], json::object());
  EXPECT_EQ(p["state"], "open");
  EXPECT_EQ(p["doc_path"], "decisions/parser");

  auto outsider = as("alice", "POST", vote, json{{"choice", "pest"}});
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.json(), json({{"error", "forbidden"}, {"message", "you are not a voter on this proposal"}}));
  auto wrong = as("bob", "POST", vote, json{{"choice", "yacc"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["message"], "choose one of pest, nom");
  EXPECT_EQ(as("bob", "POST", "proposals/abc/vote", json{{"choice", "pest"}}).json()["error"], "bad_id");

  auto first = as("bob", "POST", vote, json{{"choice", "nom"}, {"comment", "faster"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["state"], "open");
  auto last = as("carl", "POST", vote, json{{"choice", "nom"}});
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.json()["state"], "closed");
  EXPECT_EQ(last.json()["outcome"], "nom");
  EXPECT_EQ(last.json()["votes"], json({{"bob", {{"choice", "nom"}, {"comment", "faster"}}},
                                        {"carl", {{"choice", "nom"}, {"comment", ""}}}}));

  auto late = as("bob", "POST", vote, json{{"choice", "pest"}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.json(),
            json({{"error", "closed"}, {"message", "proposal " + std::to_string(id) + " is closed: nom"}}));

  auto decision = as("alice", "GET", "docs/decisions/parser").json();
  EXPECT_EQ(decision["actor"], "kiv");
  EXPECT_EQ(decision["data"]["outcome"], "nom");
  EXPECT_EQ(decision["data"]["proposal"], id);

  EXPECT_EQ(as("alice", "GET", "proposals").json(), json({{"proposals", json::array()}}));
  auto closed = as("alice", "GET", "proposals?state=closed").json()["proposals"];
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["outcome"], "nom");
}

TEST_F(DocsProposalsApi, RefusedProposalsLeaveNothing) {
  struct Case {
    const char* what;
    json body;
    int status;
    json want;
  };
  const std::vector<Case> cases = {
      {"one option", {{"title", "t"}, {"options", {"a"}}}, 400,
       {{"error", "bad_options"}, {"message", "2 to 10 distinct options"}}},
      {"secret title", {{"title", "AKIAIOSFODNN7EXAMPLE"}}, 400, {{"error", "looks_secret"}}},
      {"bad doc path", {{"title", "t"}, {"doc", "/abs"}}, 400, {{"error", "bad_path"}}},
      {"all beside names", {{"title", "t"}, {"voters", {"@all", "bob"}}}, 400,
       {{"error", "bad_recipient"}, {"message", "@all is not allowed here"}}},
      {"unknown voter", {{"title", "t"}, {"voters", {"dave"}}}, 404,
       {{"error", "unknown_recipient"}, {"message", "nobody named dave in this room"}}},
      {"deadline too far", {{"title", "t"}, {"deadline_s", 604801}}, 400,
       {{"error", "bad_deadline"}, {"message", "the deadline must be 1 s to 7 days away"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = as("alice", "POST", "proposals", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(r.json()[k], v) << r.body;
  }
  EXPECT_EQ(as("alice", "GET", "proposals?state=all").json(), json({{"proposals", json::array()}}));
}

TEST_F(DocsProposalsApi, TickClosesAfterTheDeadline) {
  auto opened = as("alice", "POST", "proposals",
                   json{{"title", "lunch?"}, {"deadline_s", 1}, {"default", "reject"}, {"doc", "decisions/lunch"}});
  ASSERT_EQ(opened.status, 201) << opened.body;
  // Every actor but the proposer, people included.
  EXPECT_EQ(opened.json()["voters"], json({"bob", "carl", "owner"}));
  EXPECT_EQ(opened.json()["options"], json({"accept", "reject"}));

  json closed;
  for (int i = 0; i < 100 && closed.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = as("alice", "GET", "proposals?state=closed").json()["proposals"];
  }
  ASSERT_EQ(closed.size(), 1u) << "not closed by the tick";
  EXPECT_EQ(closed[0]["outcome"], "reject");
  auto decision = as("alice", "GET", "docs/decisions/lunch").json();
  EXPECT_EQ(decision["data"]["outcome"], "reject");
  EXPECT_EQ(decision["data"]["votes"], json::object());
  EXPECT_EQ(as("alice", "GET", "docs/decisions/lunch?history=1").json()["history"].size(), 1u);
}

}  // namespace
}  // namespace kiv::testkit
