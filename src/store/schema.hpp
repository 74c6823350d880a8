#pragma once
#include <string>
#include <vector>

namespace kiv::store {

// Every table and index; each statement creates only what does not exist yet.
extern const char* const kSchema;

// Columns added to databases made before they existed, with a statement run once when added.
struct Migration {
  std::string table;
  std::string column;
  std::string type;
  std::string followUp;
};
extern const std::vector<Migration> kMigrations;

// Tables derived from others and added after databases existed: when the schema script
// creates one, its fill runs once, in the same transaction.
struct Backfill {
  std::string table;
  std::string fill;
};
extern const std::vector<Backfill> kBackfills;

// Tables whose definition changed after databases held them. Set-up renames an old table to
// "<table>_old" (one whose definition lacks `marker`), the schema script creates the new one,
// then `fill` copies the rows over and the old table is dropped, all in one transaction.
struct Rebuild {
  std::string table;
  std::string marker;
  std::string fill;
};
extern const std::vector<Rebuild> kRebuilds;

}  // namespace kiv::store
