#pragma once
// Registering `kiv mcp` with assistants: Codex (its project configuration and AGENTS.md),
// Claude Code (the project's .mcp.json) and any MCP client (the entry printed). Each merge keeps
// everything others wrote, changes nothing on a second run, and leaves a file it cannot read
// alone with a message (std::runtime_error naming the file).
#include <nlohmann/json.hpp>
#include <string>

#include "client/commands.hpp"
#include "client/http.hpp"

namespace kiv::client {

// The Codex table, with TOML escapes:
//   [mcp_servers.kiv]
//   command = "<program>"
//   args = ["mcp"]
//   env = { KIV_PROFILE = "<profile>" }
std::string codexSection(const std::string& program, const std::string& profile);

// `existing` (a .codex/config.toml, possibly empty) with `section` in place of its
// [mcp_servers.kiv] table and that table's sub-tables, or appended when it has none; every
// other line stays as it was. Throws when the file sets mcp_servers.kiv in a form other than
// its own table (dotted keys, an inline table), which this merge does not edit.
std::string mergeCodexConfig(const std::string& existing, const std::string& section);

// Markers around the room guide in AGENTS.md.
inline constexpr const char* kGuideBegin = "<!-- kiv:begin (written by kiv setup codex; edits here are replaced) -->";
inline constexpr const char* kGuideEnd = "<!-- kiv:end -->";

// `existing` (an AGENTS.md, possibly empty) with the guide between the markers, replacing only
// what lay between them, or appended after a blank line. Throws when only one marker is there,
// or the end marker comes first.
std::string mergeGuide(const std::string& existing, const std::string& guide);

// The guide as plain Markdown: without the skill file's front matter.
std::string guideBody(const std::string& guide);

// {"command": program, "args": args, "env": {"KIV_PROFILE": profile}}.
nlohmann::ordered_json mcpEntry(const std::string& program, const std::string& profile, bool channel);

// Sets mcpServers.kiv of a parsed .mcp.json; true when that changed anything. Throws when the
// file is no object or its mcpServers is no object.
bool mergeMcpJson(nlohmann::ordered_json& doc, const nlohmann::ordered_json& entry);

// The three commands' work, given the project folder (made absolute by the caller).
void setupCodex(Client& client, const std::string& project, Io& io);
void setupClaudeMcp(Client& client, const std::string& project, Io& io);
void printMcpSetup(const Args& args, Client& client, Io& io);

}  // namespace kiv::client
