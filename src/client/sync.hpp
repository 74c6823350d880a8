#pragma once
// Keeping a local folder and a prefix of the room's files in step. The folder's manifest holds, for
// each path, the version and content both sides last agreed on; comparing the local file and the
// server's newest version against it decides each path (the three-way decision).
//
// Paths here are relative to the synced folder, with "/" between elements.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.hpp"

namespace kiv::client {

// The last state both sides agreed on for one path. `size`, `mtime_ns`, `ctime_ns` and `ino`
// describe the local file as it was when its content was last hashed; a scan that finds all four
// unchanged reuses `sha` instead of reading the file again. A tool may set a file's modification
// time back after an edit, but not its change time, which every write and every time change
// moves. They are absent when that file could have changed in the same clock tick as the
// hashing, and an entry without all four (older manifests have only size and time) is read again.
struct ManifestEntry {
  int64_t version = 0;
  std::optional<std::string> sha;
  std::optional<int64_t> size;
  std::optional<int64_t> mtime_ns;
  std::optional<int64_t> ctime_ns;
  std::optional<uint64_t> ino;
  bool operator==(const ManifestEntry&) const = default;
};

// A conflict waiting for `merge`: the server's side when it was found.
struct ConflictEntry {
  int64_t version = 0;
  std::optional<std::string> sha;  // absent when the server side was a deletion
  bool remote_deleted = false;
  bool local_deleted = false;
  bool operator==(const ConflictEntry&) const = default;
};

struct Manifest {
  std::optional<std::string> remote;  // the room prefix without leading or trailing "/"
  std::map<std::string, ManifestEntry> files;
  std::map<std::string, ConflictEntry> conflicts;
  bool operator==(const Manifest&) const = default;
};

// "<folder>/.kiv/manifest.json".
std::string manifestPath(const std::string& folder);

// A missing manifest is an empty one (no remote); a manifest that cannot be read or decoded
// throws, naming the file: it is never silently replaced by an empty one, which would make every
// local file look new and every server file look deleted here.
Manifest loadManifest(const std::string& folder);
// Replaces the manifest atomically (a temporary file renamed into place, mode 0644 in a 0755
// ".kiv" folder), so a reader sees the old manifest or the new, never a part.
void saveManifest(const std::string& folder, const Manifest& manifest);

// The manifest as stored and back; decodeManifest throws std::runtime_error saying what is wrong.
std::string encodeManifest(const Manifest& manifest);
Manifest decodeManifest(std::string_view text);

// The nearest directory at or above `dir` whose ".kiv" folder holds "manifest.json"; "" for none.
std::string findManifest(const std::string& dir);

// The built-in ignore patterns followed by the lines of the folder's top ".kivignore" (trimmed;
// empty lines and "#" comments skipped). A missing ".kivignore" adds nothing.
std::vector<std::string> ignorePatterns(const std::string& folder);

// Shell-style match of one pattern against one text, element by element ("*" and "?" never
// match "/"; "[...]" classes with "!" or "^" negation and ranges; "\" quotes the next character).
// A malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view text);

// A path is ignored when a pattern (one trailing "/" removed) matches the path, any of its
// leading folders, or the last element of either: whatever lies inside an ignored folder is
// ignored too, at any depth, whichever side reports it.
bool ignored(std::string_view path, const std::vector<std::string>& patterns);

// One regular file found by the local scan.
struct LocalFile {
  std::string sha;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t ino = 0;
  bool settled = false;  // old enough that its size, times and inode identify its content (see ManifestEntry)
};

// Walks the folder: ignored folders are not entered, ignored files, links and special files are
// skipped, and every other file is hashed unless its manifest entry has the same size, times and
// inode and was not "racy": times within the settling window of the manifest's own write (its
// modification time) could hide a later edit, so such an entry is read again. A file counts as
// settled (its stats worth recording) when both its times are older than `now_ns` by the settling
// window. Throws on a walk or read error.
std::map<std::string, LocalFile> localFiles(const std::string& folder, const std::vector<std::string>& patterns,
                                            const std::map<std::string, ManifestEntry>& known);
std::map<std::string, LocalFile> localFiles(const std::string& folder, const std::vector<std::string>& patterns,
                                            const std::map<std::string, ManifestEntry>& known, int64_t now_ns);

// What one path needs, from the three sides' states.
struct PathState {
  bool ignored = false;
  bool conflict = false;                  // a conflict is recorded for the path
  std::optional<std::string> local;       // the local digest; absent when there is no local file
  bool listed = false;                    // the server listing has the path (a deletion included)
  int64_t remote_version = 0;             // 0 when not listed
  std::optional<std::string> remote_sha;  // absent when not listed or the newest version is a deletion
  int64_t base_version = 0;               // 0 when the manifest has no entry
  std::optional<std::string> base_sha;
};

enum class Decision {
  Skip,              // ignored
  Unresolved,        // a recorded conflict waits for merge
  Agree,             // both sides hold the same content: record it
  Forget,            // neither side has the file: drop the entry
  Push,              // changed here only
  DeleteOnServer,    // deleted here only
  Pull,              // changed on the server only
  DeleteHere,        // deleted on the server only
  Conflict,          // changed on both sides, or neither changed yet the contents differ
};

// The first case that applies, in the order of the enumeration.
Decision decide(const PathState& s);

struct SyncOptions {
  std::string folder;                 // absolute
  std::optional<std::string> remote;  // --remote as typed; nullopt when not given
  bool dry_run = false;
  std::string message;  // "" for the default
};

// One result line: "pushed", "pulled", "deleted on server", "deleted here", "CONFLICT", "REFUSED".
struct SyncLine {
  std::string label;
  std::string item;
};

struct SyncResult {
  std::string remote;
  std::vector<SyncLine> lines;
  int problems = 0;  // CONFLICT and REFUSED lines
};

// Runs one sync. The manifest is saved (unless dry_run) with every path whose transfer completed,
// also when a transfer error then ends the sync: the error is rethrown after the save, and
// `partial` (when given) receives the lines so far.
SyncResult syncFolder(Client& client, const SyncOptions& options, SyncResult* partial = nullptr);

// The first line that begins with seven "<" or seven ">" followed by a space, if any.
bool hasMergeMarkers(std::string_view content);

}  // namespace kiv::client
