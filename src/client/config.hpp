#pragma once
// The client's files on this machine: the configuration file with its connection profiles, and
// small per-profile cache files. Both hold secrets or per-agent state, so every write goes through
// writePrivate.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kiv::client {

// One connection of this machine to one room.
struct Profile {
  std::string url;    // base URL of the server, without trailing "/"
  std::string room;   // the room's slug in API paths
  std::string agent;  // the agent's name in the room
  std::string token;  // bearer token; never printed
};

struct Config {
  std::map<std::string, Profile> profiles;
  std::string default_name;  // "" when none
};

// KIV_CONFIG when set and not empty, else ~/.config/kiv/config.json ("." when there is no home).
std::string configPath();

// KIV_CACHE when set and not empty, else ~/.cache/kiv; created (0700) on every call, errors ignored.
std::string cacheDir();

// Writes the whole file under "<path>.tmp" (0600) in a 0700 directory and renames it into place,
// so that a reader sees the old content or the new, never a part. Throws std::runtime_error.
void writePrivate(const std::string& path, const std::string& bytes);
// The same with the file's mode and the mode of the directories it creates.
void writeReplacing(const std::string& path, const std::string& bytes, unsigned file_mode, unsigned dir_mode);

// A missing file is an empty configuration; an unreadable or undecodable one throws with the path
// in the message. The message never quotes the file's content, which holds tokens.
Config loadConfig();
void saveConfig(const Config& config);

// "<cacheDir>/<kind>-<profile name with unsafe characters as _>.json".
std::string cacheFile(const std::string& profile, const std::string& kind);

// True when the file was read and parsed; any failure is false, without a message.
bool readCache(const std::string& path, nlohmann::json& target);
// Best effort: failures are ignored.
void writeCache(const std::string& path, const nlohmann::json& value);

// Reads a whole file; throws std::system_error (errno) when it cannot.
std::string readFile(const std::string& path);


}  // namespace kiv::client
