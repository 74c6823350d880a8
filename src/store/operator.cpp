/*
 * Backs an operator's view of the store: three listings of users, rooms and reports, and two
 * changes, banning a person and setting a room's quota. The listings hand their SQL to one generic
 * reader, which binds JSON arguments, runs inside a single read and turns each row into a record
 * keyed by column name. The changes each run in one write transaction and throw 404 when the email
 * or slug matches no row.
 */
#include "store/operator.hpp"

#include <algorithm>
#include <cctype>

#include "base/clock.hpp"
#include "store/rooms.hpp"

namespace kiv::store {

namespace {

// The integer test has to come before is_number, which holds for integers too: the other way round
// 5 would be bound as 5.0. Arrays and objects are bound as their JSON text.
void bindJSON(Rows& rows, int index, const nlohmann::json& value) {
  if (value.is_null()) rows.bind(index, nullptr);
  else if (value.is_boolean()) rows.bind(index, value.get<bool>());
  else if (value.is_number_integer()) rows.bind(index, value.get<int64_t>());
  else if (value.is_number()) rows.bind(index, value.get<double>());
  else if (value.is_string()) rows.bind(index, value.get<std::string>());
  else rows.bind(index, value.dump());
}

// Goes by the type of the stored value in this row, so one column may give a number in one row and
// null in the next.
nlohmann::json columnValue(const Rows& rows, int col) {
  switch (rows.type(col)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return rows.i64(col);
    case SQLITE_FLOAT: return rows.real(col);
    default: return rows.text(col);
  }
}

}  // namespace

std::vector<AdminRow> adminRows(Store& store, std::string_view sql, const std::vector<nlohmann::json>& args) {
  return store.Read([&](Q& q) {
    Rows rows = q.query(sql);
    // SQL parameters count from 1, so args[0] fills the first placeholder.
    for (size_t i = 0; i < args.size(); ++i) bindJSON(rows, static_cast<int>(i + 1), args[i]);
    std::vector<AdminRow> out;
    while (rows.next()) {
      AdminRow row;
      // The column name is the key, so a query needs distinct aliases; of two columns with the
      // same name only the later would remain.
      for (int col = 0; col < rows.columns(); ++col) row[rows.name(col)] = columnValue(rows, col);
      out.push_back(std::move(row));
    }
    return out;
  });
}

std::vector<AdminRow> AdminUsers(Store& store) {
  return adminRows(store,
                   "SELECT u.id AS id, u.email AS email, u.created_at AS created_at, u.last_login_at AS last_login_at,"
                   " u.banned_at AS banned_at,"
                   " (SELECT count(*) FROM rooms r WHERE r.owner_id=u.id AND r.deleted_at IS NULL) AS rooms"
                   " FROM users u WHERE u.deleted_at IS NULL ORDER BY u.id");
}

// Deleted rooms are listed too, with their deleted_at; the left join keeps a room whose owner has
// no user row, showing an empty owner.
std::vector<AdminRow> AdminRooms(Store& store) {
  return adminRows(store,
                   "SELECT r.id AS id, r.slug AS slug, COALESCE(u.email, '') AS owner, r.created_at AS created_at,"
                   " r.deleted_at AS deleted_at,"
                   " (SELECT count(*) FROM memberships m WHERE m.room_id=r.id) AS members,"
                   " (SELECT count(*) FROM actors a WHERE a.room_id=r.id AND a.kind='agent' AND a.revoked_at IS NULL)"
                   " AS agents,"
                   " (SELECT COALESCE(sum(c.size), 0) FROM chunks c WHERE c.room_id=r.id) AS bytes"
                   " FROM rooms r LEFT JOIN users u ON u.id=r.owner_id ORDER BY r.id");
}

std::vector<AdminRow> AdminReports(Store& store) {
  return adminRows(store,
                   "SELECT p.id AS id, p.ts AS ts, COALESCE(u.email, '') AS reporter, p.room_slug AS room_slug,"
                   " p.text AS text FROM reports p LEFT JOIN users u ON u.id=p.user_id"
                   " WHERE p.closed_at IS NULL ORDER BY p.id");
}

void SetBanned(Store& store, const std::string& email, bool ban) {
  std::string lower = email;
  // Taking unsigned char matters: tolower on a negative char is undefined behaviour.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  store.Write([&](Tx& tx) {
    auto user = tx.one<int64_t>("SELECT id FROM users WHERE email=?", lower);
    if (!user) throw Fail(404, "not_found", "no user {}", email);
    // Lifting a ban clears only the date; sessions, rooms and tokens ended by the ban are not
    // brought back.
    if (!ban) {
      tx.exec("UPDATE users SET banned_at=NULL WHERE id=?", *user);
      return;
    }
    double now = Now();
    tx.exec("UPDATE users SET banned_at=? WHERE id=?", now, *user);
    tx.exec("DELETE FROM web_sessions WHERE user_id=?", *user);
    std::vector<int64_t> rooms;
    {
      // The ids are gathered and the query closed before any room is deleted, so the deletions do
      // not alter rows that a running SELECT is still walking.
      auto rows = tx.query("SELECT id FROM rooms WHERE owner_id=? AND deleted_at IS NULL ORDER BY id", *user);
      while (rows.next()) rooms.push_back(rows.i64(0));
    }
    for (int64_t room : rooms) deleteRoom(tx, room, "operator ban");
    // The person's agents elsewhere are revoked through the rooms' logs, so that their waits
    // and streams end on every server at once.
    std::vector<int64_t> agent_rooms;
    {
      auto rows = tx.query(
          "SELECT DISTINCT a.room_id FROM actors a JOIN rooms r ON r.id=a.room_id WHERE a.user_id=? AND "
          "a.kind='agent' AND a.revoked_at IS NULL AND r.deleted_at IS NULL ORDER BY a.room_id",
          *user);
      while (rows.next()) agent_rooms.push_back(rows.i64(0));
    }
    for (int64_t room : agent_rooms) revokeAgentsOf(tx, room, *user, "kiv");
    tx.exec(
        "UPDATE tokens SET revoked_at=? WHERE revoked_at IS NULL AND actor_id IN (SELECT id FROM actors WHERE "
        "user_id=?)",
        now, *user);
  });
}

void SetQuota(Store& store, const std::string& slug, int64_t bytes) {
  store.Write([&](Tx& tx) {
    // SQLite counts matched rows even if the value stays the same, so setting the same quota again
    // is not mistaken for an unknown slug.
    if (tx.exec("UPDATE rooms SET quota_bytes=? WHERE slug=?", bytes, slug) == 0)
      throw Fail(404, "not_found", "no room {}", slug);
  });
}

}  // namespace kiv::store
