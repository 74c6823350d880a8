#pragma once
// A small RAII layer over the SQLite C API: one connection, a cache of prepared statements,
// typed binding and row access. Not thread-safe: the store serialises every use.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/error.hpp"

namespace kiv::store {

// A database failure that no rule turned into a refusal; answered as an internal error.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 507 "disk_full": the file system holding the data has no room left. Whatever was being
// stored is refused with it; what was stored before stays readable, and writes succeed again
// once space is freed.
Error diskFull();

class Db;

// One prepared statement in use: bound, stepped, then reset when the Rows object goes.
class Rows {
 public:
  Rows(Db& db, sqlite3_stmt* stmt, bool owned);
  Rows(Rows&& other) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();

  // Steps to the next row; false when there is none.
  bool next();

  int64_t i64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const;
  std::optional<int64_t> optI64(int col) const;
  std::optional<double> optReal(int col) const;
  std::optional<std::string> optText(int col) const;
  // The result's shape: its number of columns, a column's name, and the SQLite type of the
  // current row's value (SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL).
  int columns() const { return sqlite3_column_count(stmt_); }
  std::string name(int col) const { return sqlite3_column_name(stmt_, col); }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }

  void bind(int index, std::nullptr_t);
  void bind(int index, int64_t value);
  void bind(int index, int value) { bind(index, static_cast<int64_t>(value)); }
  void bind(int index, bool value) { bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  void bind(int index, double value);
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bind(int index, const char* value) { bind(index, std::string_view(value)); }
  template <class T>
  void bind(int index, const std::optional<T>& value) {
    if (value) bind(index, *value);
    else bind(index, nullptr);
  }

 private:
  Db* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
  bool done_ = false;
};

class Db {
 public:
  // Opens (creating when missing) the database file; throws DbError.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A statement from the cache (or a fresh one when the cached copy is in use by an
  // enclosing query).
  Rows prepare(std::string_view sql);
  // Runs a script of statements without arguments.
  void script(std::string_view sql);
  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t lastId() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* handle() { return db_; }
  [[noreturn]] void raise(std::string_view what) const;

 private:
  friend class Rows;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<sqlite3_stmt*, Cached*> by_stmt_;
};

// The query interface shared by read and write transactions.
class Q {
 public:
  explicit Q(Db& db) : db_(&db) {}

  template <class... A>
  Rows query(std::string_view sql, const A&... args) {
    Rows rows = db_->prepare(sql);
    int index = 1;
    (rows.bind(index++, args), ...);
    return rows;
  }

  // Runs a statement; gives the number of rows it changed.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    Rows rows = query(sql, args...);
    while (rows.next()) {
    }
    return db_->changes();
  }

  // The first column of the first row, if there is a row.
  template <class T, class... A>
  std::optional<T> one(std::string_view sql, const A&... args) {
    Rows rows = query(sql, args...);
    if (!rows.next() || rows.null(0)) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) return rows.text(0);
    else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(rows.real(0));
    else return static_cast<T>(rows.i64(0));
  }

  int64_t lastId() const { return db_->lastId(); }
  Db& db() { return *db_; }

 private:
  Db* db_;
};

}  // namespace kiv::store
