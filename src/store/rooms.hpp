#pragma once
// Rooms, memberships and people's actor names; the lookups that build a person's Caller.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

// A room as a lookup gives it. `Role` is the asking person's role; the counts and times are
// filled only by the lookups that name them.
struct Room {
  int64_t ID = 0;
  std::string Slug;
  std::string Name;
  std::string Rules;
  int64_t QuotaBytes = 0;
  std::string Role;
  double LastEvent = 0;  // time of the newest event, or the creation time
  int64_t Online = 0;    // agents with a live session seen in the last 900 seconds
  int64_t UsedBytes = 0;
  int64_t Members = 0;
  int64_t Agents = 0;  // agents not revoked
};
nlohmann::json toJSONValue(const Room& room);

struct Member {
  int64_t UserID = 0;
  std::string Email;
  std::string Name;  // the person's actor name in the room
  std::string Role;
  double Since = 0;
};
nlohmann::json toJSONValue(const Member& member);


// The slug a room name starts from: lower case, runs of other characters as "-", at most 30
// bytes, "room" when fewer than 2 characters remain.
std::string slugBase(const std::string& name);
// The actor name a person's e-mail address starts from: the local part in lower case, runs of
// other characters as "-", at most 24 bytes; "member" when empty or "all".
std::string personNameBase(const std::string& email);

// Creates a room owned by the person; gives its slug. 400 "bad_name" for a name that is not 1
// to 60 bytes once trimmed, 400 "looks_secret", 403 "room_limit" when the person already owns
// Limits.RoomsPerUser rooms.
std::string CreateRoom(Store& store, int64_t user_id, const std::string& email, const std::string& name);
// The person's rooms that are not deleted, with their counts; the most recently active first.
std::vector<Room> RoomsOf(Store& store, int64_t user_id);
// The person's Caller in the room and the room (with its usage). 404 "not_found" unless the
// room is live and the person is a member with a human actor.
std::pair<Caller, Room> RoomForUser(Store& store, const std::string& slug, int64_t user_id);
// The live room with this slug (id, slug, name, rules, quota); 404 "not_found".
Room RoomBySlug(Store& store, const std::string& slug);
// Renames the room and sets its rules (owner only); the slug never changes.
void UpdateRoom(Store& store, const Caller& caller, const std::string& name, const std::string& rules);
// Deletes the room (owner only): it disappears from every lookup and its tokens stop working.
void DeleteRoom(Store& store, const Caller& caller);
// Marks the room deleted, revokes every token of its actors and appends "room.deleted" (by
// `actor`, subject the slug, to everyone), which ends the room's waiting readers. Deleting a
// room that is already deleted changes nothing, so that its purge date stays.
void deleteRoom(Tx& tx, int64_t room_id, const std::string& actor);
// One row per membership: role text descending, then actor name.
std::vector<Member> Members(Store& store, int64_t room_id);
// Makes another member a "member" or "viewer" (owner only); the owner's role never changes.
void SetRole(Store& store, const Caller& caller, int64_t user_id, const std::string& role);
// The owner removes someone else, or a member who is not the owner leaves. The person's
// agents are revoked; the human actor stays so that old messages keep their sender.
void RemoveMember(Store& store, const Caller& caller, int64_t user_id);
// Adds the membership and, the first time the person joins the room, a human actor with a
// name unique in the room (ann, ann-2, ann-3 ...). A person coming back keeps the old name.
void addMember(Tx& tx, int64_t room_id, int64_t user_id, const std::string& email, const std::string& role);
// Revokes the room's agents of this person and their tokens, each with an "agent.revoked"
// event by `actor`. Their leases stay until they expire.
void revokeAgentsOf(Tx& tx, int64_t room_id, int64_t user_id, const std::string& actor);
// Files a report for the operator. 400 "bad_value" for blank text or more than 4000 bytes.
void Report(Store& store, int64_t user_id, const std::string& slug, const std::string& text);

}  // namespace kiv::store
