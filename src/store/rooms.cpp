/*
 * Creates, lists, changes and deletes rooms and manages who belongs to them. Each change checks
 * permissions and input first, then does its work in one Write, so the rows, the log event and the
 * audit line stand or fall together. Creating a room goes through addMember, which also gives the
 * person a human actor; RoomForUser later needs both the membership and that actor to build a
 * Caller. Deletion only stamps the room row, and lookups of live rooms filter on that stamp. The
 * lower-case helpers taking a Tx check no permissions themselves, so whoever calls them must have
 * done so.
 */
#include "store/rooms.hpp"

#include <cctype>

#include "base/text.hpp"
#include "store/access.hpp"
#include "store/presence.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// These limits are compared with string sizes, so they count bytes: a name of 31 two-byte letters
// is 62 long and is refused.
constexpr size_t kMaxRoomName = 60;
constexpr size_t kMaxSlugBase = 30;
constexpr size_t kMaxNameBase = 24;
constexpr size_t kMaxRules = 4000;
constexpr size_t kMaxReport = 4000;
constexpr size_t kMaxReportSlug = 60;

// Text made only of dashes leaves b equal to e and gives an empty string.
std::string trimDashes(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '-') ++b;
  while (e > b && text[e - 1] == '-') --e;
  return std::string(text.substr(b, e - b));
}

// Lower case, every run of bytes other than a-z and 0-9 as one "-", trimmed of "-". Works on
// bytes, so that no text (not even invalid UTF-8) can give anything but these characters.
std::string dashed(std::string_view text) {
  std::string out;
  bool run = false;
  for (unsigned char c : text) {
    // The loop variable is unsigned because std::tolower is undefined for negative values other
    // than EOF, which bytes above 127 would be as a signed char.
    c = static_cast<unsigned char>(std::tolower(c));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      run = false;
    } else if (!run) {
      out.push_back('-');
      // Remembers that the current run already has its dash, so "A  &  B" becomes "a-b".
      run = true;
    }
  }
  return trimDashes(out);
}

// The first five columns of a room query: id, slug, name, rules, quota.
Room roomColumns(const Rows& rows) {
  // Role and the counts keep their defaults here; a query that has them puts them from column 5 on
  // and its caller fills them in.
  Room room;
  room.ID = rows.i64(0);
  room.Slug = rows.text(1);
  room.Name = rows.text(2);
  room.Rules = rows.text(3);
  room.QuotaBytes = rows.i64(4);
  return room;
}

}  // namespace

nlohmann::json toJSONValue(const Room& room) {
  return {{"id", room.ID},
          {"slug", room.Slug},
          {"name", room.Name},
          {"rules", room.Rules},
          {"quota_bytes", room.QuotaBytes},
          {"role", room.Role},
          {"last_event", room.LastEvent},
          {"online", room.Online},
          {"used_bytes", room.UsedBytes},
          {"members", room.Members},
          {"agents", room.Agents}};
}

nlohmann::json toJSONValue(const Member& member) {
  return {{"user_id", member.UserID},
          {"email", member.Email},
          {"name", member.Name},
          {"role", member.Role},
          {"since", member.Since}};
}

std::string slugBase(const std::string& name) {
  std::string base = dashed(name);
  // The cut can fall right after a dash, so the shortened text is trimmed again: 29 letters, a
  // dash and more letters end up as the 29 letters.
  if (base.size() > kMaxSlugBase) base = trimDashes(std::string_view(base).substr(0, kMaxSlugBase));
  if (base.size() < 2) return "room";
  return base;
}

std::string personNameBase(const std::string& email) {
  // Without an "@" find gives npos and substr takes the whole text.
  std::string base = dashed(std::string_view(email).substr(0, email.find('@')));
  base = base.substr(0, kMaxNameBase);
  // An address whose local part has no usable character, such as "___@", leaves nothing and also
  // becomes "member".
  if (base.empty() || base == "all") return "member";
  return base;
}

// Validates the name before opening the transaction, then takes the first free slug and makes the
// creator its owner.
std::string CreateRoom(Store& store, int64_t user_id, const std::string& email, const std::string& name) {
  std::string trimmed(trimSpace(name));
  require(!trimmed.empty() && trimmed.size() <= kMaxRoomName, 400, "bad_name", "a room name has 1 to 60 characters");
  checkText(trimmed, "room name");
  std::string base = slugBase(trimmed);
  return store.Write([&](Tx& tx) {
    // Counted inside the write transaction, so the limit is checked against the same state the new
    // room is added to. Deleted rooms do not count towards it.
    int64_t owned = *tx.one<int64_t>("SELECT count(*) FROM rooms WHERE owner_id=? AND deleted_at IS NULL", user_id);
    int64_t limit = store.limits().RoomsPerUser;
    require(owned < limit, 403, "room_limit", "you can own at most {} rooms", limit);
    // The slug search that follows also sees deleted rooms, because the UNIQUE constraint on the
    // column covers them too. A taken "team" gets a random four-character suffix, drawn again
    // until the result is free.
    std::string slug = base;
    while (tx.one<int64_t>("SELECT 1 FROM rooms WHERE slug=?", slug)) slug = base + "-" + randomCode(kCodeAlphabet, 4);
    double now = Now();
    tx.exec("INSERT INTO rooms(slug, name, owner_id, quota_bytes, created_at) VALUES (?,?,?,?,?)", slug, trimmed,
            user_id, store.limits().RoomQuotaBytes, now);
    // Must be read before addMember, whose own inserts would change the last row id.
    int64_t room_id = tx.lastId();
    addMember(tx, room_id, user_id, email, "owner");
    tx.Audit(room_id, email, "room.created", trimmed);
    return slug;
  });
}

// Inserts the membership first, then looks for a human actor left from an earlier stay. The
// membership's primary key makes a second insert for a current member fail, so callers must know
// that the person is not in the room yet.
void addMember(Tx& tx, int64_t room_id, int64_t user_id, const std::string& email, const std::string& role) {
  double now = Now();
  tx.exec("INSERT INTO memberships(room_id, user_id, role, created_at) VALUES (?,?,?,?)", room_id, user_id, role, now);
  // Removing a member leaves this actor row in place, so someone who returns is found here and no
  // second name is made.
  if (tx.one<int64_t>("SELECT 1 FROM actors WHERE room_id=? AND kind='human' AND user_id=?", room_id, user_id)) return;
  std::string base = personNameBase(email);
  std::string candidate = base;
  // Agents, people and revoked actors share the room's unique names, so the probe does not filter
  // by kind or state. With "ann" and "ann-2" taken, n reaches 3 and "ann-3" is used.
  for (int n = 2; tx.one<int64_t>("SELECT 1 FROM actors WHERE room_id=? AND name=?", room_id, candidate); ++n)
    candidate = base + "-" + std::to_string(n);
  tx.exec("INSERT INTO actors(room_id, name, kind, user_id, created_at) VALUES (?,?,'human',?,?)", room_id, candidate,
          user_id, now);
}

std::vector<Room> RoomsOf(Store& store, int64_t user_id) {
  return store.Read([&](Q& q) {
    std::vector<Room> rooms;
    // A room without events takes its creation time as its last activity and is sorted by that.
    // Online counts distinct actors, so an agent with two open sessions counts once. Columns 5 to
    // 10 follow the five that roomColumns reads, and their order must match the reads below.
    auto rows = q.query(
        "SELECT r.id, r.slug, r.name, r.rules, r.quota_bytes, m.role,"
        " COALESCE((SELECT e.ts FROM events e WHERE e.room_id=r.id ORDER BY e.seq DESC LIMIT 1), r.created_at) AS last,"
        " (SELECT count(*) FROM memberships m2 WHERE m2.room_id=r.id),"
        " (SELECT count(*) FROM actors a WHERE a.room_id=r.id AND a.kind='agent' AND a.revoked_at IS NULL),"
        " (SELECT count(DISTINCT s.actor_id) FROM sessions s JOIN actors a ON a.id=s.actor_id"
        "   WHERE a.room_id=r.id AND a.kind='agent' AND s.ended_at IS NULL AND s.last_seen_at>?),"
        " (SELECT COALESCE(sum(c.size), 0) FROM chunks c WHERE c.room_id=r.id)"
        " FROM memberships m JOIN rooms r ON r.id=m.room_id"
        " WHERE m.user_id=? AND r.deleted_at IS NULL ORDER BY last DESC, r.id DESC",
        Now() - kOnlineSeconds, user_id);
    while (rows.next()) {
      Room room = roomColumns(rows);
      room.Role = rows.text(5);
      room.LastEvent = rows.real(6);
      room.Members = rows.i64(7);
      room.Agents = rows.i64(8);
      room.Online = rows.i64(9);
      room.UsedBytes = rows.i64(10);
      rooms.push_back(std::move(room));
    }
    return rooms;
  });
}

std::pair<Caller, Room> RoomForUser(Store& store, const std::string& slug, int64_t user_id) {
  return store.Read([&](Q& q) {
    // Both joins are inner ones: a missing membership or a missing human actor yields no row, just
    // as an unknown or deleted room does. The person's id is bound twice, once for each join.
    auto rows = q.query(
        "SELECT r.id, r.slug, r.name, r.rules, r.quota_bytes, m.role, a.id, a.name,"
        " (SELECT COALESCE(sum(c.size), 0) FROM chunks c WHERE c.room_id=r.id)"
        " FROM rooms r JOIN memberships m ON m.room_id=r.id AND m.user_id=?"
        " JOIN actors a ON a.room_id=r.id AND a.kind='human' AND a.user_id=?"
        " WHERE r.slug=? AND r.deleted_at IS NULL",
        user_id, user_id, slug);
    // One answer covers all those cases, so the caller cannot tell a room that does not exist from
    // one the person is not in.
    if (!rows.next()) throw Fail(404, "not_found", "no room {} for you", slug);
    Room room = roomColumns(rows);
    room.Role = rows.text(5);
    room.UsedBytes = rows.i64(8);
    Caller caller;
    caller.Kind = "human";
    caller.UserID = user_id;
    caller.RoomID = room.ID;
    caller.Room = room.Slug;
    caller.RoomName = room.Name;
    caller.Role = room.Role;
    caller.ActorID = rows.i64(6);
    caller.Name = rows.text(7);
    return std::pair{caller, room};
  });
}

Room RoomBySlug(Store& store, const std::string& slug) {
  return store.Read([&](Q& q) {
    auto rows = q.query("SELECT id, slug, name, rules, quota_bytes FROM rooms WHERE slug=? AND deleted_at IS NULL", slug);
    if (!rows.next()) throw Fail(404, "not_found", "no room {}", slug);
    return roomColumns(rows);
  });
}

void UpdateRoom(Store& store, const Caller& caller, const std::string& name, const std::string& rules) {
  require(caller.CanModerate(), 403, "forbidden", "only the owner can change the room");
  std::string trimmed(trimSpace(name));
  // Only the name is trimmed; the rules are stored as given and may be empty.
  require(!trimmed.empty() && trimmed.size() <= kMaxRoomName && rules.size() <= kMaxRules, 400, "bad_value",
          "a name of 1 to 60 characters and rules of at most 4000");
  // Both texts go through the check in one call, joined by a newline so that the end of one does
  // not run into the start of the other.
  checkText(trimmed + "\n" + rules, "room settings");
  store.Write([&](Tx& tx) {
    tx.exec("UPDATE rooms SET name=?, rules=? WHERE id=?", trimmed, rules, caller.RoomID);
    // The event carries the new name but not the rules, so a reader who needs those has to fetch
    // the room.
    tx.Emit(caller.RoomID, caller.Name, "room.updated", caller.Room, {"*"}, {{"name", trimmed}});
    tx.Audit(caller.RoomID, caller.Name, "room.updated", "name and rules");
  });
}

void DeleteRoom(Store& store, const Caller& caller) {
  require(caller.CanModerate(), 403, "forbidden", "only the owner can delete the room");
  store.Write([&](Tx& tx) { deleteRoom(tx, caller.RoomID, caller.Name); });
}

// Works in the caller's transaction, so the mark, the revoked tokens and the event become visible
// together.
void deleteRoom(Tx& tx, int64_t room_id, const std::string& actor) {
  double now = Now();
  // The condition on deleted_at makes this the guard against a repeat: a second call changes no
  // row and returns before it could add another event or audit line.
  if (tx.exec("UPDATE rooms SET deleted_at=? WHERE id=? AND deleted_at IS NULL", now, room_id) == 0) return;
  // Only tokens still in force are stamped, so those revoked earlier keep their original time. The
  // actors themselves are left unrevoked.
  tx.exec("UPDATE tokens SET revoked_at=? WHERE revoked_at IS NULL AND actor_id IN (SELECT id FROM actors WHERE room_id=?)",
          now, room_id);
  // The room's readers (long-polls, streams, the console's live timeline) learn it from the
  // log, as a reader on any process that follows it would.
  std::string slug = tx.one<std::string>("SELECT slug FROM rooms WHERE id=?", room_id).value_or("");
  tx.Emit(room_id, actor, "room.deleted", slug, {"*"});
  tx.Audit(room_id, actor, "room.deleted", "");
}

std::vector<Member> Members(Store& store, int64_t room_id) {
  return store.Read([&](Q& q) {
    std::vector<Member> members;
    // Left joins keep a membership whose user or actor row is missing, with empty text in its
    // place. Since roles sort as descending text, viewers come first, then the owner, then
    // members.
    auto rows = q.query(
        "SELECT m.user_id, COALESCE(u.email, ''), COALESCE(a.name, ''), m.role, m.created_at FROM memberships m"
        " LEFT JOIN users u ON u.id=m.user_id"
        " LEFT JOIN actors a ON a.room_id=m.room_id AND a.kind='human' AND a.user_id=m.user_id"
        " WHERE m.room_id=? ORDER BY m.role DESC, a.name",
        room_id);
    while (rows.next())
      members.push_back(Member{rows.i64(0), rows.text(1), rows.text(2), rows.text(3), rows.real(4)});
    return members;
  });
}

void SetRole(Store& store, const Caller& caller, int64_t user_id, const std::string& role) {
  // The caller's own id is refused as well, so the owner cannot step down through this call.
  require(caller.CanModerate() && user_id != caller.UserID, 403, "forbidden",
          "only the owner can change other people's roles");
  // "owner" is not accepted, so this call can never give a room a second owner.
  require(role == "member" || role == "viewer", 400, "bad_role", "role must be member or viewer");
  store.Write([&](Tx& tx) {
    // The owner's row is excluded in the statement itself, so an attempt on it ends as "no such
    // member".
    int64_t changed = tx.exec("UPDATE memberships SET role=? WHERE room_id=? AND user_id=? AND role!='owner'", role,
                              caller.RoomID, user_id);
    require(changed > 0, 404, "not_found", "no such member");
    tx.Audit(caller.RoomID, caller.Name, "member.role", fmt::format("user {} -> {}", user_id, role));
  });
}

void RemoveMember(Store& store, const Caller& caller, int64_t user_id) {
  bool self = user_id == caller.UserID;
  // The test depends on who asks: a caller who can moderate may name anyone but themselves, and
  // everybody else may name only themselves.
  require(caller.CanModerate() ? !self : self, 403, "forbidden",
          "the owner removes others; members can leave; the owner cannot leave");
  store.Write([&](Tx& tx) {
    int64_t removed =
        tx.exec("DELETE FROM memberships WHERE room_id=? AND user_id=? AND role!='owner'", caller.RoomID, user_id);
    require(removed > 0, 404, "not_found", "no such member");
    // In the same transaction as the removal, so there is no moment when the person is out of the
    // room while their agents still work.
    revokeAgentsOf(tx, caller.RoomID, user_id, caller.Name);
    tx.Audit(caller.RoomID, caller.Name, "member.removed", fmt::format("user {}", user_id));
  });
}

void revokeAgentsOf(Tx& tx, int64_t room_id, int64_t user_id, const std::string& actor) {
  // The agents are collected first and the inner block ends the query before any of them is
  // revoked, because revoking changes the rows this query selects from.
  std::vector<std::pair<int64_t, std::string>> agents;
  {
    auto rows = tx.query("SELECT id, name FROM actors WHERE room_id=? AND kind='agent' AND user_id=? AND revoked_at IS NULL",
                         room_id, user_id);
    while (rows.next()) agents.emplace_back(rows.i64(0), rows.text(1));
  }
  for (const auto& [id, name] : agents) revokeAgentRow(tx, room_id, id, name, actor);
}

void Report(Store& store, int64_t user_id, const std::string& slug, const std::string& text) {
  require(!trimSpace(text).empty() && text.size() <= kMaxReport, 400, "bad_value",
          "describe the problem in up to 4000 characters");
  store.Write([&](Tx& tx) {
    // The slug is stored as text, cut to 60 bytes, without looking the room up, so a report can
    // also name a room that is deleted or never existed.
    tx.exec("INSERT INTO reports(user_id, room_slug, text, ts) VALUES (?,?,?,?)", user_id,
            cutUTF8(slug, kMaxReportSlug), text, Now());
  });
}

}  // namespace kiv::store
