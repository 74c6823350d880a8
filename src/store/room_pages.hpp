#pragma once
// What the room's administration pages read and nothing else does: each agent with its last
// day's figures, and the room's audit trail. Every query is indexed so that its cost follows
// the last day's activity, never the room's whole history.
#include <cstdint>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace kiv::store {

// One agent of a room as its Agents tab shows it.
struct AgentStat {
  int64_t ID = 0;  // actor id
  std::string Name;
  std::string OwnerEmail;  // the person who connected it; "" when none
  int64_t OwnerID = 0;
  double Created = 0;
  bool Paused = false;
  bool Online = false;      // its latest session is open and was seen within kOnlineSeconds
  double LastSeen = 0;      // of its latest session; 0 when it never connected
  std::string Status;       // of that session
  std::string Client;       // of that session
  double TokenExpires = 0;  // latest expiry among its tokens not revoked; 0 when none
  int64_t Events24h = 0;    // the room's events whose actor is the agent, last 86400 seconds
  int64_t Messages24h = 0;  // messages it sent in the room, same window
  int64_t Bytes24h = 0;     // size of the blobs it stored in the room, same window
  int64_t Locks = 0;        // leases it holds in the room that have not expired
};

struct AuditEntry {
  double TS = 0;
  std::string Actor;
  std::string Action;
  std::string Detail;
};

inline constexpr double kStatsWindowSeconds = 86400;

// The room's agents that are not revoked, by name, with their figures.
std::vector<AgentStat> AgentStats(Store& store, int64_t room_id);
// The room's audit lines, newest first, at most `limit`.
std::vector<AuditEntry> AuditLog(Store& store, int64_t room_id, int64_t limit);

// The sequence number of the room's first event at or after `since`; one past the room's last
// event when there is none. Events are appended with the time of their commit, so time grows
// with the sequence: a binary search over the (room_id, seq) index finds the boundary in a
// few dozen probes, however long the log. A wall clock set back can misplace the boundary by
// the events of that step only.
int64_t firstSeqSince(Q& q, int64_t room_id, double since);

}  // namespace kiv::store
