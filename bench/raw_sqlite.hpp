/*
 * Opening a database runs the settings and the schema once, then compiles four statements that
 * live as long as the connection. Each transaction method binds its values, and every statement,
 * including begin and commit, runs through one step helper that leaves it ready for the next call.
 * The connection is opened without SQLite's own mutexes and the statements are shared by the
 * methods, so an object must be used by one thread at a time.
 */
#pragma once
// The baseline of the write benchmarks: plain SQLite on a connection set up as the store sets
// up its own (WAL, synchronous=NORMAL, busy_timeout 10000, cache_size -65536), with the
// store's schema, one BEGIN IMMEDIATE ... COMMIT per row set, statements prepared once.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "store/schema.hpp"

namespace kiv::bench {

class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path);
    // The busy timeout comes first so that it is already in force for the statements after it.
    exec("PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
         "PRAGMA cache_size=-65536;");
    exec(store::kSchema);
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    // Preparing an insert looks up its table, so the schema has to be applied before this.
    event_ = prepare(
        "INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)");
    // reply_to is a literal NULL and takes no parameter, so ts is parameter 7 although it is the
    // eighth column.
    message_ = prepare(
        "INSERT INTO messages(room_id, thread_id, sender, recipients, kind, body, reply_to, ts) "
        "VALUES (?,?,?,?,?,?,NULL,?)");
  }
  ~RawDb() {
    // Statements go before the connection: sqlite3_close refuses to close while one is still
    // unfinalized.
    for (auto* s : {begin_, commit_, event_, message_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // One transaction appending one event row.
  void eventTx(int64_t room, const std::string& subject, const std::string& recipients, const std::string& payload) {
    step(begin_);
    insertEvent(room, subject, recipients, payload);
    step(commit_);
  }

  // One transaction appending a message row and its event row.
  void messageTx(int64_t room, const std::string& sender, const std::string& recipients, const std::string& body,
                 const std::string& payload) {
    step(begin_);
    sqlite3_bind_int64(message_, 1, room);
    // Counts 1, 2, 3 and so on, which puts each message in a thread of its own.
    sqlite3_bind_int64(message_, 2, ++thread_);
    bindText(message_, 3, sender);
    bindText(message_, 4, recipients);
    bindText(message_, 5, "note");
    bindText(message_, 6, body);
    sqlite3_bind_double(message_, 7, now());
    step(message_);
    // The row id is read before the event insert replaces it; message 42 gives the subject
    // "msg:42".
    insertEvent(room, "msg:" + std::to_string(sqlite3_last_insert_rowid(db_)), recipients, payload);
    step(commit_);
  }

 private:
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  static void bindText(sqlite3_stmt* s, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, since temporaries such as the string built from
    // "note" are gone before the statement runs.
    sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  void insertEvent(int64_t room, const std::string& subject, const std::string& recipients,
                   const std::string& payload) {
    sqlite3_bind_int64(event_, 1, room);
    sqlite3_bind_double(event_, 2, now());
    bindText(event_, 3, "bench");
    bindText(event_, 4, "msg.new");
    bindText(event_, 5, subject);
    bindText(event_, 6, recipients);
    bindText(event_, 7, payload);
    step(event_);
  }

  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    return s;
  }
  void step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // Reset happens on failure too. Clearing sets every parameter back to NULL, so callers must
    // bind all of them each time.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* event_ = nullptr;
  sqlite3_stmt* message_ = nullptr;
  int64_t thread_ = 0;
};

}  // namespace kiv::bench
