/*
 * Runs SQL on one SQLite connection and reuses compiled statements by their SQL text. Db::prepare
 * lends a statement to a Rows, which binds, steps and reads it, and whose destructor hands it back
 * through by_stmt_ or finalizes it if owned. A Rows must therefore go before its Db. Failures in
 * preparing and stepping meet in Db::raise, which separates a full disk from other errors.
 */
#include "store/db.hpp"

#include <fmt/core.h>

#include "store/vfs.hpp"

namespace kiv::store {

namespace {

// The low byte of an extended code is its primary code, so the mask matches SQLITE_FULL whatever
// detail sits above it.
bool outOfSpace(sqlite3* db) { return db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL; }

}  // namespace

Error diskFull() { return Fail(507, "disk_full", "the server's disk is full"); }

Rows::Rows(Db& db, sqlite3_stmt* stmt, bool owned) : db_(&db), stmt_(stmt), owned_(owned) {}

Rows::Rows(Rows&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_), done_(other.done_) {
  // The emptied source's destructor then returns early instead of resetting a statement still in
  // use.
  other.stmt_ = nullptr;
}

Rows::~Rows() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  // A reset keeps the old bindings, so they are cleared before the next borrower.
  sqlite3_clear_bindings(stmt_);
  auto it = db_->by_stmt_.find(stmt_);
  if (it != db_->by_stmt_.end()) it->second->busy = false;
}

bool Rows::next() {
  if (done_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // Set before raising too: stepping a finished statement again could run it anew.
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  db_->raise("step");
}

std::string Rows::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<int64_t> Rows::optI64(int col) const {
  if (null(col)) return std::nullopt;
  return i64(col);
}
std::optional<double> Rows::optReal(int col) const {
  if (null(col)) return std::nullopt;
  return real(col);
}
std::optional<std::string> Rows::optText(int col) const {
  if (null(col)) return std::nullopt;
  return text(col);
}

void Rows::bind(int index, std::nullptr_t) { sqlite3_bind_null(stmt_, index); }
void Rows::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Rows::bind(int index, double value) { sqlite3_bind_double(stmt_, index, value); }
void Rows::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before the step.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Db::Db(const std::string& path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, BatchedLogVfs()) != SQLITE_OK) {
    // A failed open can still leave a handle, which holds the message and must be closed.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(fmt::format("open {}: {}", path, msg));
  }
  sqlite3_extended_result_codes(db_, 1);
}

Db::~Db() {
  // sqlite3_close refuses while statements remain unfinalized.
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  sqlite3_close(db_);
}

Rows Db::prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Rows(*this, it->second.stmt, false);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK)
    raise(fmt::format("prepare {}", sql));
  if (it != cache_.end()) return Rows(*this, stmt, true);  // the cached copy is in use
  auto& cached = cache_[std::string(sql)];
  cached.stmt = stmt;
  cached.busy = true;
  // The pointer survives later insertions, since unordered_map never moves its elements on a
  // rehash.
  by_stmt_[stmt] = &cached;
  return Rows(*this, stmt, false);
}

void Db::script(std::string_view sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    if (outOfSpace(db_)) throw diskFull();
    throw DbError(msg);
  }
}

void Db::raise(std::string_view what) const {
  if (outOfSpace(db_)) throw diskFull();
  throw DbError(fmt::format("{}: {}", sqlite3_errmsg(db_), what.substr(0, 120)));
}

}  // namespace kiv::store
