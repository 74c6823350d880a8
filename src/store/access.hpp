#pragma once
// Invites for people, join codes and tokens for agents. Codes and tokens exist in clear only
// in the answer that hands them out; the database holds their HashSecret values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/event.hpp"
#include "store/store.hpp"

namespace kiv::store {

// A live invite as the room's owner sees it.
struct Invite {
  int64_t ID = 0;
  std::string Role;
  double ExpiresAt = 0;
  int64_t MaxUses = 0;
  int64_t Uses = 0;
};
nlohmann::json toJSONValue(const Invite& invite);

// What redeeming a join code gives the agent's client.
struct Joined {
  std::string Room;  // slug
  std::string RoomName;
  std::string Agent;
  std::string Token;  // in clear; shown only here
  double ExpiresAt = 0;
};
nlohmann::json toJSONValue(const Joined& joined);

// The room an invite leads to, for the page that offers to accept it.
struct InviteTarget {
  std::string RoomName;
  std::string Role;
};

inline constexpr double kJoinCodeSeconds = 900;
inline constexpr double kTokenSeconds = 7776000;

// A new invite code in clear (owner only). 400 "bad_role" unless member or viewer; 400
// "bad_value" unless 1 to 100 uses and more than 0 and at most 30 days.
std::string CreateInvite(Store& store, const Caller& caller, const std::string& role, int64_t uses, double days);
// The room's invites that are neither revoked, expired nor used up; newest first.
std::vector<Invite> Invites(Store& store, int64_t room_id);
// Revokes an invite of the caller's room (owner only). An id that matches nothing is no error.
void RevokeInvite(Store& store, const Caller& caller, int64_t invite_id);
// The room and role of a live invite; 404 "bad_invite".
InviteTarget InviteRoom(Store& store, const std::string& code);
// Makes the person a member through a live invite; gives the slug. A person who already is a
// member changes nothing and uses nothing up. 404 "bad_invite".
std::string AcceptInvite(Store& store, const std::string& code, int64_t user_id, const std::string& email);

// A one-time join code in clear for an agent of that name, valid 900 seconds. 403 "forbidden"
// for viewers, 400 "bad_name", 409 "taken", 403 "agent_limit".
std::string CreateJoinCode(Store& store, const Caller& caller, const std::string& agent_name);
// Redeems a join code (blanks around it and letter case do not matter) for the agent's token.
// 404 "bad_code" for an unknown, used or expired code, 403 "forbidden" when its maker is no
// longer a member who may connect agents, 409 "taken". A refusal leaves the code unused.
Joined RedeemJoinCode(Store& store, const std::string& code, const std::string& client);

// The caller that owns the agent token in the room with this slug. Refuses with 401
// "unauthorized" an unknown, expired or revoked token (or one of a deleted room; a token that
// worked once hears why: its room was deleted, its agent revoked, the token replaced or
// expired) and with
// 403 "wrong_room" a token of another room. Touches the token's last use and its agent's
// newest open session at most once a minute; a failed touch never fails the call.
// A token answered lately is answered from memory (the store's access cache) for as long as
// the store's access generation stays the same, the token has not expired, its touch is not
// due and the answer is less than a minute old; refusals are never remembered.
Caller Authenticate(Store& store, const std::string& token, const std::string& slug);

// Whether the caller of a live token still holds it for the room with this slug; throws the
// refusal Authenticate would give now (401 "unauthorized" with the reason, 403 "wrong_room").
// `hash` is the token's HashSecret. Unless `fresh`, a token answered under the store's
// current access generation within the last minute passes from memory; `fresh` reads the
// rows. Touches nothing. For readers that hold a request open, once their token was
// authenticated.
void CheckToken(Store& store, const std::string& hash, const std::string& slug, bool fresh);

// Whether the event may have ended the access of the reader with this name to its room: the
// room's deletion, or the reader's revocation, token rotation or reconnection. A reader that
// meets one checks its access again (CheckToken with `fresh`) before it goes on, so that the
// end comes from the log whichever process committed the change.
bool EndsAccess(const Event& event, const std::string& reader);

// A one-time join code in clear that connects an existing agent of the caller's room again
// (its owner or the agent's person), valid 900 seconds: redeemed, it gives the agent back its
// name and history with a new token. The agent's token stops working at once, earlier codes
// for it too. Works for revoked agents (then the room's agent limit applies, 403
// "agent_limit") and for live ones. Appends "agent.reconnecting" (to the agent) and the audit
// line "agent.reconnect". 403 "forbidden" for viewers and others' agents, 404 "not_found".
struct AgentCode {
  std::string Agent;  // the agent's name
  std::string Code;   // in clear; shown only here
};
AgentCode ReconnectAgent(Store& store, const Caller& caller, int64_t agent_id);

// Replaces the agent's token (the one it called with, in clear) with a new one, valid 90 days
// from now and shown only in the answer; the old one stops working at once. Appends
// "agent.rotated" and the audit line of the same name. 401 "unauthorized" when the token was
// replaced meanwhile.
Joined RotateToken(Store& store, const Caller& caller, const std::string& token);

// A revoked agent as the Agents page lists it, to offer its reconnection.
struct RevokedAgent {
  int64_t ID = 0;
  std::string Name;
  int64_t OwnerID = 0;  // the agent's person
  std::string OwnerEmail;
  double RevokedAt = 0;
};
// The room's revoked agents, most recently revoked first, at most 100.
std::vector<RevokedAgent> RevokedAgents(Store& store, int64_t room_id);

// Revokes one agent inside a write transaction: its revocation time, its tokens, its join
// codes not yet redeemed, and the event "agent.revoked" by `actor`. Leases stay.
void revokeAgentRow(Tx& tx, int64_t room_id, int64_t agent_id, const std::string& name, const std::string& actor);

// Pauses or resumes an agent of the caller's room (its owner or the agent's person): a paused
// agent reads but does not write. 404 "not_found", 403 "forbidden".
void SetAgentPaused(Store& store, const Caller& caller, int64_t agent_id, bool paused);
// Revokes an agent for good: its tokens stop working and its leases go. 404, 403 as above.
void RevokeAgent(Store& store, const Caller& caller, int64_t agent_id);

}  // namespace kiv::store
