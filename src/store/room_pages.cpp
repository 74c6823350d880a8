/*
 * Reads the figures and audit lines of one room for its administration pages; nothing here writes.
 * AgentStats works inside a single Read: it turns the start of the time window into a sequence
 * number through firstSeqSince, gathers four tallies keyed by actor name, then walks the agent
 * rows and looks each name up in those tallies. Joining by name is sound because a room's actor
 * names are unique. AuditLog is a plain newest-first query.
 */
#include "store/room_pages.hpp"

#include <map>
#include <optional>
#include <utility>

#include "base/clock.hpp"
#include "store/presence.hpp"

namespace kiv::store {

namespace {

// The room's first event at or after seq x: its seq and time.
std::optional<std::pair<int64_t, double>> eventFrom(Q& q, int64_t room_id, int64_t x) {
  // Sequence numbers have gaps within a room, so the lookup takes the nearest event from x on
  // instead of seq = x.
  auto rows = q.query("SELECT seq, ts FROM events WHERE room_id=? AND seq>=? ORDER BY seq LIMIT 1", room_id, x);
  if (!rows.next()) return std::nullopt;
  return std::pair{rows.i64(0), rows.real(1)};
}

// One count per name from a query of (name, number) rows.
std::map<std::string, int64_t> countsByName(Rows rows) {
  // The queries group by name, so a name comes once and the assignment overwrites nothing.
  std::map<std::string, int64_t> counts;
  while (rows.next()) counts[rows.text(0)] = rows.i64(1);
  return counts;
}

// A name without rows in the window has no group in the query, so a missing key means zero.
int64_t countOf(const std::map<std::string, int64_t>& counts, const std::string& name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// Narrows a range of sequence numbers by probing the event nearest to its middle, after settling
// the cases where the answer lies at either end of the log.
int64_t firstSeqSince(Q& q, int64_t room_id, double since) {
  auto first = eventFrom(q, room_id, 0);
  // An empty room gives 1, which still works as a lower bound for seq. A first event already
  // inside the window is itself the answer, and returning here lets the search assume that the
  // first event is too old.
  if (!first || first->second >= since) return first ? first->first : 1;
  auto rows = q.query("SELECT seq, ts FROM events WHERE room_id=? ORDER BY seq DESC LIMIT 1", room_id);
  rows.next();
  int64_t head = rows.i64(0);
  // With even the newest event too old, the bound lies past the log and a query for seq >= head +
  // 1 finds nothing.
  if (rows.real(1) < since) return head + 1;
  // The room's first event from lo on is before `since`; from hi on it is the answer's.
  int64_t lo = first->first, hi = head, found = head;
  // For example, events 3 and 10 lie before `since` and 40 after it. The range 3..40 probes 21 and
  // finds 40, so hi becomes 21; 12 also finds 40; 7 finds 10, so lo becomes 10; 11 finds 40, hi
  // becomes 11 and the loop ends with 40.
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    auto at = eventFrom(q, room_id, mid);  // exists: hi's event lies at or after mid
    if (at->second >= since) {
      hi = mid;
      // Keeps the event's own number, since mid may fall in a gap where the room has no event.
      found = at->first;
    } else {
      // Jumps to the event found, skipping the gap before it. It stays below hi, because the first
      // event from hi on is known to be recent enough.
      lo = at->first;
    }
  }
  return found;
}

std::vector<AgentStat> AgentStats(Store& store, int64_t room_id) {
  return store.Read([&](Q& q) {
    // One reading of the clock serves the window, the lock expiry and the online test, so the
    // figures agree with each other.
    double now = Now();
    double since = now - kStatsWindowSeconds;
    int64_t from = firstSeqSince(q, room_id, since);
    // The seq bound keeps the scan to the recent end of the log, while the ts condition makes the
    // exact cut: an event stamped exactly `since` is inside the bound but is not counted.
    auto events = countsByName(q.query(
        "SELECT actor, count(*) FROM events WHERE room_id=? AND seq>=? AND ts>? GROUP BY actor", room_id, from, since));
    auto messages = countsByName(
        q.query("SELECT sender, count(*) FROM messages WHERE room_id=? AND ts>? GROUP BY sender", room_id, since));
    auto bytes = countsByName(
        q.query("SELECT actor, sum(size) FROM blobs WHERE room_id=? AND ts>? GROUP BY actor", room_id, since));
    auto locks = countsByName(
        q.query("SELECT holder, count(*) FROM leases WHERE room_id=? AND expires_at>? GROUP BY holder", room_id, now));

    std::vector<AgentStat> agents;
    // The session subquery picks one row per agent, the larger id winning a tie in time, so the
    // join cannot repeat an agent. Left joins keep agents with no owner or session, whose columns
    // fall back to empty or zero. The online limit is bound first because its placeholder stands
    // in the select list, before the one for the room.
    auto rows = q.query(
        "SELECT a.id, a.name, COALESCE(u.email, ''), COALESCE(a.user_id, 0), a.created_at, a.paused_at IS NOT NULL,"
        " s.id IS NOT NULL AND s.ended_at IS NULL AND s.last_seen_at>?, COALESCE(s.last_seen_at, 0),"
        " COALESCE(s.status, ''), COALESCE(s.client, ''),"
        " (SELECT COALESCE(max(t.expires_at), 0) FROM tokens t WHERE t.actor_id=a.id AND t.revoked_at IS NULL)"
        " FROM actors a LEFT JOIN users u ON u.id=a.user_id"
        " LEFT JOIN sessions s ON s.id=(SELECT s2.id FROM sessions s2 WHERE s2.actor_id=a.id"
        "   ORDER BY s2.last_seen_at DESC, s2.id DESC LIMIT 1)"
        " WHERE a.room_id=? AND a.kind='agent' AND a.revoked_at IS NULL ORDER BY a.name",
        now - kOnlineSeconds, room_id);
    while (rows.next()) {
      AgentStat a;
      a.ID = rows.i64(0);
      a.Name = rows.text(1);
      a.OwnerEmail = rows.text(2);
      a.OwnerID = rows.i64(3);
      a.Created = rows.real(4);
      a.Paused = rows.i64(5) != 0;
      a.Online = rows.i64(6) != 0;
      a.LastSeen = rows.real(7);
      a.Status = rows.text(8);
      a.Client = rows.text(9);
      a.TokenExpires = rows.real(10);
      a.Events24h = countOf(events, a.Name);
      a.Messages24h = countOf(messages, a.Name);
      a.Bytes24h = countOf(bytes, a.Name);
      a.Locks = countOf(locks, a.Name);
      agents.push_back(std::move(a));
    }
    return agents;
  });
}

// SQLite takes a negative LIMIT as no limit at all, so callers must pass zero or more; zero gives
// an empty list.
std::vector<AuditEntry> AuditLog(Store& store, int64_t room_id, int64_t limit) {
  return store.Read([&](Q& q) {
    std::vector<AuditEntry> entries;
    // The id follows the time: ordering by both walks the (room_id, ts) index backwards.
    auto rows = q.query("SELECT ts, actor, action, detail FROM audit WHERE room_id=? ORDER BY ts DESC, id DESC LIMIT ?",
                        room_id, limit);
    while (rows.next()) entries.push_back(AuditEntry{rows.real(0), rows.text(1), rows.text(2), rows.text(3)});
    return entries;
  });
}

}  // namespace kiv::store
