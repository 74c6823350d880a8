/*
 * Keeps a local folder and a prefix on the server in step by comparing three views: the folder as
 * scanned, the server's listing, and a manifest of what both sides last agreed on. syncFolder
 * loads the manifest and settles the prefix; Syncer::run then walks the union of all paths and
 * lets decide pick one action for each. Actions that succeed update the next manifest, which is
 * saved at the end or when an exception cuts the run short. A dry run decides the same way but
 * changes nothing on either side. Stats kept in the manifest spare hashing unchanged files again.
 */
#include "client/sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "client/config.hpp"
#include "client/files.hpp"
#include "client/transfer.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;

// These stand before the folder's own .kivignore lines, and as ignored() knows no negation, a
// folder cannot switch one off. The manifest lives in .kiv, and *.base and *.theirs are what
// conflict() writes; without these patterns a later sync would take them for new files to push.
const std::vector<std::string> kBuiltinIgnores = {".kiv", "*.base", "*.theirs", ".DS_Store", "__pycache__", "*.pyc",
                                                  ".git"};
// A file whose times are closer than this to the scan's start may still change within the same
// tick of the file system's clock without its times changing, so its stats prove nothing. The
// same holds for an entry whose times are this close to the manifest's write.
constexpr int64_t kSettleNs = 2'000'000'000;
// Files larger than this are not searched for merge markers.
constexpr int64_t kMarkerScanBytes = 10485760;

using ordered = nlohmann::ordered_json;

// Only the ends are trimmed: "/a/b/" gives "a/b", and a text of slashes alone gives "", which
// stands for no prefix.
std::string trimSlashes(std::string_view text) {
  size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of('/');
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> optText(const nlohmann::json& j, const char* name, const std::string& where) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("{}: \"{}\" is not a text", where, name));
  return it->get<std::string>();
}

// A number written with a fraction, even 3.0, is refused, because the JSON library reads it as
// floating point.
int64_t wholeNumber(const nlohmann::json& j, const char* name, const std::string& where) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) {
    throw std::runtime_error(fmt::format("{}: \"{}\" is not a whole number", where, name));
  }
  return it->get<int64_t>();
}

std::optional<int64_t> optNumber(const nlohmann::json& j, const char* name, const std::string& where) {
  if (!j.contains(name) || j[name].is_null()) return std::nullopt;
  return wholeNumber(j, name, where);
}

// Used for the inode number, which is an unsigned 64-bit value and might not fit the signed type
// the other numbers use. A negative number is refused.
std::optional<uint64_t> optUnsigned(const nlohmann::json& j, const char* name, const std::string& where) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) throw std::runtime_error(fmt::format("{}: \"{}\" is not a whole number", where, name));
  return it->get<uint64_t>();
}

// A missing key counts as false, but an explicit null is an error here, unlike in optText and
// optNumber.
bool flag(const nlohmann::json& j, const char* name, const std::string& where) {
  auto it = j.find(name);
  if (it == j.end()) return false;
  if (!it->is_boolean()) throw std::runtime_error(fmt::format("{}: \"{}\" is not true or false", where, name));
  return it->get<bool>();
}

// The result points into doc, so doc must stay alive and unmodified while it is used. A missing or
// null dictionary gives nullptr, which decodeManifest treats as empty.
const nlohmann::json* dictionary(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_object()) throw std::runtime_error(fmt::format("\"{}\" is not a dictionary", name));
  return &*it;
}

ordered orNull(const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); }

// Matches one path element against one pattern element; nullopt when the pattern is malformed.
std::optional<bool> matchElement(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0;
  // These remember the last '*' and where in the text its match ends, so a mismatch goes back
  // there and lets it take one more character. One pair is enough: once a later star is reached,
  // an earlier one need not grow. With "*.py" and "a.b.py", the star first stops at "a", fails on
  // "b", and ends up holding "a.b".
  size_t star_p = std::string_view::npos, star_t = 0;
  // Whether the class at pat[p] ('[' ... ']') holds c; sets `end` past the class.
  auto inClass = [&](size_t at, unsigned char c, size_t& end) -> std::optional<bool> {
    size_t i = at + 1;
    bool negate = i < pat.size() && (pat[i] == '!' || pat[i] == '^');
    if (negate) ++i;
    bool found = false;
    bool first = true;
    // A ']' right after the opening or the negation mark stands for itself: "[]a]" holds ']' and
    // 'a'.
    while (i < pat.size() && (pat[i] != ']' || first)) {
      first = false;
      unsigned char lo = static_cast<unsigned char>(pat[i]);
      if (lo == '\\') {
        if (++i >= pat.size()) return std::nullopt;
        lo = static_cast<unsigned char>(pat[i]);
      }
      ++i;
      unsigned char hi = lo;
      // A '-' just before the closing ']' is an ordinary character, so "[a-]" holds 'a' and '-'.
      if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
        ++i;
        hi = static_cast<unsigned char>(pat[i]);
        if (hi == '\\') {
          if (++i >= pat.size()) return std::nullopt;
          hi = static_cast<unsigned char>(pat[i]);
        }
        ++i;
        if (hi < lo) return std::nullopt;
      }
      // The loop goes on after a hit, because the rest of the class must be read to find its end
      // and any malformed range.
      if (lo <= c && c <= hi) found = true;
    }
    if (i >= pat.size()) return std::nullopt;  // no closing ']'
    end = i + 1;
    return found != negate;
  };
  while (t < text.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '*') {
        star_p = p++;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        size_t end = 0;
        std::optional<bool> in = inClass(p, static_cast<unsigned char>(text[t]), end);
        if (!in) return std::nullopt;
        if (*in) {
          p = end;
          ++t;
          continue;
        }
      } else {
        if (pc == '\\') {
          if (p + 1 >= pat.size()) return std::nullopt;
          pc = pat[p + 1];
        }
        if (pc == text[t]) {
          // pc may already be the quoted character, so the pattern itself is looked at again: a
          // backslash and its character take two places.
          p += pat[p] == '\\' ? 2 : 1;
          ++t;
          continue;
        }
      }
    }
    // With no star to fall back on, leaving the loop here keeps t short of the end, so the final
    // test gives false.
    if (star_p == std::string_view::npos) break;
    p = star_p + 1;
    t = ++star_t;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // Both sides must be used up. Stars left over match nothing, so "a*" matches "a".
  return t == text.size() && p == pat.size();
}

// Every class closes and every backslash quotes something.
bool wellFormed(std::string_view pat) {
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == '\\') {
      if (++i >= pat.size()) return false;
    } else if (pat[i] == '[') {
      size_t j = i + 1;
      // Classes are read as matchElement reads them, with a negation mark and then a first ']'
      // that stands for itself. A reversed range such as "[z-a]" passes here and is turned down
      // only in matchElement.
      if (j < pat.size() && (pat[j] == '!' || pat[j] == '^')) ++j;
      bool first = true;
      while (j < pat.size() && (pat[j] != ']' || first)) {
        first = false;
        if (pat[j] == '\\' && ++j >= pat.size()) return false;
        ++j;
      }
      if (j >= pat.size()) return false;
      i = j;
    }
  }
  return true;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and "" gives one empty piece. safeRelative
// relies on that to refuse doubled, leading and trailing slashes. The pieces are views, so the
// text must outlive them.
std::vector<std::string_view> splitSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Elements that are empty, "." or ".." would let a server's name reach outside the folder; a name
// that is not UTF-8 can be neither a room path nor a manifest key.
bool safeRelative(std::string_view path) {
  // A NUL byte would cut the path short in system calls such as lstat and open, which would then
  // act on another file.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  for (size_t i = 0; i < path.size();) {
    size_t n = utf8Length(path, i);
    if (n == 0) return false;
    i += n;
  }
  for (std::string_view part : splitSlash(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::system_error errnoError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Joins seconds and nanoseconds into one number that can be compared and stored: 5 s and 20 ns
// give 5000000020.
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t ctimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// The modification time can be set back by a program, so the change time is compared too. Inode
// and device show a file that was replaced by another under the same name.
bool sameStats(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && mtimeNs(a) == mtimeNs(b) && ctimeNs(a) == ctimeNs(b) && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

int64_t nowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Hashes the file, with its stats taken before and after: a file that changed while it was read
// is not settled, so its digest will be taken again next time.
LocalFile hashFile(const std::string& path, const struct stat& before, int64_t scan_start) {
  LocalFile f;
  f.sha = fileSHA(path);
  f.size = before.st_size;
  f.mtime_ns = mtimeNs(before);
  f.ctime_ns = ctimeNs(before);
  f.ino = before.st_ino;
  struct stat after;
  // Both times must lie more than two seconds before the scan began. With a scan starting at
  // second 100, a file last touched at 97 is settled and one touched at 98.5 is not.
  f.settled = ::lstat(path.c_str(), &after) == 0 && sameStats(before, after) &&
              std::max(f.mtime_ns, f.ctime_ns) < scan_start - kSettleNs;
  return f;
}

ManifestEntry entryFor(int64_t version, const std::optional<std::string>& sha, const LocalFile* local) {
  ManifestEntry e{version, sha, {}, {}, {}, {}};
  // Stats are kept only when the scanned content is the content being recorded. Otherwise the
  // entry has just version and digest, vouches() turns it down, and the next scan hashes the file.
  if (local && local->settled && sha && local->sha == *sha) {
    e.size = local->size;
    e.mtime_ns = local->mtime_ns;
    e.ctime_ns = local->ctime_ns;
    e.ino = local->ino;
  }
  return e;
}

// The digest a manifest entry still vouches for: every stat the same as when it was recorded,
// and recorded well before the manifest was written.
bool vouches(const ManifestEntry& e, const struct stat& st, int64_t manifest_written_ns) {
  // An entry lacking any of the stats proves nothing, which is how a freshly pulled file gets
  // hashed once. The device is not recorded, so it is not compared here.
  if (!e.sha || !e.size || !e.mtime_ns || !e.ctime_ns || !e.ino) return false;
  if (*e.size != st.st_size || *e.mtime_ns != mtimeNs(st) || *e.ctime_ns != ctimeNs(st) || *e.ino != st.st_ino) {
    return false;
  }
  return std::max(*e.mtime_ns, *e.ctime_ns) < manifest_written_ns - kSettleNs;
}

void scanFolder(const std::string& root, const std::string& rel, const std::vector<std::string>& patterns,
                const std::map<std::string, ManifestEntry>& known, int64_t scan_start, int64_t manifest_written_ns,
                std::map<std::string, LocalFile>& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) throw std::system_error(ec, "read folder " + dir);
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  for (; it != end; it.increment(ec)) {
    // symlink_status does not follow links, so a link is neither a folder nor a regular file and
    // is left out. The scan therefore cannot leave the folder or run in circles through one.
    fs::file_status st = it->symlink_status(ec);
    if (ec) throw std::system_error(ec, "read " + it->path().string());
    std::string name = it->path().filename().string();
    std::string path = rel.empty() ? name : rel + "/" + name;
    // This comes before the folder test, so an ignored folder is not read at all.
    if (ignored(path, patterns)) continue;
    if (fs::is_directory(st)) {
      entries.emplace_back(path, true);
    } else if (fs::is_regular_file(st)) {
      entries.emplace_back(path, false);
    }
  }
  // A failed increment also moves the iterator to the end, which looks like a complete listing.
  // Without this check the files not yet listed would seem deleted here, and the sync could delete
  // them on the server.
  if (ec) throw std::system_error(ec, "read folder " + dir);
  for (const auto& [path, folder] : entries) {
    if (folder) {
      scanFolder(root, path, patterns, known, scan_start, manifest_written_ns, out);
      continue;
    }
    std::string local = root + "/" + path;
    struct stat st;
    if (::lstat(local.c_str(), &st) != 0) throw errnoError("stat " + local);
    // The path may have turned into something else since it was listed.
    if (!S_ISREG(st.st_mode)) continue;
    auto k = known.find(path);
    if (k != known.end() && vouches(k->second, st, manifest_written_ns)) {
      // The digest is taken from the manifest without reading the file. It is marked settled so
      // that entryFor writes the stats down again.
      out[path] = LocalFile{*k->second.sha, st.st_size, mtimeNs(st), ctimeNs(st), st.st_ino, true};
      continue;
    }
    out[path] = hashFile(local, st, scan_start);
  }
}

std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat also finds a link whose target is missing, so such a link counts as being in the way.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every folder between the synced folder and the file is a real folder or still missing: a link
// there would carry a write or a removal outside the synced folder.
bool plainParents(const std::string& folder, const std::string& rel) {
  std::string at = folder;
  std::vector<std::string_view> parts = splitSlash(rel);
  // The last element is the file itself and is not checked. The first missing folder ends the walk
  // with true, since nothing can exist below it; any other failure counts as not plain.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at += "/";
    at += parts[i];
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// The local file is still as the scan found it (absent, or with that digest).
bool unchangedSinceScan(const std::string& path, const std::optional<std::string>& sha) {
  struct stat st;
  // An empty digest means the scan found nothing: still nothing passes, while a file that has
  // appeared since is a change. So is a folder or link where a file was.
  if (::lstat(path.c_str(), &st) != 0) return !sha && errno == ENOENT;
  if (!sha || !S_ISREG(st.st_mode)) return false;
  return fileSHA(path) == *sha;
}

void writeEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw errnoError("create " + path);
  ::close(fd);
}

// The server answers with this code when the base version sent is no longer the current one.
// Callers report that for the one path and let other errors end the sync.
bool isConflictError(const std::exception& e) {
  const KivError* k = kivErrorIn(e);
  return k && k->code() == "conflict";
}

// One sync's work on each path, collecting lines and the next manifest.
class Syncer {
 public:
  // The client, options and manifest are held by reference and must outlive this object.
  Syncer(Client& client, const SyncOptions& options, const Manifest& manifest, std::string remote,
         std::vector<std::string> patterns)
      : client_(client),
        options_(options),
        old_(manifest),
        patterns_(std::move(patterns)),
        prefix_(remote.empty() ? "" : remote + "/"),
        message_(options.message.empty() ? "sync" : options.message) {
    // Starting from a copy means that paths which are skipped, refused or unresolved keep their
    // old entries without further work.
    next_ = manifest;
    next_.remote = remote;
    result_.remote = remote;
  }

  void run() {
    std::vector<RemoteFile> listing = listFiles(client_, prefix_, true);
    for (RemoteFile& f : listing) {
      // The prefix ends with "/", so "exp/" does not take in "exp2/a". A path that is the bare
      // prefix is dropped too, as nothing would be left for its local name; "exp/a/b.txt" becomes
      // "a/b.txt".
      if (f.path.size() <= prefix_.size() || f.path.compare(0, prefix_.size(), prefix_) != 0) continue;
      std::string rel = f.path.substr(prefix_.size());
      remote_[rel] = std::move(f);
    }
    local_ = localFiles(options_.folder, patterns_, old_.files);
    // A path known to only one source still matters: one found only in the manifest is gone from
    // both sides and has to be forgotten. The set gives each path once, in sorted order.
    std::set<std::string> paths;
    for (const auto& [p, _] : local_) paths.insert(p);
    for (const auto& [p, _] : remote_) paths.insert(p);
    for (const auto& [p, _] : old_.files) paths.insert(p);
    for (const auto& [p, _] : old_.conflicts) paths.insert(p);
    try {
      for (const std::string& p : paths) one(p);
    } catch (...) {
      // Work already done has to be recorded even though the sync failed. A conflict whose .theirs
      // file was written but not noted would be refused next time because that file is in the way.
      if (!options_.dry_run) saveManifest(options_.folder, next_);
      throw;
    }
    if (!options_.dry_run && next_ != old_) saveManifest(options_.folder, next_);
  }

  const SyncResult& result() const { return result_; }

 private:
  void line(const std::string& label, const std::string& item, bool problem = false) {
    result_.lines.push_back({label, item});
    if (problem) ++result_.problems;
  }

  std::string localPath(const std::string& p) const { return options_.folder + "/" + p; }

  void one(const std::string& p) {
    PathState s;
    s.ignored = ignored(p, patterns_);
    s.conflict = old_.conflicts.count(p) > 0;
    const LocalFile* local = nullptr;
    if (auto it = local_.find(p); it != local_.end()) {
      local = &it->second;
      s.local = it->second.sha;
    }
    const RemoteFile* remote = nullptr;
    if (auto it = remote_.find(p); it != remote_.end()) {
      remote = &it->second;
      s.listed = true;
      s.remote_version = remote->version;
      s.remote_sha = remote->sha;
    }
    if (auto it = old_.files.find(p); it != old_.files.end()) {
      s.base_version = it->second.version;
      s.base_sha = it->second.sha;
    }
    Decision d = decide(s);
    // Names can come from the server, so this test stands before any action that builds a local
    // path from one. Skipped paths pass because nothing is done with them.
    if (d != Decision::Skip && !safeRelative(p)) {
      line("REFUSED", quote(p) + ": not a UTF-8 path inside this folder", true);
      return;
    }
    switch (d) {
      case Decision::Skip:
        return;
      case Decision::Unresolved:
        line("CONFLICT", p + " (unresolved: kiv merge " + localPath(p) + ")", true);
        return;
      case Decision::Agree:
        // This also covers a file made with the same content on both sides: it is recorded without
        // any transfer.
        next_.files[p] = entryFor(s.remote_version, s.remote_sha, local);
        return;
      case Decision::Forget:
        forget(p, s);
        return;
      case Decision::Push:
        return push(p, s);
      case Decision::DeleteOnServer:
        return deleteOnServer(p, s);
      case Decision::Pull:
        return pull(p, s);
      case Decision::DeleteHere:
        return deleteHere(p, s);
      case Decision::Conflict:
        return conflict(p, s);
    }
  }

  // A deletion both sides know of stays recorded with its version, so that a file made again here
  // later is pushed over that version instead of meeting it as a change on the server.
  void forget(const std::string& p, const PathState& s) {
    if (s.listed) {
      next_.files[p] = ManifestEntry{s.remote_version, std::nullopt, {}, {}, {}, {}};
    } else {
      // The server has no version for this path, not even that of a deletion, so there is nothing
      // to remember.
      next_.files.erase(p);
    }
  }

  // The local file changed between the scan and now: nothing is overwritten or removed.
  bool movedHere(const std::string& p, const PathState& s) {
    // True means the problem has been reported and the caller must stop without touching the file
    // or the manifest entry, so that the next sync decides afresh. Callers ask just before they
    // write or remove, to keep the gap since the check short.
    if (!plainParents(options_.folder, p)) {
      line("REFUSED", p + ": a folder on its way is a link", true);
      return true;
    }
    if (unchangedSinceScan(localPath(p), s.local)) return false;
    line("CONFLICT", p + " (changed here meanwhile; sync again)", true);
    return true;
  }

  void push(const std::string& p, const PathState& s) {
    std::string local = localPath(p);
    std::string server_path = prefix_ + p;
    // The refusals stand before the dry-run return, so a dry run reports them as well.
    if (std::string why = remotePathProblem(server_path, server_path); !why.empty()) {
      line("REFUSED", p + ": " + why, true);
      return;
    }
    if (std::string why = secretReason(local, server_path); !why.empty()) {
      line("REFUSED", p + ": " + why, true);
      return;
    }
    struct stat st;
    if (::stat(local.c_str(), &st) == 0 && st.st_size <= kMarkerScanBytes) {
      std::string content;
      try {
        content = readFile(local);
      } catch (const std::exception&) {
        // An unreadable file fails in the upload, with the reason.
      }
      if (hasMergeMarkers(content)) {
        line("REFUSED", p + ": it holds unresolved merge markers", true);
        return;
      }
    }
    if (options_.dry_run) {
      line("pushed", p);
      return;
    }
    BlobResult blob = uploadFile(client_, local);
    // The base is the version seen in the listing, which lets the server notice a change made
    // since. A path it did not list sends null; a deleted one that is listed sends the version of
    // its deletion.
    nlohmann::json body = {{"sha", blob.sha},
                           {"base", s.listed ? nlohmann::json(s.remote_version) : nlohmann::json(nullptr)},
                           {"message", message_}};
    nlohmann::json reply;
    try {
      client_.Call("PUT", "files/" + server_path, {}, body, &reply);
    } catch (const std::exception& e) {
      if (!isConflictError(e)) throw;
      line("CONFLICT", p + " (changed on the server meanwhile; sync again)", true);
      return;
    }
    RemoteFile written = decodeRemoteFile(reply);
    // decide chooses Push only when the scan found a local file, so at() finds it. If the file
    // changed before the upload, its new digest differs from the scanned one and entryFor leaves
    // the old stats out.
    const LocalFile* scanned = &local_.at(p);
    next_.files[p] = entryFor(written.version, blob.sha, scanned);
    line("pushed", p);
  }

  void deleteOnServer(const std::string& p, const PathState& s) {
    if (!options_.dry_run) {
      nlohmann::json reply;
      try {
        client_.Call("DELETE", "files/" + prefix_ + p,
                     {{"base", std::to_string(s.remote_version)}, {"message", message_}}, std::nullopt, &reply);
      } catch (const std::exception& e) {
        if (!isConflictError(e)) throw;
        line("CONFLICT", p + " (changed on the server meanwhile; sync again)", true);
        return;
      }
      RemoteFile marker = decodeRemoteFile(reply);
      // The deletion's own version is recorded, not the one it replaced. If the listing showed 4
      // and the deletion became 5, noting 4 would make a file created here again look like a
      // conflict.
      forget(p, PathState{.listed = true, .remote_version = marker.version});
    }
    line("deleted on server", p);
  }

  void pull(const std::string& p, const PathState& s) {
    if (!options_.dry_run) {
      if (movedHere(p, s)) return;
      std::string local = localPath(p);
      // decide returns Pull only when the server has a digest, so it can be read here without a
      // test.
      download(client_, *s.remote_sha, local);
      // The scan's stats belong to the file just replaced, so none are kept. The next sync hashes
      // the new file, finds that both sides agree, and can record its stats then.
      next_.files[p] = ManifestEntry{s.remote_version, s.remote_sha, {}, {}, {}, {}};
    }
    line("pulled", p);
  }

  void deleteHere(const std::string& p, const PathState& s) {
    if (!options_.dry_run) {
      if (movedHere(p, s)) return;
      std::string local = localPath(p);
      // A file that has vanished since the check is already in the wanted state, so ENOENT is no
      // error.
      if (::unlink(local.c_str()) != 0 && errno != ENOENT) throw errnoError("remove " + local);
      forget(p, s);
    }
    line("deleted here", p);
  }

  // The local file itself is left as it is. The other versions are put beside it, and the path is
  // reported as a conflict.
  void conflict(const std::string& p, const PathState& s) {
    if (options_.dry_run) {
      line("CONFLICT", p, true);
      return;
    }
    std::string local = localPath(p);
    std::string theirs = local + ".theirs";
    std::string base = local + ".base";
    if (!plainParents(options_.folder, p)) {
      line("REFUSED", p + ": a folder on its way is a link", true);
      return;
    }
    // The conflict files are never written over: one already there may hold someone's work.
    for (const std::string& f : {theirs, base}) {
      if (exists(f)) {
        line("REFUSED", p + ": " + lastElement(f) + " is in the way; move it and sync again", true);
        return;
      }
    }
    if (s.remote_sha) {
      download(client_, *s.remote_sha, theirs);
    } else {
      // The server's side is a deletion, so an empty .theirs stands for it. remote_deleted in the
      // entry tells this apart from a file that really is empty there.
      fs::create_directories(fs::path(theirs).parent_path());
      writeEmpty(theirs);
    }
    // Without a base digest there is no common earlier content, as when both sides created the
    // file, and no .base is written.
    if (s.base_sha) download(client_, *s.base_sha, base);
    // Once this entry is saved, decide answers Unresolved for the path until the entry is removed,
    // so a later sync neither pushes nor pulls it.
    next_.conflicts[p] = ConflictEntry{s.remote_version, s.remote_sha, !s.remote_sha, !s.local};
    line("CONFLICT",
         fmt::format("{} (both changed: {}.theirs written; kiv merge {})", p, lastElement(p), local), true);
  }

  Client& client_;
  const SyncOptions& options_;
  const Manifest& old_;
  std::vector<std::string> patterns_;
  std::string prefix_;
  std::string message_;
  Manifest next_;
  SyncResult result_;
  std::map<std::string, RemoteFile> remote_;
  std::map<std::string, LocalFile> local_;
};

}  // namespace

std::string manifestPath(const std::string& folder) { return folder + "/.kiv/manifest.json"; }

std::string encodeManifest(const Manifest& m) {
  ordered files = ordered::object();
  for (const auto& [p, e] : m.files) {
    ordered entry{{"version", e.version}, {"sha", orNull(e.sha)}};
    // The four stats are written together or not at all, since vouches() needs the full set.
    if (e.size && e.mtime_ns && e.ctime_ns && e.ino) {
      entry["size"] = *e.size;
      entry["mtime_ns"] = *e.mtime_ns;
      entry["ctime_ns"] = *e.ctime_ns;
      entry["ino"] = *e.ino;
    }
    files[p] = std::move(entry);
  }
  ordered conflicts = ordered::object();
  for (const auto& [p, c] : m.conflicts) {
    conflicts[p] = ordered{{"version", c.version},
                           {"sha", orNull(c.sha)},
                           {"remote_deleted", c.remote_deleted},
                           {"local_deleted", c.local_deleted}};
  }
  ordered doc{{"remote", orNull(m.remote)}, {"files", std::move(files)}, {"conflicts", std::move(conflicts)}};
  // With strict, text that is not UTF-8 throws. Replacing the bad bytes would store the entry
  // under another path.
  return doc.dump(1, ' ', false, ordered::error_handler_t::strict) + "\n";
}

Manifest decodeManifest(std::string_view text) {
  nlohmann::json doc = parseJSON(text);
  if (!doc.is_object()) throw std::runtime_error("it is not a JSON object");
  Manifest m;
  m.remote = optText(doc, "remote", "the manifest");
  // syncFolder compares this text directly and Syncer adds the "/" itself, so a slash at either
  // end would break both.
  if (m.remote && *m.remote != trimSlashes(*m.remote)) {
    throw std::runtime_error("\"remote\" begins or ends with \"/\"");
  }
  if (const nlohmann::json* files = dictionary(doc, "files")) {
    for (const auto& [p, e] : files->items()) {
      std::string where = fmt::format("files[{}]", quote(p));
      if (!e.is_object()) throw std::runtime_error(where + " is not a dictionary");
      // Each stat may be missing: an entry with only some of them still loads, and its file is
      // simply hashed again. Keys not named here are ignored and vanish at the next write.
      m.files[p] = ManifestEntry{wholeNumber(e, "version", where), optText(e, "sha", where),
                                 optNumber(e, "size", where),    optNumber(e, "mtime_ns", where),
                                 optNumber(e, "ctime_ns", where), optUnsigned(e, "ino", where)};
    }
  }
  if (const nlohmann::json* conflicts = dictionary(doc, "conflicts")) {
    for (const auto& [p, c] : conflicts->items()) {
      std::string where = fmt::format("conflicts[{}]", quote(p));
      if (!c.is_object()) throw std::runtime_error(where + " is not a dictionary");
      m.conflicts[p] = ConflictEntry{wholeNumber(c, "version", where), optText(c, "sha", where),
                                     flag(c, "remote_deleted", where), flag(c, "local_deleted", where)};
    }
  }
  return m;
}

Manifest loadManifest(const std::string& folder) {
  std::string path = manifestPath(folder);
  std::string text;
  try {
    text = readFile(path);
  } catch (const std::system_error& e) {
    // Only a missing manifest means a first sync. Taking another read error for one would lose the
    // record of what both sides agreed on, and files deleted here could come back.
    if (e.code() == std::errc::no_such_file_or_directory) return Manifest{};
    throw std::runtime_error(fmt::format("cannot read the manifest {}: {}", path, e.code().message()));
  }
  try {
    return decodeManifest(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format(
        "the manifest {} is damaged ({}); nothing was changed: repair it, or move it away to sync this folder "
        "as new",
        path, jsonComplaint(e)));
  }
}

void saveManifest(const std::string& folder, const Manifest& manifest) {
  writeReplacing(manifestPath(folder), encodeManifest(manifest), 0644, 0755);
}

std::string findManifest(const std::string& dir) {
  // Climbs from dir towards the root, whose parent is itself, which ends the loop. Normalizing
  // removes ".." by its text alone, without following links.
  for (fs::path at = fs::path(dir).lexically_normal();; at = at.parent_path()) {
    std::string candidate = at.string();
    if (candidate.size() > 1 && candidate.back() == '/') candidate.pop_back();
    // For the root the folder is passed as "", because manifestPath adds a slash of its own.
    if (exists(manifestPath(candidate == "/" ? "" : candidate))) return candidate;
    if (at == at.parent_path()) return "";
  }
}

std::vector<std::string> ignorePatterns(const std::string& folder) {
  std::vector<std::string> patterns = kBuiltinIgnores;
  std::string text;
  try {
    text = readFile(folder + "/.kivignore");
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return patterns;
    // Other read errors stop the sync: going on without the folder's patterns could push files
    // that were meant to stay here.
    throw;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view lineText = trimSpace(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (lineText.empty() || lineText[0] == '#') continue;
    patterns.emplace_back(lineText);
  }
  return patterns;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  // matchElement stops at the first mismatch and may not reach a broken class further on. Checking
  // the whole pattern first makes "a[" match nothing, whatever the text is.
  if (!wellFormed(pattern)) return false;
  std::vector<std::string_view> pats = splitSlash(pattern);
  std::vector<std::string_view> parts = splitSlash(text);
  if (pats.size() != parts.size()) return false;
  for (size_t i = 0; i < pats.size(); ++i) {
    std::optional<bool> m = matchElement(pats[i], parts[i]);
    if (!m || !*m) return false;
  }
  return true;
}

bool ignored(std::string_view path, const std::vector<std::string>& patterns) {
  std::vector<std::string_view> parts = splitSlash(path);
  for (std::string_view pattern : patterns) {
    // A final slash is dropped, so "build/" acts just like "build".
    if (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    if (pattern.empty()) continue;
    size_t end = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      // `end` grows to the end of each leading part: for "src/build/x.o" it is 3, 9 and 13. The
      // pattern is tried on "src", "src/build" and the whole path, and on each element alone, so
      // both "build" and "src/build" ignore everything below that folder.
      end += parts[i].size() + (i > 0 ? 1 : 0);
      if (globMatch(pattern, path.substr(0, end)) || globMatch(pattern, parts[i])) return true;
    }
  }
  return false;
}

std::map<std::string, LocalFile> localFiles(const std::string& folder, const std::vector<std::string>& patterns,
                                            const std::map<std::string, ManifestEntry>& known) {
  return localFiles(folder, patterns, known, nowNs());
}

std::map<std::string, LocalFile> localFiles(const std::string& folder, const std::vector<std::string>& patterns,
                                            const std::map<std::string, ManifestEntry>& known, int64_t now_ns) {
  // Without a manifest on disk no entry was written down there: none is trusted.
  struct stat manifest;
  int64_t written = ::stat(manifestPath(folder).c_str(), &manifest) == 0 ? mtimeNs(manifest)
                                                                         : std::numeric_limits<int64_t>::min() / 2;
  std::map<std::string, LocalFile> out;
  scanFolder(folder, "", patterns, known, now_ns, written, out);
  return out;
}

// The order counts: ignored and conflicted paths leave first, then those where both sides already
// agree. With base version 3 and content A, local B against version 3 is a push, local A against
// version 5 a pull, a missing file against version 3 a deletion on the server, and local B against
// version 5 a conflict.
Decision decide(const PathState& s) {
  if (s.ignored) return Decision::Skip;
  if (s.conflict) return Decision::Unresolved;
  if (s.local && s.local == s.remote_sha) return Decision::Agree;
  if (!s.local && !s.remote_sha) return Decision::Forget;
  // With a local file, a missing base digest counts as a change, so new files are pushed. Without
  // one, it is a change only if the base had content, which means it was deleted here.
  bool local_changed = s.local ? (!s.base_sha || *s.local != *s.base_sha) : s.base_sha.has_value();
  // Versions are compared, not digests, so a rewrite on the server counts as a change even when
  // the content is the same.
  bool server_changed = s.remote_version != s.base_version;
  if (local_changed && !server_changed) return s.local ? Decision::Push : Decision::DeleteOnServer;
  if (server_changed && !local_changed) return s.remote_sha ? Decision::Pull : Decision::DeleteHere;
  // Also reached when neither side seems changed and yet they differ, which means the records do
  // not fit together; treating that as a conflict overwrites neither side.
  return Decision::Conflict;
}

bool hasMergeMarkers(std::string_view content) {
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The marker must open the line and be followed by a space. A line of "=======" does not
    // count, as Markdown also uses one to underline a heading.
    if (line.size() >= 8 && (line.substr(0, 8) == "<<<<<<< " || line.substr(0, 8) == ">>>>>>> ")) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

SyncResult syncFolder(Client& client, const SyncOptions& options, SyncResult* partial) {
  Manifest manifest = loadManifest(options.folder);
  // The versions in the manifest belong to one prefix and mean nothing for another, so the folder
  // stays tied to it. Slashes at the ends make no difference: "/exp/" is the same as "exp".
  if (options.remote && manifest.remote && trimSlashes(*options.remote) != *manifest.remote) {
    throw std::runtime_error(
        fmt::format("this folder syncs with {}, not {}", quote(*manifest.remote), quote(*options.remote)));
  }
  // An empty prefix stands for the whole room. Passing "/" gives that, which is different from
  // passing nothing on a first sync.
  std::string remote;
  if (options.remote) {
    remote = trimSlashes(*options.remote);
  } else if (manifest.remote) {
    remote = *manifest.remote;
  } else {
    throw std::runtime_error("first sync of this folder: pass --remote <prefix> (e.g. --remote experiments)");
  }
  if (!remote.empty()) checkRemotePath(remote, options.remote ? *options.remote : remote);
  Syncer syncer(client, options, manifest, remote, ignorePatterns(options.folder));
  try {
    syncer.run();
  } catch (...) {
    // The caller can still show the lines of what was done before the failure. `partial` may be
    // null.
    if (partial) *partial = syncer.result();
    throw;
  }
  return syncer.result();
}

}  // namespace kiv::client
