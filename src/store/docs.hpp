#pragma once
// Versioned JSON docs: every write makes a new numbered version, old versions stay readable,
// writers name the version they based their change on (or force), and a deletion is a
// version without content.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

// Largest stored JSON text of one version (after encoding; for a patch, after merging).
inline constexpr size_t kMaxDocBytes = 262144;
// Versions a history lists when no limit is named.
inline constexpr int64_t kDocHistoryDefault = 20;

struct Doc {
  std::string Path;
  int64_t Version = 0;
  std::string Actor;
  double TS = 0;
  nlohmann::json Data;  // null when not carried
  bool Deleted = false;
  int64_t Bytes = 0;  // left out of the JSON form when 0
};
nlohmann::json toJSONValue(const Doc& doc);

// Inserts the next version of the path (nextVersion's rules) with the JSON text, or a
// deletion marker when there is none, and emits "doc.updated" or "doc.deleted". Makes no
// size, path or secret check of its own. Gives the new version.
int64_t writeDoc(Tx& tx, int64_t room_id, const std::string& actor, const std::string& path,
                 const std::optional<std::string>& text, std::optional<int64_t> base, bool force);

// Replaces the doc's value. Gives the new version.
int64_t PutDoc(Store& store, const Caller& caller, const std::string& path, const nlohmann::json& value,
               std::optional<int64_t> base, bool force);
// Applies a JSON Merge Patch to the head's value (null when the path is not live). A stale
// base is refused; without a base the patch applies to whatever the head is.
int64_t PatchDoc(Store& store, const Caller& caller, const std::string& path, const nlohmann::json& patch,
                 std::optional<int64_t> base);
// RFC 7396.
nlohmann::json MergePatch(const nlohmann::json& target, const nlohmann::json& patch);
// Writes a deletion marker; needs a base or force. Gives the marker's version.
int64_t DeleteDoc(Store& store, const Caller& caller, const std::string& path, std::optional<int64_t> base,
                  bool force);

// One version (0: the head, which must be live) with its value.
Doc GetDoc(Store& store, int64_t room_id, const std::string& path, int64_t version);
// The live heads of the paths that begin with the prefix, by path, without values.
std::vector<Doc> ListDocs(Store& store, int64_t room_id, const std::string& prefix);
// At most `limit` live heads whose path sorts after `after` ("" for the first), by path,
// without values. Reads only the rows of the paths it passes, whatever the room holds.
std::vector<Doc> DocsAfter(Store& store, int64_t room_id, const std::string& after, int64_t limit);
// The path's versions, newest first, without values; a negative limit lists all.
std::vector<Doc> DocHistory(Store& store, int64_t room_id, const std::string& path, int64_t limit);

}  // namespace kiv::store
