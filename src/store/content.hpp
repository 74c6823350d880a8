#pragma once
// Content-addressed storage: chunk files shared by all rooms (one file per distinct content),
// the rooms' chunk rows that quotas count, blobs (an ordered list of chunks with the address
// of the whole content) and tags, room-wide names that point at one blob.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// Bytes of the room's chunk rows (a range of the chunks primary key).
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
