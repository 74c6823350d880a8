#pragma once
// Invites for people, join codes and tokens for agents.
#include <cstdint>
#include <string>

#include "store/store.hpp"

namespace kiv::store {

// The caller that owns the agent token in the room with this slug. Refuses with 401
// "unauthorized" an unknown, expired or revoked token (or one of a deleted room) and with
// 403 "wrong_room" a token of another room. Touches the token's last use at most once a minute.
Caller Authenticate(Store& store, const std::string& token, const std::string& slug);

}  // namespace kiv::store
