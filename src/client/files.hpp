#pragma once
// The room's versioned files as the client sees them: version records, the secret check before an
// upload, local and remote paths, and comparing two contents for the diff command.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/http.hpp"

namespace kiv::client {

// One version of a file as the server reports it; a deletion has neither digest nor size.
struct RemoteFile {
  std::string path;
  int64_t version = 0;
  std::optional<std::string> sha;
  std::optional<int64_t> size;
  std::string actor;
  double ts = 0;
  std::string message;
};
RemoteFile decodeRemoteFile(const nlohmann::json& j);
nlohmann::ordered_json encode(const RemoteFile& f);

// The record of one version; `version` is the text given by the user, "" for the newest.
RemoteFile getMeta(Client& c, const std::string& path, const std::string& version);
// The newest version of every path that begins with the prefix, deletions only when asked for.
std::vector<RemoteFile> listFiles(Client& c, const std::string& prefix, bool deleted);
// The path's versions, newest first, at most `limit`.
std::vector<RemoteFile> history(Client& c, const std::string& path, int64_t limit);

// Why the file must not be uploaded, "" when nothing speaks against it: a credential path, remote
// or local, or credential content in a local file of at most 10 MiB (larger or unreadable files
// are not examined).
std::string secretReason(const std::string& local, const std::string& remote);

// The room path for a local file: the given remote path without leading and trailing "/", or else
// the local path cleaned. Throws when no remote path is given for a file outside this folder, and
// for a given path that checkRemotePath refuses.
std::string remotePathOf(const std::string& local, const std::string& given);

// Why the room would refuse `path` as a file path, "" when it takes it: an empty, "." or ".."
// segment ("bad path <typed in quotes>: ..."; URL rules would resolve dot segments away), or a
// path outside the room's path rule, in the server's own words ("invalid path <path in quotes>:
// relative, letters, digits and ._@=+,- / only"). Checked before an upload, so that nothing is
// stored for a write the server would refuse.
std::string remotePathProblem(const std::string& path, const std::string& typed);
// Throws remotePathProblem's message, if any.
void checkRemotePath(const std::string& path, const std::string& typed);

// `path` with redundant separators and "." elements removed and ".." elements resolved
// lexically; "." for an empty result.
std::string cleanPath(std::string_view path);

// Text unless the first 8192 bytes hold a zero byte or are not UTF-8 (a character cut off by the
// window's end does not count).
bool isText(std::string_view content);

// A Jupyter notebook as the text of its cells, each under a "### cell <n> [<type>] <id>" line;
// anything that is not such a notebook comes back unchanged.
std::string notebookText(std::string_view content);

// Prints the differences between two contents as the system's `diff -u` gives them, "identical"
// when there are none, or one line for contents that are not text. Without `full`, output of
// more than 80 lines is cut there, with a line that says how many more there are.
void printDiff(std::ostream& out, std::string_view x, const std::string& label_x, std::string_view y,
               const std::string& label_y, bool full, bool notebook);

// What a program run by runProgram wrote to its standard output, and its exit status.
struct ProgramOutput {
  int status = 0;
  std::string out;
};
// Runs the program, found on the search path, with the arguments (argv[0] is its name) and waits
// for it. Throws std::runtime_error when it cannot be started or is ended by a signal.
ProgramOutput runProgram(const std::vector<std::string>& argv);
// Whether an executable file of that name is in a folder of the search path (PATH).
bool onSearchPath(const std::string& name);

}  // namespace kiv::client
