#pragma once
// Agents' working sessions and the room's presence list.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

// An agent is online while its latest session is open and was seen this recently.
inline constexpr double kOnlineSeconds = 900;

struct Presence {
  std::string Name;
  std::string Kind;
  bool Online = false;
  std::string Status;
  double LastSeen = 0;
  std::string Client;
  bool Paused = false;
  // An agent with messages unread for longer than the room's pick-up time and no activity
  // since the oldest of them arrived.
  bool NotPickingUp = false;
};
nlohmann::json toJSONValue(const Presence& p);

// Starts a session for the calling agent; gives its id.
int64_t Hello(Store& store, const Caller& caller, const std::string& client);
// Sets the status of one of the caller's sessions (reopening it when it had ended).
void SetStatus(Store& store, const Caller& caller, int64_t session, const std::string& status);
// Ends one of the caller's sessions (again, when it had ended before).
void Bye(Store& store, const Caller& caller, int64_t session);
// Every actor of the room that is not revoked: agents before people, then by name.
std::vector<Presence> Who(Store& store, int64_t room_id);
// The actors of Who that are online, in Who's order. It reads the open sessions seen within
// the online window, never the room's whole membership.
std::vector<Presence> Online(Store& store, int64_t room_id);
// Ends every open session not seen for more than 30 minutes, at its last-seen time.
void EndIdleSessions(Store& store);

// Names of the room's actors (agents and people) that are not revoked.
std::set<std::string> actorNames(Q& q, int64_t room_id);

}  // namespace kiv::store
