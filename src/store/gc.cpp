#include "store/gc.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fewest rows a batch touches, however slow batches get.
constexpr int64_t kMinBatchRows = 1;
// The share of the batch time a batch aims at, so that the rate's ups and downs stay within it.
constexpr double kAim = 0.6;

// Runs the collection's writes as GCPacing asks. In batched mode each write is its own
// transaction, followed by a pause at least as long as the batch and never shorter than the
// batch time, in which writers of other processes (whose busy wait polls the database lock
// every 1 to 25 ms for the first 250 ms) find it free. How many rows a batch handles is
// learnt per kind of work (a table's purge, a sweep), from the rows per millisecond its last
// batch achieved; loops over single rows also stop once the batch time is spent.
class Pacer {
 public:
  Pacer(Store& store, GCPacing pacing) : store_(store), pacing_(pacing) {}

  bool oneTransaction() const { return pacing_.oneTransaction; }

  // Rows the next batch of this kind may touch; -1 (SQLite's "no limit") in one transaction.
  int64_t rows(const std::string& kind) const {
    if (pacing_.oneTransaction) return -1;
    auto it = rows_.find(kind);
    return it != rows_.end() ? it->second : std::clamp(pacing_.firstBatchRows, kMinBatchRows, maxRows());
  }

  // True once the running batch has used its time (never in one transaction).
  bool spent() const {
    return !pacing_.oneTransaction &&
           std::chrono::duration<double, std::milli>(Clock::now() - start_).count() >= pacing_.batchMillis;
  }

  // Runs body(Tx&) -> rows touched in a write and gives what it gives.
  template <class F>
  int64_t write(const std::string& kind, F&& body) {
    int64_t result = store_.Write([&](Tx& tx) {
      start_ = Clock::now();  // the lock is ours from here: waiting for it is not the batch's cost
      return body(tx);
    });
    if (pacing_.oneTransaction) return result;
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    if (result > 0) {
      double aimed = static_cast<double>(result) * pacing_.batchMillis * kAim / std::max(ms, 0.01);
      int64_t now = rows(kind);
      // Slow to grow: a rate learnt on pages in the cache overstates what the next pages allow.
      rows_[kind] = std::clamp(static_cast<int64_t>(aimed), std::max(kMinBatchRows, now / 4),
                               std::min(maxRows(), std::max(now + 1, now * 3 / 2)));
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::max(ms, pacing_.batchMillis)));
    return result;
  }

 private:
  int64_t maxRows() const { return std::max(kMinBatchRows, pacing_.maxBatchRows); }

  Store& store_;
  GCPacing pacing_;
  std::map<std::string, int64_t> rows_;
  Clock::time_point start_;
};

std::string idList(const std::vector<int64_t>& ids, size_t from, size_t to) {
  return toJSON(nlohmann::json(std::vector<int64_t>(ids.begin() + from, ids.begin() + to)));
}

// Deletes, batch by batch, the rows of `table` that match `cond` (its bound as ?2), paging through
// the table in the order of `key` (the rowid, or the primary key's columns of a table without
// one) on a reader. A batch deletes the matching rows of the stretch of keys its page covered,
// checking the condition again, so that rows changed in between are judged as they are then.
// Gives the rows deleted.
int64_t sweep(Store& store, Pacer& pacer, const std::string& table, const std::string& cond, double bound,
              const std::vector<std::string>& key = {"rowid"}) {
  // Keys travel as JSON arrays: ?1 is the last key of the previous page, ?3 the last of this one.
  std::string columns, after, upto, start;
  for (size_t i = 0; i < key.size(); ++i) {
    const char* comma = i ? ", " : "";
    columns += comma + key[i];
    after += fmt::format("{}json_extract(?1, '$[{}]')", comma, i);
    upto += fmt::format("{}json_extract(?3, '$[{}]')", comma, i);
    start += fmt::format("{}{}", comma, std::numeric_limits<int64_t>::min());
  }
  const std::string past = " AND (" + columns + ") > (" + after + ")";
  const std::string select = "SELECT json_array(" + columns + ") FROM " + table + " WHERE " + cond + past +
                             " ORDER BY " + columns + " LIMIT ?3";
  const std::string remove =
      "DELETE FROM " + table + " WHERE " + cond + past + " AND (" + columns + ") <= (" + upto + ")";
  int64_t removed = 0;
  std::string last = "[" + start + "]";
  for (;;) {
    int64_t limit = pacer.rows(table);
    auto [found, end] = store.Read([&](Q& q) {
      std::pair<int64_t, std::string> page{0, ""};
      auto rows = q.query(select, last, bound, limit);
      for (; rows.next(); ++page.first) page.second = rows.text(0);
      return page;
    });
    if (found == 0) break;
    removed += pacer.write(table, [&](Tx& tx) { return tx.exec(remove, last, bound, end); });
    last = end;
    if (limit >= 0 && found < limit) break;
  }
  return removed;
}

// A table of the schema and how its rows belong to a room: through a `room_id` column and/or
// through a column naming a row of a room's messages, proposals or actors.
struct OwnedTable {
  std::string name;
  std::string key;  // "rowid", or the primary key's columns, comma-separated, for a table without one
  bool byRoom = false;
  std::vector<std::pair<std::string, std::string>> byParent;  // (column, parent table)
};

// The parents whose ids other tables hold, each named by the column that holds them.
const std::vector<std::pair<std::string, std::string>> kParents = {
    {"message_id", "messages"}, {"proposal_id", "proposals"}, {"actor_id", "actors"}};

// Every table that holds rows of rooms, as the database describes itself, so that a table
// added later is purged without being listed here. Children come before the tables their
// rows point into, and the parents come last, so that an interrupted purge never leaves a
// row whose room row or parent is gone while the row stays.
std::vector<OwnedTable> ownedTables(Q& q) {
  std::vector<OwnedTable> children, rooms, parents;
  std::vector<std::pair<std::string, std::string>> tables;
  {
    auto rows = q.query("SELECT name, sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"
                        " AND name!='rooms' ORDER BY name");
    while (rows.next()) tables.emplace_back(rows.text(0), rows.text(1));
  }
  for (const auto& [name, sql] : tables) {
    OwnedTable t{name, "rowid", false, {}};
    std::vector<std::string> pk;
    {
      auto cols = q.query("SELECT name, pk FROM pragma_table_info(?) ORDER BY pk", name);
      while (cols.next()) {
        std::string col = cols.text(0);
        if (cols.i64(1) > 0) pk.push_back(col);
        if (col == "room_id") t.byRoom = true;
        for (const auto& [column, parent] : kParents)
          if (col == column && name != parent) t.byParent.emplace_back(column, parent);
      }
    }
    if (!t.byRoom && t.byParent.empty()) continue;
    std::string upper = sql;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper.find("WITHOUT ROWID") != std::string::npos) {
      t.key.clear();
      for (size_t i = 0; i < pk.size(); ++i) t.key += (i ? ", " : "") + pk[i];
    }
    bool parent = std::any_of(kParents.begin(), kParents.end(), [&](const auto& p) { return p.second == name; });
    (parent ? parents : !t.byParent.empty() ? children : rooms).push_back(std::move(t));
  }
  // The parents in the order messages, proposals, actors: reads point at both messages and actors.
  std::sort(parents.begin(), parents.end(), [](const OwnedTable& a, const OwnedTable& b) {
    auto rank = [](const std::string& n) {
      for (size_t i = 0; i < kParents.size(); ++i)
        if (kParents[i].second == n) return i;
      return kParents.size();
    };
    return rank(a.name) < rank(b.name);
  });
  std::vector<OwnedTable> all = std::move(children);
  for (auto* part : {&rooms, &parents})
    for (auto& t : *part) all.push_back(std::move(t));
  return all;
}

// Deletes, in batches, the rows of `table` that `where` (with ?1 for its argument, ?2 for the
// batch's row limit) selects; gives the number deleted.
template <class A>
int64_t deleteAll(Pacer& pacer, const OwnedTable& table, const std::string& where, const A& arg) {
  const std::string remove = "DELETE FROM " + table.name + " WHERE (" + table.key + ") IN (SELECT " + table.key +
                             " FROM " + table.name + " WHERE " + where + " LIMIT ?2)";
  int64_t removed = 0;
  for (;;) {
    int64_t limit = pacer.rows(table.name);
    int64_t n = pacer.write(table.name, [&](Tx& tx) { return tx.exec(remove, arg, limit); });
    removed += n;
    if (limit < 0 || n < limit) return removed;
  }
}

std::vector<int64_t> idsOf(Store& store, const std::string& table, int64_t room_id) {
  return store.Read([&](Q& q) {
    std::vector<int64_t> ids;
    auto rows = q.query("SELECT id FROM " + table + " WHERE room_id=? ORDER BY id", room_id);
    while (rows.next()) ids.push_back(rows.i64(0));
    return ids;
  });
}

// Removes everything the room owns, then the room row itself; true when the room row went.
bool purgeRoom(Store& store, Pacer& pacer, const std::vector<OwnedTable>& tables, int64_t room_id) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> parentIds;
  for (const auto& [column, parent] : kParents) parentIds.emplace_back(parent, idsOf(store, parent, room_id));
  for (const auto& table : tables) {
    for (const auto& [column, parent] : table.byParent) {
      const auto& ids = std::find_if(parentIds.begin(), parentIds.end(), [&](const auto& p) {
                          return p.first == parent;
                        })->second;
      // A few parents at a time, so that one batch stays small however the children spread.
      size_t step =
          pacer.oneTransaction() ? std::max<size_t>(ids.size(), 1) : static_cast<size_t>(pacer.rows(table.name));
      for (size_t from = 0; from < ids.size(); from += step) {
        std::string list = idList(ids, from, std::min(ids.size(), from + step));
        deleteAll(pacer, table, column + " IN (SELECT value FROM json_each(?1))", list);
      }
    }
    if (table.byRoom) deleteAll(pacer, table, "room_id=?1", room_id);
  }
  return pacer.write("rooms", [&](Tx& tx) {
           return tx.exec("DELETE FROM rooms WHERE id=? AND deleted_at IS NOT NULL", room_id);
         }) > 0;
}

int64_t purgeRooms(Store& store, Pacer& pacer, double deleted_before) {
  auto [rooms, tables] = store.Read([&](Q& q) {
    std::vector<int64_t> ids;
    auto rows = q.query("SELECT id FROM rooms WHERE deleted_at IS NOT NULL AND deleted_at<? ORDER BY id",
                        deleted_before);
    while (rows.next()) ids.push_back(rows.i64(0));
    return std::make_pair(std::move(ids), ownedTables(q));
  });
  int64_t purged = 0;
  for (int64_t room : rooms)
    if (purgeRoom(store, pacer, tables, room)) ++purged;
  return purged;
}

// Blobs older than the bound that no file version and no tag of their room names.
int64_t deleteBlobs(Store& store, Pacer& pacer, double older_than) {
  auto candidates = store.Read([&](Q& q) {
    std::vector<std::pair<int64_t, std::string>> out;
    auto rows = q.query(
        "SELECT room_id, sha FROM blobs WHERE ts<?"
        " EXCEPT SELECT room_id, sha FROM files WHERE sha IS NOT NULL"
        " EXCEPT SELECT room_id, sha FROM tags",
        older_than);
    while (rows.next()) out.emplace_back(rows.i64(0), rows.text(1));
    return out;
  });
  int64_t removed = 0;
  for (size_t next = 0; next < candidates.size();) {
    removed += pacer.write("blobs", [&](Tx& tx) {
      int64_t n = 0;
      for (size_t first = next; next < candidates.size() && (next == first || !pacer.spent()); ++next)
        n += tx.exec(
            "DELETE FROM blobs WHERE room_id=?1 AND sha=?2 AND ts<?3"
            " AND NOT EXISTS (SELECT 1 FROM files f WHERE f.room_id=?1 AND f.sha=?2)"
            " AND NOT EXISTS (SELECT 1 FROM tags t WHERE t.room_id=?1 AND t.sha=?2)",
            candidates[next].first, candidates[next].second, older_than);
      return n;
    });
  }
  return removed;
}

// Chunk rows older than the bound that no blob of their room lists.
int64_t deleteChunks(Store& store, Pacer& pacer, double older_than) {
  // Blob rows are only ever added while this runs (this collection's blob deletions are done),
  // and a new row's rowid is above every rowid present: so the blobs committed after the
  // candidates were read are exactly those above `newest`.
  int64_t newest = 0;
  auto candidates = store.Read([&](Q& q) {
    newest = q.one<int64_t>("SELECT max(rowid) FROM blobs").value_or(0);
    std::vector<std::pair<int64_t, std::string>> out;
    auto rows = q.query(
        "SELECT room_id, sha FROM chunks WHERE ts<?"
        " EXCEPT SELECT b.room_id, j.value FROM blobs b, json_each(b.chunks) j WHERE json_valid(b.chunks)",
        older_than);
    while (rows.next()) out.emplace_back(rows.i64(0), rows.text(1));
    return out;
  });
  int64_t removed = 0;
  for (size_t next = 0; next < candidates.size();) {
    removed += pacer.write("chunks", [&](Tx& tx) {
      std::set<std::pair<int64_t, std::string>> listed;
      {
        auto rows = tx.query(
            "SELECT b.room_id, j.value FROM blobs b, json_each(b.chunks) j WHERE b.rowid>? AND json_valid(b.chunks)",
            newest);
        while (rows.next()) listed.emplace(rows.i64(0), rows.text(1));
      }
      int64_t n = 0;
      for (size_t first = next; next < candidates.size() && (next == first || !pacer.spent()); ++next)
        if (!listed.count(candidates[next]))
          n += tx.exec("DELETE FROM chunks WHERE room_id=? AND sha=? AND ts<?", candidates[next].first,
                       candidates[next].second, older_than);
      return n;
    });
  }
  return removed;
}

// The entries of a folder; none when it cannot be read.
std::vector<fs::path> entriesOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Removes the files under the chunk folder that no chunk row names (and stale temporary files),
// sparing every file modified less than `age_s` whole seconds ago.
int64_t sweepChunkFiles(Store& store, double age_s) {
  auto known = store.Read([&](Q& q) {
    std::unordered_set<std::string> out;
    auto rows = q.query("SELECT DISTINCT sha FROM chunks");
    while (rows.next()) out.insert(rows.text(0));
    return out;
  });
  double now = Now();
  int64_t removed = 0;
  for (const auto& folder : entriesOf(fs::path(store.Dir()) / "chunks")) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    for (const auto& path : entriesOf(folder)) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      if (std::floor(now - mtime) < age_s) continue;
      std::string name = path.filename().string();
      if (!name.ends_with(".tmp")) {
        if (known.count(name)) continue;
        // A room may have taken up this content since the addresses were read.
        bool held = store.Read([&](Q& q) { return q.one<int64_t>("SELECT 1 FROM chunks WHERE sha=?", name).has_value(); });
        if (held) continue;
      }
      std::error_code rm;
      if (fs::remove(path, rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace

GCResult GC(Store& store, double age_s, GCPacing pacing) {
  double now = Now();
  Pacer pacer(store, pacing);
  GCResult result;
  auto collect = [&] {
    result.Rooms = purgeRooms(store, pacer, now - kPurgeAfterS);
    result.Blobs = deleteBlobs(store, pacer, now - age_s);
    result.Chunks = deleteChunks(store, pacer, now - age_s);
    result.Events = sweep(store, pacer, "events", "ts<?2", now - kEventMaxAgeS);
    sweep(store, pacer, "idempotency", "ts<?2", now - kIdempotencyMaxAgeS, {"actor_id", "key"});
    sweep(store, pacer, "login_codes", "created_at<?2", now - kCodeMaxAgeS);
    sweep(store, pacer, "join_codes", "expires_at<?2", now - kCodeMaxAgeS);
    sweep(store, pacer, "web_sessions", "expires_at<?2", now);
  };
  if (pacing.oneTransaction) store.Write([&](Tx&) { collect(); });
  else collect();
  result.ChunkFiles = sweepChunkFiles(store, age_s);
  return result;
}

void Backup(Store& store, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) throw Fail(409, "exists", "{} already exists", path);
  // A connection of its own: the copy is one long read, which neither waits for nor holds up
  // the writers of this process or any other.
  Db db((fs::path(store.Dir()) / "kiv.db").string());
  db.script("PRAGMA busy_timeout=10000;");
  Q(db).exec("VACUUM INTO ?", path);
}

}  // namespace kiv::store
