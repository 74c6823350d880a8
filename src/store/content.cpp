#include "store/content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/background.hpp"
#include "base/text.hpp"
#include "store/error.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Read and write granularity of chunk bodies and chunk files.
constexpr size_t kBufferBytes = size_t{1} << 20;
// Written bytes of a chunk file handed to the disk at a time, before its sync.
constexpr uint64_t kWritebackBytes = uint64_t{1} << 20;
// A chain with no chunk for this long is left for a new one.
constexpr double kChainSeconds = 1800;
// A commit waits this long at most for the background thread to reach its chain's end.
constexpr int kCommitWaitSeconds = 20;
// How much nicer than the server the background digest thread runs.
constexpr int kDigestNice = 10;

[[noreturn]] void ioFail(const std::string& what, const std::string& path) {
  if (errno == ENOSPC || errno == EDQUOT) throw diskFull();
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

bool isAddress(const std::string& text) { return matches(patterns().sha, text); }

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A chunk body on its way to its final name: removed when it goes unless it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd_ < 0) ioFail("create", path_);
    if (::fchmod(fd_, 0640) != 0) {
      int saved = errno;
      discard();
      errno = saved;
      ioFail("chmod", path_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  void write(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        ioFail("write", path_);
      }
      data += w;
      n -= static_cast<size_t>(w);
      written_ += static_cast<uint64_t>(w);
    }
    if (written_ - flushed_ >= kWritebackBytes) writeBack();
  }

  // The content and what is needed to read it back; the name is the folder's (syncFolder).
  void sync() {
    if (synced_) return;
    if (::fdatasync(fd_) != 0) ioFail("fdatasync", path_);
    synced_ = true;
  }

  // Syncs the content, then renames it to the final name, so that the final name only ever
  // shows a complete file. The name itself lasts once the folder is synced (syncFolder).
  void moveTo(const std::string& final_path) {
    sync();
    if (::rename(path_.c_str(), final_path.c_str()) != 0) ioFail("rename", path_);
    moved_ = true;
  }

 private:
  // The disk starts on each piece while the rest of the body still arrives, and the writer
  // waits for the piece before it: the sync at the end has at most two pieces left, and the
  // uploads never pile up dirty pages whose flush would hold every other writer of the machine
  // (the access log, the database's log) behind the throttle, or the disk queue behind a burst.
  void writeBack() {
    ::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(written_ - flushed_),
                      SYNC_FILE_RANGE_WRITE);
    if (flushed_ > settled_) {
      ::sync_file_range(fd_, static_cast<off_t>(settled_), static_cast<off_t>(flushed_ - settled_),
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      settled_ = flushed_;
    }
    flushed_ = written_;
  }

  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!moved_) ::unlink(path_.c_str());
    moved_ = true;
  }

  std::string path_;
  int fd_ = -1;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;  // bytes handed to the disk ahead of the sync
  uint64_t settled_ = 0;  // bytes the disk has written ahead of the sync
  bool synced_ = false;
  bool moved_ = false;
};

// The next piece of the body; the reader's own failures become the body's refusal.
size_t pull(const ChunkReader& read, char* buf, size_t cap) {
  size_t n = 0;
  try {
    n = read(buf, cap);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Fail(400, "bad_body", "could not read the chunk: {}", e.what());
  }
  if (n > cap) throw std::logic_error("chunk reader gave more than asked");
  return n;
}

void syncFolder(const std::string& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) ioFail("open", folder);
  int rc = ::fsync(dir);
  int saved = errno;
  ::close(dir);
  errno = saved;
  if (rc != 0) ioFail("fsync", folder);
}

Error chunkTooLarge() { return Fail(413, "too_large", "a chunk holds at most {} bytes", kMaxChunkBytes); }

// Creates the chunk's two-digit folder when missing.
void makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0750) == 0) {
    ::chmod(folder.c_str(), 0750);  // whatever the umask
    return;
  }
  if (errno != EEXIST) ioFail("create", folder);
}

// Feeds a file's content to the hasher; gives the bytes read.
int64_t hashFile(Sha256& hasher, const std::string& path, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ioFail("open", path);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      ioFail("read", path);
    }
    if (n == 0) break;
    hasher.update(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  ::close(fd);
  return total;
}

// Upload chain states are kept under a digest of the room and the chunk addresses in order.
std::string roomKey(int64_t room_id) { return "room " + std::to_string(room_id); }
std::string stateKey(const std::string& from, const std::string& sha) { return Sha256Hex(from + "/" + sha); }

Blob blobColumns(const Rows& rows) {
  Blob b;
  b.SHA = rows.text(0);
  b.Size = rows.i64(1);
  b.Chunks = fromJSONList(rows.text(2));
  b.Kind = rows.text(3);
  b.Actor = rows.text(4);
  b.TS = rows.real(5);
  return b;
}

}  // namespace

nlohmann::json toJSONValue(const Blob& blob) {
  nlohmann::json out = {
      {"sha", blob.SHA}, {"size", blob.Size}, {"kind", blob.Kind}, {"actor", blob.Actor}, {"ts", blob.TS}};
  if (!blob.Chunks.empty()) out["chunks"] = blob.Chunks;
  if (!blob.Tag.empty()) out["tag"] = blob.Tag;
  return out;
}

namespace {

// The file of the content `sha` under a chunk folder: one level of folders by its first two digits.
std::string chunkFile(const std::string& chunk_dir, const std::string& sha) {
  return chunk_dir + "/" + sha.substr(0, 2) + "/" + sha;
}

}  // namespace

std::string ChunkPath(const Store& store, const std::string& sha) {
  if (!isAddress(sha)) throw std::logic_error("not a chunk address: " + sha);
  return chunkFile(store.Dir() + "/chunks", sha);
}

bool HasChunk(Store& store, int64_t room_id, const std::string& sha) {
  if (!isAddress(sha)) return false;
  bool row = store.Read(
      [&](Q& q) { return q.one<int64_t>("SELECT 1 FROM chunks WHERE room_id=? AND sha=?", room_id, sha).has_value(); });
  return row && fileExists(ChunkPath(store, sha));
}

bool PutChunk(Store& store, const Caller& caller, const std::string& sha, const ChunkReader& read) {
  constexpr size_t kLimit = static_cast<size_t>(kMaxChunkBytes) + 1;
  auto buf = std::make_unique_for_overwrite<char[]>(kBufferBytes);

  if (!isAddress(sha)) {
    // Nothing is written for a bad address, but the body is still read so that an oversized
    // one is answered as such, whatever its address.
    size_t total = 0;
    while (total < kLimit) {
      size_t n = pull(read, buf.get(), std::min(kBufferBytes, kLimit - total));
      if (n == 0) break;
      total += n;
    }
    if (total > static_cast<size_t>(kMaxChunkBytes)) throw chunkTooLarge();
    throw Fail(400, "bad_sha", "a chunk is addressed by its lowercase sha256");
  }

  const std::string final_path = ChunkPath(store, sha);
  const std::string folder = final_path.substr(0, final_path.rfind('/'));
  makeFolder(folder);
  TempFile tmp(final_path + "." + randomCode(kCodeAlphabet, 8) + ".tmp");
  Sha256 hasher;
  size_t total = 0;
  while (total < kLimit) {
    size_t n = pull(read, buf.get(), std::min(kBufferBytes, kLimit - total));
    if (n == 0) break;
    total += n;
    if (total > static_cast<size_t>(kMaxChunkBytes)) break;
    hasher.update(buf.get(), n);
    tmp.write(buf.get(), n);
  }
  if (total > static_cast<size_t>(kMaxChunkBytes)) throw chunkTooLarge();
  const Sha256 alone = hasher;  // before the digest finishes it: the start of an upload chain
  if (hasher.hex() != sha) throw Fail(400, "bad_sha", "the body does not hash to the address");
  // The slow sync runs before the write lock is taken; it is wasted only when the content
  // arrives on disk meanwhile, and skipped when it is there already.
  if (!fileExists(final_path)) tmp.sync();

  const auto length = static_cast<int64_t>(total);
  bool placed = false;
  bool added = store.Write([&](Tx& tx) {
    bool held = tx.one<int64_t>("SELECT 1 FROM chunks WHERE room_id=? AND sha=?", caller.RoomID, sha).has_value();
    if (held && fileExists(final_path)) return false;
    int64_t used = Usage(tx, caller.RoomID);
    int64_t quota = tx.one<int64_t>("SELECT quota_bytes FROM rooms WHERE id=?", caller.RoomID).value_or(0);
    if (used + length > quota)
      throw Fail(507, "over_quota", "room {} would use {} of {} bytes", caller.Room, used + length, quota)
          .With("used_bytes", used)
          .With("quota_bytes", quota);
    // The length counts even when another room's copy of the content is on disk already.
    if (GlobalUsage(tx) + length > store.MaxBytes()) throw Fail(507, "server_full", "the server's storage is full");
    if (!fileExists(final_path)) {
      tmp.moveTo(final_path);
      placed = true;
    }
    tx.exec("INSERT OR IGNORE INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", caller.RoomID, sha, length,
            Now());
    return true;
  });
  // The folder's sync waits on the disk: every other write would wait with it under the
  // writer. The row's commit does not reach the disk before the log's next sync either.
  if (placed) syncFolder(folder);
  store.uploadDigests().Sent(caller.RoomID, caller.Name, sha, alone);
  return added;
}

int64_t RemoveUploadLeftovers(const Store& store) {
  namespace fs = std::filesystem;
  int64_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator folders(fs::path(store.Dir()) / "chunks", ec), end; !ec && folders != end;
       folders.increment(ec)) {
    std::error_code inner;
    if (!folders->is_directory(inner)) continue;
    for (fs::directory_iterator files(folders->path(), inner); !inner && files != end; files.increment(inner)) {
      if (files->path().extension() != ".tmp") continue;
      std::error_code rm;
      if (fs::remove(files->path(), rm)) ++removed;
    }
  }
  return removed;
}

int64_t ChunksSize(Store& store, int64_t room_id, const std::vector<std::string>& chunks) {
  if (chunks.empty()) throw Fail(400, "bad_chunks", "chunks must be a non-empty list of sha256 addresses");
  for (const auto& c : chunks)
    if (!isAddress(c)) throw Fail(400, "bad_chunks", "chunks must be sha256 addresses");
  return store.Read([&](Q& q) {
    int64_t total = 0;
    for (const auto& c : chunks) {
      auto size = q.one<int64_t>("SELECT size FROM chunks WHERE room_id=? AND sha=?", room_id, c);
      if (!size) throw Fail(400, "missing_chunks", "chunk {} was not uploaded", c.substr(0, kMissingChunkDigits));
      total += *size;
    }
    return total;
  });
}

std::string HashChunks(const Store& store, const std::vector<std::string>& chunks) {
  Sha256 hasher;
  std::vector<char> buf(kBufferBytes);
  for (const auto& c : chunks) hashFile(hasher, ChunkPath(store, c), buf);
  return hasher.hex();
}

UploadDigests::UploadDigests(std::string chunk_dir) : chunk_dir_(std::move(chunk_dir)) {}

UploadDigests::~UploadDigests() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void UploadDigests::Sent(int64_t room_id, const std::string& name, const std::string& sha, const Sha256& alone) {
  const double now = Now();
  std::unique_lock lock(mu_);
  auto [it, fresh] = chains_.try_emplace({room_id, name});
  Chain& chain = it->second;
  // The chunk may start a blob whatever the chain says (an upload given up leaves a chain).
  std::string start = stateKey(roomKey(room_id), sha);
  keep(start, alone);
  // A chain with no chunk for long belongs to an upload given up: this one starts anew.
  if (fresh || chain.key.empty() || now - chain.at > kChainSeconds) {
    chain.key = std::move(start);
  } else {
    std::string next = stateKey(chain.key, sha);
    if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back({chain.key, next, chunkFile(chunk_dir_, sha)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      wake_.notify_one();
    }
    chain.key = std::move(next);
  }
  chain.at = now;
  if (chains_.size() > kKeptChains) {
    auto oldest = chains_.begin();
    for (auto c = chains_.begin(); c != chains_.end(); ++c)
      if (c->second.at < oldest->second.at) oldest = c;
    chains_.erase(oldest);
  }
}

std::string UploadDigests::Digest(int64_t room_id, const std::vector<std::string>& chunks) {
  std::vector<std::string> keys;
  keys.reserve(chunks.size());
  for (const auto& c : chunks) keys.push_back(stateKey(keys.empty() ? roomKey(room_id) : keys.back(), c));

  Sha256 hasher;
  size_t known = 0;  // chunks the starting state covers
  {
    std::unique_lock lock(mu_);
    for (size_t i = keys.size(); i-- > 0;) {
      auto computing = [&] {
        if (running_ == keys[i]) return true;
        return std::any_of(waiting_.begin(), waiting_.end(), [&](const Extension& e) { return e.to == keys[i]; });
      };
      // The uploader's last chunks may still be on their way through the thread: they are
      // read back there rather than twice.
      done_.wait_for(lock, std::chrono::seconds(kCommitWaitSeconds), [&] { return !computing(); });
      if (const Sha256* state = find(keys[i])) {
        hasher = *state;
        known = i + 1;
        break;
      }
    }
  }
  std::vector<char> buf(kBufferBytes);
  int64_t read = 0;
  for (size_t i = known; i < chunks.size(); ++i)
    read += hashFile(hasher, chunkFile(chunk_dir_, chunks[i]), buf);
  {
    std::lock_guard lock(mu_);
    read_at_commit_ += read;
  }
  return hasher.hex();
}

void UploadDigests::Ended(int64_t room_id, const std::string& name) {
  std::lock_guard lock(mu_);
  chains_.erase({room_id, name});
}

int64_t UploadDigests::BytesReadAtCommit() const {
  std::lock_guard lock(mu_);
  return read_at_commit_;
}

void UploadDigests::run() {
  // Whatever else the server does comes first; a nice thread (not an idle-class one) still
  // moves on a saturated machine, where a commit may be waiting for it.
  RunInBackground("kiv-digests", kDigestNice);
  std::vector<char> buf(kBufferBytes);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;
    Extension next = std::move(waiting_.front());
    waiting_.pop_front();
    const Sha256* from = find(next.from);
    if (!from) {
      done_.notify_all();
      continue;  // the chain lost its state: nothing after it can be extended
    }
    Sha256 state = *from;
    running_ = next.to;
    lock.unlock();
    bool ok = true;
    try {
      hashFile(state, next.path, buf);
    } catch (const std::exception&) {
      ok = false;  // a commit reading the file meets the failure itself
    }
    lock.lock();
    running_.clear();
    if (ok) keep(next.to, std::move(state));
    done_.notify_all();
  }
}

void UploadDigests::keep(const std::string& key, Sha256 state) {
  if (auto it = state_index_.find(key); it != state_index_.end()) {
    states_.erase(it->second);
    state_index_.erase(it);
  }
  states_.emplace_front(key, std::move(state));
  state_index_[key] = states_.begin();
  if (states_.size() > kKeptStates) {
    state_index_.erase(states_.back().first);
    states_.pop_back();
  }
}

const Sha256* UploadDigests::find(const std::string& key) {
  auto it = state_index_.find(key);
  if (it == state_index_.end()) return nullptr;
  states_.splice(states_.begin(), states_, it->second);
  return &it->second->second;
}

Blob CommitBlob(Store& store, const Caller& caller, const std::string& sha, int64_t size,
                const std::vector<std::string>& chunks, const std::string& kind, const std::string& tag) {
  // Whatever its outcome, the commit ends the chunks the caller sent for it.
  store.uploadDigests().Ended(caller.RoomID, caller.Name);
  int64_t total = ChunksSize(store, caller.RoomID, chunks);
  if (total != size) throw Fail(400, "bad_size", "the chunks add up to {} bytes, not {}", total, size);
  // A blob of one chunk of its own address was verified when the chunk was stored. Anything
  // that is no address can never be a digest, so it needs no hashing to be refused.
  bool verified = chunks.size() == 1 && chunks[0] == sha;
  if (!verified && (!isAddress(sha) || store.uploadDigests().Digest(caller.RoomID, chunks) != sha))
    throw Fail(400, "bad_sha", "the chunks do not hash to the blob's sha256");
  Blob blob;
  blob.SHA = sha;
  blob.Size = size;
  blob.Kind = kind.empty() ? "file" : kind;
  blob.Actor = caller.Name;
  blob.Tag = tag;
  if (!isAddress(sha)) throw Fail(400, "bad_sha", "a blob is addressed by its lowercase sha256");
  if (blob.Kind != "file" && blob.Kind != "tar") throw Fail(400, "bad_kind", "kind must be file or tar");
  if (size > store.limits().MaxBlobBytes)
    throw Fail(413, "too_large", "a blob holds at most {} bytes", store.limits().MaxBlobBytes);
  if (!tag.empty() && !matches(patterns().leaseName, tag)) throw Fail(400, "bad_tag", "invalid tag {}", quote(tag));
  blob.TS = Now();
  store.Write([&](Tx& tx) {
    tx.exec("INSERT OR IGNORE INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,?,?,?,?,?)",
            caller.RoomID, sha, size, toJSON(chunks), blob.Kind, caller.Name, blob.TS);
    if (tag.empty()) return;
    tx.exec("INSERT INTO tags(room_id, tag, sha, actor, ts) VALUES (?,?,?,?,?) ON CONFLICT(room_id, tag) DO UPDATE "
            "SET sha=excluded.sha, actor=excluded.actor, ts=excluded.ts",
            caller.RoomID, tag, sha, caller.Name, blob.TS);
    tx.Emit(caller.RoomID, caller.Name, "blob.tagged", tag, {},
            {{"sha", sha}, {"size", size}, {"kind", blob.Kind}});
  });
  return blob;
}

Blob ResolveBlob(Store& store, int64_t room_id, const std::string& ref) {
  return store.Read([&](Q& q) {
    {
      auto rows = q.query("SELECT sha, size, chunks, kind, actor, ts FROM blobs WHERE room_id=? AND sha=?", room_id,
                          ref);
      if (rows.next()) return blobColumns(rows);
    }
    auto rows = q.query(
        "SELECT b.sha, b.size, b.chunks, b.kind, b.actor, b.ts FROM tags t "
        "JOIN blobs b ON b.room_id=t.room_id AND b.sha=t.sha WHERE t.room_id=? AND t.tag=?",
        room_id, ref);
    if (!rows.next()) throw Fail(404, "not_found", "no blob or tag {}", ref);
    Blob blob = blobColumns(rows);
    blob.Tag = ref;
    return blob;
  });
}

ChunkFiles ResolveChunkFiles(Store& store, int64_t room_id, const std::string& ref) {
  ChunkFiles out;
  out.blob = ResolveBlob(store, room_id, ref);
  out.paths.reserve(out.blob.Chunks.size());
  for (const auto& c : out.blob.Chunks) {
    // Rows are written only after their addresses were checked; a row that was not is damage.
    if (!isAddress(c)) throw std::runtime_error("blob " + out.blob.SHA + " lists a malformed chunk address");
    out.paths.push_back(ChunkPath(store, c));
  }
  return out;
}

std::vector<Blob> Tags(Store& store, int64_t room_id, const std::string& prefix) {
  return store.Read([&](Q& q) {
    // substr/length compare exactly; LIKE would fold case and treat % and _ as wildcards.
    auto rows = q.query(
        "SELECT t.tag, t.sha, b.size, b.kind, t.actor, t.ts FROM tags t "
        "JOIN blobs b ON b.room_id=t.room_id AND b.sha=t.sha "
        "WHERE t.room_id=? AND substr(t.tag, 1, length(?))=? ORDER BY t.tag",
        room_id, prefix, prefix);
    std::vector<Blob> out;
    while (rows.next()) {
      Blob b;
      b.Tag = rows.text(0);
      b.SHA = rows.text(1);
      b.Size = rows.i64(2);
      b.Kind = rows.text(3);
      b.Actor = rows.text(4);
      b.TS = rows.real(5);
      out.push_back(std::move(b));
    }
    return out;
  });
}

void Untag(Store& store, const Caller& caller, const std::string& tag) {
  store.Write([&](Tx& tx) {
    if (tx.exec("DELETE FROM tags WHERE room_id=? AND tag=?", caller.RoomID, tag) == 0)
      throw Fail(404, "not_found", "no tag {}", tag);
    tx.Emit(caller.RoomID, caller.Name, "blob.untagged", tag);
  });
}

int64_t Usage(Q& q, int64_t room_id) {
  return q.one<int64_t>("SELECT bytes FROM room_chunk_bytes WHERE room_id=?", room_id).value_or(0);
}
int64_t Usage(Store& store, int64_t room_id) {
  return store.Read([&](Q& q) { return Usage(q, room_id); });
}

int64_t GlobalUsage(Q& q) { return q.one<int64_t>("SELECT bytes FROM stored_bytes WHERE id=1").value_or(0); }
int64_t GlobalUsage(Store& store) {
  return store.Read([&](Q& q) { return GlobalUsage(q); });
}

int64_t RoomQuota(Store& store, int64_t room_id) {
  return store.Read(
      [&](Q& q) { return q.one<int64_t>("SELECT quota_bytes FROM rooms WHERE id=?", room_id).value_or(0); });
}

}  // namespace kiv::store
