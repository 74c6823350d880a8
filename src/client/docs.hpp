#pragma once
// Pieces shared by the doc and file commands. Docs and files are versioned on the server and a
// write names the version it was based on; the client remembers, per profile, the last version of
// each doc and file it read or wrote, so that an agent's next write is based on what it saw.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/commands.hpp"
#include "client/http.hpp"

namespace kiv::client {

// The profile's "versions" cache: an object from "doc:<path>" or "file:<path>" to a version.
struct RememberedVersions {
  nlohmann::json versions = nlohmann::json::object();  // empty when the file is missing or unreadable
  std::string path;
};
RememberedVersions versions(const Client& client);

// Best effort: a cache that cannot be written is ignored.
void rememberVersion(const Client& client, const std::string& key, int64_t version);

// `given` when set, else the remembered version, else none.
std::optional<int64_t> knownVersion(const Client& client, const std::string& key, std::optional<int64_t> given);

// The JSON value of a command's argument: "-" reads all of standard input, "@name" the file
// `name`, anything else is the JSON text itself. Throws "not valid JSON: ..." when the bytes are
// not exactly one JSON value, and the file's error when it cannot be read.
nlohmann::json jsonArgument(const std::string& text, Io& io);

// A version conflict (a KivError with code "conflict", or an error wrapping one) rewritten into
// what to do next: read with `read_command`, merge, write with the server's current version as the
// base, or force. Any other error comes back unchanged.
std::exception_ptr conflictHint(std::exception_ptr error, const std::string& read_command);

}  // namespace kiv::client
