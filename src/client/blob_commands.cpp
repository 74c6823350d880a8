// Blobs handed over whole, without versioned paths: a file or a folder (packed as a tar stream
// while it is uploaded) stored once by its digest and optionally named by a tag.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/core.h>

#include "base/text.hpp"
#include "client/commands.hpp"
#include "client/config.hpp"
#include "client/files.hpp"
#include "client/format.hpp"
#include "client/tar.hpp"
#include "client/transfer.hpp"

namespace kiv::client {
namespace {

constexpr const char* kBlobUsage =
    "usage: kiv blob put <file|dir> [--tag t] | get <tag|sha> -o <out> | ls | untag <tag>";

constexpr size_t kMaxTag = 200;

// For display only. substr stops at the end, so a shorter digest, even an empty one, comes back
// whole.
std::string shortSha(const std::string& sha) { return sha.substr(0, 12); }

// "a/b/" and "a/b" both give "b". The loop keeps a lone "/", whose last element is then the empty
// text.
std::string lastElement(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

void copyInto(const std::string& path, Uploader& up) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually falls short and sets the fail bit, yet gcount still holds bytes to
    // send. A file of 2.5 MiB goes out as 1, 1 and 0.5 MiB, and only then does the loop end.
    if (in.gcount() > 0) up.Write(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  // End of file also sets the fail bit, so only bad() tells a real read error from a normal end.
  if (in.bad()) throw std::runtime_error(fmt::format("reading {} failed", path));
}

// A tag the room would refuse, or one that no download could name (a "." or ".." segment is
// resolved away in the URL), is refused before anything is uploaded.
void checkTag(const std::string& tag) {
  if (tag.empty()) return;
  bool fits = tag.size() <= kMaxTag;
  // The ranges are spelled out rather than left to isalnum, so the locale has no say. An offending
  // byte clears fits for good.
  for (char c : tag) {
    fits = fits && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("._@=+:/-").find(c) != std::string_view::npos);
  }
  if (!fits) throw std::runtime_error(fmt::format("invalid tag {}", quote(tag)));
  if (hasDotSegment(tag)) {
    throw std::runtime_error(fmt::format("bad tag {}: \".\" and \"..\" segments are not allowed", quote(tag)));
  }
}

void put(const Args& args, Io& io) {
  std::string path = args.arg(1);
  struct stat st;
  // stat follows symbolic links, so a link to a folder is packed as that folder.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("no file or folder {}", path));
  }
  std::string tag = args.get("tag");
  checkTag(tag);
  Client client = openClient(args.get("profile"));
  BlobResult blob;
  if (S_ISDIR(st.st_mode)) {
    Uploader up(client);
    // The tar stream goes to the uploader piece by piece through the callback, so no archive is
    // gathered here first. finish then closes the upload and applies the tag.
    writeTar([&](std::string_view bytes) { up.Write(bytes); }, path);
    blob = up.finish("tar", tag);
  } else {
    // Checked before the uploader exists, so a refused file sends nothing.
    if (std::string why = secretReason(path, lastElement(path)); !why.empty()) {
      throw std::runtime_error(fmt::format("refused {}: {}", path, why));
    }
    // Declared before the uploader, which is handed its address, so that it is destroyed after it.
    Progress progress = progressOn(io.err, st.st_size);
    Uploader up(client, &progress);
    copyInto(path, up);
    blob = up.finish("file", tag);
  }
  io.out << fmt::format("{} {} ({}, sent {}){}\n", shortSha(blob.sha), sizeText(blob.size), blob.kind,
                        sizeText(blob.sent), tag.empty() ? "" : " tagged " + tag);
}

// A fresh folder in the cache, removed with everything in it when this goes out of scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = cacheDir() + "/blobXXXXXX";
    // mkdtemp replaces the six X's in place, which is why it gets the string's own buffer;
    // afterwards pattern holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(fmt::format("{}: {}", pattern, std::strerror(errno)));
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor that
    // may run while another exception unwinds.
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies through "<to>.kivpart", renamed over `to` only once the whole copy is written: a
// failure (a full disk) leaves `to` as it was and removes the part file.
void copyFile(const std::string& from, const std::string& to) {
  const std::string part = to + ".kivpart";
  std::ifstream in(from, std::ios::binary);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!in || fd < 0) {
    // Saved first, since close and unlink may change errno before the message is built.
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
    throw std::runtime_error(fmt::format("{}: {}", to, std::strerror(err)));
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  while (ok && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const char* p = buffer.data();
    size_t left = static_cast<size_t>(in.gcount());
    while (ok && left > 0) {
      // write may take fewer bytes than offered; p and left then move on by n and the rest is
      // tried again. An interrupted call is repeated, while any other error, or 0, ends the copy.
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
  }
  int err = errno;
  // close can be the first to report a failed write, on a network file system for one, so it must
  // succeed before the rename. An earlier error keeps its own errno.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The part file sits beside the target, hence on the same file system, where rename replaces the
  // target in one step.
  if (ok && !in.bad() && ::rename(part.c_str(), to.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok || in.bad()) {
    ::unlink(part.c_str());
    throw std::runtime_error(fmt::format("{}: {}", to, std::strerror(err)));
  }
}

void get(const Args& args, Io& io) {
  std::string ref = args.arg(1);
  if (ref.empty()) throw std::runtime_error(kBlobUsage);
  std::string output = args.get("output");
  if (output.empty()) throw std::runtime_error("pass -o <file or folder>");
  Client client = openClient(args.get("profile"));
  // The blob lands here first because its kind, known only after the download, decides whether
  // output is a folder to extract into or a file to write. The folder goes away on return and on a
  // throw alike.
  ScratchDir scratch;
  std::string local = scratch.path() + "/blob";
  std::string kind = download(client, ref, local);
  if (kind == "tar") {
    extractTar(local, output);
    io.out << fmt::format("{} -> {}/ (extracted)\n", ref, output);
    return;
  }
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link also counts as existing.
  if (::lstat(output.c_str(), &st) == 0 && !args.has("force")) {
    throw std::runtime_error(fmt::format("{} exists; pass --force", output));
  }
  copyFile(local, output);
  io.out << fmt::format("{} -> {}\n", ref, output);
}

void ls(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("GET", "tags", {{"prefix", args.arg(1)}}, std::nullopt, &reply);
  // ordered_json keeps the keys in the order written below; plain json would sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  struct Row {
    std::string tag, sha, kind, actor;
    int64_t size;
    double ts;
  };
  std::vector<Row> rows;
  for (const nlohmann::json& t : reply.value("tags", nlohmann::json::array())) {
    // value() supplies the default for a missing key only; a key of the wrong type throws.
    Row r{t.value("tag", ""),       t.value("sha", ""),  t.value("kind", ""),
          t.value("actor", ""),     t.value("size", int64_t{0}), t.value("ts", 0.0)};
    list.push_back(
        {{"Tag", r.tag}, {"SHA", r.sha}, {"Kind", r.kind}, {"Actor", r.actor}, {"Size", r.size}, {"TS", r.ts}});
    // Must follow the push to list, because the move empties the strings of r.
    rows.push_back(std::move(r));
  }
  emit(args, io, list, [&] {
    if (rows.empty()) io.out << "no tags\n";
    for (const Row& r : rows) {
      io.out << fmt::format("{} {} {:>9} {} {} {}\n", padRight(r.tag, 40), shortSha(r.sha), sizeText(r.size),
                            padRight(r.kind, 4), padRight(r.actor, 20), ago(r.ts));
    }
  });
}

void untag(const Args& args, Io& io) {
  std::string tag = args.arg(1);
  // Without a tag the request would go to the bare "tags/" path.
  if (tag.empty()) throw std::runtime_error(kBlobUsage);
  Client client = openClient(args.get("profile"));
  client.Call("DELETE", "tags/" + tag, {}, std::nullopt, nullptr);
  io.out << "untagged " << tag << "\n";
}

void blob(const Args& args, Io& io) {
  std::string sub = args.arg(0);
  if (sub == "put") return put(args, io);
  if (sub == "get") return get(args, io);
  if (sub == "ls") return ls(args, io);
  if (sub == "untag") return untag(args, io);
  throw std::runtime_error(kBlobUsage);
}

}  // namespace

void addBlobCommands(CommandTable& table) {
  // The first set names the options that put and get read a value from, the second the plain flag
  // that get tests.
  table["blob"] = {blob, "blob put <file|dir> [--tag t] | get <tag|sha> -o <out> | ls [prefix] | untag <tag>",
                   {"tag", "output"}, {"force"}};
}

}  // namespace kiv::client
