/*
 * Walks a data folder's chunk tree and queries its SQLite database, collecting each mismatch as a
 * line of text instead of stopping at the first. The walk comes first and needs no database: it
 * judges chunk files by name, folder and content. The queries then go the other way, from rows to
 * the files and rows they depend on, through a connection that lives for one check. A database
 * that can't be opened or queried throws, so findings gathered up to then are lost to the caller.
 */
#include "reliability/reliability.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "base/sha256.hpp"

namespace kiv::testkit {

namespace fs = std::filesystem;

ReadOnlyDb::ReadOnlyDb(const std::string& store_dir) {
  std::string path = store_dir + "/kiv.db";
  // SQLite sets the handle even when opening fails, so sqlite3_errmsg can still give the reason.
  // Read-only mode also means a missing database is an error and is not created.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db_));
  // Wait up to 10 seconds for a lock held by another connection, where SQLite would otherwise
  // return SQLITE_BUSY at once.
  sqlite3_busy_timeout(db_, 10000);
}

ReadOnlyDb::~ReadOnlyDb() { sqlite3_close(db_); }

std::vector<nlohmann::json> ReadOnlyDb::rows(const std::string& sql, const std::vector<std::string>& args) const {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error("prepare " + sql + ": " + sqlite3_errmsg(db_));
  // SQLite numbers parameters from 1, so args[0] binds to the first `?`.
  for (size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                      SQLITE_TRANSIENT);
  std::vector<nlohmann::json> out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::array();
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER: row.push_back(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_FLOAT: row.push_back(sqlite3_column_double(stmt, c)); break;
        case SQLITE_NULL: row.push_back(nullptr); break;
        // Texts and blobs both land here; the explicit length keeps any NUL bytes inside them.
        default:
          row.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
      }
    }
    out.push_back(std::move(row));
  }
  // Copy the message before finalizing, and finalize before throwing, so a failed step does not
  // leak the statement.
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  if (!error.empty()) throw std::runtime_error("step " + sql + ": " + error);
  return out;
}

std::string ReadOnlyDb::text(const std::string& sql, const std::vector<std::string>& args) const {
  auto all = rows(sql, args);
  if (all.empty() || !all[0][0].is_string()) return "";
  return all[0][0].get<std::string>();
}

namespace {

std::string fileHash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hasher;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, so gcount, not the buffer size, says
    // how many bytes to hash.
    hasher.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return hasher.hex();
}

}  // namespace

std::vector<std::string> TemporaryChunkFiles(const std::string& store_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overloads, a missing chunks folder gives an empty list, not an exception.
  for (fs::recursive_directory_iterator it(fs::path(store_dir) / "chunks", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".tmp") out.push_back(it->path().string());
  return out;
}

std::vector<std::string> CheckDataFolder(const std::string& store_dir) {
  std::vector<std::string> problems;
  static const std::regex kAddress("[0-9a-f]{64}");
  for (const auto& tmp : TemporaryChunkFiles(store_dir)) problems.push_back("temporary file left: " + tmp);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(fs::path(store_dir) / "chunks", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".tmp")) continue;
    if (!std::regex_match(name, kAddress)) {
      problems.push_back("unexpected file " + it->path().string());
      continue;
    }
    // The match above guarantees 64 characters: a name starting "ab12" belongs in the folder "ab".
    if (it->path().parent_path().filename() != name.substr(0, 2))
      problems.push_back("chunk file in the wrong folder: " + it->path().string());
    if (fileHash(it->path()) != name) problems.push_back("chunk file does not hash to its name: " + name);
  }

  ReadOnlyDb db(store_dir);
  std::string integrity = db.text("PRAGMA integrity_check");
  if (integrity != "ok") problems.push_back("integrity_check: " + integrity);
  // Rows are kept per room while the file path depends on the hash alone, so DISTINCT checks a
  // shared file once.
  for (const auto& row : db.rows("SELECT DISTINCT sha FROM chunks")) {
    std::string sha = row[0];
    if (!fs::exists(fs::path(store_dir) / "chunks" / sha.substr(0, 2) / sha))
      problems.push_back("chunk row without its file: " + sha);
  }
  // A blob is whole when its room holds every chunk it lists and their sizes add up to its own.
  for (const auto& row : db.rows(
           "SELECT b.sha, b.size, count(j.value), count(c.sha), COALESCE(sum(c.size), 0) FROM blobs b "
           "JOIN json_each(b.chunks) j LEFT JOIN chunks c ON c.room_id = b.room_id AND c.sha = j.value "
           "GROUP BY b.room_id, b.sha")) {
    // The left join keeps a listed chunk the room lacks as NULL, which count(c.sha) skips: three
    // listed with one missing gives 3 against 2. Sizes are compared only once the counts agree.
    if (row[2] != row[3]) problems.push_back("blob " + row[0].get<std::string>() + " lists chunks its room lacks");
    else if (row[1] != row[4]) problems.push_back("blob " + row[0].get<std::string>() + " has chunks of another size");
  }
  // The blob must be in the file's own room; the same hash in another room does not count.
  for (const auto& row : db.rows(
           "SELECT f.path, f.version, f.sha FROM files f WHERE f.sha IS NOT NULL AND NOT EXISTS "
           "(SELECT 1 FROM blobs b WHERE b.room_id = f.room_id AND b.sha = f.sha)"))
    problems.push_back("file version " + row[0].get<std::string>() + " v" + row[1].dump() + " names a missing blob");
  return problems;
}

}  // namespace kiv::testkit
