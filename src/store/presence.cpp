/*
 * Keeps one row per working session of an actor and derives the presence list from those rows on
 * every read, so no online flag is stored. Hello adds a row, SetStatus and Bye change it by its
 * id, and EndIdleSessions closes the rows left behind. Who and Online judge an actor by its latest
 * session alone, the one with the highest last_seen_at and, on a tie, the highest id.
 */
#include "store/presence.hpp"

#include "store/calls.hpp"
#include "store/util.hpp"

namespace kiv::store {

std::set<std::string> actorNames(Q& q, int64_t room_id) {
  std::set<std::string> names;
  auto rows = q.query("SELECT name FROM actors WHERE room_id=? AND revoked_at IS NULL", room_id);
  while (rows.next()) names.insert(rows.text(0));
  return names;
}

namespace {
constexpr size_t kMaxClientBytes = 200;
constexpr size_t kMaxStatusBytes = 200;
constexpr size_t kEventTextBytes = 120;
// Twice kOnlineSeconds: a session silent for 1000 s already shows as offline while its row is
// still open, and past 1800 s the row is ended too.
constexpr double kIdleSeconds = 1800;
}  // namespace

nlohmann::json toJSONValue(const Presence& p) {
  nlohmann::json out = {{"name", p.Name},         {"kind", p.Kind},     {"online", p.Online}, {"status", p.Status},
                        {"last_seen", p.LastSeen}, {"client", p.Client}, {"paused", p.Paused}};
  // Written only when true, so a reader must take a missing key as false.
  if (p.NotPickingUp) out["not_picking_up"] = true;
  return out;
}

int64_t Hello(Store& store, const Caller& caller, const std::string& client) {
  return store.Write([&](Tx& tx) {
    double now = Now();
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", caller.ActorID,
            cutUTF8(client, kMaxClientBytes), now, now);
    // Read straight after the insert, because SQLite remembers only the latest inserted row id.
    int64_t id = tx.lastId();
    tx.Emit(caller.RoomID, caller.Name, "session.hello", std::to_string(id), {},
            {{"client", cutUTF8(client, kEventTextBytes)}});
    return id;
  });
}

void SetStatus(Store& store, const Caller& caller, int64_t session, const std::string& status) {
  checkText(status, "status");
  store.Write([&](Tx& tx) {
    // The actor_id condition makes another actor's session change no row, so it gives the same 404
    // as an id that does not exist.
    int64_t changed = tx.exec(
        "UPDATE sessions SET status=?, last_seen_at=?, ended_at=NULL WHERE id=? AND actor_id=?",
        cutUTF8(status, kMaxStatusBytes), Now(), session, caller.ActorID);
    if (changed == 0) throw Fail(404, "not_found", "no session {} of yours", session);
    tx.Emit(caller.RoomID, caller.Name, "session.status", std::to_string(session), {},
            {{"status", cutUTF8(status, kEventTextBytes)}});
  });
}

void Bye(Store& store, const Caller& caller, int64_t session) {
  store.Write([&](Tx& tx) {
    // last_seen_at stays as it was, so an ended session can still be the latest one and show the
    // actor as offline.
    int64_t changed = tx.exec("UPDATE sessions SET ended_at=? WHERE id=? AND actor_id=?", Now(), session,
                              caller.ActorID);
    if (changed == 0) throw Fail(404, "not_found", "no session {} of yours", session);
    tx.Emit(caller.RoomID, caller.Name, "session.bye", std::to_string(session));
  });
}

std::vector<Presence> Who(Store& store, int64_t room_id) {
  double now = Now();
  return store.Read([&](Q& q) {
    std::vector<Presence> out;
    double pickup = PickupSeconds(q, room_id);
    // The latest session of each actor is the one seen last, ended or not.
    auto rows = q.query(
        "SELECT a.name, a.kind, a.paused_at IS NOT NULL, s.status, s.last_seen_at, s.client, s.ended_at IS NULL, "
        "s.id IS NOT NULL,"
        // The oldest unread message of the actor, along the index of unread delivery rows.
        " (SELECT min(d.sent_at) FROM deliveries d WHERE d.actor_id=a.id AND d.read_at IS NULL)"
        " FROM actors a LEFT JOIN sessions s ON s.id = ("
        "  SELECT id FROM sessions WHERE actor_id=a.id ORDER BY last_seen_at DESC, id DESC LIMIT 1) "
        "WHERE a.room_id=? AND a.revoked_at IS NULL ORDER BY a.kind='human', a.kind, a.name",
        room_id);
    while (rows.next()) {
      Presence p;
      p.Name = rows.text(0);
      p.Kind = rows.text(1);
      p.Paused = rows.i64(2) != 0;
      // Without a session the LEFT JOIN gives nulls; the defaults then stand: offline, no status,
      // last seen 0.
      if (rows.i64(7)) {
        p.Status = rows.text(3);
        p.LastSeen = rows.real(4);
        p.Client = rows.text(5);
        p.Online = rows.i64(6) != 0 && now - p.LastSeen < kOnlineSeconds;
      }
      // No unread message gives null and no flag. With a pick-up time of 600, an oldest message at
      // 1000 and now 1700, an agent last seen at 900 is flagged, one seen at 1100 is not.
      if (auto oldest = rows.optReal(8); oldest && p.Kind == "agent")
        p.NotPickingUp = now - *oldest >= pickup && p.LastSeen < *oldest;
      out.push_back(std::move(p));
    }
    return out;
  });
}

// NotPickingUp keeps its default here, since the query reads no deliveries.
std::vector<Presence> Online(Store& store, int64_t room_id) {
  double now = Now();
  return store.Read([&](Q& q) {
    std::vector<Presence> out;
    // CROSS JOIN keeps the recently seen open sessions (index sessions_open) as the outer loop.
    auto rows = q.query(
        "SELECT a.name, a.kind, a.paused_at IS NOT NULL, s.status, s.last_seen_at, s.client "
        "FROM sessions s CROSS JOIN actors a ON a.id=s.actor_id "
        "WHERE s.ended_at IS NULL AND s.last_seen_at>? AND a.room_id=? AND a.revoked_at IS NULL AND s.id = ("
        "  SELECT id FROM sessions WHERE actor_id=a.id ORDER BY last_seen_at DESC, id DESC LIMIT 1) "
        "ORDER BY a.kind='human', a.kind, a.name",
        now - kOnlineSeconds, room_id);
    while (rows.next()) {
      Presence p;
      p.Name = rows.text(0);
      p.Kind = rows.text(1);
      p.Paused = rows.i64(2) != 0;
      p.Status = rows.text(3);
      p.LastSeen = rows.real(4);
      p.Client = rows.text(5);
      p.Online = true;
      out.push_back(std::move(p));
    }
    return out;
  });
}

void EndIdleSessions(Store& store) {
  double cutoff = Now() - kIdleSeconds;
  store.Write([&](Tx& tx) {
    // Covers every room and writes no event. The end is the last sign of life, not the time of
    // this pass.
    tx.exec("UPDATE sessions SET ended_at=last_seen_at WHERE ended_at IS NULL AND last_seen_at<?", cutoff);
  });
}

}  // namespace kiv::store
