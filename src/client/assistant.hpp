#pragma once
// Wiring a room into a Claude Code project: the room's guide as a skill, and two hooks in the
// project's local settings that run this program: one when a session starts (the room's news)
// and one after each tool use (a nudge when new messages wait). A hook never fails the
// assistant's session: it ends with status 0 and prints at most one notice.
#include <string>

#include <nlohmann/json.hpp>

#include "client/guide.hpp"
#include "client/http.hpp"

namespace kiv::client {


// Appends {"hooks": [{"type": "command", "command": command}]} to settings.hooks[event] unless
// some hook command there already contains the marker; true when it appended. A "hooks" that
// is not an object, or an event entry that is not a list, is replaced.
bool addHook(nlohmann::json& settings, const std::string& event, const std::string& command,
             const std::string& marker);

// The running program's path, symbolic links resolved when possible.
std::string selfPath();

// The inbox nudge for an unread summary ("unread", "from", "questions").
std::string nudgeText(const nlohmann::json& unread);

}  // namespace kiv::client
