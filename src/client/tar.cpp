/*
 * Packs the regular files of a folder into a tar stream and unpacks such an archive into a folder,
 * both through libarchive. Packing lists the files in a fixed order, checks the whole list for
 * secrets, then streams each file through a callback into the caller's sink; a shared state object
 * carries the sink's exception across the C library. Unpacking checks each entry's type and name,
 * walks to its folder one descriptor at a time, and writes the content under a temporary name
 * before renaming it into place. Failures end either direction with an exception, and files
 * already unpacked by then stay.
 */
#include "client/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/core.h>

#include "client/files.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCopyBytes = 65536;
// Each directory of an extraction gets at most one file in the making at a time, under this name.
constexpr const char* kPartName = ".kiv-extract.part";

// Sole owner of a file descriptor, closing it on destruction; -1 means it holds none. Copying is
// ruled out because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swaps instead of closing: the descriptor held before moves into `other` and is closed when
  // `other` is destroyed.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// archive_write_free also closes an archive that is still open, which can push buffered bytes
// through toSink once more. The SinkState must therefore outlive the archive.
struct ArchiveFree {
  void operator()(archive* a) const {
    if (a) archive_write_free(a);
  }
};
struct ArchiveReadFree {
  void operator()(archive* a) const {
    if (a) archive_read_free(a);
  }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Reads errno at the call, so it has to follow the failed system call directly.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

struct Packed {
  std::string local;
  std::string name;  // relative to the folder, "/"-separated
};

// A folder's sync state (its manifest): unpacked into another folder it would make that folder's
// next sync take the server's files for deleted there.
constexpr const char* kSyncStateFolder = ".kiv";

// Regular files below `dir`, in lexical order within each directory, a directory's files at the
// directory's own place in that order; sync state folders are left out, at any depth.
void collect(const std::string& dir, const std::string& prefix, std::vector<Packed>& out) {
  // Directory iteration has no defined order, so the names are gathered and sorted first; the same
  // tree then packs in the same order each time.
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string local = dir + "/" + name;
    struct stat st;
    // lstat reports a link as a link, so links are neither followed nor packed and cannot lead the
    // recursion into a loop. An empty folder adds nothing to the list.
    if (::lstat(local.c_str(), &st) != 0) throw systemError(local);
    if (S_ISDIR(st.st_mode)) {
      if (name != kSyncStateFolder) collect(local, prefix + name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({local, prefix + name});
    }
  }
}

struct SinkState {
  const ByteSink* sink;
  std::exception_ptr error;
  bool abandoned = false;  // a failed packing: what libarchive still flushes goes nowhere
};

// libarchive calls this from C code, which an exception must not pass through. It is stored and -1
// returned instead, and packFailed rethrows it once control is back in C++. After abandonment the
// full length is reported as written, so libarchive finishes quietly while the sink gets nothing
// more.
la_ssize_t toSink(archive*, void* data, const void* buffer, size_t length) {
  auto* state = static_cast<SinkState*>(data);
  if (state->error) return -1;
  if (state->abandoned) return static_cast<la_ssize_t>(length);
  try {
    (*state->sink)(std::string_view(static_cast<const char*>(buffer), length));
    return static_cast<la_ssize_t>(length);
  } catch (...) {
    state->error = std::current_exception();
    return -1;
  }
}

// The sink's own error when it failed, else libarchive's.
[[noreturn]] void packFailed(archive* a, const SinkState& state, const std::string& what) {
  if (state.error) std::rethrow_exception(state.error);
  const char* why = archive_error_string(a);
  throw std::runtime_error(fmt::format("packing {}: {}", what, why ? why : "tar error"));
}

void packFile(archive* a, const SinkState& state, const Packed& file) {
  Fd fd(::open(file.local.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw systemError(file.local);
  struct stat st;
  // Examines the opened descriptor rather than the path, since the file may have been replaced
  // after `collect` listed it.
  if (::fstat(fd.get(), &st) != 0) throw systemError(file.local);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(fmt::format("{} is no longer a regular file", file.local));

  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_copy_pathname(entry.get(), file.name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Only the owner's execute bit survives: 0700 is stored as 0755 and 0600 as 0644. With owner and
  // group set to 0 and times cut to whole seconds, the entry does not depend on who packs it.
  archive_entry_set_perm(entry.get(), (st.st_mode & S_IXUSR) ? 0755 : 0644);
  // The header goes out before the data, so this size is a promise that the copy below has to meet
  // exactly.
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);
  // A warning here is a name that could not be converted to the archive's character set; it is
  // stored as its bytes, which is what extraction reads back.
  if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) packFailed(a, state, file.local);

  std::vector<char> buffer(kCopyBytes);
  int64_t left = st.st_size;
  while (left > 0) {
    // Never asks for more than the promised size, so a file that grows meanwhile cannot overrun
    // its entry.
    ssize_t n = ::read(fd.get(), buffer.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyBytes)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw systemError(file.local);
    if (n == 0) break;
    if (archive_write_data(a, buffer.data(), static_cast<size_t>(n)) != n) packFailed(a, state, file.local);
    left -= n;
  }
  char extra;
  // A file of 100 bytes cut to 60 leaves `left` at 40. One that grew yields an extra byte here,
  // and a read error gives -1; each of these counts as a change.
  if (left != 0 || ::read(fd.get(), &extra, 1) != 0) {
    throw std::runtime_error(fmt::format("{} changed while it was packed", file.local));
  }
}

[[noreturn]] void refuse(const std::string& name, const std::string& why = "") {
  throw std::runtime_error(why.empty() ? fmt::format("refused to extract {}", name)
                                       : fmt::format("refused to extract {}: {}", name, why));
}

// The "<=" gives at least one element even for an empty path, so extractEntry can take back()
// without a check. "a/b.txt" gives "a" and "b.txt".
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The folder `parts` lead to below `dest`, each step created when missing and opened without
// following a link, so a link planted in the destination cannot lead the write elsewhere.
Fd openFolder(int dest, const std::vector<std::string>& parts, const std::string& name) {
  // A duplicate, so that the result can be closed on its own while the caller's `dest` stays open
  // for the next entry.
  Fd current(::dup(dest));
  if (current.get() < 0) throw systemError("dup");
  std::string walked;
  for (const std::string& part : parts) {
    walked += (walked.empty() ? "" : "/") + part;
    // EEXIST may also mean a file or a link of that name; the openat that follows accepts only a
    // real folder.
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) throw systemError(walked);
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) refuse(name, walked + " is a symbolic link");
      if (errno == ENOTDIR) refuse(name, walked + " is not a folder");
      throw systemError(walked);
    }
    // The parent's descriptor lands in `next` and is closed at the end of this round.
    current = std::move(next);
  }
  return current;
}

void extractEntry(archive* a, int dest, const std::string& name, bool executable, int64_t size_total) {
  std::vector<std::string> parts = splitPath(cleanPath(name));
  std::string file = parts.back();
  parts.pop_back();
  Fd folder = openFolder(dest, parts, name);

  ::unlinkat(folder.get(), kPartName, 0);
  // A part file left by an interrupted run has just been removed, so O_EXCL creates a new file and
  // never opens an existing one. The umask trims the mode; of the archive's permissions only the
  // execute bit counts.
  Fd out(::openat(folder.get(), kPartName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  executable ? 0777 : 0666));
  if (out.get() < 0) throw systemError(name);
  try {
    const void* block;
    size_t size;
    la_int64_t offset;
    for (;;) {
      int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        const char* why = archive_error_string(a);
        throw std::runtime_error(fmt::format("reading {}: {}", name, why ? why : "tar error"));
      }
      // Sparse entries leave holes between blocks; the file is written where each block belongs.
      const char* p = static_cast<const char*>(block);
      while (size > 0) {
        // When 4 of 10 bytes at offset 100 are written, the next round writes the other 6 at
        // offset 104.
        ssize_t n = ::pwrite(out.get(), p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw systemError(name);
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
    }
    // A hole at the end of a sparse entry arrives as no block at all, so the file is extended to
    // the size the header states.
    if (::ftruncate(out.get(), size_total) != 0) throw systemError(name);
    // Puts the finished file in place in one step. An existing file or link of that name is
    // replaced, not written through, and when an archive holds a name twice the later entry wins.
    if (::renameat(folder.get(), kPartName, folder.get(), file.c_str()) != 0) throw systemError(name);
  } catch (...) {
    ::unlinkat(folder.get(), kPartName, 0);
    throw;
  }
}

}  // namespace

void writeTar(const ByteSink& sink, const std::string& folder) {
  std::vector<Packed> files;
  collect(folder, "", files);
  // The whole list is checked before the archive is opened, so a refusal comes before the sink has
  // received a single byte.
  for (const Packed& f : files) {
    if (std::string why = secretReason(f.local, f.name); !why.empty()) {
      throw std::runtime_error(fmt::format("refused {}: {}", f.local, why));
    }
  }

  // Declared before the archive so that it is destroyed after it: freeing the archive may still
  // call toSink with this state.
  SinkState state{&sink, nullptr};
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  if (!a) throw std::runtime_error("packing: out of memory");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open(a.get(), &state, nullptr, toSink, nullptr) != ARCHIVE_OK) {
    packFailed(a.get(), state, folder);
  }
  try {
    for (const Packed& f : files) packFile(a.get(), state, f);
    // Closed explicitly because the last blocks are flushed here and a failure must be seen; the
    // deleter discards the result.
    if (archive_write_close(a.get()) != ARCHIVE_OK) packFailed(a.get(), state, folder);
  } catch (...) {
    // Set before unwinding frees the archive, so the end of a failed archive does not reach the
    // sink as if it were complete.
    state.abandoned = true;
    throw;
  }
}

void extractTar(const std::string& archive_path, const std::string& dest) {
  std::error_code ec;
  // The error code is not examined: if the folder could not be made, the open that follows fails
  // and reports it.
  fs::create_directories(dest, ec);
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw systemError(dest);

  std::unique_ptr<archive, ArchiveReadFree> a(archive_read_new());
  if (!a) throw std::runtime_error("extracting: out of memory");
  // Only the tar format is enabled and no decompression filter, so a compressed archive is not
  // unpacked.
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyBytes) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    throw std::runtime_error(fmt::format("{}: {}", archive_path, why ? why : "not a tar archive"));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      throw std::runtime_error(fmt::format("{}: {}", archive_path, why ? why : "not a tar archive"));
    }
    const char* stored = archive_entry_pathname(entry);
    std::string name = stored ? stored : "";
    // Folder entries are refused along with links and special files; parent folders come from the
    // names of the files. Hard links need their own test because the file type alone need not
    // reveal them.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) refuse(name);
    if (name.empty() || name[0] == '/') refuse(name);
    std::string cleaned = cleanPath(name);
    // The cleaned name is what counts: one that still begins with "../" leads out of `dest`, and
    // "." names no file. A name such as "..a" passes.
    if (cleaned == "." || cleaned == ".." || cleaned.rfind("../", 0) == 0) refuse(name);
    extractEntry(a.get(), root.get(), name, (archive_entry_perm(entry) & S_IXUSR) != 0, archive_entry_size(entry));
  }
}

}  // namespace kiv::client
