#include "store/vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

namespace kiv::store {

namespace {

constexpr char kName[] = "kiv-batched-log";
constexpr int kFrameHeader = 24;  // the header of each page in the log
constexpr size_t kMaxHeld = 4 << 20;  // a commit larger than this goes out in several flushes
// The operating system's layer writes less than 128 KiB per call; more goes in pieces.
constexpr size_t kPiece = 120 << 10;

// One open file: the operating system's file lives right behind this state, in the same
// allocation SQLite made for it.
struct File {
  sqlite3_file base;
  sqlite3_file* real = nullptr;
  bool log = false;
  // Bytes written to the log but not yet passed on, starting at `held_at`.
  std::string held;
  sqlite3_int64 held_at = 0;
  // The end of the furthest write since the log's header was last written: appends beyond it
  // are held; rewrites of earlier frames, which SQLite may make after a commit's last frame,
  // go through at once so that nothing is held when the commit is published.
  sqlite3_int64 frontier = 0;
  bool commit_page_next = false;  // the last write was the header of a commit's last frame
};

constexpr size_t kRealOffset = (sizeof(File) + 7) / 8 * 8;

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs vfs;
sqlite3_io_methods methods;

// The log file holding bytes written on this thread. Whatever a thread holds it passes on
// before it next touches any shared-memory index, so a write transaction never ends (and
// never lets another writer in) with bytes held.
thread_local File* holding = nullptr;

File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

uint32_t get4(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Passes on what the file holds. Held bytes that cannot be written are dropped: the failure
// reaches SQLite, which then rolls the transaction back.
int flush(File* f) {
  if (holding == f) holding = nullptr;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->held.size() && rc == SQLITE_OK; done += kPiece) {
    size_t n = std::min(kPiece, f->held.size() - done);
    rc = f->real->pMethods->xWrite(f->real, f->held.data() + done, static_cast<int>(n),
                                   f->held_at + static_cast<sqlite3_int64>(done));
  }
  f->held.clear();
  if (f->held.capacity() > kMaxHeld) std::string().swap(f->held);
  return rc;
}

int flushThread() { return holding ? flush(holding) : SQLITE_OK; }

int logWrite(File* f, const void* data, int amount, sqlite3_int64 offset) {
  if (offset == 0) f->frontier = 0;  // the log restarts
  const sqlite3_int64 end = offset + amount;
  const bool contiguous = !f->held.empty() && offset == f->held_at + static_cast<sqlite3_int64>(f->held.size());
  if (!contiguous || f->held.size() + static_cast<size_t>(amount) > kMaxHeld) {
    if (int rc = flush(f)) return rc;
  }
  if (offset < f->frontier) {
    f->commit_page_next = false;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  if (f->held.empty()) f->held_at = offset;
  f->held.append(static_cast<const char*>(data), static_cast<size_t>(amount));
  holding = f;
  f->frontier = end;
  if (amount == kFrameHeader) {
    // Bytes 4-7 of a frame header: the database size after the commit, 0 before its last frame.
    f->commit_page_next = get4(static_cast<const char*>(data) + 4) != 0;
    return SQLITE_OK;
  }
  if (!f->commit_page_next) return SQLITE_OK;
  // The commit's last page: its frames go out now, so that a failure fails the commit.
  f->commit_page_next = false;
  return flush(f);
}

int xClose(sqlite3_file* file) {
  File* f = of(file);
  int rc = flush(f);
  int closed = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  f->~File();
  return rc ? rc : closed;
}

int xRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xRead(f->real, data, amount, offset);
}

int xWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = of(file);
  if (f->log) return logWrite(f, data, amount, offset);
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = of(file);
  if (int rc = flush(f)) return rc;
  if (size < f->frontier) f->frontier = size;
  return f->real->pMethods->xTruncate(f->real, size);
}

int xSync(sqlite3_file* file, int flags) {
  File* f = of(file);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
  File* f = of(file);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int xLock(sqlite3_file* file, int level) { return of(file)->real->pMethods->xLock(of(file)->real, level); }
int xUnlock(sqlite3_file* file, int level) { return of(file)->real->pMethods->xUnlock(of(file)->real, level); }
int xCheckReservedLock(sqlite3_file* file, int* out) {
  return of(file)->real->pMethods->xCheckReservedLock(of(file)->real, out);
}

int xFileControl(sqlite3_file* file, int op, void* arg) {
  File* f = of(file);
  if (int rc = flush(f)) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int xSectorSize(sqlite3_file* file) { return of(file)->real->pMethods->xSectorSize(of(file)->real); }
int xDeviceCharacteristics(sqlite3_file* file) {
  return of(file)->real->pMethods->xDeviceCharacteristics(of(file)->real);
}

// Only a file of the first or second method version lacks these; SQLite then uses neither.
bool shmCapable(sqlite3_file* file) { return of(file)->real->pMethods->iVersion >= 2; }
bool fetchCapable(sqlite3_file* file) { return of(file)->real->pMethods->iVersion >= 3; }

int xShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  if (!shmCapable(file)) return SQLITE_IOERR_SHMMAP;
  if (int rc = flushThread()) return rc;
  return of(file)->real->pMethods->xShmMap(of(file)->real, page, size, extend, out);
}

int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
  if (!shmCapable(file)) return SQLITE_IOERR_SHMLOCK;
  int held = flushThread();
  if (held && (flags & SQLITE_SHM_LOCK)) return held;
  return of(file)->real->pMethods->xShmLock(of(file)->real, offset, n, flags);
}

void xShmBarrier(sqlite3_file* file) {
  flushThread();
  if (shmCapable(file)) of(file)->real->pMethods->xShmBarrier(of(file)->real);
}

int xShmUnmap(sqlite3_file* file, int remove) {
  flushThread();
  if (!shmCapable(file)) return SQLITE_OK;
  return of(file)->real->pMethods->xShmUnmap(of(file)->real, remove);
}

int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = of(file);
  *out = nullptr;
  if (int rc = flush(f)) return rc;
  if (!fetchCapable(file)) return SQLITE_OK;
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}

int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  if (!fetchCapable(file)) return SQLITE_OK;
  return of(file)->real->pMethods->xUnfetch(of(file)->real, offset, page);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  real->pMethods = nullptr;
  int rc = real_vfs->xOpen(real_vfs, name, real, flags, out_flags);
  if (rc != SQLITE_OK || !real->pMethods) {
    if (real->pMethods) real->pMethods->xClose(real);
    file->pMethods = nullptr;
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  File* f = new (file) File;
  f->base.pMethods = &methods;
  f->real = real;
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  return SQLITE_OK;
}

void install() {
  real_vfs = sqlite3_vfs_find(nullptr);
  methods = sqlite3_io_methods{3,          xClose,      xRead,    xWrite,       xTruncate, xSync,
                               xFileSize,  xLock,       xUnlock,  xCheckReservedLock, xFileControl,
                               xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
                               xShmUnmap,  xFetch,      xUnfetch};
  vfs = *real_vfs;
  vfs.szOsFile = static_cast<int>(kRealOffset) + real_vfs->szOsFile;
  vfs.zName = kName;
  vfs.pNext = nullptr;
  vfs.xOpen = xOpen;
  sqlite3_vfs_register(&vfs, 0);
}

}  // namespace

const char* BatchedLogVfs() {
  static std::once_flag once;
  std::call_once(once, install);
  return kName;
}

}  // namespace kiv::store
