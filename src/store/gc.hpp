#pragma once
// Garbage collection and backups: what the operator's maintenance runs against a store that a
// server may be serving at the same time, from another process. The server never collects on
// its own.
#include <cstdint>
#include <string>

#include "store/store.hpp"

namespace kiv::store {

// A deleted room is purged once its deletion is this old.
inline constexpr double kPurgeAfterS = 604800;
// Events older than this are deleted, in every room.
inline constexpr double kEventMaxAgeS = 5184000;
// Idempotency records older than this are deleted.
inline constexpr double kIdempotencyMaxAgeS = 604800;
// Sign-in codes created longer ago than this are deleted, and join codes this long after their expiry.
inline constexpr double kCodeMaxAgeS = 86400;

// What one collection removed. Rows of other tables that go with them are not counted.
struct GCResult {
  int64_t Rooms = 0;       // deleted rooms purged
  int64_t Blobs = 0;       // blob rows
  int64_t Chunks = 0;      // chunk rows
  int64_t Events = 0;      // event rows
  int64_t ChunkFiles = 0;  // chunk files removed from disk
};

// How a collection shares the database with writers of other processes.
struct GCPacing {
  // When true, every database change of the collection is one write transaction: writers wait
  // for all of it. Otherwise the work runs in short transactions of at most about
  // `batchMillis` each, with a pause after each one at least as long as it, so that a writer
  // waiting for the database gets it within about one batch.
  bool oneTransaction = false;
  double batchMillis = 20;
  // Rows the first batch may touch, and the most any batch may; in between, the number
  // follows the time the batches take.
  int64_t firstBatchRows = 1000;
  int64_t maxBatchRows = 5000;
};

// Purges the rooms deleted more than kPurgeAfterS ago with every row they own; deletes the
// blobs older than `age_s` that no file version and no tag of their room names, then the chunk
// rows older than `age_s` that no blob of their room lists, the events older than
// kEventMaxAgeS, and the expired idempotency records, sign-in codes, join codes and web
// sessions. Then removes the chunk files (and stale ".tmp" files) that no chunk row names,
// sparing every file modified less than `age_s` whole seconds ago, so that an upload in flight
// keeps its file. A failure is thrown; a transaction it interrupts leaves nothing, and every
// batch before it stays done (the next collection carries on: a room row goes only after
// everything it owns).
GCResult GC(Store& store, double age_s, GCPacing pacing = {});

// Writes a compacted, consistent copy of the database to a new file at `path`, made by the
// database engine while others keep reading and writing. 409 "exists" when the file exists.
void Backup(Store& store, const std::string& path);

}  // namespace kiv::store
