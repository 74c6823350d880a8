// The rooms' recent events in memory must answer exactly as reading the log would, take a
// commit's events from the commit (or read the log once per commit) for all readers, and
// never hide a commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "server/feed.hpp"

namespace kiv::server {
namespace {

constexpr int64_t kRoom = 7;

// An in-memory log of one room that counts its reads.
class FakeLog {
 public:
  std::vector<store::LoggedEvent> since(int64_t room, int64_t after, int64_t limit) {
    ++reads;
    std::vector<store::LoggedEvent> out;
    if (room != kRoom) return out;
    for (const auto& e : events_)
      if (e.Seq > after && static_cast<int64_t>(out.size()) < limit) out.emplace_back(e);
    if (during_read) std::exchange(during_read, nullptr)();
    return out;
  }
  // Appends an event (sequence numbers with gaps, as other rooms take theirs in between).
  int64_t append(const std::string& kind, const std::string& actor = "bob") {
    store::Event e;
    e.Seq = events_.empty() ? 3 : events_.back().Seq + 2;
    e.Actor = actor;
    e.Kind = kind;
    e.Subject = "s" + std::to_string(e.Seq);
    events_.push_back(e);
    return e.Seq;
  }
  int64_t head() const { return events_.empty() ? 0 : events_.back().Seq; }
  // What a commit of the newest `count` events hands to the listeners.
  store::Appended appended(size_t count) const {
    store::Appended out;
    out.room = kRoom;
    size_t first = events_.size() - count;
    out.after = first == 0 ? 0 : events_[first - 1].Seq;
    for (size_t i = first; i < events_.size(); ++i) out.events.emplace_back(events_[i]);
    return out;
  }

  int reads = 0;
  std::function<void()> during_read;  // runs once, inside the next read, after its snapshot

 private:
  std::vector<store::Event> events_;
};

std::vector<int64_t> seqs(const FeedBatch& batch) {
  std::vector<int64_t> out;
  for (const auto& e : batch) out.push_back(e->event.Seq);
  return out;
}

std::vector<int64_t> seqs(const std::vector<store::LoggedEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.event.Seq);
  return out;
}

class FeedTest : public ::testing::Test {
 protected:
  Feed feed(size_t max_events) {
    return Feed([this](int64_t room, int64_t after, int64_t limit) { return log_.since(room, after, limit); },
                max_events);
  }
  // A commit of this process, which hands its events over.
  void commit(Feed& feed, const std::string& kind) {
    log_.append(kind);
    feed.Committed(log_.appended(1));
  }
  // A notice of a commit whose events are not at hand.
  static void touched(Feed& feed) {
    store::Appended unknown;
    unknown.room = kRoom;
    feed.Committed(unknown);
  }
  // Every position from before the log to past its head, with small and large limits.
  void expectSameAsLog(Feed& feed) {
    int64_t head = log_.head();
    for (int64_t after = 0; after <= head + 1; ++after) {
      for (int64_t limit : {1, 4, 500}) {
        SCOPED_TRACE("after " + std::to_string(after) + ", limit " + std::to_string(limit));
        EXPECT_EQ(seqs(feed.Since(kRoom, after, limit)), seqs(log_.since(kRoom, after, limit)));
      }
    }
  }

  FakeLog log_;
};

TEST_F(FeedTest, AnswersAsTheLogAtEveryPositionAcrossCommitsAndTrims) {
  Feed f = feed(5);
  for (int i = 0; i < 3; ++i) log_.append("msg.new");
  expectSameAsLog(f);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE("commit " + std::to_string(i));
    commit(f, i % 2 ? "doc.updated" : "msg.new");
    expectSameAsLog(f);
  }
  auto batch = f.Since(kRoom, 0, 500);
  ASSERT_FALSE(batch.empty());
  EXPECT_EQ(batch.front()->json.find(R"("actor":"bob")"), 1u) << batch.front()->json;
}

TEST_F(FeedTest, OneLogReadPerCommitServesEveryReader) {
  Feed f = feed(100);
  for (int i = 0; i < 4; ++i) log_.append("msg.new");
  int64_t start = log_.head();
  f.Since(kRoom, start, 500);  // the room is followed from here on
  commit(f, "msg.new");
  commit(f, "lease.acquired");
  int reads = log_.reads;
  for (int reader = 0; reader < 50; ++reader) {
    auto held = f.TrySince(kRoom, start, 500);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), 2u);
    EXPECT_EQ(f.Since(kRoom, start + 2, 500).size(), 1u);
  }
  EXPECT_EQ(log_.reads, reads) << "the commits' own reads served every reader";
  EXPECT_FALSE(f.TrySince(kRoom, 0, 500)) << "a position before what is held needs the log";
  EXPECT_FALSE(f.TrySince(kRoom + 1, 0, 500)) << "a room nobody followed is not held";
}

TEST_F(FeedTest, ReaderFarBehindGetsEveryEventInOrderAFewAtATime) {
  Feed f = feed(10);
  for (int i = 0; i < 37; ++i) log_.append(i % 3 ? "msg.new" : "file.updated");
  f.Since(kRoom, log_.head(), 500);  // held from the head on
  commit(f, "msg.new");
  std::vector<int64_t> got;
  int64_t position = 0;
  for (int pass = 0; pass < 20; ++pass) {
    auto batch = f.Since(kRoom, position, 4);
    ASSERT_LE(batch.size(), 4u);
    if (batch.empty()) break;
    for (const auto& e : batch) got.push_back(e->event.Seq);
    position = batch.back()->event.Seq;
  }
  EXPECT_EQ(got, seqs(log_.since(kRoom, 0, 1000)));
}

TEST_F(FeedTest, CommitLandingDuringARefreshIsNotLost) {
  Feed f = feed(100);
  log_.append("msg.new");
  int64_t start = log_.head();
  f.Since(kRoom, start, 500);
  log_.append("msg.new");
  int64_t late = 0;
  log_.during_read = [&] {
    // Lands after the read's snapshot; its notice comes while the reader holds the room.
    late = log_.append("msg.new");
    std::thread([&] { f.Committed(log_.appended(1)); }).join();
  };
  touched(f);  // reads the log: the second event, and the third lands meanwhile
  EXPECT_NE(late, 0);
  EXPECT_FALSE(f.TrySince(kRoom, start, 500)) << "what was read misses the late commit";
  EXPECT_EQ(seqs(f.Since(kRoom, start, 500)), (std::vector<int64_t>{late - 2, late}));
}

TEST_F(FeedTest, HandedEventsAreTakenWithoutReadingTheLogUnlessTheyDoNotFollow) {
  Feed f = feed(100);
  log_.append("msg.new");
  int64_t start = log_.head();
  f.Since(kRoom, start, 500);  // followed from here on
  int reads = log_.reads;
  commit(f, "msg.new");
  log_.append("doc.updated");
  log_.append("msg.new");
  f.Committed(log_.appended(2));
  EXPECT_EQ(log_.reads, reads) << "a commit that follows what is held is taken as handed over";
  expectSameAsLog(f);

  // Another process appended an event this one was never told of: the next commit's events do
  // not follow what is held, so the log is read and the other event is not skipped.
  log_.append("lease.acquired");
  reads = log_.reads;
  commit(f, "msg.new");
  EXPECT_GT(log_.reads, reads);
  EXPECT_TRUE(f.TrySince(kRoom, start, 500));
  EXPECT_EQ(seqs(*f.TrySince(kRoom, start, 500)), seqs(log_.since(kRoom, start, 500)));

  // A commit too large to hand over is read from the log.
  for (int i = 0; i < 3; ++i) log_.append("file.updated");
  touched(f);
  EXPECT_EQ(seqs(*f.TrySince(kRoom, start, 500)), seqs(log_.since(kRoom, start, 500)));
}

TEST_F(FeedTest, NoticesArrivingOutOfCommitOrderLoseNothing) {
  Feed f = feed(100);
  log_.append("msg.new");
  int64_t start = log_.head();
  f.Since(kRoom, start, 500);
  log_.append("msg.new");
  store::Appended first = log_.appended(1);
  log_.append("doc.updated");
  store::Appended second = log_.appended(1);
  // Listeners run after the writer is free: the later commit's notice may come first.
  f.Committed(second);
  ASSERT_TRUE(f.TrySince(kRoom, start, 500));
  EXPECT_EQ(seqs(*f.TrySince(kRoom, start, 500)), seqs(log_.since(kRoom, start, 500)));
  f.Committed(first);
  ASSERT_TRUE(f.TrySince(kRoom, start, 500));
  EXPECT_EQ(seqs(*f.TrySince(kRoom, start, 500)), seqs(log_.since(kRoom, start, 500)));
  expectSameAsLog(f);
}

}  // namespace
}  // namespace kiv::server
