#pragma once
// The room guide: the room's rules and the kiv commands as a Markdown skill file, written by
// the server for the calling agent.
#include <cstddef>
#include <string>

#include "client/http.hpp"

namespace kiv::client {

// The most bytes of the guide that are kept; anything after them is dropped.
inline constexpr size_t kGuideLimit = 1048576;

// GET "guide" of the client's room: 15 seconds and 2 attempts; throws KivError.
std::string fetchGuide(Client& client);

}  // namespace kiv::client
