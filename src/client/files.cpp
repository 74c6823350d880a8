/*
 * Does the groundwork for the file commands: it decodes the server's file records, derives and
 * checks room paths, looks for reasons to refuse an upload, and prints diffs. getMeta, listFiles
 * and history all decode through decodeRemoteFile, where a missing sha comes to stand for a
 * deletion. A diff runs from printDiff through isText and, for notebooks, notebookText into two
 * temporary files, which runDiff hands to the system's diff by way of runProgram. No state is kept
 * between calls.
 */
#include "client/files.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "client/config.hpp"
#include "client/format.hpp"
#include "client/records.hpp"
#include "guard/guard.hpp"

// POSIX leaves this declaration to the program. runProgram passes it on so that the child gets the
// same environment.
extern char** environ;

namespace kiv::client {
namespace {

constexpr size_t kDiffLines = 80;
constexpr size_t kMaxRemotePath = 512;

// Lets a path typed with backslashes go through the same checks as one with slashes: "data\a.csv"
// becomes "data/a.csv".
std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A fresh private folder for the two sides of a diff, removed with its files when it goes.
class DiffFolder {
 public:
  DiffFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real folder name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-diffXXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(fmt::format("make {}: {}", pattern, std::strerror(errno)));
    path_ = pattern;
  }
  ~DiffFolder() {
    // The error_code form does not report a failed removal by throwing. An exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would hold the same path, and the first of the two to go would delete the folder under
  // the other.
  DiffFolder(const DiffFolder&) = delete;
  DiffFolder& operator=(const DiffFolder&) = delete;

  std::string write(const std::string& name, std::string_view content) const {
    std::string path = path_ + "/" + name;
    // O_EXCL makes a second write under the same name fail instead of replacing the file, and mode
    // 0600 keeps the content readable by its owner only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("create {}: {}", path, std::strerror(errno)));
    // One write may take only part of the content, so the part written is cut off and the loop
    // goes on with the rest. A call interrupted by a signal is simply repeated.
    while (!content.empty()) {
      ssize_t n = ::write(fd, content.data(), content.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close may change errno, so the cause of the failed write is saved first.
        int saved = errno;
        ::close(fd);
        throw std::runtime_error(fmt::format("write {}: {}", path, std::strerror(saved)));
      }
      content.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return path;
  }

 private:
  std::string path_;
};

// Only builds the error; the callers throw it.
std::runtime_error diffUnavailable(const std::string& why) {
  return std::runtime_error("diff is not available on this system: " + why);
}

// Exit statuses 0 and 1 are normal for diff, anything else is a failure.
std::string runDiff(const std::vector<std::string>& argv) {
  ProgramOutput run;
  try {
    run = runProgram(argv);
  } catch (const std::exception& e) {
    throw diffUnavailable(e.what());
  }
  // diff exits with 0 when the inputs are the same and 1 when they differ, and printDiff tells the
  // two apart by whether there is output.
  if (run.status == 0 || run.status == 1) return run.out;
  throw diffUnavailable(fmt::format("{} exited with status {}", argv[0], run.status));
}

// The cell's source: one text, or a list of texts joined with nothing between.
std::optional<std::string> cellSource(const nlohmann::json& cell) {
  // A missing or null source is an empty cell, while nullopt means a shape that can't be shown as
  // text and makes notebookText give up. The list ["a\n", "b"] gives "a\nb".
  const nlohmann::json* source = member(cell, "source");
  if (!source || source->is_null()) return std::string();
  if (source->is_string()) return source->get<std::string>();
  if (!source->is_array()) return std::nullopt;
  std::string out;
  for (const auto& part : *source) {
    if (!part.is_string()) return std::nullopt;
    out += part.get<std::string>();
  }
  return out;
}

}  // namespace

// Runs argv[0], looked up on PATH, and collects its standard output; argv must not be empty.
// Standard input and standard error are inherited. A nonzero exit is returned as the status, while
// a failed start or an end by signal throws.
ProgramOutput runProgram(const std::vector<std::string>& argv) {
  int pipe[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes as its
  // standard output does not carry the flag.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  std::vector<char*> args;
  // The pointers refer into argv's own strings, which must stay unchanged until the spawn. The
  // null pointer added below ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The call returns the error number itself and does not promise to set errno, so the message
  // below is made from rc.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (rc != 0) {
    ::close(pipe[0]);
    throw std::runtime_error(fmt::format("cannot run {}: {}", argv[0], std::strerror(rc)));
  }
  ProgramOutput run;
  char buf[65536];
  for (;;) {
    // The parent's write end has to be closed by now, or the end of the output would never be
    // seen. Reading comes before waitpid because a child that fills the pipe blocks until somebody
    // empties it.
    ssize_t n = ::read(pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) throw std::runtime_error(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
  run.status = WEXITSTATUS(status);
  return run;
}

bool onSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t start = 0;
  // "<=" lets an empty last entry count: for "/bin:" the second pass starts at 5, the length of
  // the text, and looks at the empty entry after the colon.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(start, colon - start));
    start = colon + 1;
    // An empty PATH entry means the current folder. An unset PATH is treated as one such entry.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Folders usually have the execute bit too, so the regular-file test is needed to keep a
    // folder of that name from matching.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

RemoteFile decodeRemoteFile(const nlohmann::json& j) {
  expectObject(j, "file");
  RemoteFile f;
  f.path = str(j, "path");
  f.version = integer(j, "version");
  // An empty sha leaves the field unset, which liveSha and the history listing take as a deletion.
  if (std::string sha = str(j, "sha"); !sha.empty()) f.sha = sha;
  f.size = optInteger(j, "size");
  f.actor = str(j, "actor");
  f.ts = number(j, "ts");
  f.message = str(j, "message");
  return f;
}

nlohmann::ordered_json encode(const RemoteFile& f) {
  // The ordered type prints the keys in the order they are set here. An absent sha or size is
  // written as null, so the keys are the same for each record.
  nlohmann::ordered_json j;
  j["path"] = f.path;
  j["version"] = f.version;
  j["sha"] = f.sha ? nlohmann::ordered_json(*f.sha) : nlohmann::ordered_json(nullptr);
  j["size"] = f.size ? nlohmann::ordered_json(*f.size) : nlohmann::ordered_json(nullptr);
  j["actor"] = f.actor;
  j["ts"] = f.ts;
  j["message"] = f.message;
  return j;
}

RemoteFile getMeta(Client& c, const std::string& path, const std::string& version) {
  Query query;
  if (!version.empty()) query["version"] = version;
  nlohmann::json reply;
  c.Call("GET", "files/" + path, query, std::nullopt, &reply);
  return decodeRemoteFile(reply);
}

std::vector<RemoteFile> listFiles(Client& c, const std::string& prefix, bool deleted) {
  Query query{{"prefix", prefix}};
  if (deleted) query["deleted"] = "1";
  nlohmann::json reply;
  c.Call("GET", "files", query, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<RemoteFile> out;
  for (const auto& item : array(reply, "files")) out.push_back(decodeRemoteFile(item));
  return out;
}

// Keeps the server's order; the diff command depends on the newest version coming first.
std::vector<RemoteFile> history(Client& c, const std::string& path, int64_t limit) {
  nlohmann::json reply;
  c.Call("GET", "files/" + path, {{"history", "1"}, {"limit", std::to_string(limit)}}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<RemoteFile> out;
  for (const auto& item : array(reply, "history")) out.push_back(decodeRemoteFile(item));
  return out;
}

std::string secretReason(const std::string& local, const std::string& remote) {
  if (std::string why = guard::PathReason(remote); !why.empty()) return why;
  // The local name is examined as well as the remote one, so giving a file another name in the
  // room does not skip the check on its own name.
  if (std::string why = guard::PathReason(slashes(local)); !why.empty()) return why;
  struct stat st;
  // An empty result also covers content that was not examined: a file that can't be read, is not a
  // regular one, or is larger than the guard's limit.
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > guard::kMaxExaminedBytes) {
    return "";
  }
  try {
    return guard::ContentReason(readFile(local));
  } catch (const std::exception&) {
    return "";
  }
}

// Works on the text alone, so the path need not exist and symbolic links are not followed.
// "a/./b//../c" collects a and b, drops b at "..", and gives "a/c".
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it unless that is itself a kept "..". With nothing to remove
      // it stays in a relative path and is dropped in a rooted one: "../../x" is unchanged,
      // "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", is the current folder, so it gives "." and
  // not an empty text.
  return out.empty() ? "." : out;
}

std::string remotePathProblem(const std::string& path, const std::string& typed) {
  // Comes first so that a dot segment gets its own message; dots are allowed characters and would
  // pass the test further down.
  if (hasDotSegment(path)) return fmt::format("bad path {}: \".\" and \"..\" segments are not allowed", quote(typed));
  if (path.empty() || path.find("//") != std::string::npos) {
    return fmt::format("bad path {}: a room path has no empty segments", quote(typed));
  }
  // 1 to 512 characters: the first of letters, digits and ._@=+,- and the others of these, blanks
  // and "/".
  auto allowed = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._@=+,-").find(c) != std::string_view::npos || (!first && (c == ' ' || c == '/'));
  };
  bool fits = path.size() <= kMaxRemotePath;
  // Stops at the first character that is not allowed. The first position is stricter, so a leading
  // "/" or blank is refused here.
  for (size_t i = 0; fits && i < path.size(); ++i) fits = allowed(path[i], i == 0);
  if (!fits) return fmt::format("invalid path {}: relative, letters, digits and ._@=+,- / only", quote(path));
  return "";
}

void checkRemotePath(const std::string& path, const std::string& typed) {
  if (std::string why = remotePathProblem(path, typed); !why.empty()) throw std::runtime_error(why);
}

std::string remotePathOf(const std::string& local, const std::string& given) {
  if (!given.empty()) {
    std::string remote = slashes(given);
    size_t first = remote.find_first_not_of('/');
    size_t last = remote.find_last_not_of('/');
    // Slashes at both ends are trimmed: "/data/x.csv/" has first 1 and last 10 and gives
    // "data/x.csv". A path of slashes alone becomes empty and fails the check below.
    remote = first == std::string::npos ? "" : remote.substr(first, last - first + 1);
    checkRemotePath(remote, given);
    return remote;
  }
  std::string remote = slashes(cleanPath(local));
  // With no remote path given, the local one has to make sense inside the room. An absolute path,
  // or one still starting with ".." after cleaning, has no such place, so the user must name it.
  if ((!local.empty() && local[0] == '/') || remote.rfind("..", 0) == 0) {
    throw std::runtime_error("give the remote path for a file outside this folder: kiv put <file> <remote path>");
  }
  checkRemotePath(remote, remote);
  return remote;
}

bool isText(std::string_view content) {
  std::string_view window = content.substr(0, guard::kBinaryProbeBytes);
  // A NUL byte marks the content as binary. Only the first kBinaryProbeBytes bytes are examined,
  // so a later NUL goes unnoticed.
  if (window.find('\0') != std::string_view::npos) return false;
  if (window.size() <= 4) return true;
  window.remove_suffix(4);
  for (size_t i = 0; i < window.size();) {
    size_t len = utf8Length(window, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Reduces a notebook to its cells' sources, so that outputs and run counts don't show up in a
// diff. It is all or nothing: if the JSON or a single cell has an unexpected shape, the content
// comes back unchanged.
std::string notebookText(std::string_view content) {
  nlohmann::json doc;
  try {
    doc = parseJSON(content);
  } catch (const std::exception&) {
    return std::string(content);
  }
  const nlohmann::json* cells = member(doc, "cells");
  if (!cells || !cells->is_array()) return std::string(content);
  std::string out;
  int number = 0;
  for (const auto& cell : *cells) {
    const nlohmann::json* type = member(cell, "cell_type");
    const nlohmann::json* id = member(cell, "id");
    std::optional<std::string> source = cell.is_object() ? cellSource(cell) : std::nullopt;
    // A missing or null type or id is accepted; any other non-string value sends the whole
    // notebook back as raw text.
    bool texts = (!type || type->is_null() || type->is_string()) && (!id || id->is_null() || id->is_string());
    if (!source || !texts) return std::string(content);
    while (!source->empty() && source->back() == '\n') source->pop_back();
    // Cells are numbered from 0, so a code cell with id "ab" and source "x=1" becomes "### cell 0
    // [code] ab" followed by "x=1". Trailing newlines were removed above, so they don't count as a
    // difference.
    out += fmt::format("### cell {} [{}] {}\n{}\n", number++, textOrEmpty(cell, "cell_type"), textOrEmpty(cell, "id"),
                       *source);
  }
  return out;
}

void printDiff(std::ostream& out, std::string_view x, const std::string& label_x, std::string_view y,
               const std::string& label_y, bool full, bool notebook) {
  if (!isText(x) || !isText(y)) {
    // Compares the bytes as given, before any notebook conversion.
    if (x == y) {
      out << "identical\n";
    } else {
      out << fmt::format("binary files differ: {} ({}) vs {} ({})\n", label_x, sizeText(static_cast<int64_t>(x.size())),
                         label_y, sizeText(static_cast<int64_t>(y.size())));
    }
    return;
  }
  // Because the diff runs on the reduced text, two notebooks that differ only in their outputs are
  // reported as identical.
  std::string a = notebook ? notebookText(x) : std::string(x);
  std::string b = notebook ? notebookText(y) : std::string(y);
  std::string diff;
  {
    // The inner block removes the folder as soon as diff has run, also when a write or the run
    // throws.
    DiffFolder folder;
    std::string path_a = folder.write("a", a);
    std::string path_b = folder.write("b", b);
    // The labels replace the temporary file names in the diff's header, so the user sees paths and
    // versions.
    diff = runDiff({"diff", "-u", "--label", label_x, "--label", label_y, path_a, path_b});
  }
  if (diff.empty()) {
    out << "identical\n";
    return;
  }
  // A last line without a newline counts as a line too.
  size_t lines = static_cast<size_t>(std::count(diff.begin(), diff.end(), '\n')) + (diff.back() == '\n' ? 0 : 1);
  if (full || lines <= kDiffLines) {
    out << diff;
    return;
  }
  size_t end = 0;
  // More than kDiffLines lines means at least kDiffLines newlines, so find succeeds on each pass
  // and end lands just after the last line shown. For 200 lines, 80 are printed and the note says
  // 120 more.
  for (size_t i = 0; i < kDiffLines; ++i) end = diff.find('\n', end) + 1;
  out << std::string_view(diff).substr(0, end);
  out << fmt::format("... {} more diff lines (--full)\n", lines - kDiffLines);
}

}  // namespace kiv::client
