#pragma once
// Content-addressed storage: chunk files shared by all rooms (one file per distinct content),
// the rooms' chunk rows that quotas count, blobs (an ordered list of chunks with the address
// of the whole content) and tags, room-wide names that point at one blob.
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "store/store.hpp"

namespace kiv::store {

// Largest chunk accepted; an upload is read up to one byte more to detect excess.
inline constexpr int64_t kMaxChunkBytes = 9437184;
// The chunk size clients cut content into.
inline constexpr int64_t kClientChunkBytes = 8388608;
// Hex digits of a chunk address shown when a commit names a chunk the room lacks.
inline constexpr size_t kMissingChunkDigits = 12;

struct Blob {
  std::string SHA;
  int64_t Size = 0;
  std::string Kind;                 // "file" or "tar"
  std::vector<std::string> Chunks;  // left out of the JSON form when empty
  std::string Actor;
  double TS = 0;
  std::string Tag;  // left out of the JSON form when empty
};
nlohmann::json toJSONValue(const Blob& blob);

// <dir>/chunks/<first two digits>/<address>. The address must be valid.
std::string ChunkPath(const Store& store, const std::string& sha);

// The room has a row for the chunk and its file exists. False for anything that is no address.
bool HasChunk(Store& store, int64_t room_id, const std::string& sha);

// Pulls the next bytes of a chunk body into buf (at most cap); 0 at the end. A failure is
// thrown: a kiv::Error passes unchanged, anything else becomes 400 "bad_body".
using ChunkReader = std::function<size_t(char* buf, size_t cap)>;

// Stores one chunk for the caller's room: reads the body (at most kMaxChunkBytes + 1 bytes)
// into a temporary file beside its final name while hashing it, checks the address and the
// hash, then in one write transaction skips a chunk the room already holds, checks the room's
// quota and the server's capacity, moves the file into place when it is not there yet and
// adds the row. Gives true when this call added the chunk to the room. Whatever the outcome,
// no temporary file stays behind and no partial file ever appears under the final name.
bool PutChunk(Store& store, const Caller& caller, const std::string& sha, const ChunkReader& read);

// Removes the temporary files of chunk uploads that never finished (a server stopped or killed
// while receiving them); gives how many went. Only for a server starting on the folder: the
// uploads of a running server keep their temporary files until they end.
int64_t RemoveUploadLeftovers(const Store& store);

// Total size of the listed chunks of the room (an address listed twice counts twice).
// 400 "bad_chunks" for an empty list or a malformed entry, 400 "missing_chunks" for an entry
// the room holds no row for.
int64_t ChunksSize(Store& store, int64_t room_id, const std::vector<std::string>& chunks);

// SHA-256 (lowercase hex) of the chunk files' contents in list order, each file streamed once
// per listing. A file that cannot be read is an internal error.
std::string HashChunks(const Store& store, const std::vector<std::string>& chunks);

// The running digests of the blobs being uploaded, so that a commit does not read back every
// chunk file to check the blob's address. Each uploader (room and name) has a chain: the chunks
// it sent since its last commit, in the order it sent them, with the SHA-256 state of their
// contents one after the other. The state after a chain's first chunk comes free from that
// chunk's own check; each further chunk extends the chain on a background thread of low
// priority, which reads the chunk file just written while the uploader sends the next one.
// A state is kept under a digest of the room and the exact list of chunk addresses it was
// computed from, so it is only ever used for those bytes. A commit starts from the longest
// prefix of its list that a chain reached and hashes only the chunk files after it: all of
// them when the chunks came another way (held already, sent by several uploaders, or
// interleaved with another upload of the same name).
class UploadDigests {
 public:
  explicit UploadDigests(std::string chunk_dir);
  ~UploadDigests();
  UploadDigests(const UploadDigests&) = delete;
  UploadDigests& operator=(const UploadDigests&) = delete;

  // The uploader's chunk `sha` is stored; `alone` is the digest state of its content alone.
  void Sent(int64_t room_id, const std::string& name, const std::string& sha, const Sha256& alone);
  // The uploader's chain ends (it commits): its next chunk starts a new one.
  void Ended(int64_t room_id, const std::string& name);
  // SHA-256 (lowercase hex) of the chunks' contents in list order, which must all be stored.
  std::string Digest(int64_t room_id, const std::vector<std::string>& chunks);
  // Chunk bytes read back by commits since the start (what the chains did not cover).
  int64_t BytesReadAtCommit() const;

  // States kept, chains kept, extensions waiting: beyond these the oldest go (or the new
  // extension is dropped), which costs a commit its reading, never its correctness.
  static constexpr size_t kKeptStates = 512;
  static constexpr size_t kKeptChains = 1024;
  static constexpr size_t kMaxWaiting = 32;

 private:
  struct Extension {
    std::string from, to;  // state keys
    std::string path;      // the chunk file that leads from one to the other
  };
  struct Chain {
    std::string key;  // the state key of the chain so far
    double at = 0;    // last chunk sent
  };
  void run();
  void keep(const std::string& key, Sha256 state);  // with mu_ held
  const Sha256* find(const std::string& key);        // with mu_ held

  std::string chunk_dir_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;  // extensions waiting, or stopping
  std::condition_variable done_;  // an extension finished
  std::list<std::pair<std::string, Sha256>> states_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, Sha256>>::iterator> state_index_;
  std::map<std::pair<int64_t, std::string>, Chain> chains_;
  std::list<Extension> waiting_;
  std::string running_;  // the key the thread is computing, "" when none
  int64_t read_at_commit_ = 0;
  bool stop_ = false;
  std::thread thread_;  // started with the first extension
};

// Commits a blob of the room from chunks it holds: the chunks must add up to the size and,
// unless the blob is one chunk of its own address, hash to the blob's address. Adds the blob
// row (an existing row of the same address keeps its first list, kind, actor and time) and,
// with a tag, points the tag at it and emits "blob.tagged". An empty kind means "file".
Blob CommitBlob(Store& store, const Caller& caller, const std::string& sha, int64_t size,
                const std::vector<std::string>& chunks, const std::string& kind, const std::string& tag);

// The room's blob with this address, else the blob the room's tag of this name points at,
// with its chunk list; 404 "not_found".
Blob ResolveBlob(Store& store, int64_t room_id, const std::string& ref);

// What a download sends: the resolved blob and its chunk files in content order.
struct ChunkFiles {
  Blob blob;                       // blob.Size is the length to announce
  std::vector<std::string> paths;  // one per listed chunk, repeats included
};
// ResolveBlob plus the chunk file paths; the files are not opened or checked here.
ChunkFiles ResolveChunkFiles(Store& store, int64_t room_id, const std::string& ref);

// The room's tags that begin with the prefix, by name, each with its blob's size and kind and
// the tag's own actor and time; without chunk lists.
std::vector<Blob> Tags(Store& store, int64_t room_id, const std::string& prefix);

// Removes the room's tag and emits "blob.untagged"; the blob stays. 404 "not_found".
void Untag(Store& store, const Caller& caller, const std::string& tag);

// Bytes of the room's chunk rows: a total the database keeps as the rows come and go, so that
// a quota check costs the same however much the room holds.
int64_t Usage(Q& q, int64_t room_id);
int64_t Usage(Store& store, int64_t room_id);
// Bytes of every distinct stored content (address and size), whichever rooms hold it: a
// total the database keeps as chunk rows come and go, so reading it costs the same however
// much is stored.
int64_t GlobalUsage(Q& q);
int64_t GlobalUsage(Store& store);

// The room's quota in bytes.
int64_t RoomQuota(Store& store, int64_t room_id);

}  // namespace kiv::store
