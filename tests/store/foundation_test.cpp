// The store's foundation: schema and migration, write transactions and their listeners,
// event appends, and the shared helpers.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/text.hpp"
#include "store/events.hpp"
#include "store/fixture.hpp"
#include "store/store.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using kiv::testing::StoreFixture;

// The schema as SQLite describes it: every table, index and column.
std::string schemaOf(const std::string& db_path) {
  // Opens the database file directly, without Store::Open, so that taking the dump cannot itself
  // create or migrate anything.
  Db db(db_path);
  Q q(db);
  std::string out;
  // Names that begin with sqlite_ belong to SQLite itself, such as the automatic indexes behind
  // UNIQUE columns. Sorting by name lets two dumps of an unchanged schema be compared as plain
  // strings.
  auto rows = q.query("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  while (rows.next()) out += rows.text(0) + " " + rows.text(1) + " " + rows.text(2) + "\n";
  return out;
}

// The stores live in blocks of their own, so that each is closed before the file is read or opened
// again.
TEST(StoreOpen, CreatesEveryTableAndIsStableOnReopen) {
  testkit::TempDir dir;
  { auto s = Store::Open(dir.path() + "/d", 1, Limits{}); }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/d/chunks"));
  // The mask drops bits outside the ordinary nine, and the equality then asks for exactly 0750:
  // 0700 for the owner, 0040 and 0010 for the group, nothing for others.
  auto perms = std::filesystem::status(dir.path() + "/d/chunks").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read | std::filesystem::perms::group_exec);
  std::string first = schemaOf(dir.path() + "/d/kiv.db");
  // A dump line reads "type name sql", so the search includes the type before the name and a space
  // after it. "table sessions " is therefore not satisfied by the line "table web_sessions ...",
  // which would match on the bare name.
  for (const char* table : {"users", "login_codes", "web_sessions", "rooms", "memberships", "invites", "actors",
                            "tokens", "join_codes", "sessions", "events", "cursors", "idempotency", "messages", "reads",
                            "proposals", "votes", "docs", "leases", "files", "chunks", "blobs", "tags", "audit",
                            "reports", "message_recipients", "read_marks", "stored_bytes", "message_windows"})
    EXPECT_NE(first.find(std::string("table ") + table + " "), std::string::npos) << table;
  for (const char* index : {"login_codes_by_email", "login_codes_by_ip", "events_by_room", "messages_by_room",
                            "messages_by_thread", "audit_by_room", "sessions_by_actor", "sessions_open",
                            "memberships_by_user", "tokens_by_actor", "proposals_by_room", "proposals_open", "leases_by_expiry"})
    EXPECT_NE(first.find(std::string("index ") + index + " "), std::string::npos) << index;
  // These are matched against the stored CREATE text, so spelling and spacing count. The default
  // of purpose matters as well as its name.
  for (const char* column : {"password_hash TEXT", "email_verified_at REAL", "purpose TEXT NOT NULL DEFAULT 'login'"})
    EXPECT_NE(first.find(column), std::string::npos) << column;
  { auto s = Store::Open(dir.path() + "/d", 1, Limits{}); }
  // Equal text means that the second open neither added, dropped nor rewrote a table or index.
  EXPECT_EQ(first, schemaOf(dir.path() + "/d/kiv.db"));
}

// Builds an old users table by hand and lets Store::Open add email_verified_at. People already
// there get their created_at as the confirmation time; those added later must not.
TEST(StoreOpen, MigrationConfirmsExistingPeopleOnce) {
  testkit::TempDir dir;
  // SQLite creates a missing database file but not a missing folder, and here the raw connection
  // comes before any Store::Open.
  std::filesystem::create_directories(dir.path() + "/d");
  {
    // A database from before the migrated columns existed.
    Db db(dir.path() + "/d/kiv.db");
    // The two creation times differ, so a migration that stamped one common time on everybody
    // would fail. Both values are exact in binary, which lets the checks below compare doubles for
    // equality.
    db.script(
        "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at REAL NOT NULL,"
        " last_login_at REAL, banned_at REAL, deleted_at REAL);"
        "INSERT INTO users(email, created_at) VALUES ('a@x.io', 100.5), ('b@x.io', 200.25);");
  }
  auto s = Store::Open(dir.path() + "/d", 1, Limits{});
  // Captures s by reference and reads afresh on each call, so the same lambda serves the store
  // that is opened again below. The optional keeps an unconfirmed NULL apart from a time of 0.
  auto verified = [&] {
    return s->Read([](Q& q) {
      std::map<std::string, std::optional<double>> out;
      auto rows = q.query("SELECT email, email_verified_at FROM users");
      while (rows.next()) out[rows.text(0)] = rows.optReal(1);
      return out;
    });
  };
  EXPECT_EQ(verified()["a@x.io"], 100.5);
  EXPECT_EQ(verified()["b@x.io"], 200.25);
  // This row leaves email_verified_at NULL. If the next open copied created_at again, the column
  // would turn into 300.
  s->Write([](Tx& tx) { tx.exec("INSERT INTO users(email, created_at) VALUES ('c@x.io', 300)"); });
  // Closes the first store before the next opens. Without this, the assignment below would open
  // the second while the first still held the database, since its right side is evaluated first.
  s.reset();
  s = Store::Open(dir.path() + "/d", 1, Limits{});
  EXPECT_FALSE(verified()["c@x.io"].has_value()) << "the follow-up must run only when the column is added";
}

// Puts the old form of the idempotency table into an otherwise current database. One open must
// convert it with its records intact, and a further open must leave the result alone.
TEST(StoreOpen, RebuildsAnOldIdempotencyTableKeepingItsRecords) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/d/kiv.db";
  { auto s = Store::Open(dir.path() + "/d", 1, Limits{}); }
  {
    // The table as databases made before it changed hold it.
    Db db(path);
    // The rows share a key between actors 7 and 8 and give actor 7 two keys, so a rebuild that
    // kept only one half of the primary key would lose or merge records.
    db.script(
        "DROP TABLE idempotency; CREATE TABLE idempotency (actor_id INTEGER NOT NULL, key TEXT NOT NULL,"
        " status INTEGER NOT NULL, body TEXT NOT NULL, ts REAL NOT NULL, PRIMARY KEY (actor_id, key));"
        "INSERT INTO idempotency VALUES (7, 'k1', 201, '{\"id\":1}', 10.5), (7, 'k2', 409, '{}', 11), "
        "(8, 'k1', 200, '[]', 12);");
  }
  // Turns each record into one line in primary key order, so the comparison does not depend on how
  // the table stores its rows. The ts column is REAL, and the 11 inserted above is expected to
  // print as "11".
  auto records = [](Store& s) {
    return s.Read([](Q& q) {
      std::vector<std::string> out;
      auto rows = q.query("SELECT actor_id, key, status, body, ts FROM idempotency ORDER BY actor_id, key");
      while (rows.next())
        out.push_back(fmt::format("{} {} {} {} {}", rows.i64(0), rows.text(1), rows.i64(2), rows.text(3), rows.real(4)));
      return out;
    });
  };
  {
    auto s = Store::Open(dir.path() + "/d", 1, Limits{});
    EXPECT_EQ(records(*s), (std::vector<std::string>{"7 k1 201 {\"id\":1} 10.5", "7 k2 409 {} 11", "8 k1 200 [] 12"}));
  }
  std::string rebuilt = schemaOf(path);
  EXPECT_NE(rebuilt.find("WITHOUT ROWID"), std::string::npos);
  // The name must appear nowhere in the dump, neither as a table left behind nor inside the stored
  // SQL of another object.
  EXPECT_EQ(rebuilt.find("idempotency_old"), std::string::npos);
  { auto s = Store::Open(dir.path() + "/d", 1, Limits{}); }
  // A table already in the new form must not be rebuilt again, so one more open leaves the schema
  // text as it was.
  EXPECT_EQ(rebuilt, schemaOf(path));
}

// Adds a listener that records what each commit hands over: the rooms in call order, the Appended
// values by room, and the number of events visible during the latest call. Tests clear these
// records where they need a fresh start.
class WriteTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The listener writes plain members without a lock. Tests may read them because listeners have
    // run by the time the outermost Write returns; where a write runs on another thread, the test
    // joins that thread first.
    store_->Listen([this](const Appended& appended) {
      calls_.push_back(appended.room);
      handed_[appended.room].push_back(appended);
      // Listeners run after commit: the event is already visible to a fresh read.
      seen_after_commit_ = count("events");
    });
  }
  std::vector<int64_t> calls_;
  std::map<int64_t, std::vector<Appended>> handed_;  // by room, in call order
  // count() cannot give -1, so this value shows that no listener has run, as opposed to one that
  // saw an empty table.
  int64_t seen_after_commit_ = -1;
};

// The event is emitted before the throw, so there is a row to roll back and a touched room to
// forget.
TEST_F(WriteTest, FailingBodyLeavesNoRowAndCallsNoListener) {
  EXPECT_THROW(store_->Write([](Tx& tx) {
    tx.Emit(1, "a", "msg.new", "");
    throw Fail(400, "bad", "no");
  }),
               Error);
  EXPECT_EQ(count("events"), 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(WriteTest, ListenersRunOncePerTouchedRoomAfterCommit) {
  store_->Write([](Tx& tx) {
    tx.Emit(1, "a", "x.one", "");
    tx.Emit(1, "a", "x.two", "");
    tx.Emit(2, "a", "x.three", "");
    tx.Audit(3, "a", "room.updated", "");  // audit lines touch no room
  });
  // The order in which a commit tells its rooms is left open here, so the calls are sorted before
  // they are compared.
  std::sort(calls_.begin(), calls_.end());
  EXPECT_EQ(calls_, (std::vector<int64_t>{1, 2}));
  // Three Emit calls give three rows; the audit line goes elsewhere and does not raise the count
  // to 4.
  EXPECT_EQ(seen_after_commit_, 3);
  store_->Write([](Tx& tx) { tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 't', 1)"); });
  EXPECT_EQ(calls_.size(), 2u) << "a write without events wakes nobody";
}

TEST_F(WriteTest, ReadInsideAWriteSeesTheWritesOwnRows) {
  // The count goes through store_->Read and not through tx. A read on a separate connection would
  // give 0 here, because the new row is not committed yet.
  int64_t seen = store_->Write([this](Tx& tx) {
    tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 't', 1)");
    return count("reports");  // a Read on this thread joins the write instead of waiting for it
  });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(count("reports"), 1);
}

// Follows three fates of a nested write: it fails and is caught, it succeeds and waits for the
// outer commit, and it succeeds but is lost when the outer write throws.
TEST_F(WriteTest, NestedWriteFailsAloneAndWakesAfterTheOuterCommit) {
  std::vector<int64_t> calls_inside;
  store_->Write([&](Tx& tx) {
    tx.Emit(1, "a", "x.outer", "");
    // The refusal is caught inside the outer body. If it left that body, the outer write would
    // fail too and x.outer would be rolled back with it.
    EXPECT_THROW(store_->Write([](Tx& inner) {
      inner.Emit(2, "a", "x.failed", "");
      inner.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 'failed', 1)");
      throw Fail(409, "conflict", "no");
    }),
                 Error);
    // A nested Write passes on its body's return value, here the event's sequence number. It also
    // shows that the transaction is still usable after the rollback just before it.
    int64_t seq = store_->Write([](Tx& inner) { return inner.Emit(3, "a", "x.inner", ""); });
    EXPECT_GT(seq, 0);
    // Copies the record while the outer transaction is still open; calls_ itself will have changed
    // by the time of the check below.
    calls_inside = calls_;
  });
  EXPECT_TRUE(calls_inside.empty()) << "listeners wait for the outer commit";
  std::sort(calls_.begin(), calls_.end());
  EXPECT_EQ(calls_, (std::vector<int64_t>{1, 3})) << "the rolled-back savepoint touched no room";
  // The two events are x.outer and x.inner. The failed body's event and its reports row are both
  // gone.
  EXPECT_EQ(seen_after_commit_, 2);
  EXPECT_EQ(count("reports"), 0);

  // A failing outer write takes its committed savepoints with it.
  calls_.clear();
  // The inner write returns normally before the outer one throws, so its event for room 4 is
  // undone by the outer rollback alone.
  EXPECT_THROW(store_->Write([&](Tx&) {
    store_->Write([](Tx& inner) { inner.Emit(4, "a", "x.inner", ""); });
    throw std::runtime_error("outer fails");
  }),
               std::runtime_error);
  EXPECT_TRUE(calls_.empty());
  // Still the two events of the first half: room 4 added nothing.
  EXPECT_EQ(count("events"), 2);
}

// A write nested in one that has changed nothing runs without a savepoint; its failure must still
// undo only itself, at any depth, and leave the outer transaction open for what follows.
TEST_F(WriteTest, NestedWriteInAnUntouchedWriteFailsAlone) {
  // The text names the step that wrote the row, so the rows left at the end tell which steps
  // survived.
  auto report = [](Tx& tx, const char* text) {
    tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', ?, 1)", std::string(text));
  };
  // Leaves two possible traces before it throws, an event in room 2 and a row with the given text.
  // A rollback that missed either would show in the checks after the outer write.
  auto failing = [&](const char* text) {
    EXPECT_THROW(store_->Write([&](Tx& inner) {
      inner.Emit(2, "a", "x.failed", "");
      report(inner, text);
      throw Fail(409, "conflict", "no");
    }),
                 Error);
  };
  store_->Write([&](Tx& tx) {
    EXPECT_EQ(count("reports"), 0);  // a read changes nothing
    // Nothing has been changed yet, so this failure is undone without a savepoint, and the outer
    // write has to go on working afterwards.
    failing("first");
    // One level down, the first failure still meets an unchanged transaction. Then "kept" is
    // written, and the next failure must undo its own row while sparing that one.
    store_->Write([&](Tx& inner) {
      failing("deeper");
      report(inner, "kept");
      failing("after a change");  // now in a savepoint
    });
    // Back at the outer level, the transaction now holds "kept" from a nested write that has
    // finished; undoing this failure must not reach back to it.
    failing("beside");
    tx.Emit(1, "a", "x.outer", "");
  });
  // Four failed writes emitted to room 2 and none of them may wake it; room 1 is told once, for
  // x.outer.
  EXPECT_EQ(calls_, (std::vector<int64_t>{1}));
  auto texts = store_->Read([](Q& q) {
    std::vector<std::string> out;
    for (auto rows = q.query("SELECT text FROM reports"); rows.next();) out.push_back(rows.text(0));
    return out;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(count("events"), 1);

  // The outer write may still fail and take everything with it.
  EXPECT_THROW(store_->Write([&](Tx&) {
    failing("first again");
    store_->Write([&](Tx& inner) { report(inner, "then dropped"); });
    throw std::runtime_error("outer fails");
  }),
               std::runtime_error);
  // The one row is "kept" from the earlier commit; "then dropped" went with its outer write.
  EXPECT_EQ(count("reports"), 1);
}

// Which nested writes open a savepoint: none in a transaction that has changed nothing, one
// once it has, and one while the outer write is part-way through a query's rows.
TEST_F(WriteTest, OnlyNestedWritesThatNeedOneOpenASavepoint) {
  // Collects the SQL of each statement that starts on the write connection while the trace is on.
  std::vector<std::string> statements;
  // Matching the start of the text counts the opening of savepoints, not the RELEASE or ROLLBACK
  // statements that end them.
  auto savepoints = [&] {
    return std::count_if(statements.begin(), statements.end(),
                         [](const std::string& s) { return s.starts_with("SAVEPOINT"); });
  };
  // SQLite takes a plain function pointer, so the lambda captures nothing and the vector arrives
  // through the context argument. For this kind of trace the third argument is the prepared
  // statement, whose SQL is copied into the log.
  auto trace = [](unsigned, void* log, void* stmt, void*) {
    static_cast<std::vector<std::string>*>(log)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  auto insert = [](Tx& tx) { tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 't', 1)"); };
  store_->Write([&](Tx& tx) {
    // Set from inside a write, where tx gives access to the connection. It stays in force for the
    // second outer write, which runs on the same connection.
    sqlite3_trace_v2(tx.db().handle(), SQLITE_TRACE_STMT, trace, &statements);
    EXPECT_EQ(count("reports"), 0);
    store_->Write(insert);
    EXPECT_EQ(savepoints(), 0) << "nothing was changed before it";
    store_->Write(insert);
    EXPECT_EQ(savepoints(), 1) << "the first nested write changed rows";
  });
  // This outer write has changed nothing itself, so the unfinished query is the sole reason for a
  // savepoint. The counter runs on from the first write, from 1 to 2.
  store_->Write([&](Tx& tx) {
    auto rows = tx.query("SELECT id FROM reports");
    // The table holds two rows at this point, so after one step the query is still part-way
    // through.
    ASSERT_TRUE(rows.next());
    store_->Write(insert);
    EXPECT_EQ(savepoints(), 2) << "a rollback would cut off the rows being read";
    // The trace must come off here: statements ends with this test body, while the connection
    // lives on in the fixture and would write into a dead vector.
    sqlite3_trace_v2(tx.db().handle(), 0, nullptr, nullptr);
  });
  EXPECT_EQ(count("reports"), 3);
}

// The events a commit hands to the listeners are exactly what a read of the log gives after the
// room's previous event, whatever savepoints came and went, and a commit hands over no more
// than kHandedEvents of a room.
TEST_F(WriteTest, ListenersGetTheCommitsEventsAsTheLogHoldsThem) {
  // Gives room 1 an event from an earlier commit, so that the position handed over with the next
  // commit must be a real sequence number and not 0.
  store_->Write([](Tx& tx) { tx.Emit(1, "a", "x.before", "s", {"b"}); });
  handed_.clear();
  store_->Write([&](Tx& tx) {
    tx.Emit(2, "a", "x.other", "");
    // The recipients are unsorted with a duplicate, and the preview holds characters that the log
    // escapes. Handing over the raw arguments in place of the stored form would fail the
    // comparison below.
    tx.Emit(1, "a", "msg.new", "msg:1", {"c", "b", "c"}, {{"id", 1}, {"preview", "<b>&"}});
    EXPECT_THROW(store_->Write([&](Tx& inner) {
      inner.Emit(1, "a", "x.failed", "");
      tx.Emit(1, "a", "x.failed.beside", "");  // rolled back with the savepoint all the same
      throw Fail(409, "conflict", "no");
    }),
                 Error);
    store_->Write([&](Tx& inner) {
      inner.Emit(1, "b", "doc.updated", "doc:a/b", {}, nullptr);
      tx.Emit(1, "a", "x.beside", "");  // through the outer Tx while the savepoint is open
    });
    tx.Emit(1, "a", "x.after", "");
  });
  for (int64_t room : {1, 2}) {
    SCOPED_TRACE("room " + std::to_string(room));
    ASSERT_EQ(handed_[room].size(), 1u);
    const Appended& got = handed_[room].front();
    EXPECT_EQ(got.room, room);
    // Reads the room's log from its start; the limit of 100 is well above the five events that
    // room 1 holds.
    auto log = store_->Read([&](Q& q) { return LoggedEventsSince(q, room, 0, 100); });
    ASSERT_FALSE(log.empty());
    // The handed events must be the tail of the log. For room 1 the log has 5 and 4 were handed
    // over, so first is 1 and after must be the sequence number of log[0]. For room 2 both sizes
    // are 1, first is 0 and after must be 0.
    size_t first = log.size() - got.events.size();
    EXPECT_EQ(got.after, first == 0 ? 0 : log[first - 1].event.Seq);
    // Room 1 keeps msg.new, doc.updated, x.beside and x.after; both events emitted during the
    // failed nested write are gone.
    ASSERT_EQ(got.events.size(), room == 1 ? 4u : 1u);
    for (size_t i = 0; i < got.events.size(); ++i) {
      EXPECT_EQ(got.events[i].record(), log[first + i].record());
      EXPECT_EQ(got.events[i].payload, log[first + i].payload);
    }
  }

  handed_.clear();
  store_->Write([](Tx& tx) {
    // The loop includes its bound and so emits one event more than the limit. Room 4 is touched in
    // the same commit to show that the limit counts by room.
    for (size_t i = 0; i <= kHandedEvents; ++i) tx.Emit(3, "a", "x.bulk", "");
    tx.Emit(4, "a", "x.one", "");
  });
  ASSERT_EQ(handed_[3].size(), 1u);
  EXPECT_EQ(handed_[3].front().after, -1) << "too many events to hand over: listeners read the log";
  EXPECT_TRUE(handed_[3].front().events.empty());
  ASSERT_EQ(handed_[4].size(), 1u);
  EXPECT_EQ(handed_[4].front().events.size(), 1u);
}

// Runs `read` on another thread; false when it did not finish within a generous bound (it
// is then left waiting for whatever blocks it, which the caller releases).
template <class F>
bool finishesSoon(std::future<void>& done, F&& read) {
  // The future belongs to the caller because one from std::async blocks in its destructor until
  // the task ends. A local future would hang here before the caller could release the blocking
  // thread. The async policy matters too: a deferred task would not start during wait_for.
  done = std::async(std::launch::async, std::forward<F>(read));
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST_F(WriteTest, ReadsRunBesideAnOpenWriteAndEachOther) {
  store_->Write([](Tx& tx) { tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 'committed', 1)"); });
  // Two promises report that a thread has reached its open transaction and two let it finish, so
  // the overlap does not depend on timing.
  std::promise<void> written, release_writer, reader_open, release_reader;
  std::thread writer([&] {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', 'uncommitted', 2)");
      tx.Emit(9, "a", "x.pending", "");
      written.set_value();
      release_writer.get_future().wait();
    });
  });
  std::thread reader([&] {
    store_->Read([&](Q& q) {
      // Runs a query before signalling, so that this read is really under way when the third one
      // starts.
      q.one<int64_t>("SELECT count(*) FROM reports");
      reader_open.set_value();
      release_reader.get_future().wait();
    });
  });
  // Waiting for both signals makes sure that the read below overlaps an open write and an open
  // read.
  written.get_future().wait();
  reader_open.get_future().wait();

  int64_t seen = -1;
  std::future<void> done;
  // An EXPECT and not an ASSERT: returning here would skip the releases and joins, and destroying
  // a joinable std::thread ends the program.
  EXPECT_TRUE(finishesSoon(done, [&] { seen = count("reports"); }))
      << "a read waited for the open write or the other read";
  release_writer.set_value();
  release_reader.set_value();
  writer.join();
  reader.join();
  // Needed in case the bound ran out above: seen may be read only after the task that writes it
  // has ended.
  done.wait();
  EXPECT_EQ(seen, 1) << "a read saw a row that was not committed";
  EXPECT_EQ(count("reports"), 2);
  EXPECT_EQ(calls_, (std::vector<int64_t>{9}));
}

TEST(Checkpoints, TheBackgroundThreadCopiesTheLogBackNotTheCommits) {
  testkit::TempDir dir;
  auto s = Store::Open(dir.path(), 1, Limits{});
  // The setting belongs to a connection, so it is asked through a write, on the connection that
  // commits. 0 turns SQLite's automatic checkpoints off.
  EXPECT_EQ(s->Write([](Tx& tx) { return tx.one<int64_t>("PRAGMA wal_autocheckpoint"); }), 0)
      << "commits must not checkpoint";
  // About 1,300 pages in five commits, past the size at which the checkpointer is woken.
  const std::string text(1 << 20, 'x');
  // Each pass is a commit of its own. With pages of 4,096 bytes a text of 1 MiB fills 256 of them,
  // so five make 1,280 before any overhead.
  for (int i = 0; i < 5; ++i)
    s->Write([&](Tx& tx) { tx.exec("INSERT INTO reports(room_slug, text, ts) VALUES ('r', ?, 1)", text); });
  // No commit follows: only the background thread can copy the rows into the database file.
  const auto file = std::filesystem::path(dir.path()) / "kiv.db";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for both signs, since a counted checkpoint need not have copied everything. Five texts
  // of 1 MiB cannot fit in a file below 5 MiB, so the size shows that the data has arrived.
  while ((s->Checkpoints() == 0 || std::filesystem::file_size(file) < 5u << 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop also ends at the deadline, so both conditions are checked again to turn a timeout
  // into a failure.
  EXPECT_GT(s->Checkpoints(), 0);
  EXPECT_GE(std::filesystem::file_size(file), 5u << 20);
  EXPECT_EQ(s->Read([](Q& q) { return *q.one<int64_t>("SELECT count(*) FROM reports"); }), 5);
  s.reset();  // stops the thread; reopening finds everything
  s = Store::Open(dir.path(), 1, Limits{});
  EXPECT_EQ(s->Read([](Q& q) { return *q.one<int64_t>("SELECT count(*) FROM reports"); }), 5);
}

TEST_F(WriteTest, EmitStoresSortedRecipientsAndDefaults) {
  auto [s1, s2] = store_->Write([](Tx& tx) {
    // The recipients repeat "b" and the payload names z before a, so the stored text shows the
    // sorting, the removal of duplicates and the escaping at once.
    int64_t a = tx.Emit(7, "ann", "msg.new", "msg:1", {"b", "a", "b"}, {{"z", 1}, {"a", "<&>"}});
    int64_t b = tx.Emit(8, "ann", "doc.updated", "p");
    return std::pair{a, b};
  });
  // Sequence numbers grow across rooms: the two events belong to rooms 7 and 8.
  EXPECT_LT(s1, s2);
  auto rows = store_->Read([](Q& q) {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = q.query("SELECT recipients, payload FROM events ORDER BY seq");
    while (r.next()) out.emplace_back(r.text(0), r.text(1));
    return out;
  });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, R"(["a","b"])");
  EXPECT_EQ(rows[0].second, R"({"a":"\u003c\u0026\u003e","z":1})");
  EXPECT_EQ(rows[1].first, "[]");
  EXPECT_EQ(rows[1].second, "{}");
}

TEST(Helpers, SecretsCodesAndText) {
  // The well-known SHA-256 test vector for "abc", in lower-case hex. Stored hashes are compared as
  // text, so a change of digest or letter case would stop them from matching.
  EXPECT_EQ(HashSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  std::string token = randomToken("kiv_", 32);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, after
  // the 4 of the prefix.
  EXPECT_EQ(token.size(), 4u + 43u);
  EXPECT_TRUE(RE2::FullMatch(token, "kiv_[A-Za-z0-9_-]{43}"));
  EXPECT_NE(token, randomToken("kiv_", 32));
  std::string code = randomCode(kJoinAlphabet, 4);
  // The alphabet leaves out I, O, 0 and 1, which are easily confused when a code is read or typed.
  EXPECT_TRUE(RE2::FullMatch(code, "[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{4}"));
  // The order is by byte value, so "B" comes before "a", and the two cases of a letter count as
  // different strings.
  EXPECT_EQ(uniqueSorted({"b", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(uniqueSorted({}).empty());
  EXPECT_EQ(fromJSON("{oops", nlohmann::json::object()), nlohmann::json::object());
  EXPECT_TRUE(fromJSONList("not json").empty());
  // The bytes are h, C3, A9. A limit of 2 would end between C3 and A9, so the cut moves back to 1;
  // a limit of 3 holds the whole character.
  EXPECT_EQ(cutUTF8("h\xC3\xA9llo", 2), "h");  // never half of "é"
  EXPECT_EQ(cutUTF8("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(quote("a\"b\\c\n"), R"("a\"b\\c\n")");
}

TEST(Helpers, CheckPath) {
  // The pairs mark the edges of the rules: ".." is refused as a whole segment while "..b" passes,
  // and 512 characters pass while 513 do not. A secret is recognised by its file name or by a
  // folder on the way to it.
  struct Case {
    std::string path;
    std::string code;  // empty: accepted
  } cases[] = {
      {"notes/plan.md", ""},
      {"notes/my plan.md", ""},
      {"a", ""},
      {"/abs/path", "bad_path"},
      {"a//b", "bad_path"},
      {"a/../b", "bad_path"},
      {"..", "bad_path"},
      {"a/..", "bad_path"},
      {"a/..b", ""},
      {"", "bad_path"},
      {"a\\b", "bad_path"},
      {std::string(513, 'a'), "bad_path"},
      {std::string(512, 'a'), ""},
      {"config/.env", "looks_secret"},
      {"home/.ssh/known_hosts", "looks_secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.code.empty()) {
      EXPECT_NO_THROW(checkPath(c.path));
      continue;
    }
    try {
      checkPath(c.path);
      ADD_FAILURE() << "accepted; want " << c.code;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.status(), 400);
      // Position 0 means that the message starts with this text. The other code has its own
      // wording, checked in full below.
      if (c.code == "bad_path") {
        EXPECT_EQ(e.message().find("invalid path \""), 0u) << e.message();
      }
    }
  }
  try {
    checkPath("x/.env");
    ADD_FAILURE() << "x/.env accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "refused x/.env: the file name .env is a credential file");
  }
}

TEST(Helpers, ErrorExtraChains) {
  Error e = Fail(507, "over_quota", "room {} is full", "r");
  // With returns the error it was called on, so the chain adds both fields to e itself and not to
  // a temporary copy.
  e.With("used_bytes", 10).With("quota_bytes", 5);
  EXPECT_EQ(std::string(e.what()), "over_quota: room r is full");
  EXPECT_EQ(e.extra().size(), 2u);
}

}  // namespace
}  // namespace kiv::store
