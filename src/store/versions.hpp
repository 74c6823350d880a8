#pragma once
// Numbered versions of a path, shared by docs and versioned files: versions start at 1 and
// rise by one per write, deletion markers included; a write names the version it was based
// on, or forces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace kiv::store {

struct Head {
  int64_t version = 0;  // 0 when the path has no rows
  bool live = false;    // the head carries content (not a deletion marker)
  std::string actor;    // the head's writer; empty when there is no head
};

// The head of the path in "docs" or "files".
Head headVersion(Q& q, std::string_view table, int64_t room_id, const std::string& path);

// The version a write should take. Without force, a write without base onto a live path and
// a write whose base is not the head are refused with 409 "conflict", carrying the head's
// "version" and "actor".
int64_t nextVersion(Q& q, std::string_view table, int64_t room_id, const std::string& path,
                    std::optional<int64_t> base, bool force);

}  // namespace kiv::store
