#include "store/presence.hpp"

#include "store/util.hpp"

namespace kiv::store {

std::set<std::string> actorNames(Q& q, int64_t room_id) {
  std::set<std::string> names;
  auto rows = q.query("SELECT name FROM actors WHERE room_id=? AND revoked_at IS NULL", room_id);
  while (rows.next()) names.insert(rows.text(0));
  return names;
}

}  // namespace kiv::store
