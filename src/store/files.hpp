#pragma once
// Versioned files: each version binds a path of the room to one of the room's blobs, with an
// optional message, or marks the path deleted. Versions follow the rules of docs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

// Longest stored version message; longer ones are cut to this many bytes.
inline constexpr size_t kFileMessageBytes = 500;
// Characters of the message carried by the file events.
inline constexpr size_t kFileMessagePreview = 160;
// Versions a history lists when no limit is named.
inline constexpr int64_t kFileHistoryDefault = 20;

struct File {
  std::string Path;
  int64_t Version = 0;
  std::optional<std::string> SHA;  // none for a deletion marker
  std::optional<int64_t> Size;     // none for a deletion marker
  std::string Actor;
  double TS = 0;
  std::string Message;
};
nlohmann::json toJSONValue(const File& file);

// Rows of (path, version, sha, size, actor, ts, message) as records.
std::vector<File> scanFiles(Rows& rows);

// Writes the next version of the path: bound to the room's blob with this address, or a
// deletion marker when the address is empty (only of a live path, and only with a base or
// force). Emits "file.updated" or "file.deleted". Gives the version as written.
File BindFile(Store& store, const Caller& caller, const std::string& path, const std::string& sha,
              std::optional<int64_t> base, bool force, const std::string& message);

// One version (0: the head); 404 for a missing version or a deletion marker.
File GetFile(Store& store, int64_t room_id, const std::string& path, int64_t version);
// The heads of the paths that begin with the prefix, by path; deleted heads only when asked.
std::vector<File> ListFiles(Store& store, int64_t room_id, const std::string& prefix, bool deleted);
// The path's versions, newest first; a negative limit lists all.
std::vector<File> FileHistory(Store& store, int64_t room_id, const std::string& path, int64_t limit);

}  // namespace kiv::store
