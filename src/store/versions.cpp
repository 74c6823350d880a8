/*
 * Finds the newest version of a path and decides which number the next write gets, or refuses the
 * write with a 409 when it was based on something else. Nothing here reserves the number: another
 * write between this read and the caller's insert would be given the same one.
 */
#include "store/versions.hpp"

#include <stdexcept>

#include "store/error.hpp"

namespace kiv::store {

namespace {

// The column that is NULL in a deletion marker. Table names cannot be bound, so only the two
// known tables are accepted.
std::string_view contentColumn(std::string_view table) {
  if (table == "docs") return "data";
  if (table == "files") return "sha";
  throw std::logic_error("no versioned table " + std::string(table));
}

}  // namespace

Head headVersion(Q& q, std::string_view table, int64_t room_id, const std::string& path) {
  // Testing for NULL in SQL brings back 0 or 1 instead of the content itself.
  std::string sql = "SELECT version, " + std::string(contentColumn(table)) + " IS NOT NULL, actor FROM " +
                    std::string(table) + " WHERE room_id=? AND path=? ORDER BY version DESC LIMIT 1";
  auto rows = q.query(sql, room_id, path);
  Head head;
  if (rows.next()) {
    head.version = rows.i64(0);
    head.live = rows.i64(1) != 0;
    head.actor = rows.text(2);
  }
  return head;
}

int64_t nextVersion(Q& q, std::string_view table, int64_t room_id, const std::string& path,
                    std::optional<int64_t> base, bool force) {
  Head head = headVersion(q, table, room_id, path);
  if (force) return head.version + 1;
  if (!base) {
    if (head.live)
      throw Fail(409, "conflict", "{} exists at v{} (by {}); pass its version as the base, or force", path,
                 head.version, head.actor)
          .With("version", head.version)
          .With("actor", head.actor);
    // A deletion marker keeps its number: after one at v3 the path is recreated as v4, and a path
    // without rows starts at 1.
    return head.version + 1;
  }
  // A deleted path is held to this too, and base 0 fits only a path without rows.
  if (*base != head.version)
    throw Fail(409, "conflict", "{} is at v{} (by {}), not v{}", path, head.version, head.actor, *base)
        .With("version", head.version)
        .With("actor", head.actor);
  return head.version + 1;
}

}  // namespace kiv::store
