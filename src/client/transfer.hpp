#pragma once
// Moving content between this machine and the room's blob storage. Uploads cut the content into
// 8 MiB chunks, ask the room for each chunk's presence and send only the missing ones, then commit
// the blob; at most one chunk (plus the caller's current write) is held in memory. Downloads
// stream to disk while hashing and replace nothing until the content matched its digest.
//
// Every function here talks to the server through one Client and one exchange at a time; errors
// are thrown (KivError for the server's refusals, std::runtime_error for the rest).
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "client/http.hpp"

namespace kiv::client {

// Every chunk but the last of a blob has exactly this size.
inline constexpr size_t kChunkBytes = 8388608;

// What a blob commit gives back; `sent` counts the chunk bytes this upload actually sent.
struct BlobResult {
  std::string sha;
  int64_t size = 0;
  std::string kind;
  int64_t sent = 0;
};

// A line on a terminal that shows a long transfer moving: bytes done, total and rate, redrawn in
// place at most four times a second and erased when the transfer ends. It draws nothing for
// transfers of a few megabytes or less, or when the stream is not a terminal, so that scripts
// and --json output stay clean.
class Progress {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic
  static constexpr int64_t kQuietBytes = 4 << 20;
  static constexpr double kRedrawSeconds = 0.25;

  Progress(std::ostream& out, bool terminal, int64_t total, Clock now = steadySeconds);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` bytes of the total are through; redraws when the last drawing is old enough.
  void at(int64_t done);
  // Erases the line if one was drawn; later calls to `at` draw nothing.
  void finish();

  static double steadySeconds();

 private:
  std::ostream& out_;
  bool active_;
  int64_t total_;
  Clock now_;
  double start_;
  double drawn_at_;
  bool drawn_ = false;
};

// A Progress on standard error when it is a terminal and `err` is the process's standard error.
Progress progressOn(std::ostream& err, int64_t total);

// Cuts a byte stream at every multiple of kChunkBytes, hashing each chunk and the whole as the
// bytes pass, so that no byte is hashed after the fact.
class ChunkCutter {
 public:
  struct Chunk {
    std::string sha;
    size_t size = 0;
  };
  // Takes as many of the bytes as fit in the current chunk; gives how many it took.
  size_t take(std::string_view bytes);
  // The current chunk has reached kChunkBytes: cut it before taking more.
  bool full() const { return chunk_size_ == kChunkBytes; }
  // Whether the stream's end still leaves a last chunk to cut: some bytes since the last cut, or
  // none at all ever (an empty stream is one empty chunk).
  bool lastPending() const { return chunk_size_ > 0 || size_ == 0; }
  // Ends the current chunk and starts the next.
  Chunk cut();
  // The digest of every byte taken, once the last chunk has been cut.
  std::string wholeSha();
  int64_t size() const { return size_; }

 private:
  Sha256 chunk_;
  Sha256 whole_;      // runs from the second chunk on; the first chunk's state seeds it
  bool first_ = true;  // still in the first chunk, whose digest state is the whole's so far
  size_t chunk_size_ = 0;
  int64_t size_ = 0;
};

// One upload in progress: a byte sink, so that any stream (a file, a tar writer) can be copied
// into it. A chunk the room already holds is never sent again.
class Uploader {
 public:
  explicit Uploader(Client& c, Progress* progress = nullptr);
  // Takes the bytes and sends every chunk they complete; throws the first failed send's error.
  void Write(std::string_view bytes);
  // Sends what is left as the last chunk and commits the blob with this kind and tag ("" for none).
  BlobResult finish(const std::string& kind, const std::string& tag);
  int64_t size() const { return cutter_.size(); }
  int64_t sent() const { return sent_; }

 private:
  void send(std::string_view bytes);
  Client& c_;
  Progress* progress_;
  ChunkCutter cutter_;
  std::string buffer_;              // bytes of the current chunk not yet sent
  std::vector<std::string> chunks_;  // digests so far, in order
  int64_t sent_ = 0;
};

// Asks whether the room holds the chunk and, when it answers 404, sends it. Gives the number of
// bytes sent (0 when it was held). Any answer to the question other than success or 404 ends the
// upload with that error.
int64_t sendChunk(Client& c, const std::string& sha, const BodySource& body);

// Commits the chunks as one blob; `sent` is left for the caller to fill.
BlobResult commitBlob(Client& c, const std::string& sha, int64_t size, const std::vector<std::string>& chunks,
                      const std::string& kind, const std::string& tag);

// Uploads a file as a blob of kind "file" with no tag. Reading and hashing run ahead on a second
// thread while the chunks go out in the blob's order, one exchange at a time (each chunk's HEAD,
// then its PUT when the room lacks it), and each missing chunk is streamed from the file, so only
// small buffers are held whatever the file's size. A file that changes while it is read fails
// the upload; the first failed chunk ends it, with nothing committed.
BlobResult uploadFile(Client& c, const std::string& path, Progress* progress = nullptr);

// Downloads a blob (digest or tag) to `dest` through "<dest>.kivpart", creating the folders on the
// way; the part file replaces `dest` only when the content matched the blob's digest, and it is
// removed on every failure. Gives the blob's kind.
std::string download(Client& c, const std::string& ref, const std::string& dest, Progress* progress = nullptr);

// The blob's content in memory, checked against its digest.
std::string readBlob(Client& c, const std::string& sha);

// The SHA-256 of a local file, read as a stream.
std::string fileSHA(const std::string& path);

// Time-outs and attempts of the transfer calls.
inline constexpr Seconds kChunkCheckTimeout{30};
inline constexpr Seconds kChunkSendTimeout{300};
inline constexpr Seconds kCommitTimeout{600};
inline constexpr Seconds kDownloadTimeout{1800};
inline constexpr Seconds kReadBlobTimeout{300};
inline constexpr int kTransferAttempts = 3;

}  // namespace kiv::client
