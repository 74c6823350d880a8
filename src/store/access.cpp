/*
 * Lets people into rooms by invite and agents by join code, and decides on each request whether an
 * agent's token still holds. CreateJoinCode or ReconnectAgent makes a code, RedeemJoinCode trades
 * it for a token, Authenticate and CheckToken judge that token, and RotateToken or RevokeAgent
 * ends it. Codes and tokens are stored as hashes, so the plain text exists only in what the
 * creating call returns. Authenticate fills the store's access cache, and an entry counts only
 * while the store's access generation is the one it was read under.
 */
#include "store/access.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "store/access_cache.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// The refusal in CreateInvite spells out 100 and 30 as text, so a change to these two limits has
// to change that message too.
constexpr int64_t kMaxInviteUses = 100;
constexpr double kMaxInviteDays = 30;
constexpr size_t kInviteCodeLength = 20;
constexpr size_t kMaxClient = 120;
// Has two uses: the least time between two writes of a token's last_used_at, and the longest a
// cached token answers without its rows being read again.
constexpr double kTouchSeconds = 60;
constexpr char kBadInvite[] = "this invite has expired, was used up or was revoked";
constexpr char kBadToken[] = "invalid, expired or revoked token";
constexpr char kReplacedToken[] = "this token was replaced by a new one";
constexpr int64_t kListedRevoked = 100;

// The live invite with this code, in a live room.
struct LiveInvite {
  int64_t ID = 0;
  int64_t RoomID = 0;
  std::string Role;
  std::string Slug;
  std::string RoomName;
};

// Takes a Q so that InviteRoom can look without writing, while AcceptInvite repeats the same test
// inside its own transaction. An invite with max_uses 1 passes at uses 0 and fails at uses 1.
LiveInvite liveInvite(Q& q, const std::string& code) {
  auto rows = q.query(
      "SELECT i.id, i.room_id, i.role, r.slug, r.name FROM invites i JOIN rooms r ON r.id=i.room_id"
      " WHERE i.code_hash=? AND i.revoked_at IS NULL AND i.expires_at>? AND i.uses<i.max_uses"
      " AND r.deleted_at IS NULL",
      HashSecret(code), Now());
  // One answer covers an unknown, expired, used-up or revoked code and a deleted room, since a
  // single query rules them all out.
  if (!rows.next()) throw Fail(404, "bad_invite", kBadInvite);
  return LiveInvite{rows.i64(0), rows.i64(1), rows.text(2), rows.text(3), rows.text(4)};
}

struct AgentRow {
  std::string Name;
  // 0 when the agent's row names no person.
  int64_t UserID = 0;
  bool Revoked = false;
};

// The agent of the caller's room that the caller may manage: live, or also revoked when
// `revoked_too`.
AgentRow moderatedAgent(Tx& tx, const Caller& caller, int64_t agent_id, bool revoked_too = false) {
  // The room is part of the condition, so the id of another room's agent gets the same 404 as an
  // id that does not exist.
  auto rows = tx.query(
      "SELECT name, COALESCE(user_id, 0), revoked_at IS NOT NULL FROM actors WHERE id=? AND room_id=? AND kind='agent'",
      agent_id, caller.RoomID);
  if (!rows.next()) throw Fail(404, "not_found", "no such agent");
  AgentRow agent{rows.text(0), rows.i64(1), rows.i64(2) != 0};
  if (agent.Revoked && !revoked_too) throw Fail(404, "not_found", "no such agent");
  require(caller.CanModerate() || caller.UserID == agent.UserID, 403, "forbidden",
          "only the room's owner or the agent's person can do that");
  return agent;
}

// Join codes of an agent that were not redeemed yet stop working.
void expireCodesOf(Tx& tx, int64_t agent_id, double now) {
  // Moves the expiry to now rather than setting used_at, which stays the mark of a real
  // redemption. RedeemJoinCode wants expires_at later than its own now, so the code is dead at
  // once. Codes from CreateJoinCode carry no actor_id and are not touched.
  tx.exec("UPDATE join_codes SET expires_at=? WHERE actor_id=? AND used_at IS NULL AND expires_at>?", now, agent_id,
          now);
}

// Asks for space for one more agent: with a limit of 10, nine live agents pass and ten are
// refused. Revoked agents are not counted, so revoking one frees a place, while a paused one keeps
// its own.
void requireAgentRoom(Tx& tx, const Store& store, int64_t room_id) {
  int64_t agents =
      *tx.one<int64_t>("SELECT count(*) FROM actors WHERE room_id=? AND kind='agent' AND revoked_at IS NULL", room_id);
  int64_t limit = store.limits().AgentsPerRoom;
  require(agents < limit, 403, "agent_limit", "a room holds at most {} agents", limit);
}

std::string newJoinCode() { return randomCode(kJoinAlphabet, 4) + "-" + randomCode(kJoinAlphabet, 4); }

// Makes a typed code hash like the one handed out: " ab3d-x7kq " becomes "AB3D-X7KQ". The dash is
// not added when it is left out. This works only while kJoinAlphabet has no lowercase letters.
std::string normalisedCode(const std::string& code) {
  std::string out(trimSpace(code));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

// Has no field for the code itself: only its hash is stored, so a listed invite cannot show its
// link again.
nlohmann::json toJSONValue(const Invite& invite) {
  return {{"id", invite.ID},
          {"role", invite.Role},
          {"expires_at", invite.ExpiresAt},
          {"max_uses", invite.MaxUses},
          {"uses", invite.Uses}};
}

// Carries the token in plain text. The store keeps only the hash, so the receiver has to save it
// from this answer.
nlohmann::json toJSONValue(const Joined& joined) {
  return {{"room", joined.Room},
          {"room_name", joined.RoomName},
          {"agent", joined.Agent},
          {"token", joined.Token},
          {"expires_at", joined.ExpiresAt}};
}

std::string CreateInvite(Store& store, const Caller& caller, const std::string& role, int64_t uses, double days) {
  require(caller.CanModerate(), 403, "forbidden", "only the owner can invite");
  require(role == "member" || role == "viewer", 400, "bad_role", "role must be member or viewer");
  // Written so that NaN days fail too.
  require(uses >= 1 && uses <= kMaxInviteUses && days > 0 && days <= kMaxInviteDays, 400, "bad_value",
          "1 to 100 uses, valid up to 30 days");
  std::string code = randomCode(kCodeAlphabet, kInviteCodeLength);
  store.Write([&](Tx& tx) {
    double now = Now();
    // Days may be a fraction: 0.5 gives an expiry 43200 seconds from now.
    tx.exec(
        "INSERT INTO invites(room_id, code_hash, role, created_by, created_at, expires_at, max_uses)"
        " VALUES (?,?,?,?,?,?,?)",
        caller.RoomID, HashSecret(code), role, caller.UserID, now, now + 86400 * days, uses);
    tx.Audit(caller.RoomID, caller.Name, "invite.created", fmt::format("{}, {} uses", role, uses));
  });
  return code;
}

std::vector<Invite> Invites(Store& store, int64_t room_id) {
  return store.Read([&](Q& q) {
    std::vector<Invite> invites;
    // The conditions on the invite match those in liveInvite, so the list shows only invites that
    // can still be accepted. A change to one belongs in the other.
    auto rows = q.query(
        "SELECT id, role, expires_at, max_uses, uses FROM invites"
        " WHERE room_id=? AND revoked_at IS NULL AND expires_at>? AND uses<max_uses ORDER BY id DESC",
        room_id, Now());
    while (rows.next()) invites.push_back(Invite{rows.i64(0), rows.text(1), rows.real(2), rows.i64(3), rows.i64(4)});
    return invites;
  });
}

void RevokeInvite(Store& store, const Caller& caller, int64_t invite_id) {
  require(caller.CanModerate(), 403, "forbidden", "only the owner can revoke invites");
  store.Write([&](Tx& tx) {
    // An unknown id, another room's invite or one already revoked changes no row and raises no
    // error, so a second revocation keeps the time of the first.
    tx.exec("UPDATE invites SET revoked_at=? WHERE id=? AND room_id=? AND revoked_at IS NULL", Now(), invite_id,
            caller.RoomID);
  });
}

// Only a look: no use is counted, and the invite may still run out before AcceptInvite tests it
// again.
InviteTarget InviteRoom(Store& store, const std::string& code) {
  return store.Read([&](Q& q) {
    LiveInvite invite = liveInvite(q, code);
    return InviteTarget{invite.RoomName, invite.Role};
  });
}

std::string AcceptInvite(Store& store, const std::string& code, int64_t user_id, const std::string& email) {
  return store.Write([&](Tx& tx) {
    LiveInvite invite = liveInvite(tx, code);
    // Someone already in the room gets the slug back with the role unchanged and no use counted,
    // so an owner who opens a viewer link stays the owner.
    if (tx.one<int64_t>("SELECT 1 FROM memberships WHERE room_id=? AND user_id=?", invite.RoomID, user_id))
      return invite.Slug;
    addMember(tx, invite.RoomID, user_id, email, invite.Role);
    tx.exec("UPDATE invites SET uses=uses+1 WHERE id=?", invite.ID);
    tx.Emit(invite.RoomID, "kiv", "member.joined", email, {"*"}, {{"role", invite.Role}});
    tx.Audit(invite.RoomID, email, "member.joined", invite.Role);
    return invite.Slug;
  });
}

std::string CreateJoinCode(Store& store, const Caller& caller, const std::string& agent_name) {
  require(caller.Role != "viewer", 403, "forbidden", "viewers cannot connect agents");
  // "kiv" is refused because the room's own events are emitted under that name, as in
  // AcceptInvite.
  require(matches(patterns().agentName, agent_name) && agent_name != "all" && agent_name != "kiv", 400, "bad_name",
          "an agent name has lowercase letters, digits and ._- (up to 40)");
  std::string code = newJoinCode();
  // No event and no audit line: the code only matters once it is redeemed.
  store.Write([&](Tx& tx) {
    // Revoking keeps the agent's row, so the name of a revoked agent stays taken and
    // ReconnectAgent is its way back. The code does not reserve the name either, which is why
    // RedeemJoinCode tests it again.
    bool taken = tx.one<int64_t>("SELECT 1 FROM actors WHERE room_id=? AND name=?", caller.RoomID, agent_name).has_value();
    require(!taken, 409, "taken", "the name {} is taken in this room", agent_name);
    requireAgentRoom(tx, store, caller.RoomID);
    double now = Now();
    tx.exec(
        "INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at)"
        " VALUES (?,?,?,?,?,?)",
        caller.RoomID, HashSecret(code), agent_name, caller.UserID, now, now + kJoinCodeSeconds);
  });
  return code;
}

Joined RedeemJoinCode(Store& store, const std::string& code, const std::string& client) {
  std::string hash = HashSecret(normalisedCode(code));
  std::string description = cutUTF8(client, kMaxClient);
  return store.Write([&](Tx& tx) {
    double now = Now();
    int64_t code_id = 0, room_id = 0, creator = 0, agent_id = 0;
    Joined joined;
    {
      // The result set lives only in this inner block, so it is gone before the statements below
      // write to join_codes.
      auto rows = tx.query(
          "SELECT j.id, j.room_id, j.agent_name, j.created_by, r.slug, r.name, COALESCE(j.actor_id, 0) FROM join_codes j"
          " JOIN rooms r ON r.id=j.room_id"
          " WHERE j.code_hash=? AND j.used_at IS NULL AND j.expires_at>? AND r.deleted_at IS NULL",
          hash, now);
      if (!rows.next())
        throw Fail(404, "bad_code",
                   "this join code has expired or was used; create a new one on the room's Agents page");
      code_id = rows.i64(0);
      room_id = rows.i64(1);
      joined.Agent = rows.text(2);
      creator = rows.i64(3);
      joined.Room = rows.text(4);
      joined.RoomName = rows.text(5);
      agent_id = rows.i64(6);
    }
    // Looks at the maker's membership as it is now, not as it was when the code was made: someone
    // removed or turned into a viewer since then can no longer bring an agent in.
    auto role = tx.one<std::string>("SELECT role FROM memberships WHERE room_id=? AND user_id=?", room_id, creator);
    require(role && *role != "viewer", 403, "forbidden", "the person who created this code is no longer a member");
    // The query above wants used_at to be NULL, so from here on the code cannot give a second
    // token.
    tx.exec("UPDATE join_codes SET used_at=? WHERE id=?", now, code_id);
    // 0 marks a code from CreateJoinCode, whose agent has no row yet; ReconnectAgent stores the id
    // of an existing one.
    int64_t actor_id = agent_id;
    if (actor_id != 0) {
      // A reconnection: the agent comes back under its name, with its history, as the code's
      // maker's agent, and with this token as its only one.
      // A revoked agent counts again from now: the room's limit is checked here, where it comes
      // back, not only when its code was made.
      bool revoked = tx.one<int64_t>("SELECT 1 FROM actors WHERE id=? AND revoked_at IS NOT NULL", actor_id).has_value();
      if (revoked) requireAgentRoom(tx, store, room_id);
      tx.exec("UPDATE tokens SET revoked_at=? WHERE actor_id=? AND revoked_at IS NULL", now, actor_id);
      // paused_at is left alone, so an agent paused before the reconnection is still paused after
      // it.
      tx.exec("UPDATE actors SET revoked_at=NULL, user_id=? WHERE id=?", creator, actor_id);
    } else {
      bool taken = tx.one<int64_t>("SELECT 1 FROM actors WHERE room_id=? AND name=?", room_id, joined.Agent).has_value();
      require(!taken, 409, "taken", "the name {} was taken meanwhile", joined.Agent);
      tx.exec("INSERT INTO actors(room_id, name, kind, user_id, created_at) VALUES (?,?,'agent',?,?)", room_id,
              joined.Agent, creator, now);
      actor_id = tx.lastId();
    }
    joined.Token = randomToken("kiv_", 32);
    joined.ExpiresAt = now + kTokenSeconds;
    tx.exec("INSERT INTO tokens(actor_id, hash, created_at, expires_at) VALUES (?,?,?,?)", actor_id,
            HashSecret(joined.Token), now, joined.ExpiresAt);
    tx.Emit(room_id, joined.Agent, "agent.joined", joined.Agent, {"*"}, {{"client", description}});
    tx.Audit(room_id, joined.Agent, "agent.joined", description);
    return joined;
  });
}

namespace {

// Whether a remembered token still gives the answer the database would: nothing that can
// change it was committed since (the generation), it has not expired, and it is young enough
// that even a change made without the store's knowledge (another program writing the
// database) shows within a minute.
bool current(const CachedToken& entry, uint64_t generation, double now) {
  // The expiry test mirrors readToken, which refuses only when now is past expires_at. An entry
  // read at 1000 answers up to 1060 if nothing else ends it sooner.
  return entry.generation == generation && now <= entry.expires_at && now - entry.read_at <= kTouchSeconds;
}

// As current, and the token's touch is not due either.
bool reusable(const CachedToken& entry, uint64_t generation, double now) {
  // A last_used of 0 means never touched, so the first request always goes on to the rows. With
  // read_at 1030, last_used 1000 and now 1061 the entry is still current but not reusable:
  // Authenticate has a touch to write, while CheckToken may use it.
  return current(entry, generation, now) && entry.last_used > 0 && now - entry.last_used <= kTouchSeconds;
}

// The cache is keyed by the token's hash alone, so an entry says nothing about the slug of this
// request. The room therefore has to be compared on every path, cached or not.
Caller inRoom(Caller caller, const std::string& slug) {
  if (caller.Room != slug) throw Fail(403, "wrong_room", "this token belongs to room {}", caller.Room);
  return caller;
}

// The caller of a remembered token that may be reused now (see reusable); nothing when the
// rows are to be read.
std::optional<Caller> remembered(Store& store, const std::string& hash, std::optional<uint64_t> generation,
                                 double now) {
  // Reads inside a transaction may see changes that are rolled back later.
  if (!generation || store.InTransaction()) return std::nullopt;
  auto entry = store.accessCache().find(hash);
  if (!entry || !reusable(*entry, *generation, now)) return std::nullopt;
  return std::move(entry->caller);
}

// The token's rows as they stand, or its refusal: the generic one for a token nobody has, a
// specific one for a token that worked once, so that its agent learns why it was let go.
CachedToken readToken(Store& store, const std::string& hash, double now) {
  return store.Read([&](Q& q) {
    auto rows = q.query(
        "SELECT t.id, t.expires_at, t.revoked_at, t.last_used_at, a.id, a.name, COALESCE(a.user_id, 0), a.paused_at,"
        " a.revoked_at, r.id, r.slug, r.deleted_at, r.name"
        " FROM tokens t JOIN actors a ON a.id=t.actor_id JOIN rooms r ON r.id=a.room_id WHERE t.hash=?",
        hash);
    if (!rows.next()) throw Fail(401, "unauthorized", kBadToken);
    // The order of these tests picks the reason the agent is told. Revoking an agent revokes its
    // tokens as well, so testing the token before the agent would report "replaced" to an agent
    // that was in fact revoked.
    if (!rows.null(11)) throw Fail(401, "unauthorized", "the room {} was deleted", rows.text(10));
    if (!rows.null(8))
      throw Fail(401, "unauthorized", "agent {} was revoked; the room's owner can reconnect it on the Agents page",
                 rows.text(5));
    // The agent itself is live at this point, so its token was ended by a rotation or a
    // reconnection.
    if (!rows.null(2)) throw Fail(401, "unauthorized", kReplacedToken);
    if (now > rows.real(1))
      throw Fail(401, "unauthorized", "this token has expired; the room's owner can reconnect the agent on the Agents page");
    CachedToken f;
    f.token_id = rows.i64(0);
    f.expires_at = rows.real(1);
    f.last_used = rows.null(3) ? 0 : rows.real(3);
    f.caller.Kind = "agent";
    f.caller.Role = "agent";
    f.caller.ActorID = rows.i64(4);
    f.caller.Name = rows.text(5);
    f.caller.UserID = rows.i64(6);
    // A pause does not refuse the token; it only travels with the caller as a flag.
    f.caller.Paused = !rows.null(7);
    f.caller.RoomID = rows.i64(9);
    f.caller.Room = rows.text(10);
    f.caller.RoomName = rows.text(12);
    return f;
  });
}

}  // namespace

Caller Authenticate(Store& store, const std::string& token, const std::string& slug) {
  double now = Now();
  std::string hash = HashSecret(token);
  // Read before the rows, so that a change committed after the read moves it past the entry's.
  std::optional<uint64_t> generation = store.AccessGeneration();
  if (auto caller = remembered(store, hash, generation, now)) return inRoom(std::move(*caller), slug);
  // Rows read inside an open transaction may be undone later, so they neither fill the cache nor
  // clear an entry from it.
  bool remember = generation && !store.InTransaction();
  CachedToken found;
  try {
    found = readToken(store, hash, now);
  } catch (const Error&) {
    if (remember) store.accessCache().erase(hash);
    throw;
  }
  // A token shown to another room is refused before it counts as the agent's activity.
  if (found.caller.Room != slug) return inRoom(found.caller, slug);
  // Keeps a busy token to about one write a minute: last used at 1000, a request at 1050 writes
  // nothing and one at 1061 does.
  if (found.last_used == 0 || now - found.last_used > kTouchSeconds) {
    try {
      store.Write([&](Tx& tx) {
        // A touch changes nothing that decides access. If it moved the access generation, the
        // entry stored below would be out of date at once, and so would those of other tokens.
        tx.KeepsAccess();
        // The condition is checked again here, so that requests arriving together touch once.
        int64_t touched = tx.exec(
            "UPDATE tokens SET last_used_at=? WHERE id=? AND (last_used_at IS NULL OR last_used_at<?)", now,
            found.token_id, now - kTouchSeconds);
        // No row changed because another request touched the token first, and its transaction took
        // care of the session too.
        if (touched == 0) return;
        // Picks the agent's newest open session. Without one the subselect is NULL, which equals
        // no id, so nothing is updated.
        tx.exec(
            "UPDATE sessions SET last_seen_at=? WHERE id=(SELECT max(id) FROM sessions WHERE actor_id=? AND ended_at IS "
            "NULL)",
            now, found.caller.ActorID);
      });
      // Either this request touched, or another did within the last minute.
      found.last_used = now;
    } catch (const std::exception&) {
      // A missed touch only makes the agent look idle a little sooner; the next request tries again.
    }
  }
  if (remember) {
    found.generation = *generation;
    found.read_at = now;
    store.accessCache().put(hash, found);
  }
  return inRoom(found.caller, slug);
}

// Judges a token by its hash without counting as activity: no touch is written and the cache is
// read but not filled. Returning means the token holds for this room; a refusal is thrown. With
// `fresh` the rows are read even when a usable entry exists.
void CheckToken(Store& store, const std::string& hash, const std::string& slug, bool fresh) {
  double now = Now();
  std::optional<uint64_t> generation = store.AccessGeneration();
  if (!fresh && generation && !store.InTransaction()) {
    auto entry = store.accessCache().find(hash);
    // Tests current and not reusable, because a touch that is due does not matter to a call that
    // writes none.
    if (entry && current(*entry, *generation, now)) {
      inRoom(std::move(entry->caller), slug);
      return;
    }
  }
  try {
    inRoom(readToken(store, hash, now).caller, slug);
  } catch (const Error&) {
    // A wrong slug ends up here as well; dropping that entry only costs the next request a read.
    store.accessCache().erase(hash);
    throw;
  }
}

// Deleting the room ends access for every reader, the agent events only for the agent they are
// about: "agent.revoked" with subject a1 is true for reader a1 and false for a2. Rotation and
// reconnection count because the token used so far stops working.
bool EndsAccess(const Event& event, const std::string& reader) {
  if (event.Kind == "room.deleted") return true;
  return (event.Kind == "agent.revoked" || event.Kind == "agent.rotated" || event.Kind == "agent.reconnecting") &&
         event.Subject == reader;
}

// Updates by id alone, so the caller must already have checked its rights and that the agent is in
// this room. Leases and the audit line are left to the caller, as in RevokeAgent.
void revokeAgentRow(Tx& tx, int64_t room_id, int64_t agent_id, const std::string& name, const std::string& actor) {
  double now = Now();
  tx.exec("UPDATE actors SET revoked_at=? WHERE id=?", now, agent_id);
  tx.exec("UPDATE tokens SET revoked_at=? WHERE actor_id=? AND revoked_at IS NULL", now, agent_id);
  // A reconnect code still open would bring the agent back, since redeeming it clears revoked_at.
  expireCodesOf(tx, agent_id, now);
  tx.Emit(room_id, actor, "agent.revoked", name, {"*"});
}

AgentCode ReconnectAgent(Store& store, const Caller& caller, int64_t agent_id) {
  require(caller.Role != "viewer", 403, "forbidden", "viewers cannot connect agents");
  std::string code = newJoinCode();
  std::string name;
  store.Write([&](Tx& tx) {
    AgentRow agent = moderatedAgent(tx, caller, agent_id, true);
    name = agent.Name;
    // A live agent already has its place; only one that comes back needs a free one.
    if (agent.Revoked) requireAgentRoom(tx, store, caller.RoomID);
    double now = Now();
    // The agent's token stops working now, not when the code is redeemed: whoever holds it
    // is the reason for reconnecting.
    tx.exec("UPDATE tokens SET revoked_at=? WHERE actor_id=? AND revoked_at IS NULL", now, agent_id);
    // Runs before the insert below, so that only the newest code works and the new one is not
    // expired with the rest.
    expireCodesOf(tx, agent_id, now);
    // actor_id is what sends RedeemJoinCode down the reconnection path. A revoked agent stays
    // revoked until the code is redeemed.
    tx.exec(
        "INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at, actor_id)"
        " VALUES (?,?,?,?,?,?,?)",
        caller.RoomID, HashSecret(code), agent.Name, caller.UserID, now, now + kJoinCodeSeconds, agent_id);
    tx.Emit(caller.RoomID, caller.Name, "agent.reconnecting", agent.Name, {agent.Name});
    tx.Audit(caller.RoomID, caller.Name, "agent.reconnect", agent.Name);
  });
  return AgentCode{name, code};
}

Joined RotateToken(Store& store, const Caller& caller, const std::string& token) {
  std::string hash = HashSecret(token);
  Joined joined;
  joined.Room = caller.Room;
  joined.RoomName = caller.RoomName;
  joined.Agent = caller.Name;
  joined.Token = randomToken("kiv_", 32);
  store.Write([&](Tx& tx) {
    double now = Now();
    // Only a live token replaces itself: of two rotations with the same token, one wins.
    int64_t revoked =
        tx.exec("UPDATE tokens SET revoked_at=? WHERE hash=? AND actor_id=? AND revoked_at IS NULL", now, hash,
                caller.ActorID);
    // No row means the token is not this caller's or was revoked already.
    require(revoked == 1, 401, "unauthorized", kReplacedToken);
    // Ends any other live token of the agent. It has to come before the insert, or it would revoke
    // the new token too.
    tx.exec("UPDATE tokens SET revoked_at=? WHERE actor_id=? AND revoked_at IS NULL", now, caller.ActorID);
    joined.ExpiresAt = now + kTokenSeconds;
    tx.exec("INSERT INTO tokens(actor_id, hash, created_at, expires_at) VALUES (?,?,?,?)", caller.ActorID,
            HashSecret(joined.Token), now, joined.ExpiresAt);
    tx.Emit(caller.RoomID, caller.Name, "agent.rotated", caller.Name, {caller.Name});
    tx.Audit(caller.RoomID, caller.Name, "agent.rotated", caller.Name);
  });
  // Comes after the write, so a rotation that throws leaves the cache as it was.
  store.accessCache().erase(hash);
  return joined;
}

std::vector<RevokedAgent> RevokedAgents(Store& store, int64_t room_id) {
  return store.Read([&](Q& q) {
    std::vector<RevokedAgent> agents;
    // The left join keeps agents whose person is not set or has no users row, with "" as the
    // email. The id settles the order of agents revoked at the same moment, as when several go in
    // one transaction.
    auto rows = q.query(
        "SELECT a.id, a.name, COALESCE(a.user_id, 0), COALESCE(u.email, ''), a.revoked_at FROM actors a"
        " LEFT JOIN users u ON u.id=a.user_id"
        " WHERE a.room_id=? AND a.kind='agent' AND a.revoked_at IS NOT NULL ORDER BY a.revoked_at DESC, a.id DESC"
        " LIMIT ?",
        room_id, kListedRevoked);
    while (rows.next())
      agents.push_back(RevokedAgent{rows.i64(0), rows.text(1), rows.i64(2), rows.text(3), rows.real(4)});
    return agents;
  });
}

void SetAgentPaused(Store& store, const Caller& caller, int64_t agent_id, bool paused) {
  store.Write([&](Tx& tx) {
    // Called without revoked_too, so a revoked agent gets a 404 and cannot be paused or resumed.
    AgentRow agent = moderatedAgent(tx, caller, agent_id);
    // Pausing an agent that is already paused moves paused_at to now and emits the event again.
    if (paused) tx.exec("UPDATE actors SET paused_at=? WHERE id=?", Now(), agent_id);
    else tx.exec("UPDATE actors SET paused_at=NULL WHERE id=?", agent_id);
    std::string kind = paused ? "agent.paused" : "agent.resumed";
    tx.Emit(caller.RoomID, caller.Name, kind, agent.Name, {agent.Name});
    tx.Audit(caller.RoomID, caller.Name, kind, agent.Name);
  });
}

void RevokeAgent(Store& store, const Caller& caller, int64_t agent_id) {
  store.Write([&](Tx& tx) {
    AgentRow agent = moderatedAgent(tx, caller, agent_id);
    // Leases name their holder by name, not by id. Left in place, they would stay in the name of
    // an agent whose token no longer works. ReconnectAgent leaves them alone, as that agent is
    // expected back.
    tx.exec("DELETE FROM leases WHERE room_id=? AND holder=?", caller.RoomID, agent.Name);
    revokeAgentRow(tx, caller.RoomID, agent_id, agent.Name, caller.Name);
    tx.Audit(caller.RoomID, caller.Name, "agent.revoked", agent.Name);
  });
}

}  // namespace kiv::store
