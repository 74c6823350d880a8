#include "store/proposals.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "store/docs.hpp"
#include "store/error.hpp"
#include "fixture.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;

using testing::refusal;

class ProposalsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    boss_ = actor(room_, "boss");
    for (const char* name : {"v1", "v2", "v3", "v4", "v5"}) voters_.push_back(actor(room_, name));
  }

  Proposal open(const std::vector<std::string>& voters, std::vector<std::string> options = {"a", "b"},
                const std::string& default_option = "", const std::string& doc = "") {
    return Propose(*store_, boss_, "pick one", "", std::move(options), voters, 0, doc, default_option);
  }

  // Moves the deadline into the past, as if the time had run out.
  void expire(int64_t id) {
    store_->Write([&](Tx& tx) { tx.exec("UPDATE proposals SET deadline=? WHERE id=?", Now() - 1, id); });
  }

  Proposal reread(int64_t id) {
    for (const auto& p : Proposals(*store_, room_, "all"))
      if (p.ID == id) return p;
    ADD_FAILURE() << "no proposal " << id;
    return {};
  }

  std::vector<json> events(const std::string& kind) {
    return store_->Read([&](Q& q) {
      std::vector<json> out;
      auto rows = q.query("SELECT actor, subject, recipients, payload FROM events WHERE kind=? ORDER BY seq", kind);
      while (rows.next())
        out.push_back({{"actor", rows.text(0)},
                       {"subject", rows.text(1)},
                       {"recipients", fromJSON(rows.text(2))},
                       {"payload", fromJSON(rows.text(3))}});
      return out;
    });
  }

  int64_t room_ = 0;
  Caller boss_;
  std::vector<Caller> voters_;
};

TEST_F(ProposalsTest, RefusedProposalsWriteNothing) {
  struct Case {
    const char* what;
    std::string title;
    std::string body;
    std::vector<std::string> options;
    std::vector<std::string> voters;
    double deadline;
    std::string doc;
    std::string default_option;
    int status;
    const char* code;
    const char* message;  // checked when not empty
  };
  const std::string bad_value = "a title of 1 to 200 characters and a body of at most 4096 bytes";
  const std::vector<Case> cases = {
      {"empty title", "", "", {}, {}, 0, "", "", 400, "bad_value", bad_value.c_str()},
      {"long title", std::string(201, 't'), "", {}, {}, 0, "", "", 400, "bad_value", ""},
      {"long body", "t", std::string(4097, 'b'), {}, {}, 0, "", "", 400, "bad_value", ""},
      {"secret in the body", "t", "key AKIAIOSFODNN7EXAMPLE", {}, {}, 0, "", "", 400, "looks_secret", ""},
      {"one option", "t", "", {"a"}, {}, 0, "", "", 400, "bad_options", "2 to 10 distinct options"},
      {"eleven options", "t", "", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, {}, 0, "", "", 400,
       "bad_options", "2 to 10 distinct options"},
      {"repeated option", "t", "", {"a", "b", "a"}, {}, 0, "", "", 400, "bad_options", "2 to 10 distinct options"},
      {"option with a blank", "t", "", {"a b", "c"}, {}, 0, "", "", 400, "bad_options",
       "options use letters, digits and ._:/+- (up to 40)"},
      {"option too long", "t", "", {std::string(41, 'o'), "c"}, {}, 0, "", "", 400, "bad_options", ""},
      {"default not an option", "t", "", {}, {}, 0, "", "maybe", 400, "bad_default",
       "the default must be one of the options"},
      {"half a second", "t", "", {}, {}, 0.5, "", "", 400, "bad_deadline", "the deadline must be 1 s to 7 days away"},
      {"over a week", "t", "", {}, {}, 604801, "", "", 400, "bad_deadline", ""},
      {"negative deadline", "t", "", {}, {}, -5, "", "", 400, "bad_deadline", ""},
      {"doc path with ..", "t", "", {}, {}, 0, "a/../b", "", 400, "bad_path", ""},
      {"credential doc path", "t", "", {}, {}, 0, ".env", "", 400, "looks_secret", ""},
      {"all mixed with names", "t", "", {}, {"@all", "v1"}, 0, "", "", 400, "bad_recipient",
       "@all is not allowed here"},
      {"unknown voter", "t", "", {}, {"v1", "@nobody"}, 0, "", "", 404, "unknown_recipient",
       "nobody named nobody in this room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = refusal(
        [&] { Propose(*store_, boss_, c.title, c.body, c.options, c.voters, c.deadline, c.doc, c.default_option); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    if (*c.message) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(count("proposals"), 0);
  EXPECT_EQ(count("events"), 0);
}

TEST_F(ProposalsTest, Defaults) {
  double before = Now();
  Proposal p = Propose(*store_, boss_, "ship it?", "body", {}, {}, 0, "", "");
  EXPECT_EQ(p.Options, (std::vector<std::string>{"accept", "reject"}));
  EXPECT_EQ(p.Voters, (std::vector<std::string>{"v1", "v2", "v3", "v4", "v5"}));
  EXPECT_EQ(p.State, "open");
  EXPECT_EQ(p.Outcome, "");
  EXPECT_GE(p.Deadline, before + 7200);
  EXPECT_LE(p.Deadline, Now() + 7200);
  EXPECT_EQ(toJSONValue(p)["votes"], json::object());

  // "@all" alone is the same as no voters; a revoked actor is no voter.
  store_->Write([&](Tx& tx) { tx.exec("UPDATE actors SET revoked_at=? WHERE name='v5'", Now()); });
  EXPECT_EQ(Propose(*store_, boss_, "t", "", {}, {"@all"}, 604800, "", "").Voters,
            (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
  // Named voters are trimmed, de-duplicated and sorted; a proposer may name itself.
  EXPECT_EQ(Propose(*store_, boss_, "t", "", {}, {" @v2", "boss", "v2", "v1"}, 1, "", "").Voters,
            (std::vector<std::string>{"boss", "v1", "v2"}));

  auto news = events("proposal.new");
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[0]["actor"], "boss");
  EXPECT_EQ(news[0]["subject"], "proposal:" + std::to_string(p.ID));
  EXPECT_EQ(news[0]["recipients"], json({"v1", "v2", "v3", "v4", "v5"}));
  EXPECT_EQ(news[0]["payload"],
            json({{"id", p.ID}, {"title", "ship it?"}, {"options", {"accept", "reject"}}, {"deadline", p.Deadline}}));
}

TEST_F(ProposalsTest, NobodyToVote) {
  int64_t lonely = room("lonely");
  Caller solo = actor(lonely, "solo");
  Error e = refusal([&] { Propose(*store_, solo, "t", "", {}, {}, 0, "", ""); });
  EXPECT_EQ(e.code(), "bad_voters");
  EXPECT_EQ(e.message(), "nobody to vote");
  EXPECT_EQ(count("proposals"), 0);
}

// How a proposal ends: by the vote that gives every voter a vote, or by the tick after
// its deadline.
TEST_F(ProposalsTest, Outcomes) {
  struct Case {
    const char* what;
    int voters;                                        // the first n of v1..v5
    std::vector<std::pair<int, std::string>> votes;    // voter index, choice
    std::string default_option;
    bool closed_by_last_vote;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"majority closes on the last vote", 3, {{0, "a"}, {1, "b"}, {2, "a"}}, "", true, "a"},
      {"tie ignores the default", 2, {{0, "a"}, {1, "b"}}, "b", true, "no-consensus"},
      {"changed vote counts once", 2, {{0, "a"}, {0, "b"}, {1, "b"}}, "", true, "b"},
      {"three-way tie", 3, {{0, "a"}, {1, "b"}, {2, "c"}}, "", true, "no-consensus"},
      {"later option ahead of a tie", 3, {{0, "a"}, {1, "b"}, {2, "b"}}, "", true, "b"},
      {"one vote of five decides", 5, {{3, "b"}}, "", false, "b"},
      {"no votes and no default", 5, {}, "", false, "no-votes"},
      {"no votes with a default", 5, {}, "c", false, "c"},
      {"tie at the deadline", 5, {{0, "c"}, {4, "a"}}, "", false, "no-consensus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (int i = 0; i < c.voters; ++i) names.push_back(voters_[i].Name);
    Proposal p = open(names, {"a", "b", "c"}, c.default_option);
    Proposal last = p;
    for (size_t i = 0; i < c.votes.size(); ++i) {
      const auto& [who, choice] = c.votes[i];
      last = CastVote(*store_, voters_[who], p.ID, choice, "");
      bool final = i + 1 == c.votes.size();
      EXPECT_EQ(last.State, final && c.closed_by_last_vote ? "closed" : "open") << "after vote " << i;
    }
    if (c.closed_by_last_vote) {
      EXPECT_EQ(last.Outcome, c.outcome);
    } else {
      expire(p.ID);
      CloseDueProposals(*store_);
    }
    Proposal now = reread(p.ID);
    EXPECT_EQ(now.State, "closed");
    EXPECT_EQ(now.Outcome, c.outcome);
  }
  EXPECT_EQ(events("proposal.closed").size(), cases.size());
}

TEST_F(ProposalsTest, TickClosesOnlyDueProposals) {
  Proposal due = open({"v1", "v2"});
  Proposal later = open({"v1", "v2"});
  CastVote(*store_, voters_[0], due.ID, "b", "");
  expire(due.ID);
  CloseDueProposals(*store_);
  EXPECT_EQ(reread(due.ID).Outcome, "b");
  EXPECT_EQ(reread(later.ID).State, "open");
  auto closed = events("proposal.closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], json({{"actor", "kiv"},
                             {"subject", "proposal:" + std::to_string(due.ID)},
                             {"recipients", {"boss", "v1", "v2"}},
                             {"payload", {{"id", due.ID}, {"title", "pick one"}, {"outcome", "b"}}}}));
  // A second tick finds nothing to do.
  CloseDueProposals(*store_);
  EXPECT_EQ(events("proposal.closed").size(), 1u);
}

TEST_F(ProposalsTest, RefusedVotesWriteNothing) {
  Proposal p = open({"v1", "v2"});
  Proposal done = open({"v1"});
  CastVote(*store_, voters_[0], done.ID, "a", "");
  int64_t other_room = room("other");
  Caller stranger = actor(other_room, "v1");

  struct Case {
    const char* what;
    const Caller* who;
    int64_t id;
    std::string choice;
    std::string comment;
    int status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"closed proposal", &voters_[1], done.ID, "a", "", 409, "closed",
       "proposal " + std::to_string(done.ID) + " is closed: a"},
      {"not a voter", &voters_[2], p.ID, "a", "", 403, "forbidden", "you are not a voter on this proposal"},
      {"proposer is no voter", &boss_, p.ID, "a", "", 403, "forbidden", "you are not a voter on this proposal"},
      {"not an option", &voters_[0], p.ID, "A", "", 400, "bad_choice", "choose one of a, b"},
      {"unknown id", &voters_[0], 999, "a", "", 404, "not_found", "no proposal 999"},
      {"another room's proposal", &stranger, p.ID, "a", "", 404, "not_found",
       "no proposal " + std::to_string(p.ID)},
      {"secret comment", &voters_[0], p.ID, "a", "use ghp_" + std::string(36, 'A'), 400, "looks_secret", ""},
  };
  int64_t votes = count("votes"), events_before = count("events");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error e = refusal([&] { CastVote(*store_, *c.who, c.id, c.choice, c.comment); });
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(count("votes"), votes);
  EXPECT_EQ(count("events"), events_before);
}

TEST_F(ProposalsTest, CommentsAreCutAndPreviewed) {
  Proposal p = open({"v1", "v2"});
  // Two-byte characters: the stored cut counts bytes, the event preview characters.
  std::string comment;
  for (int i = 0; i < 1000; ++i) comment += "\u00e9";
  Proposal after = CastVote(*store_, voters_[0], p.ID, "a", comment);
  EXPECT_EQ(after.Votes.at("v1").Comment, comment.substr(0, 1000));
  EXPECT_EQ(reread(p.ID).Votes.at("v1").Comment, comment.substr(0, 1000));
  auto votes = events("proposal.vote");
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0]["payload"]["comment"], comment.substr(0, 320));
  EXPECT_EQ(votes[0]["payload"]["choice"], "a");
  EXPECT_EQ(votes[0]["actor"], "v1");
  EXPECT_EQ(votes[0]["recipients"], json({"boss", "v1", "v2"}));
}

TEST_F(ProposalsTest, DecisionDocIsWrittenByKiv) {
  Proposal p = open({"v1", "v2"}, {"a", "b"}, "", "decisions/pick");
  // Someone writes the doc meanwhile; the decision does not compare versions.
  PutDoc(*store_, voters_[2], "decisions/pick", json{{"draft", true}}, {}, false);
  CastVote(*store_, voters_[0], p.ID, "a", "why not");
  double before = Now();
  Proposal closed = CastVote(*store_, voters_[1], p.ID, "a", "");
  EXPECT_EQ(closed.State, "closed");

  Doc doc = GetDoc(*store_, room_, "decisions/pick", 0);
  EXPECT_EQ(doc.Version, 2);
  EXPECT_EQ(doc.Actor, "kiv");
  ASSERT_TRUE(doc.Data.is_object());
  EXPECT_GE(doc.Data["closed_at"].get<double>(), before);
  doc.Data.erase("closed_at");
  EXPECT_EQ(doc.Data, json({{"proposal", p.ID},
                            {"title", "pick one"},
                            {"outcome", "a"},
                            {"votes", {{"v1", {{"choice", "a"}, {"comment", "why not"}}},
                                       {"v2", {{"choice", "a"}, {"comment", ""}}}}}}));
  // The doc's event comes before the close's, in the same transaction.
  auto kinds = store_->Read([&](Q& q) {
    std::vector<std::string> out;
    auto rows = q.query("SELECT kind || ' ' || actor FROM events ORDER BY seq DESC LIMIT 2");
    while (rows.next()) out.push_back(rows.text(0));
    return out;
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"proposal.closed kiv", "doc.updated kiv"}));
}

TEST_F(ProposalsTest, ClosesExactlyOnce) {
  // A close from a stale copy (the tick's listing read before a last vote closed it) is a no-op.
  Proposal p = open({"v1"});
  Proposal stale = p;
  CastVote(*store_, voters_[0], p.ID, "b", "");
  bool closed_again = store_->Write([&](Tx& tx) { return closeProposal(tx, room_, stale); });
  EXPECT_FALSE(closed_again);
  EXPECT_EQ(reread(p.ID).Outcome, "b");
  EXPECT_EQ(events("proposal.closed").size(), 1u);

  // Last votes racing the tick: every proposal closes once.
  constexpr int kRounds = 20;
  std::vector<int64_t> ids;
  for (int i = 0; i < kRounds; ++i) {
    Proposal q = open({"v1", "v2"}, {"a", "b"}, "", "race/" + std::to_string(i));
    CastVote(*store_, voters_[0], q.ID, "a", "");
    expire(q.ID);
    ids.push_back(q.ID);
  }
  std::thread voter([&] {
    for (int64_t id : ids) {
      try {
        CastVote(*store_, voters_[1], id, "a", "");
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), "closed");
      }
    }
  });
  std::thread ticker([&] {
    for (int i = 0; i < 5; ++i) CloseDueProposals(*store_);
  });
  voter.join();
  ticker.join();
  CloseDueProposals(*store_);
  auto closes = events("proposal.closed");
  EXPECT_EQ(closes.size(), 1u + kRounds);
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(reread(ids[i]).Outcome, "a");
    EXPECT_EQ(DocHistory(*store_, room_, "race/" + std::to_string(i), -1).size(), 1u);
  }
}

TEST_F(ProposalsTest, Listing) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 52; ++i) ids.push_back(open({"v1"}).ID);
  CastVote(*store_, voters_[0], ids[51], "a", "");
  auto all = Proposals(*store_, room_, "all");
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().ID, ids[51]);
  EXPECT_EQ(all.back().ID, ids[2]);
  EXPECT_EQ(all.front().Votes.at("v1").Choice, "a");
  auto closed = Proposals(*store_, room_, "closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ID, ids[51]);
  EXPECT_EQ(Proposals(*store_, room_, "open").front().ID, ids[50]);
  EXPECT_TRUE(Proposals(*store_, room_, "bogus").empty());
  EXPECT_TRUE(Proposals(*store_, room("empty"), "all").empty());
}

}  // namespace
}  // namespace kiv::store
