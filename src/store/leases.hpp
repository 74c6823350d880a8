#pragma once
// Leases (shown to people as locks): an exclusive, expiring claim on a name within a room.
// The holder of a live lease may renew it; anybody else is refused with the holder, the
// expiry and the holder's note. The holder or the room's owner may release it early;
// otherwise the periodic sweep removes it after its expiry and tells the former holder.
// Leases are advisory: nothing else in the store consults them.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

inline constexpr double kLeaseMinTTL = 1;
inline constexpr double kLeaseMaxTTL = 604800;
// The time to live of a request that names none (or 0).
inline constexpr double kLeaseDefaultTTL = 3600;
// Longest stored note, in bytes; longer notes are cut.
inline constexpr size_t kLeaseNoteBytes = 500;
// Characters of the note carried by the acquire and renew events.
inline constexpr size_t kLeaseNotePreview = 160;

struct Lease {
  std::string Name;
  std::string Holder;
  double AcquiredAt = 0;
  double ExpiresAt = 0;
  std::string Note;
  bool Renewed = false;  // left out of the JSON form when false
};
nlohmann::json toJSONValue(const Lease& lease);

// Takes the name for the caller, or renews the caller's own live lease (keeping its
// "acquired_at"); an expired row of anybody is overwritten. A live lease of somebody else is
// refused with 409 "held" carrying "holder", "expires_at" and "note". A ttl of 0 means one hour.
Lease Acquire(Store& store, const Caller& caller, const std::string& name, const std::string& note, double ttl_s);

// The room's live leases whose name begins with the prefix, by name.
std::vector<Lease> Leases(Store& store, int64_t room_id, const std::string& prefix);

// Ends the live lease early; only its holder or a caller who can moderate may.
void Release(Store& store, const Caller& caller, const std::string& name);

// Removes every expired lease of every room, telling each former holder ("lease.expired").
// Leases renewed or taken over since their expiry are left alone.
void ExpireLeases(Store& store);

// --- the sweep's two halves, apart so that a write between them can be shown to be safe

struct ExpiredLease {
  int64_t RoomID = 0;
  std::string Name;
  std::string Holder;
  double ExpiresAt = 0;
};
// The rows of all rooms whose expiry is not later than now.
std::vector<ExpiredLease> expiredLeases(Q& q, double now);
// Deletes each row that is still exactly as read and emits "lease.expired" for it; gives the
// number removed.
int64_t removeExpired(Tx& tx, const std::vector<ExpiredLease>& rows);

}  // namespace kiv::store
