// The file layer that writes a commit's log pages together: whatever a commit returned from is
// in the file, for a process that dies right after it and for any other connection, however
// the transaction wrote its pages (small, larger than one write, spilled early, rolled back).
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "store/db.hpp"
#include "testkit/testkit.hpp"

namespace kiv::store {
namespace {

// Opens with SQLite's own file layer, as another process would.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~PlainReader() { sqlite3_close(db_); }
  std::string one(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Writes in the ways SQLite hands the log its pages; each step commits (or not) in this
// process and is then checked from a plain connection.
void writeSteps(Db& db, const std::string& path, bool check) {
  db.script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
            "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX IF NOT EXISTS t_v ON t(v);");
  struct Step {
    const char* what;
    int rows;
    int value_bytes;
    int cache_pages;  // a small page cache spills pages to the log before the commit
    bool commit;
  };
  const Step steps[] = {
      {"one small commit", 1, 10, 2000, true},
      {"a commit of many pages", 400, 1000, 2000, true},
      {"a commit larger than one held batch", 3000, 2000, 2000, true},
      {"a commit that spilled pages first", 2000, 1000, 10, true},
      {"a spilled transaction rolled back", 2000, 1000, 10, false},
      {"a commit after the rollback", 50, 500, 2000, true},
      {"another small commit", 1, 10, 2000, true},
  };
  int64_t expected = 0;
  Q q(db);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    db.script("PRAGMA cache_size=" + std::to_string(step.cache_pages));
    db.script("BEGIN IMMEDIATE");
    for (int i = 0; i < step.rows; ++i)
      q.exec("INSERT INTO t(v) VALUES (?)", std::to_string(i) + std::string(step.value_bytes, 'v'));
    db.script(step.commit ? "COMMIT" : "ROLLBACK");
    if (step.commit) expected += step.rows;
    if (!check) continue;
    PlainReader plain(path);
    EXPECT_EQ(plain.one("SELECT count(*) FROM t"), std::to_string(expected));
    EXPECT_EQ(plain.one("PRAGMA integrity_check"), "ok");
  }
}

TEST(BatchedLog, EveryCommitIsInTheFileWhenItReturns) {
  testkit::TempDir dir;
  Db db(dir.path() + "/a.db");
  writeSteps(db, dir.path() + "/a.db", true);
}

TEST(BatchedLog, AProcessThatDiesRightAfterItsCommitsLosesNone) {
  testkit::TempDir dir;
  std::string path = dir.path() + "/b.db";
  pid_t child = ::fork();
  if (child == 0) {
    // Dies the way a killed process does: no connection closed, nothing run at exit.
    writeSteps(*new Db(path), path, false);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  PlainReader plain(path);
  EXPECT_EQ(plain.one("SELECT count(*) FROM t"), std::to_string(1 + 400 + 3000 + 2000 + 50 + 1));
  EXPECT_EQ(plain.one("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace kiv::store
