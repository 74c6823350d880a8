// Folder sync and the resolution of its conflicts: `sync` keeps a folder and a room prefix in step,
// `merge` settles one conflict that a sync recorded, on this machine only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/text.hpp"
#include "client/commands.hpp"
#include "client/config.hpp"
#include "client/files.hpp"
#include "client/sync.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSyncUsage = "sync <dir> [--remote prefix] [--dry-run] [-m message]";
constexpr const char* kMergeUsage = "merge <file> [--take mine|theirs]";
// With 45 result lines, 40 are printed, followed by "... 5 more (--json)".
constexpr size_t kShownLines = 40;
// The length of "deleted on server", the longest label of a result line, so that the items line up
// in a column.
constexpr int kLabelWidth = 17;

// Works on the text of the path, so links are not resolved. "notes/" keeps its trailing "/"
// through normalizing; it is cut off here because `merge` appends suffixes such as ".theirs" to
// the result. The root "/" stays as it is.
std::string absolute(const std::string& path) {
  std::string out = fs::absolute(fs::path(path)).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Takes errno as it stands at the call, so nothing that may change errno can come between the
// failed call and this one.
std::system_error errnoError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

void printLines(const std::vector<SyncLine>& lines, std::ostream& out) {
  for (size_t i = 0; i < lines.size() && i < kShownLines; ++i) {
    out << fmt::format("{:<{}} {}\n", lines[i].label, kLabelWidth, lines[i].item);
  }
  if (lines.size() > kShownLines) out << fmt::format("... {} more (--json)\n", lines.size() - kShownLines);
}

// Starts from an explicit array so that an empty result encodes as [] and not as null. Unlike
// printLines it has no limit on the number of lines.
nlohmann::ordered_json encodeLines(const std::vector<SyncLine>& lines) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const SyncLine& l : lines) out.push_back({{"label", l.label}, {"item", l.item}});
  return out;
}

void sync(const Args& args, Io& io) {
  if (args.arg(0).empty()) throw std::runtime_error(fmt::format("usage: kiv {}", kSyncUsage));
  SyncOptions options;
  options.folder = absolute(args.arg(0));
  struct stat st;
  if (::stat(options.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error(fmt::format("no folder {}", options.folder));
  }
  // Tests for presence, not for content: --remote with an empty value is passed on as given, and
  // only a missing option leaves nullopt.
  if (args.values.count("remote")) options.remote = args.get("remote");
  options.dry_run = args.has("dry-run");
  options.message = args.get("message");
  Client client = openClient(args.get("profile"));
  // A throw from syncFolder means `result` is never assigned, so the lines finished before it can
  // only arrive through this second object.
  SyncResult partial;
  SyncResult result;
  try {
    result = syncFolder(client, options, &partial);
  } catch (...) {
    // What was done before the error is done; say so before the error itself.
    if (!args.has("json")) printLines(partial.lines, io.out);
    throw;
  }
  emit(args, io, encodeLines(result.lines), [&] {
    if (result.lines.empty()) {
      io.out << fmt::format("{}in sync with {}\n", options.dry_run ? "dry run: " : "", quote(result.remote));
    }
    printLines(result.lines, io.out);
  });
  // The sync itself ran to its end here; status 1 tells scripts that some paths still need
  // attention.
  if (result.problems > 0) throw ExitCode(1, "");
}

// Replaces the file's content through a fresh temporary file beside it, keeping the mode of the
// file it replaces (0644 for a new one); nothing else in the folder is written over.
void replaceContent(const std::string& path, const std::string& bytes) {
  mode_t mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    fs::create_directories(fs::path(path).parent_path());  // the file and its folder were deleted here
  }
  std::string tmp = path + ".kivmerge-XXXXXX";
  // Made in the target's own folder, hence on the same file system, which rename needs to swap the
  // file in one step.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw errnoError("create " + tmp);
  auto fail = [&](const std::string& what) {
    // The error is built first because close and unlink may overwrite errno.
    auto error = errnoError(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail("write " + tmp);
    // A write may take fewer bytes than asked for; the next round continues after them.
    done += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600, so the wanted mode is set explicitly. The fsync
  // comes before the rename so that a crash does not leave the name pointing at content that never
  // reached the disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw fail("write " + tmp);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // `fail` cannot serve here: the descriptor is already closed, and it would close it a second
    // time.
    auto error = errnoError("rename " + tmp);
    ::unlink(tmp.c_str());
    throw error;
  }
}

// Counts lines that begin with the opening marker, seven "<" and a space. A marker further along a
// line does not count, and a last line without a newline is still examined.
size_t conflictBlocks(std::string_view text) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    if (text.compare(start, 8, "<<<<<<< ") == 0) ++n;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return n;
}

// diff3's merge of the three sides into F; gives the number of conflict blocks it left.
size_t mergeByDiff3(const std::string& file) {
  if (!onSearchPath("diff3")) {
    throw std::runtime_error("diff3 is not installed: choose --take mine or --take theirs, or merge by hand");
  }
  std::string base = file + ".base";
  struct stat st;
  // diff3 needs three inputs, so an empty file stands in for a base that was not kept. Texts that
  // differ between the two sides then come out as conflicts, since nothing shows which side
  // changed.
  if (::lstat(base.c_str(), &st) != 0) {
    int fd = ::open(base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw errnoError("create " + base);
    ::close(fd);
  }
  ProgramOutput run;
  try {
    run = runProgram({"diff3", "-m", "-L", "mine", "-L", "base", "-L", "theirs", file, base, file + ".theirs"});
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("diff3 failed: {}", e.what()));
  }
  // diff3 exits with 0 for a merge without conflicts, 1 for one with conflicts and 2 for trouble;
  // only the first two come with a merge that may replace the file.
  if (run.status != 0 && run.status != 1) {
    throw std::runtime_error(fmt::format("diff3 failed: exit status {}", run.status));
  }
  replaceContent(file, run.out);
  return conflictBlocks(run.out);
}

// Settles the file first, saves the manifest next and removes the side files last. When an earlier
// step throws, the manifest on disk still records the conflict and ".theirs" is still there for
// another run.
void merge(const Args& args, Io& io) {
  if (args.arg(0).empty()) throw std::runtime_error(fmt::format("usage: kiv {}", kMergeUsage));
  std::string file = absolute(args.arg(0));
  std::string folder = findManifest(fs::path(file).parent_path().string());
  if (folder.empty()) throw std::runtime_error(fmt::format("{} is not in a synced folder", file));
  Manifest manifest = loadManifest(folder);
  // Manifest keys are relative to the folder: "/work/notes/a/b.txt" in "/work/notes" is looked up
  // as "a/b.txt".
  std::string p = fs::path(file).lexically_relative(folder).generic_string();
  auto found = manifest.conflicts.find(p);
  if (found == manifest.conflicts.end()) throw std::runtime_error(fmt::format("no conflict recorded for {}", p));
  const ConflictEntry conflict = found->second;
  std::string take = args.get("take");
  size_t blocks = 0;
  if (take == "theirs") {
    if (conflict.remote_deleted) {
      // A file that is already gone is the wanted outcome, so ENOENT is no error.
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw errnoError("remove " + file);
    } else {
      replaceContent(file, readFile(file + ".theirs"));
    }
  } else if (!take.empty() && take != "mine") {
    // "mine" matches no branch that acts: the local file, or its absence, is already the answer.
    throw std::runtime_error("--take is mine or theirs");
  } else if (take.empty()) {
    if (conflict.remote_deleted || conflict.local_deleted) {
      throw std::runtime_error("one side deleted the file: choose --take mine or --take theirs");
    }
    blocks = mergeByDiff3(file);
  }
  // The server's side becomes the agreed base. If the server was at version 7 and the local text
  // was kept, the entry says 7 with the server's digest, so the next sync sees a change made here
  // only and pushes it. The empty size, times and inode force that scan to read the file again.
  if (conflict.sha || conflict.version != 0) {
    manifest.files[p] = ManifestEntry{conflict.version, conflict.sha, {}, {}, {}, {}};
  } else {
    manifest.files.erase(p);
  }
  manifest.conflicts.erase(p);
  saveManifest(folder, manifest);
  for (const std::string& side : {file + ".theirs", file + ".base"}) ::unlink(side.c_str());
  // Stays 0 unless diff3 ran, so both --take choices end here.
  if (blocks == 0) {
    io.out << fmt::format("merged {}; run kiv sync {} to push it\n", p, folder);
    return;
  }
  // Not a failure of the command: its answer, on standard output, with the status that says the
  // file still needs editing.
  throw ExitCode(1, fmt::format("{} conflict block(s) left in {}: edit them, then kiv sync {}", blocks, file, folder));
}

}  // namespace

// In each entry the first list names the options that take a value, the second the plain flags.
void addSyncCommands(CommandTable& table) {
  table["sync"] = {sync, std::string(kSyncUsage) + ": two-way sync of a folder", {"remote", "message"}, {"dry-run"}};
  table["merge"] = {merge, std::string(kMergeUsage) + ": resolve a sync conflict", {"take"}, {}};
}

}  // namespace kiv::client
