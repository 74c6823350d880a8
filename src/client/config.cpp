/*
 * Finds, reads and replaces the client's configuration and cache files. Writes from saveConfig and
 * writeCache pass through writePrivate into writeReplacing, which fills a temporary file beside
 * the target and renames it over the target; reads go through readFile. The two kinds of file
 * differ in how they fail: configuration errors reach the caller, except that a missing file
 * counts as empty, while cache errors are swallowed and look like a cache miss. Nothing is kept in
 * memory between calls, so a change to the configuration is a loadConfig, an edit and a saveConfig
 * of the whole.
 */
#include "client/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "base/json.hpp"
#include "client/records.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;

std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Tries HOME, then the user's password database entry, then the current directory, so the result
// is never empty and paths can be built on it.
std::string homeDir() {
  std::string home = envOr("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return ".";
}

std::system_error errnoError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// mkdir -p with the mode for the directories it creates.
void makeDirs(const fs::path& dir, mode_t mode = 0700) {
  // The recursion ends at an empty path or at a directory that exists, whose mode is left alone.
  // EEXIST from mkdir is accepted because another process may create the same directory after the
  // check.
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  makeDirs(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) throw errnoError("mkdir " + dir.string());
}

Profile decodeProfile(const nlohmann::json& j) {
  expectObject(j, "profile");
  return Profile{str(j, "url"), str(j, "room"), str(j, "agent"), str(j, "token")};
}

}  // namespace

std::string configPath() {
  std::string path = envOr("KIV_CONFIG");
  if (!path.empty()) return path;
  return (fs::path(homeDir()) / ".config" / "kiv" / "config.json").string();
}

std::string cacheDir() {
  std::string dir = envOr("KIV_CACHE");
  if (dir.empty()) dir = (fs::path(homeDir()) / ".cache" / "kiv").string();
  try {
    makeDirs(dir);
  } catch (const std::exception&) {
  }
  return dir;
}

void writePrivate(const std::string& path, const std::string& bytes) { writeReplacing(path, bytes, 0600, 0700); }

void writeReplacing(const std::string& path, const std::string& bytes, unsigned file_mode, unsigned dir_mode) {
  makeDirs(fs::path(path).parent_path(), static_cast<mode_t>(dir_mode));
  // The temporary file shares the target's directory and so its file system, which rename needs to
  // replace the target in one step.
  std::string tmp = path + ".tmp";
  // A file that exists keeps what its mode allows less of (a private .mcp.json stays private).
  struct stat existing {};
  mode_t mode = static_cast<mode_t>(file_mode);
  // The mask can only take bits away: asked for 0644 over an existing 0600 file, the result is
  // 0600. A symbolic link at the path is not a regular file, so its mode is not used, and the
  // rename replaces the link itself.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode &= existing.st_mode & 07777;
  // A fresh file of our own: whatever stood under the temporary name (a link planted in a
  // project folder, say) is removed, never followed or written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw errnoError("remove " + tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw errnoError("open " + tmp);
  // The umask may have taken bits away; the mode is set as meant.
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done until all are
    // written.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is captured before close, which may change errno.
      auto error = errnoError("write " + tmp);
      ::close(fd);
      throw error;
    }
    done += static_cast<size_t>(n);
  }
  // On disk before the rename: a crash must leave the old file or the whole new one.
  if (::fsync(fd) != 0) {
    auto error = errnoError("sync " + tmp);
    ::close(fd);
    throw error;
  }
  if (::close(fd) != 0) throw errnoError("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw errnoError("rename " + tmp);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw errnoError("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = errnoError("read " + path);
      ::close(fd);
      throw error;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Config loadConfig() {
  std::string path = configPath();
  std::string bytes;
  try {
    bytes = readFile(path);
  } catch (const std::system_error& e) {
    // Only a missing file means an empty configuration. Any other read error must go on to the
    // caller, or a later saveConfig could overwrite profiles that merely could not be read.
    if (e.code().value() == ENOENT) return {};
    throw;
  }
  Config config;
  try {
    nlohmann::json j = parseJSON(bytes);
    if (j.is_null()) return config;
    expectObject(j, "configuration");
    const nlohmann::json* profiles = member(j, "profiles");
    if (profiles && !profiles->is_null()) {
      expectObject(*profiles, "profiles");
      for (const auto& [name, profile] : profiles->items()) config.profiles[name] = decodeProfile(profile);
    }
    config.default_name = str(j, "default");
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}", path, jsonComplaint(e)));
  }
  return config;
}

void saveConfig(const Config& config) {
  nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
  for (const auto& [name, p] : config.profiles) {
    profiles[name] = {{"url", p.url}, {"room", p.room}, {"agent", p.agent}, {"token", p.token}};
  }
  nlohmann::ordered_json j = {{"profiles", profiles}, {"default", config.default_name}};
  // The text is complete before writePrivate is called, so a string that dump refuses as invalid
  // UTF-8 throws with the old file untouched.
  writePrivate(configPath(), j.dump(1) + "\n");
}

std::string cacheFile(const std::string& profile, const std::string& kind) {
  // Replacing the slash too keeps the name a single path component: kind session and profile
  // bot@lab give session-bot_lab.json.
  std::string safe = profile;
  for (char& c : safe) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) c = '_';
  }
  return (fs::path(cacheDir()) / (kind + "-" + safe + ".json")).string();
}

bool readCache(const std::string& path, nlohmann::json& target) {
  try {
    // The target is assigned only once reading and parsing have succeeded, so on failure it keeps
    // its former value.
    target = parseJSON(readFile(path));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void writeCache(const std::string& path, const nlohmann::json& value) {
  try {
    writePrivate(path, value.dump());
  } catch (const std::exception&) {
  }
}

}  // namespace kiv::client
