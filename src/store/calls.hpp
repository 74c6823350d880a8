#pragma once
// Calling people: a question addressed to a person, or an urgent message, that its reader has
// not read within the room's pick-up time is mailed once: to that person, or to the room's owner
// when the reader is an agent or the message went to everybody. The delivery row holds when the
// call is due (`call_at`) and when it was made (`mailed_at`); a call is claimed in the
// transaction that records it, so that it is made once, by one node, also after a restart.
#include <cstdint>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace kiv::store {

// The room's pick-up time when none was set.
inline constexpr double kDefaultPickupSeconds = 600;
// Calls one claim takes at most.
inline constexpr int64_t kCallBatch = 50;

struct Call {
  std::string To;        // the e-mail address to call
  std::string Room;      // slug
  std::string RoomName;
  int64_t MessageID = 0;
  int64_t Thread = 0;
  std::string From;      // the message's sender
  std::string Reader;    // the reader who has not read it
  bool ReaderIsPerson = false;  // false: the owner is called about an agent or everybody
  std::string Kind;
  std::string Body;
};

// The calls due at `now`, at most `limit`, each recorded as made before it is returned. Rows
// whose message was read meanwhile, whose person turned calls off in that room, or whose
// person or room is gone are settled without a call.
std::vector<Call> ClaimCalls(Store& store, double now, int64_t limit = kCallBatch);

// The room's pick-up time in seconds.
double PickupSeconds(Q& q, int64_t room_id);
// Sets it (owner only); 60 seconds to 7 days, else 400 "bad_pickup".
void SetPickupSeconds(Store& store, const Caller& caller, double seconds);

// Whether the person turned off calls by mail in the room.
bool CallsOff(Store& store, int64_t room_id, int64_t user_id);
void SetCallsOff(Store& store, int64_t room_id, int64_t user_id, bool off);

}  // namespace kiv::store
