#pragma once
// The file layer under every connection of the store: the operating system's, except that the
// pages a commit appends to the write-ahead log reach the file in one system call instead of
// two per page.
//
// A commit's log frames are held in memory and written together before the commit becomes
// visible: at the first barrier or lock of the shared-memory index on the committing thread
// (which SQLite always passes between writing the frames and publishing them), or at any other
// use of the log file. A process that dies while they are held dies before its commit
// happened, which SQLite recovers from like any torn write; syncs, checkpoints and durability
// are unchanged. Requires what the store guarantees: each write transaction runs on one thread
// from BEGIN to its end.

namespace kiv::store {

// The name to open connections with; registers the layer on first use. Thread-safe.
const char* BatchedLogVfs();

}  // namespace kiv::store
