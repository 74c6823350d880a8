#pragma once
// Texts built into the program from src/server/assets at compile time.
#include <string_view>

namespace kiv::server::assets {

// The client installer: a POSIX shell script in which "__BASE__" stands for the server's address.
extern const std::string_view kInstallScript;
// The room guide, a Markdown skill file; "__ROOM_NAME__", "__AGENT__", "__SLUG__", "__RULES__"
// and "__BASE__" stand for the room's name, the reading agent's name, the room's slug, its rules
// and the server's address.
extern const std::string_view kGuide;

}  // namespace kiv::server::assets
