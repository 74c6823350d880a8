#pragma once
// Texts built into the program from src/server/assets at compile time.
#include <string_view>

namespace kiv::server::assets {

// The client installer: a POSIX shell script in which "__BASE__" stands for the server's address.
extern const std::string_view kInstallScript;
// The room guide, a Markdown skill file; "__ROOM_NAME__", "__SLUG__", "__RULES__" and "__BASE__"
// stand for the room's name, its slug, its rules and the server's address, and in the YAML front
// matter's double-quoted description "__ROOM_NAME_YAML__" and "__AGENT_YAML__" for the room's
// name and the reading agent's name escaped for it.
extern const std::string_view kGuide;

}  // namespace kiv::server::assets
