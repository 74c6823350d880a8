// The resume digest: the cursor and the peek rule, what counts and what is summarised, the
// caps and their order, and the room's live state around the caller.
#include "store/resume.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/docs.hpp"
#include "store/events.hpp"
#include "store/fixture.hpp"
#include "store/leases.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"
#include "store/proposals.hpp"

namespace kiv::store {
namespace {

using nlohmann::json;

// Room "r" with the agents me, ann and bob and the person pia.
class ResumeTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    room_ = room("r");
    me_ = actor(room_, "me");
    ann_ = actor(room_, "ann");
    bob_ = actor(room_, "bob");
    pia_ = actor(room_, "pia", "human", "member");
  }

  // Appends one event as if the named actor's operation had.
  int64_t emit(const std::string& actor, const std::string& kind, const std::string& subject,
               std::vector<std::string> to = {}, const json& payload = json::object()) {
    return store_->Write([&](Tx& tx) { return tx.Emit(room_, actor, kind, subject, to, payload); });
  }
  void setDoc(const Caller& who, const std::string& path, int step) {
    PutDoc(*store_, who, path, json{{"step", step}}, std::nullopt, true);
  }
  int64_t head() { return Head(*store_, room_); }
  int64_t cursor() { return Cursor(*store_, me_); }
  static std::vector<std::string> paths(const std::vector<json>& summaries) {
    std::vector<std::string> out;
    for (const auto& s : summaries) out.push_back(s.value("path", s.value("tag", "")));
    return out;
  }

  int64_t room_ = 0;
  Caller me_, ann_, bob_, pia_;
};

TEST_F(ResumeTest, FirstLookCoversTheLogAndMovesTheCursorToTheHead) {
  setDoc(ann_, "plan", 1);
  emit("bob", "session.status", "1", {}, {{"status", "x"}});
  int64_t first_head = head();

  Digest first = Resume(*store_, me_, false);
  EXPECT_EQ(first.Since, 0);
  EXPECT_EQ(first.SinceTS, 0);
  EXPECT_EQ(first.Head, first_head);
  EXPECT_EQ(first.Events, 2);
  EXPECT_EQ(first.Room, "r");
  EXPECT_EQ(cursor(), first_head);

  // Nobody acted in between: the next digest starts at the head and counts nothing.
  Digest second = Resume(*store_, me_, false);
  EXPECT_EQ(second.Since, first_head);
  EXPECT_EQ(second.Head, first_head);
  EXPECT_EQ(second.Events, 0);
  EXPECT_TRUE(second.Docs.empty());
  double ts = store_->Read([&](Q& q) { return *q.one<double>("SELECT ts FROM events WHERE seq=?", first_head); });
  EXPECT_EQ(second.SinceTS, ts);

  // What came after is the third digest's, and only that.
  setDoc(bob_, "notes", 1);
  Digest third = Resume(*store_, me_, false);
  EXPECT_EQ(third.Since, first_head);
  EXPECT_EQ(third.Events, 1);
  EXPECT_EQ(paths(third.Docs), std::vector<std::string>{"notes"});
}

TEST_F(ResumeTest, PeekingGivesTheSameDigestTwiceAndLeavesTheCursor) {
  Resume(*store_, me_, false);
  int64_t before = cursor();
  setDoc(ann_, "plan", 1);
  Send(*store_, bob_, {"me"}, "hi", "note", std::nullopt);

  Digest a = Resume(*store_, me_, true);
  Digest b = Resume(*store_, me_, true);
  EXPECT_EQ(toJSONValue(a), toJSONValue(b));
  EXPECT_EQ(a.Since, before);
  EXPECT_EQ(a.Events, 2);
  EXPECT_EQ(cursor(), before);

  // The next real look still sees the same changes.
  Digest real = Resume(*store_, me_, false);
  EXPECT_EQ(real.Since, before);
  EXPECT_EQ(real.Events, 2);
  EXPECT_EQ(cursor(), real.Head);
}

TEST_F(ResumeTest, OwnWritesAreNeitherCountedNorSummarised) {
  setDoc(me_, "mine", 1);
  emit("me", "file.updated", "own.txt", {}, {{"version", 1}});
  emit("me", "blob.tagged", "mine-1", {}, {{"size", 5}});
  setDoc(ann_, "theirs", 1);

  Digest d = Resume(*store_, me_, false);
  EXPECT_EQ(d.Events, 1);
  EXPECT_EQ(paths(d.Docs), std::vector<std::string>{"theirs"});
  EXPECT_EQ(d.DocsTotal, 1);
  EXPECT_TRUE(d.Files.empty());
  EXPECT_EQ(d.FilesTotal, 0);
  EXPECT_TRUE(d.Tags.empty());
  // The cursor still passes the caller's own events.
  EXPECT_EQ(cursor(), head());
}

TEST_F(ResumeTest, APathAppearsOnceWithItsLatestChange) {
  setDoc(ann_, "plan", 1);
  setDoc(bob_, "plan", 2);
  setDoc(ann_, "plan", 3);
  setDoc(ann_, "gone", 1);
  DeleteDoc(*store_, bob_, "gone", std::nullopt, true);
  emit("ann", "file.updated", "src/a.c", {}, {{"version", 4}, {"size", 10}});
  emit("bob", "file.deleted", "src/a.c", {}, {{"version", 5}});
  emit("ann", "file.updated", "README", {});  // no version in the payload
  emit("ann", "blob.tagged", "release-7", {}, {{"size", 100}, {"sha", "x"}});
  emit("bob", "blob.tagged", "release-7", {}, {{"size", 200}});

  Digest d = Resume(*store_, me_, false);
  EXPECT_EQ(toJSONValue(d)["docs"],
            (json{{{"path", "plan"}, {"version", 3}, {"actor", "ann"}, {"deleted", false}},
                  {{"path", "gone"}, {"version", 2}, {"actor", "bob"}, {"deleted", true}}}));
  EXPECT_EQ(d.DocsTotal, 2);
  EXPECT_EQ(toJSONValue(d)["files"],
            (json{{{"path", "src/a.c"}, {"version", 5}, {"actor", "bob"}, {"deleted", true}},
                  {{"path", "README"}, {"version", nullptr}, {"actor", "ann"}, {"deleted", false}}}));
  EXPECT_EQ(d.FilesTotal, 2);
  EXPECT_EQ(toJSONValue(d)["tags"], (json{{{"tag", "release-7"}, {"size", 200}, {"actor", "bob"}}}));
}

TEST_F(ResumeTest, TwelveDocsGiveTheLastTenInFirstChangeOrder) {
  for (int i = 1; i <= 12; ++i) setDoc(ann_, "d" + std::to_string(i), 1);
  // Changed again late, d5 keeps its early place; d1 and d2 stay the two left out.
  setDoc(bob_, "d5", 2);
  for (int i = 1; i <= 12; ++i) emit("bob", "file.updated", "f" + std::to_string(i), {}, {{"version", 1}});
  for (int i = 1; i <= 12; ++i) emit("bob", "blob.tagged", "t" + std::to_string(i), {}, {{"size", i}});

  Digest d = Resume(*store_, me_, false);
  EXPECT_EQ(d.DocsTotal, 12);
  EXPECT_EQ(paths(d.Docs), (std::vector<std::string>{"d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12"}));
  EXPECT_EQ(d.Docs[2], (json{{"path", "d5"}, {"version", 2}, {"actor", "bob"}, {"deleted", false}}));
  EXPECT_EQ(d.FilesTotal, 12);
  EXPECT_EQ(paths(d.Files).front(), "f3");
  EXPECT_EQ(paths(d.Files).size(), 10u);
  EXPECT_EQ(paths(d.Tags), (std::vector<std::string>{"t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11", "t12"}));
}

TEST_F(ResumeTest, ExpiredLeasesOnlyForTheirHolder) {
  Acquire(*store_, me_, "build", "", 60);
  Acquire(*store_, ann_, "deploy", "", 60);
  store_->Write([&](Tx& tx) { tx.exec("UPDATE leases SET expires_at=?", Now() - 1); });
  ExpireLeases(*store_);
  // Addressed to everybody is not addressed to the caller itself.
  emit("kiv", "lease.expired", "shared", {"*"}, {{"holder", "x"}});

  EXPECT_EQ(Resume(*store_, me_, false).Expired, std::vector<std::string>{"build"});
  EXPECT_EQ(Resume(*store_, ann_, false).Expired, std::vector<std::string>{"deploy"});
  EXPECT_TRUE(Resume(*store_, bob_, false).Expired.empty());
}

TEST_F(ResumeTest, ClosedProposalsKeepTheLastTenPayloads) {
  for (int i = 1; i <= 12; ++i)
    emit("kiv", "proposal.closed", "proposal:" + std::to_string(i), {"me"},
         {{"id", i}, {"title", "t" + std::to_string(i)}, {"outcome", "accept"}});
  Digest d = Resume(*store_, me_, false);
  ASSERT_EQ(d.Closed.size(), 10u);
  EXPECT_EQ(d.Closed.front(), (json{{"id", 3}, {"title", "t3"}, {"outcome", "accept"}}));
  EXPECT_EQ(d.Closed.back()["id"], 12);
}

TEST_F(ResumeTest, TheCursorReachesTheHeadBeyondTheEventsRead) {
  store_->Write([&](Tx& tx) {
    for (int64_t i = 0; i < kResumeEvents + 3; ++i) tx.Emit(room_, "ann", "session.status", "1");
  });
  Digest d = Resume(*store_, me_, false);
  EXPECT_EQ(d.Events, kResumeEvents);
  EXPECT_EQ(d.Head, head());
  EXPECT_EQ(cursor(), head());
  EXPECT_EQ(Resume(*store_, me_, false).Events, 0);
}

TEST_F(ResumeTest, OnlineUnreadVotesAndLeasesAroundTheCaller) {
  Hello(*store_, me_, "cli");
  Hello(*store_, ann_, "cli");
  for (int i = 0; i < 12; ++i) Send(*store_, bob_, {"me"}, "m" + std::to_string(i), "note", std::nullopt);
  Send(*store_, ann_, {"bob"}, "not for me", "note", std::nullopt);
  Proposal ask = Propose(*store_, bob_, "ship?", "", {}, {"me", "ann"}, 0, "", "");
  Proposal voted = Propose(*store_, bob_, "merge?", "", {}, {"me"}, 0, "", "");
  CastVote(*store_, me_, voted.ID, "accept", "");
  Propose(*store_, bob_, "not mine", "", {}, {"ann"}, 0, "", "");
  Acquire(*store_, me_, "mine", "", 600);
  for (int i = 0; i < 12; ++i) Acquire(*store_, ann_, "l" + std::to_string(100 + i), "", 600);

  Digest d = Resume(*store_, me_, false);
  // The caller is left out; people never are online.
  ASSERT_EQ(d.Online.size(), 1u);
  EXPECT_EQ(d.Online[0].Name, "ann");
  ASSERT_EQ(Resume(*store_, ann_, true).Online.size(), 1u);
  EXPECT_EQ(Resume(*store_, ann_, true).Online[0].Name, "me");

  EXPECT_EQ(d.Unread, 12);
  ASSERT_EQ(d.Messages.size(), 10u);
  EXPECT_EQ(d.Messages.front().Body, "m0");
  EXPECT_EQ(d.Messages.back().Body, "m9");
  // Nothing was marked read.
  EXPECT_EQ(Inbox(*store_, me_, false, 50).Unread, 12);

  ASSERT_EQ(d.VotesNeeded.size(), 1u);
  EXPECT_EQ(d.VotesNeeded[0].ID, ask.ID);

  ASSERT_EQ(d.LeasesMine.size(), 1u);
  EXPECT_EQ(d.LeasesMine[0].Name, "mine");
  ASSERT_EQ(d.LeasesOther.size(), 10u);
  EXPECT_EQ(d.LeasesOther.front().Name, "l100");
  EXPECT_EQ(d.LeasesOther.back().Name, "l109");
}

TEST_F(ResumeTest, EveryListIsPresentWhenEmpty) {
  json j = toJSONValue(Resume(*store_, me_, false));
  for (const char* key : {"online", "messages", "votes_needed", "closed_proposals", "docs", "files", "tags",
                          "leases_mine", "leases_others", "expired"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(j[key], json::array());
  }
  EXPECT_EQ(j["since"], 0);
  EXPECT_EQ(j["rules"], "");
}

}  // namespace
}  // namespace kiv::store
