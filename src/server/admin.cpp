/*
 * Runs one operator command against the opened store and turns the outcome into an exit status.
 * Admin matches the command word together with its argument count and parsed values, so malformed
 * input ends at the usage text before any store operation runs. Listings go through printRows,
 * while maintain chains collection, backup and rotation. Failures below Admin travel as exceptions
 * and become status 1 there.
 */
#include "server/admin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <exception>
#include <filesystem>
#include <ostream>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "server/serve.hpp"
#include "store/gc.hpp"
#include "store/util.hpp"

namespace kiv::server {

namespace {

namespace fs = std::filesystem;

// Bytes per unit of the quota command's amount.
constexpr double kGiB = 1073741824.0;
// The age limit maintenance gives the collection.
constexpr double kMaintainAgeS = 86400;

// "kiv-YYYYMMDD-HHMMSS.db" for the current UTC time.
std::string backupName() {
  std::time_t now = static_cast<std::time_t>(Now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[64];
  std::strftime(name, sizeof name, "kiv-%Y%m%d-%H%M%S.db", &utc);
  return name;
}

// Removes the oldest backups (by name) until at most `keep` remain; failures are ignored.
void rotate(const fs::path& folder, int64_t keep) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // An error while opening or advancing ends the scan without throwing, and rotation goes on with
  // the names gathered so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("kiv-") && name.ends_with(".db")) names.push_back(name);
  }
  // Directory order is unspecified; the fixed-width UTC timestamp makes name order equal to age
  // order, oldest first.
  std::sort(names.begin(), names.end());
  // With 9 names and a keep of 7, indexes 0 and 1 are removed and the loop stops at 7 > 7. The
  // count follows the list, not the disk, so a failed removal cannot stall it.
  for (size_t i = 0; static_cast<int64_t>(names.size() - i) > keep; ++i) {
    std::error_code rm;
    fs::remove(folder / names[i], rm);
  }
}

void usage(std::ostream& out) { out << kAdminUsage << "\n"; }

}  // namespace

std::optional<int64_t> quotaBytes(std::string_view amount) {
  double value = 0;
  const char* end = amount.data() + amount.size();
  auto [ptr, ec] = std::from_chars(amount.data(), end, value, std::chars_format::general);
  // The ptr check refuses trailing text such as "5GB", and isfinite is needed because from_chars
  // accepts "inf" and "nan".
  if (amount.empty() || ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0) return std::nullopt;
  double bytes = std::trunc(value * kGiB);
  // As a double this literal rounds to 2^63, so >= also refuses 2^63 itself, whose cast would be
  // undefined. An amount of 1.5 passes and gives 1610612736.
  if (bytes >= 9223372036854775807.0) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

std::optional<int64_t> keepCount(std::string_view text) {
  // from_chars alone would accept a minus sign; an all-digit value too large for int64_t is caught
  // by ec below.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void printRows(std::ostream& out, const std::vector<store::AdminRow>& rows) {
  for (const auto& row : rows) {
    std::string line = "[";
    bool first = true;
    for (const auto& [name, value] : row) {  // a std::map: names in ascending order
      if (!first) line += " ";
      first = false;
      line += name + "=" + store::toJSON(value);
    }
    out << line << "]\n";
  }
}

void maintain(store::Store& store, int64_t keep, std::ostream& out) {
  store::GCResult gc = store::GC(store, kMaintainAgeS);
  // Flushed at once so the collection's counts are shown even if the backup then throws.
  out << fmt::format("gc: {{Rooms:{} Blobs:{} Chunks:{} Events:{} ChunkFiles:{}}}\n", gc.Rooms, gc.Blobs, gc.Chunks,
                     gc.Events, gc.ChunkFiles)
      << std::flush;
  fs::path folder = fs::path(store.Dir()) / "backups";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("create " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0750);
  }
  fs::path path = folder / backupName();
  // The backup comes before rotation: if it throws, no older backup has been removed.
  store::Backup(store, path.string());
  rotate(folder, keep);
  out << "backup: " << path.string() << "\n";
}

int Admin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    usage(out);
    return 2;
  }
  std::unique_ptr<store::Store> store;
  try {
    // The store opens before the command is checked, so an unknown command gives 1, not 2, when
    // opening fails.
    store = openStore();
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  const std::string& command = args[0];
  try {
    if (command == "users" && args.size() == 1) {
      printRows(out, store::AdminUsers(*store));
    } else if (command == "rooms" && args.size() == 1) {
      printRows(out, store::AdminRooms(*store));
    } else if (command == "reports" && args.size() == 1) {
      printRows(out, store::AdminReports(*store));
    } else if ((command == "ban" || command == "unban") && args.size() == 2) {
      store::SetBanned(*store, args[1], command == "ban");
    } else if (command == "quota" && args.size() == 3 && quotaBytes(args[2])) {
      store::SetQuota(*store, args[1], *quotaBytes(args[2]));
    } else if (command == "maintain" && args.size() <= 2 && (args.size() == 1 || keepCount(args[1]))) {
      maintain(*store, args.size() == 2 ? *keepCount(args[1]) : kDefaultKeep, out);
    } else {
      usage(out);
      return 2;
    }
  } catch (const std::exception& e) {
    // Pushes out partial output first, so the error text follows it when both streams share a
    // terminal.
    out << std::flush;
    err << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kiv::server
