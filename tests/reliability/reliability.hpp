#pragma once
// What the crash and full-disk tests check on a data folder once its server is back: the
// database engine's own check, and chunk files that are whole and named by their content.
#include <sqlite3.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::testkit {

// A read-only connection to a server's database, beside the running server.
class ReadOnlyDb {
 public:
  explicit ReadOnlyDb(const std::string& store_dir);
  ~ReadOnlyDb();
  ReadOnlyDb(const ReadOnlyDb&) = delete;
  ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

  // Every row of the query with `?` bound to the texts in order, each row an array of its
  // columns (integers, reals, texts or nulls).
  std::vector<nlohmann::json> rows(const std::string& sql, const std::vector<std::string>& args = {}) const;
  // The first column of the first row as text; "" when there is none.
  std::string text(const std::string& sql, const std::vector<std::string>& args = {}) const;

 private:
  sqlite3* db_ = nullptr;
};

// What a look at a data folder found wrong, one line each; empty when all is well:
// PRAGMA integrity_check, chunk files that do not hash to their name or sit in the wrong
// folder, temporary files, chunk rows without their file, blob rows whose chunk list the room
// does not hold in full or whose sizes do not add up, file versions naming a blob the room
// lacks.
std::vector<std::string> CheckDataFolder(const std::string& store_dir);

// The temporary files under the chunk folder.
std::vector<std::string> TemporaryChunkFiles(const std::string& store_dir);

}  // namespace kiv::testkit
