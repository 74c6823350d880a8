#include "client/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/rate.hpp"
#include "client/format.hpp"
#include "client/records.hpp"

namespace kiv::client {
namespace {

// Read granularity of local files.
constexpr size_t kReadBytes = size_t{1} << 20;
constexpr const char* kMismatch = "the download did not match its sha256";

// Every chunk PUT takes a token of the agent's request budget on the server, and a refused one
// costs the call's retry waits (seconds). This process's uploads keep a little below the budget,
// leaving part of the burst and of the rate to the agent's other calls (HEADs are free).
class ChunkPacer {
 public:
  static ChunkPacer& shared() {
    static ChunkPacer pacer;
    return pacer;
  }

  // Takes a token, waiting until the bucket has one; tokens are handed out in call order.
  void take() {
    double wait = 0;
    {
      std::lock_guard lock(mu_);
      double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      tokens_ = last_ < 0 ? kPace.burst : kPace.refilled(tokens_, last_, now);
      last_ = now;
      tokens_ -= 1;  // below zero: a token of the future, taken once it has come
      if (tokens_ < 0) wait = -tokens_ / kPace.per_second;
    }
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }

 private:
  static constexpr TokenRate kPace{kAgentRequests.per_second * 0.95, kAgentRequests.burst - 10};
  std::mutex mu_;  // guards the bucket
  double tokens_ = 0;
  double last_ = -1;
};

[[noreturn]] void ioFail(const std::string& what, const std::string& path) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// A file descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, reporting what close reports (a late write error shows here).
  int close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

Fd openForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) ioFail("open", path);
  return fd;
}

// Reads up to n bytes, retrying interrupted reads; 0 only at the end of the file.
size_t readSome(int fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) ioFail("read", path);
  }
}

void writeAll(int fd, const char* data, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      ioFail("write", path);
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
}

// The folder and its parents, each made with mode 0755 when missing.
void makeFolders(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeFolders(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ioFail("create the folder", dir);
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a download writes until its content is verified. Removed when it goes, unless it was
// moved into place.
class PartFile {
 public:
  explicit PartFile(std::string dest) : dest_(std::move(dest)), path_(dest_ + ".kivpart") {}
  ~PartFile() {
    fd_.reset();
    if (created_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Creates the part file empty, or empties the one created before (a new attempt's body).
  void restart() {
    if (created_) {
      if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) ioFail("truncate", path_);
      return;
    }
    makeFolders(folderOf(dest_));
    fd_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd_.get() < 0) ioFail("create", path_);
    created_ = true;
  }
  void write(const char* data, size_t n) { writeAll(fd_.get(), data, n, path_); }
  void close() {
    if (fd_.close() != 0) ioFail("write", path_);
  }
  void commit() {
    if (::rename(path_.c_str(), dest_.c_str()) != 0) ioFail("rename " + path_ + " to", dest_);
    created_ = false;
  }
  bool created() const { return created_; }

 private:
  std::string dest_;
  std::string path_;
  Fd fd_;
  bool created_ = false;
};

// A chunk the reading thread has hashed, for the sending thread.
struct ScannedChunk {
  std::string sha;
  uint64_t offset = 0;
  size_t size = 0;
};

// Hands chunks from the thread that reads and hashes a file to the one that sends them. Only
// digests and offsets wait here, never content.
class ChunkQueue {
 public:
  void push(ScannedChunk chunk) {
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(chunk));
    }
    ready_.notify_one();
  }
  void end(std::string whole_sha, int64_t size) {
    {
      std::lock_guard lock(mu_);
      whole_sha_ = std::move(whole_sha);
      size_ = size;
      ended_ = true;
    }
    ready_.notify_all();
  }
  void fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(mu_);
      failure_ = failure;
      ended_ = true;
    }
    ready_.notify_all();
  }
  // The next chunk, or nullopt once the reader ended; rethrows the reader's failure.
  std::optional<ScannedChunk> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !chunks_.empty() || ended_; });
    if (failure_) std::rethrow_exception(failure_);
    if (chunks_.empty()) return std::nullopt;
    ScannedChunk chunk = std::move(chunks_.front());
    chunks_.pop_front();
    return chunk;
  }
  // After pop gave nullopt.
  const std::string& wholeSha() const { return whole_sha_; }
  int64_t size() const { return size_; }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::deque<ScannedChunk> chunks_;
  std::string whole_sha_;
  int64_t size_ = 0;
  bool ended_ = false;
  std::exception_ptr failure_;
};

// Reads the file from its start, cutting and hashing it; every chunk goes to the queue as soon
// as it is cut.
void scanFile(std::stop_token stop, int fd, const std::string& path, ChunkQueue& queue) {
  try {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::string buf(kReadBytes, '\0');
    ChunkCutter cutter;
    uint64_t offset = 0;  // where the current chunk starts
    auto cut = [&] {
      ChunkCutter::Chunk chunk = cutter.cut();
      queue.push({chunk.sha, offset, chunk.size});
      offset += chunk.size;
    };
    for (size_t n; (n = readSome(fd, buf.data(), buf.size(), path)) > 0;) {
      if (stop.stop_requested()) return;
      std::string_view piece(buf.data(), n);
      while (!piece.empty()) {
        piece.remove_prefix(cutter.take(piece));
        if (cutter.full()) cut();
      }
    }
    if (cutter.lastPending()) cut();
    queue.end(cutter.wholeSha(), cutter.size());
  } catch (...) {
    queue.fail(std::current_exception());
  }
}

std::string changedWhileSent(const std::string& path) {
  return fmt::format("{} changed while it was being uploaded", path);
}

// Sends the queue's chunks in the blob's order, one exchange at a time (HEAD, then PUT when the
// room lacks the chunk), each missing chunk streamed from the file. Gives their digests and adds
// the bytes sent to `sent`.
std::vector<std::string> sendFileChunks(Client& c, int fd, const std::string& path, ChunkQueue& queue,
                                        Progress* progress, int64_t& sent) {
  std::vector<std::string> shas;
  int64_t done = 0;  // bytes of the chunks before this one
  while (std::optional<ScannedChunk> chunk = queue.pop()) {
    const uint64_t start = chunk->offset;
    int64_t attempt = 0;  // bytes of this chunk read by the current attempt
    BodySource body{chunk->size, [&, start](uint64_t offset, char* buf, size_t cap) {
                      ssize_t n;
                      do {
                        n = ::pread(fd, buf, cap, static_cast<off_t>(start + offset));
                      } while (n < 0 && errno == EINTR);
                      if (n < 0) ioFail("read", path);
                      if (n == 0) throw std::runtime_error(changedWhileSent(path));
                      if (offset == 0) attempt = 0;
                      attempt += n;
                      if (progress) progress->at(done + attempt);
                      return static_cast<size_t>(n);
                    }};
    try {
      sent += sendChunk(c, chunk->sha, body);
    } catch (const KivError& e) {
      // The server hashes what it got: other bytes than those read a moment ago.
      if (e.status() == 400 && e.code() == "bad_sha") throw std::runtime_error(changedWhileSent(path));
      throw;
    }
    done += static_cast<int64_t>(chunk->size);
    if (progress) progress->at(done);
    shas.push_back(std::move(chunk->sha));
  }
  return shas;
}

}  // namespace

Progress::Progress(std::ostream& out, bool terminal, int64_t total, Clock now)
    : out_(out), active_(terminal && total > kQuietBytes), total_(total), now_(std::move(now)) {
  start_ = drawn_at_ = now_();
}

Progress::~Progress() { finish(); }

double Progress::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Progress::at(int64_t done) {
  if (!active_) return;
  double t = now_();
  if (t - drawn_at_ < kRedrawSeconds) return;
  drawn_at_ = t;
  auto rate = static_cast<int64_t>(static_cast<double>(done) / std::max(t - start_, 1e-3));
  int percent = total_ > 0 ? static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(total_)) : 0;
  out_ << fmt::format("\r{} of {} ({}%)  {}/s\033[K", sizeText(done), sizeText(total_), percent, sizeText(rate))
       << std::flush;
  drawn_ = true;
}

void Progress::finish() {
  if (drawn_) out_ << "\r\033[K" << std::flush;
  drawn_ = false;
  active_ = false;
}

Progress progressOn(std::ostream& err, int64_t total) {
  return Progress(err, &err == &std::cerr && ::isatty(STDERR_FILENO) == 1, total);
}

size_t ChunkCutter::take(std::string_view bytes) {
  size_t n = std::min(bytes.size(), kChunkBytes - chunk_size_);
  chunk_.update(bytes.data(), n);
  if (!first_) whole_.update(bytes.data(), n);
  chunk_size_ += n;
  size_ += static_cast<int64_t>(n);
  return n;
}

ChunkCutter::Chunk ChunkCutter::cut() {
  if (first_) {
    whole_ = chunk_;
    first_ = false;
  }
  Chunk chunk{chunk_.hex(), chunk_size_};
  chunk_.reset();
  chunk_size_ = 0;
  return chunk;
}

std::string ChunkCutter::wholeSha() {
  if (first_) return Sha256(chunk_).hex();
  return whole_.hex();
}

Uploader::Uploader(Client& c, Progress* progress) : c_(c), progress_(progress) {}

void Uploader::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (buffer_.empty() && bytes.size() >= kChunkBytes) {
      // A whole chunk within the caller's bytes goes out from there, without a copy.
      size_t n = cutter_.take(bytes);
      send(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    size_t n = cutter_.take(bytes);
    if (buffer_.capacity() < kChunkBytes) buffer_.reserve(kChunkBytes);
    buffer_.append(bytes.data(), n);
    bytes.remove_prefix(n);
    if (cutter_.full()) {
      send(buffer_);
      buffer_.clear();
    }
  }
}

void Uploader::send(std::string_view bytes) {
  ChunkCutter::Chunk chunk = cutter_.cut();
  BodySource body{bytes.size(), [bytes](uint64_t offset, char* buf, size_t cap) {
                    std::memcpy(buf, bytes.data() + offset, cap);
                    return cap;
                  }};
  sent_ += sendChunk(c_, chunk.sha, body);
  chunks_.push_back(chunk.sha);
  if (progress_) progress_->at(size());
}

BlobResult Uploader::finish(const std::string& kind, const std::string& tag) {
  if (cutter_.lastPending()) {
    send(buffer_);
    buffer_.clear();
  }
  BlobResult result = commitBlob(c_, cutter_.wholeSha(), size(), chunks_, kind, tag);
  result.sent = sent_;
  return result;
}

int64_t sendChunk(Client& c, const std::string& sha, const BodySource& body) {
  try {
    c.request("HEAD", "chunks/" + sha, {}, std::nullopt, kChunkCheckTimeout, std::nullopt, kTransferAttempts);
    return 0;
  } catch (const KivError& e) {
    if (e.status() != 404) throw;
  }
  ChunkPacer::shared().take();
  c.request("PUT", "chunks/" + sha, {}, std::nullopt, kChunkSendTimeout, std::nullopt, kTransferAttempts,
            Streams{&body, nullptr});
  return static_cast<int64_t>(body.size);
}

BlobResult commitBlob(Client& c, const std::string& sha, int64_t size, const std::vector<std::string>& chunks,
                      const std::string& kind, const std::string& tag) {
  nlohmann::json body = {{"sha", sha}, {"size", size}, {"chunks", chunks}, {"kind", kind}, {"tag", tag}};
  nlohmann::json reply;
  c.callWith("POST", "blobs", {}, body, kCommitTimeout, &reply, kTransferAttempts);
  expectObject(reply, "blob");
  return BlobResult{str(reply, "sha"), integer(reply, "size"), str(reply, "kind"), 0};
}

BlobResult uploadFile(Client& c, const std::string& path, Progress* progress) {
  Fd fd = openForReading(path);
  ChunkQueue queue;
  std::vector<std::string> chunks;
  int64_t sent = 0;
  {
    // Declared after everything it uses; when the sending fails, it is stopped and joined here.
    std::jthread reader([&](std::stop_token stop) { scanFile(stop, fd.get(), path, queue); });
    chunks = sendFileChunks(c, fd.get(), path, queue, progress, sent);
  }
  BlobResult result = commitBlob(c, queue.wholeSha(), queue.size(), chunks, "file", "");
  result.sent = sent;
  return result;
}

std::string download(Client& c, const std::string& ref, const std::string& dest, Progress* progress) {
  PartFile part(dest);
  Sha256 hash;
  int64_t got = 0;
  BodySink sink{[&] {
                  part.restart();
                  hash.reset();
                  got = 0;
                },
                [&](const char* data, size_t n) {
                  part.write(data, n);
                  hash.update(data, n);
                  got += static_cast<int64_t>(n);
                  if (progress) progress->at(got);
                }};
  Response response = c.request("GET", "blobs/" + ref, {}, std::nullopt, kDownloadTimeout, std::nullopt,
                                kTransferAttempts, Streams{nullptr, &sink});
  if (!part.created()) part.restart();  // an empty body never began
  part.close();
  if (hash.hex() != response.header("x-kiv-sha256")) throw std::runtime_error(kMismatch);
  part.commit();
  return response.header("x-kiv-kind");
}

std::string readBlob(Client& c, const std::string& sha) {
  std::string content;
  Sha256 hash;
  BodySink sink{[&] {
                  content.clear();
                  hash.reset();
                },
                [&](const char* data, size_t n) {
                  content.append(data, n);
                  hash.update(data, n);
                }};
  Response response = c.request("GET", "blobs/" + sha, {}, std::nullopt, kReadBlobTimeout, std::nullopt,
                                kTransferAttempts, Streams{nullptr, &sink});
  if (hash.hex() != response.header("x-kiv-sha256")) throw std::runtime_error(kMismatch);
  return content;
}

std::string fileSHA(const std::string& path) {
  Fd fd = openForReading(path);
  std::string buf(kReadBytes, '\0');
  Sha256 hash;
  for (size_t n; (n = readSome(fd.get(), buf.data(), buf.size(), path)) > 0;) hash.update(buf.data(), n);
  return hash.hex();
}

}  // namespace kiv::client
