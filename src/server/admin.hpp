#pragma once
// The operator's command, "kiv admin ...", run on the server machine against the server's data
// directory (also while the server runs).
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/operator.hpp"

namespace kiv::server {

inline constexpr const char* kAdminUsage =
    "usage: kiv admin users | rooms | reports | ban <email> | unban <email> | quota <room> <GB> | maintain [keep]";
// Backups maintenance keeps when no number is given.
inline constexpr int64_t kDefaultKeep = 7;

// Runs one admin command (the arguments after "admin"). Gives the exit status: 0 on success;
// 2 after printing the usage text (no command, an unknown one, a missing or malformed
// argument); 1 when the store cannot be opened or the command fails (the error on `err`).
int Admin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One line per row: "[" then name=value pairs, names sorted, values in the store's JSON
// encoding, separated by single spaces, then "]".
void printRows(std::ostream& out, const std::vector<store::AdminRow>& rows);

// The quota command's amount in gibibytes as bytes, truncated; nullopt for anything that is
// not a finite, non-negative number whose bytes fit a signed 64-bit integer.
std::optional<int64_t> quotaBytes(std::string_view amount);
// Maintenance's keep argument: decimal digits only; nullopt otherwise.
std::optional<int64_t> keepCount(std::string_view text);

// Collection with a day's age limit, then a backup into <data>/backups and rotation to the
// newest `keep`; prints the "gc:" and "backup:" lines. Failures are thrown.
void maintain(store::Store& store, int64_t keep, std::ostream& out);

}  // namespace kiv::server
