#include "store/store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/log.hpp"
#include "store/access_cache.hpp"
#include "store/content.hpp"
#include "store/delivery.hpp"
#include "store/schema.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Rows changed through the connection since it opened, triggers' changes included.
int64_t changeCount(Db& db) { return sqlite3_total_changes64(db.handle()); }

// Whether a statement of the connection is part-way through its rows: a rollback would cut it off.
bool readingRows(Db& db) {
  for (sqlite3_stmt* st = sqlite3_next_stmt(db.handle(), nullptr); st; st = sqlite3_next_stmt(db.handle(), st))
    if (sqlite3_stmt_busy(st)) return true;
  return false;
}

// Readers beyond the request workers serve the periodic task and the odd admin call; a read
// that finds every reader busy waits for one.
constexpr int kMaxReaders = 8;
// Log size (pages) at which a commit wakes the checkpointer, and the period at which it runs
// anyway, so that the log stays small without any commit copying it back itself. Each complete
// checkpoint makes the next commit restart the log, which syncs it: with a message's commit
// writing a dozen or more pages, 4,000 pages keep that sync to a few commits in a thousand.
constexpr int kCheckpointPages = 4000;
constexpr auto kCheckpointPeriod = std::chrono::seconds(1);
// Shortest pause between two checkpoints, so that a busy writer cannot keep it spinning.
constexpr auto kCheckpointGap = std::chrono::milliseconds(50);
// A log that grew past this is cut back to it when it restarts.
constexpr int64_t kLogSizeLimit = 64 << 20;

// This thread's innermost transaction; frames of different stores may interleave.
thread_local void* tl_top = nullptr;

void migrate(Db& db) {
  Q q(db);
  for (const auto& m : kMigrations) {
    auto count = q.one<int64_t>("SELECT count(*) FROM pragma_table_info(?) WHERE name=?", m.table, m.column);
    if (count.value_or(0) > 0) continue;
    db.script("ALTER TABLE " + m.table + " ADD COLUMN " + m.column + " " + m.type);
    if (!m.followUp.empty()) db.script(m.followUp);
  }
}

bool tableExists(Db& db, const std::string& table) {
  Q q(db);
  return q.one<int64_t>("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", table).has_value();
}

// Schema, column migration and one-time fills in one transaction, so that a crash in between
// cannot leave a new table created but never filled.
void setUp(Db& db) {
  db.script("BEGIN IMMEDIATE");
  try {
    std::vector<const Backfill*> fills;
    for (const auto& b : kBackfills)
      if (!tableExists(db, b.table)) fills.push_back(&b);
    std::vector<const Rebuild*> rebuilds;
    for (const auto& r : kRebuilds) {
      auto sql = Q(db).one<std::string>("SELECT sql FROM sqlite_master WHERE type='table' AND name=?", r.table);
      if (!sql || sql->find(r.marker) != std::string::npos) continue;
      db.script("ALTER TABLE " + r.table + " RENAME TO " + r.table + "_old");
      rebuilds.push_back(&r);
    }
    try {
      db.script(kSchema);
    } catch (const DbError& e) {
      throw DbError(std::string("schema: ") + e.what());
    }
    try {
      migrate(db);
      for (const Backfill* b : fills) db.script(b->fill);
      for (const Rebuild* r : rebuilds) db.script(r->fill + "; DROP TABLE " + r->table + "_old");
    } catch (const DbError& e) {
      throw DbError(std::string("migrate: ") + e.what());
    }
    db.script("COMMIT");
  } catch (...) {
    try {
      db.script("ROLLBACK");
    } catch (...) {
      // Nothing is left to undo when the failure ended the transaction already.
    }
    throw;
  }
}

}  // namespace

// Copies the log back into the database file off the request path: woken by the writer's
// commits once the log holds kCheckpointPages pages, and every kCheckpointPeriod anyway. Its
// checkpoints are passive: they never wait for, nor block, readers or the writer.
class Store::Checkpointer {
 public:
  explicit Checkpointer(const std::string& path) : db_(path) {
    db_.script("PRAGMA busy_timeout=10000; PRAGMA synchronous=NORMAL;");
    thread_ = std::thread([this] { run(); });
  }

  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // The write-ahead-log hook of the writer: called after each commit with the log's size.
  static int onCommit(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) static_cast<Checkpointer*>(self)->wake();
    return SQLITE_OK;
  }

  int64_t completed() const { return completed_.load(); }

 private:
  void wake() {
    {
      std::lock_guard lock(mu_);
      wanted_ = true;
    }
    cv_.notify_one();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, kCheckpointPeriod, [this] { return stop_ || wanted_; });
      if (stop_) break;
      wanted_ = false;
      lock.unlock();
      checkpoint();
      lock.lock();
      cv_.wait_for(lock, kCheckpointGap, [this] { return stop_; });
    }
  }

  void checkpoint() {
    int log = 0, copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc == SQLITE_OK) {
      if (log > 0 && copied == log) ++completed_;
    } else if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      Log("checkpoint: {}", sqlite3_errmsg(db_.handle()));
    }
  }

  Db db_;
  std::mutex mu_;  // guards stop_ and wanted_
  std::condition_variable cv_;
  bool stop_ = false;
  bool wanted_ = false;
  std::atomic<int64_t> completed_{0};
  std::thread thread_;
};

// A 64-bit counter in a small file beside the database, mapped into every process that opens
// the store (the server and the admin command), so that a change one of them commits is seen
// by the others without a read of the database. The file takes the database's permissions
// and, for a process running as root, its owner, as SQLite does for its shared-memory file.
class Store::SharedCounter {
 public:
  // Nothing when the file cannot be opened, sized or mapped.
  static std::unique_ptr<SharedCounter> Map(const std::string& path, const std::string& database) {
    struct stat db {};
    if (::stat(database.c_str(), &db) != 0) return nullptr;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, db.st_mode & 0666);
    if (fd < 0) return nullptr;
    if (::geteuid() == 0 && (::fchown(fd, db.st_uid, db.st_gid) != 0)) {
      // Left to root: the server then cannot map it and reuses nothing, which is safe.
    }
    struct stat st {};
    void* mapped = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && (st.st_size >= kBytes || ::ftruncate(fd, kBytes) == 0))
      mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    return std::unique_ptr<SharedCounter>(new SharedCounter(static_cast<uint64_t*>(mapped)));
  }
  ~SharedCounter() { ::munmap(word_, kBytes); }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  uint64_t load() const { return std::atomic_ref<uint64_t>(*word_).load(std::memory_order_acquire); }
  void bump() { std::atomic_ref<uint64_t>(*word_).fetch_add(1, std::memory_order_seq_cst); }

 private:
  static constexpr off_t kBytes = sizeof(uint64_t);
  explicit SharedCounter(uint64_t* word) : word_(word) {}
  uint64_t* word_;
};

Store::Store() : access_cache_(std::make_unique<AccessCache>()) {}

std::optional<uint64_t> Store::AccessGeneration() const {
  if (!access_generation_) return std::nullopt;
  return access_generation_->load();
}

void Store::onRowChange(void* self, int op, const char*, const char* table, sqlite3_int64) {
  if (op == SQLITE_INSERT) return;
  if (std::strcmp(table, "tokens") != 0 && std::strcmp(table, "actors") != 0 && std::strcmp(table, "rooms") != 0)
    return;
  auto* store = static_cast<Store*>(self);
  for (auto* f = static_cast<Frame*>(tl_top); f; f = f->outer) {
    if (f->store != store || !f->tx) continue;
    if (!f->tx->keeps_access_) f->tx->access_changed_ = true;
    return;
  }
  // A change outside any transaction of this store's (none is made after Open): counted at once.
  if (store->access_generation_) store->access_generation_->bump();
}

Store::~Store() {
  // Writes what it still holds, through the connections closed below.
  delivery_queue_.reset();
  if (writer_) {
    sqlite3_wal_hook(writer_->handle(), nullptr, nullptr);
    sqlite3_update_hook(writer_->handle(), nullptr, nullptr);
  }
  checkpointer_.reset();
  upload_digests_.reset();
  idle_readers_.clear();
  writer_.reset();
}

std::unique_ptr<Store> Store::Open(const std::string& dir, int64_t max_bytes, Limits limits) {
  namespace fs = std::filesystem;
  fs::path chunks = fs::path(dir) / "chunks";
  std::error_code ec;
  bool existed = fs::is_directory(chunks, ec);
  fs::create_directories(chunks, ec);
  if (ec) throw DbError("create " + chunks.string() + ": " + ec.message());
  if (!existed) ::chmod(chunks.c_str(), 0750);

  std::unique_ptr<Store> store(new Store());
  store->dir_ = dir;
  store->path_ = (fs::path(dir) / "kiv.db").string();
  store->max_bytes_ = max_bytes;
  store->limits_ = limits;
  store->writer_ = std::make_unique<Db>(store->path_);
  Db& db = *store->writer_;
  // No commit checkpoints: the checkpointer does it on its own connection. The journal of a
  // savepoint (the original of each page a nested write changes) stays in memory rather than
  // going to a temporary file created and deleted within the transaction once it passes 64 KiB,
  // which a message's savepoint under an idempotent request may.
  db.script("PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
            "PRAGMA cache_size=-65536; PRAGMA foreign_keys=OFF; PRAGMA wal_autocheckpoint=0; PRAGMA temp_store=MEMORY; "
            "PRAGMA journal_size_limit=" +
            std::to_string(kLogSizeLimit) + ";");
  setUp(db);
  store->checkpointer_ = std::make_unique<Checkpointer>(store->path_);
  sqlite3_wal_hook(db.handle(), &Checkpointer::onCommit, store->checkpointer_.get());
  store->upload_digests_ = std::make_unique<UploadDigests>(chunks.string());
  store->access_generation_ = SharedCounter::Map(store->path_ + "-access", store->path_);
  if (!store->access_generation_) Log("{}-access could not be mapped: every request reads its token", store->path_);
  sqlite3_update_hook(db.handle(), &Store::onRowChange, store.get());
  store->delivery_queue_ = std::make_unique<DeliveryQueue>(*store);
  return store;
}

void Store::Listen(Listener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

int64_t Store::Checkpoints() const { return checkpointer_->completed(); }

void Store::notify(const std::map<int64_t, Appended>& rooms) {
  if (rooms.empty()) return;
  std::vector<Listener> copy;
  {
    std::lock_guard lock(listeners_mu_);
    copy = listeners_;
  }
  for (const auto& [room, appended] : rooms)
    for (auto& listener : copy) listener(appended);
}

Db* Store::current() const {
  for (auto* f = static_cast<Frame*>(tl_top); f; f = f->outer)
    if (f->store == this) return f->db;
  return nullptr;
}

std::unique_ptr<Db> Store::takeReader() {
  {
    std::unique_lock lock(readers_mu_);
    readers_cv_.wait(lock, [this] { return !idle_readers_.empty() || open_readers_ < kMaxReaders; });
    if (!idle_readers_.empty()) {
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
    ++open_readers_;
  }
  try {
    auto reader = std::make_unique<Db>(path_);
    reader->script("PRAGMA busy_timeout=10000; PRAGMA cache_size=-16384; PRAGMA query_only=1;");
    return reader;
  } catch (...) {
    {
      std::lock_guard lock(readers_mu_);
      --open_readers_;
    }
    readers_cv_.notify_one();
    throw;
  }
}

void Store::giveBackReader(std::unique_ptr<Db> reader) {
  {
    std::lock_guard lock(readers_mu_);
    // A connection still inside a transaction (its rollback failed) is closed, not reused.
    if (sqlite3_get_autocommit(reader->handle())) idle_readers_.push_back(std::move(reader));
    else --open_readers_;
  }
  readers_cv_.notify_one();
  reader.reset();
}

Store::WriteScope::WriteScope(Store& store) : store_(store) {
  for (auto* f = static_cast<Frame*>(tl_top); f; f = f->outer) {
    if (f->store != &store) continue;
    outer_ = f->tx;  // null when the innermost is a read: this write then stands on its own
    break;
  }
  Db* db = nullptr;
  if (outer_) {
    db = &outer_->db();
    // A write nested in a transaction that has changed nothing yet needs no savepoint: undoing
    // it is undoing the transaction (unless the outer write is still reading rows, which a
    // rollback would cut off). A savepoint would copy the original of every page the write
    // changes, which is what a keyed request (its answer's record around the handler's write)
    // paid on every call.
    flat_ = outer_->starts_transaction_ && changeCount(*db) == outer_->changes_at_start_ && !readingRows(*db);
  } else {
    lock_ = std::unique_lock(store.writer_mu_);
    db = store.writer_.get();
  }
  tx_.emplace(*db);
  if (!flat_) tx_->exec(outer_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE");
  tx_->starts_transaction_ = !outer_ || flat_;
  tx_->changes_at_start_ = changeCount(*db);
  if (outer_) outer_->inner_ = &*tx_;
  open_ = true;
  frame_ = Frame{&store, db, &*tx_, static_cast<Frame*>(tl_top)};
  tl_top = &frame_;
  pushed_ = true;
}

void Store::WriteScope::pop() {
  if (pushed_) tl_top = frame_.outer;
  if (pushed_ && outer_) outer_->inner_ = nullptr;
  pushed_ = false;
}

std::map<int64_t, Appended> Store::WriteScope::commit() {
  if (outer_) {
    if (!flat_) tx_->exec("RELEASE nested");
    open_ = false;
    pop();
    outer_->absorb(*tx_);
    outer_->access_changed_ = outer_->access_changed_ || tx_->access_changed_;
    outer_->lost_ = outer_->lost_ || tx_->lost_;
    return {};
  }
  // The transaction did not survive a failed nested write whole; the write is not reported done.
  if (tx_->lost_) throw DbError("write: the transaction could not go on after a failed nested write");
  tx_->seal();
  tx_->exec("COMMIT");
  open_ = false;
  ++store_.commits_;
  // After the commit, never before: a reader that saw the old generation may have read the
  // old rows, and must find the generation moved once this write returns.
  if (tx_->access_changed_ && store_.access_generation_) store_.access_generation_->bump();
  pop();
  if (lock_.owns_lock()) lock_.unlock();
  return std::move(tx_->appended_);
}

Store::WriteScope::~WriteScope() {
  if (open_) {
    try {
      if (flat_) {
        // The writer is still held, so the transaction begins again where it stood, unless
        // another process committed in between: what the outer write read may then be stale.
        try {
          int64_t seen = *tx_->one<int64_t>("PRAGMA data_version");
          tx_->exec("ROLLBACK");
          tx_->exec("BEGIN IMMEDIATE");
          outer_->changes_at_start_ = changeCount(tx_->db());
          if (*tx_->one<int64_t>("PRAGMA data_version") != seen) outer_->lost_ = true;
        } catch (...) {
          outer_->lost_ = true;
        }
      } else if (outer_) {
        tx_->exec("ROLLBACK TO nested");
        tx_->exec("RELEASE nested");
      } else {
        tx_->exec("ROLLBACK");
      }
    } catch (...) {
      // A failed COMMIT may have ended the transaction already; nothing is left to undo.
    }
  }
  pop();
}

Store::ReadScope::ReadScope(Store& store) : store_(store), db_(store.takeReader()) {
  try {
    Q(*db_).exec("BEGIN");
  } catch (...) {
    store_.giveBackReader(std::move(db_));
    throw;
  }
  open_ = true;
  frame_ = Frame{&store, db_.get(), nullptr, static_cast<Frame*>(tl_top)};
  tl_top = &frame_;
  pushed_ = true;
}

void Store::ReadScope::pop() {
  if (pushed_) tl_top = frame_.outer;
  pushed_ = false;
}

void Store::ReadScope::finish() {
  Q(*db_).exec("COMMIT");
  open_ = false;
  pop();
}

Store::ReadScope::~ReadScope() {
  if (open_) {
    try {
      Q(*db_).exec("ROLLBACK");
    } catch (...) {
      // The connection is dropped below if its transaction survived.
    }
  }
  pop();
  store_.giveBackReader(std::move(db_));
}

int64_t Tx::Emit(int64_t room_id, const std::string& actor, const std::string& kind, const std::string& subject,
                 const std::vector<std::string>& recipients, const nlohmann::json& payload) {
  LoggedEvent e;
  e.event.TS = Now();
  std::string list = toJSON(nlohmann::json(uniqueSorted(recipients)));
  e.payload = toJSON(payload.is_null() ? nlohmann::json::object() : payload);
  exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
       room_id, e.event.TS, actor, kind, subject, list, e.payload);
  const int64_t seq = lastId();
  e.event.Seq = seq;
  // Recorded where a rollback of the savepoint that holds the row forgets it too.
  auto [it, first] = innermost().appended_.try_emplace(room_id);
  Appended& appended = it->second;
  if (first) {
    appended.room = room_id;
    appended.after = 0;  // set by seal()
  }
  if (appended.after >= 0 && appended.events.size() < kHandedEvents) {
    e.event.Actor = actor;
    e.event.Kind = kind;
    e.event.Subject = subject;
    e.event.Recipients = fromJSONList(list);  // as a read of the log decodes them
    appended.events.push_back(std::move(e));
  } else {
    appended.after = -1;
    appended.events.clear();
  }
  return seq;
}

Tx& Tx::innermost() {
  Tx* tx = this;
  while (tx->inner_) tx = tx->inner_;
  return *tx;
}

// Every event appended while the savepoint was open went to it, so its events follow this
// transaction's.
void Tx::absorb(Tx& inner) {
  for (auto& [room, events] : inner.appended_) {
    auto [it, first] = appended_.try_emplace(room, std::move(events));
    if (first) continue;
    Appended& mine = it->second;
    if (mine.after < 0 || events.after < 0 || mine.events.size() + events.events.size() > kHandedEvents) {
      mine.after = -1;
      mine.events.clear();
      continue;
    }
    for (auto& e : events.events) mine.events.push_back(std::move(e));
  }
  inner.appended_.clear();
}

void Tx::seal() {
  for (auto& [room, appended] : appended_) {
    if (appended.after < 0) continue;
    try {
      appended.after = one<int64_t>("SELECT max(seq) FROM events WHERE room_id=? AND seq<?", room,
                                    appended.events.front().event.Seq)
                           .value_or(0);
    } catch (const DbError&) {
      appended.after = -1;
      appended.events.clear();
    }
  }
}

void Tx::Audit(int64_t room_id, const std::string& actor, const std::string& action, const std::string& detail) {
  exec("INSERT INTO audit(room_id, ts, actor, action, detail) VALUES (?,?,?,?,?)", room_id, Now(), actor, action,
       detail);
}

}  // namespace kiv::store
