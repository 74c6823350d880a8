#pragma once
// The store: one SQLite database and the chunk folder under the data directory. Every state
// change runs in one write transaction (`Write`) that appends the change's events; after the
// commit the listeners are called once per room the write touched, with the events it appended.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/error.hpp"
#include "store/event.hpp"

namespace kiv::store {

class UploadDigests;
class DeliveryQueue;

struct Limits {
  int64_t RoomQuotaBytes = 1073741824;
  int64_t RoomsPerUser = 5;
  int64_t AgentsPerRoom = 20;
  int64_t MessagesPerDay = 5000;
  int64_t MaxBlobBytes = 2147483648;
};

// Who acts: an agent (through its token) or a person (through the web console) in one room.
struct Caller {
  int64_t ActorID = 0;
  int64_t RoomID = 0;
  std::string Room;  // the room's slug
  std::string RoomName;  // the room's name, as the lookup that made the caller read it
  std::string Name;  // the actor's name in the room
  std::string Kind;  // "agent" or "human"
  int64_t UserID = 0;
  std::string Role;  // "owner", "member", "viewer"; "agent" for agents
  bool Paused = false;

  bool CanModerate() const { return Role == "owner"; }
};

// Events of one room that one commit hands to the listeners, at most.
inline constexpr size_t kHandedEvents = 512;

// A write transaction (or a savepoint nested in one): the query interface plus the events it
// appended to each room's log.
class Tx : public Q {
 public:
  explicit Tx(Db& db) : Q(db) {}

  // Appends one event to the room's log; gives its sequence number. Recipients are stored
  // distinct and sorted; a null payload is stored as {}.
  int64_t Emit(int64_t room_id, const std::string& actor, const std::string& kind, const std::string& subject,
               const std::vector<std::string>& recipients = {},
               const nlohmann::json& payload = nlohmann::json::object());
  // Appends one line to the room's audit trail; touches no room.
  void Audit(int64_t room_id, const std::string& actor, const std::string& action, const std::string& detail);

  // Declares that this transaction's changes to tokens, actors and rooms leave every
  // authentication's answer as it was (the token's last-use touch): they then do not move
  // the store's access generation.
  void KeepsAccess() { keeps_access_ = true; }

 private:
  friend class Store;
  // Takes over what a released savepoint appended.
  void absorb(Tx& inner);
  // The innermost open savepoint of this transaction (itself when none), which records the
  // events appended through any of them.
  Tx& innermost();
  // Sets each room's `after` from the log; called last before the commit.
  void seal();
  std::map<int64_t, Appended> appended_;  // by room; `after` is -1 once events were left out
  Tx* inner_ = nullptr;                    // the savepoint open inside this one
  // Set where this Tx begins the transaction's changes: the transaction itself, or a write
  // nested in one that had changed nothing (which then runs without a savepoint).
  bool starts_transaction_ = false;
  int64_t changes_at_start_ = 0;  // the connection's change count when this Tx began
  bool lost_ = false;             // a failed nested write could not begin it again as it stood
  bool access_changed_ = false;  // a row of tokens, actors or rooms was updated or deleted
  bool keeps_access_ = false;
};

class AccessCache;

// Connections: one writer, on which writes run one at a time in the order they get it, and a
// small pool of readers, on which reads run side by side with each other and with a write
// (write-ahead logging gives each read the snapshot of the last commit before it began). A
// background thread checkpoints the log, so that no commit has to.
class Store {
 public:
  // Creates the chunk folder (0750), opens "kiv.db" in write-ahead-log mode, runs the schema
  // script, the column migration and the one-time fills of tables added later, all in one
  // transaction. Throws DbError ("schema: ...", "migrate: ...").
  static std::unique_ptr<Store> Open(const std::string& dir, int64_t max_bytes, Limits limits);
  // Stops the checkpointer and closes every connection. No Read or Write may be running.
  ~Store();

  const std::string& Dir() const { return dir_; }
  int64_t MaxBytes() const { return max_bytes_; }
  const Limits& limits() const { return limits_; }

  // bcrypt cost of the password hashes this store makes and of its dummy hash. Only tests
  // lower it, so that hashing many times stays quick.
  int BcryptCost = 12;

  // Runs body(Tx&) in one write transaction. An exception rolls everything back, calls no
  // listener and passes on unchanged; after a commit every listener is called once per
  // touched room with what the write appended to it, on this thread, before Write returns.
  // Called inside a Write on the same thread, it runs in a savepoint of that transaction: an
  // exception rolls back to the savepoint and passes on; its events join the outer
  // transaction, whose commit calls the listeners.
  template <class F>
  auto Write(F&& body) -> std::invoke_result_t<F, Tx&> {
    using R = std::invoke_result_t<F, Tx&>;
    std::map<int64_t, Appended> touched;
    if constexpr (std::is_void_v<R>) {
      {
        WriteScope scope(*this);
        body(scope.tx());
        touched = scope.commit();
      }
      notify(touched);
    } else {
      std::optional<R> result;
      {
        WriteScope scope(*this);
        result.emplace(body(scope.tx()));
        touched = scope.commit();
      }
      notify(touched);
      return std::move(*result);
    }
  }

  // Runs body(Q&) inside one read transaction on a reader connection, so that a request's
  // reads share one snapshot of committed data. Inside a Write (or Read) on the same thread
  // it runs in that transaction instead, and so sees the write's own changes.
  template <class F>
  auto Read(F&& body) -> std::invoke_result_t<F, Q&> {
    if (Db* db = current()) {
      Q q(*db);
      return body(q);
    }
    ReadScope scope(*this);
    Q q(scope.db());
    if constexpr (std::is_void_v<std::invoke_result_t<F, Q&>>) {
      body(q);
      scope.finish();
    } else {
      auto result = body(q);
      scope.finish();
      return result;
    }
  }

  // Registers a function called after every commit that touched a room, with what the commit
  // appended to the room's log. A commit hands over at most kHandedEvents events of a room;
  // beyond that the listener gets none (`after` -1) and reads the log.
  using Listener = std::function<void(const Appended&)>;
  void Listen(Listener listener);

  // A number that every process opening this data directory through Open moves after each
  // commit that updated or deleted a row of tokens, actors or rooms (unless the transaction
  // KeepsAccess): an answer derived from those rows under one generation may be reused while
  // the generation stays the same. Read it before reading the rows. Nothing when this process
  // could not map the shared counter (a file beside the database): then nothing may be reused.
  std::optional<uint64_t> AccessGeneration() const;
  // True inside a Read or Write of this store on this thread, whose reads may see changes
  // not committed yet.
  bool InTransaction() const { return current() != nullptr; }
  // The authenticated tokens this process remembers (see Authenticate).
  AccessCache& accessCache() { return *access_cache_; }

  // Write transactions committed since Open (savepoints are part of theirs).
  int64_t Commits() const { return commits_.load(); }
  // Checkpoints of the log that the background thread completed (every frame copied back into
  // the database file).
  int64_t Checkpoints() const;

  // The running digests of blob uploads (content.hpp).
  UploadDigests& uploadDigests() { return *upload_digests_; }
  // Deliveries recorded off the answering thread (delivery.hpp).
  DeliveryQueue& deliveryQueue() { return *delivery_queue_; }

 private:
  class Checkpointer;
  class SharedCounter;

  // One transaction in use on this thread; they nest as a stack.
  struct Frame {
    const Store* store = nullptr;
    Db* db = nullptr;
    Tx* tx = nullptr;  // null for a read transaction
    Frame* outer = nullptr;
  };

  // A write transaction on the writer, or a savepoint when this thread already writes.
  class WriteScope {
   public:
    explicit WriteScope(Store& store);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    Tx& tx() { return *tx_; }
    // Commits (or releases the savepoint); gives what the listeners are due now, by room,
    // which for a savepoint is nothing.
    std::map<int64_t, Appended> commit();

   private:
    void pop();
    Store& store_;
    Tx* outer_ = nullptr;  // the enclosing write's Tx on this thread, if any
    bool flat_ = false;    // nested without a savepoint, in a transaction that changed nothing
    std::unique_lock<std::mutex> lock_;
    std::optional<Tx> tx_;
    Frame frame_;
    bool open_ = false;
    bool pushed_ = false;
  };

  // A read transaction on a pooled reader.
  class ReadScope {
   public:
    explicit ReadScope(Store& store);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    Db& db() { return *db_; }
    void finish();

   private:
    void pop();
    Store& store_;
    std::unique_ptr<Db> db_;
    Frame frame_;
    bool open_ = false;
    bool pushed_ = false;
  };

  Store();
  // The update hook of the writer: marks the running transaction when it changes a row that
  // an authentication reads.
  static void onRowChange(void* self, int op, const char* database, const char* table, sqlite3_int64 rowid);
  void notify(const std::map<int64_t, Appended>& rooms);
  // The connection of this thread's innermost transaction on this store, if any.
  Db* current() const;
  std::unique_ptr<Db> takeReader();
  void giveBackReader(std::unique_ptr<Db> reader);

  std::string dir_;
  std::string path_;
  int64_t max_bytes_ = 0;
  Limits limits_;
  std::unique_ptr<Db> writer_;
  std::mutex writer_mu_;  // held for the length of each write transaction on writer_
  std::mutex readers_mu_;  // guards idle_readers_ and open_readers_
  std::condition_variable readers_cv_;
  std::vector<std::unique_ptr<Db>> idle_readers_;
  int open_readers_ = 0;
  std::atomic<int64_t> commits_{0};
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<UploadDigests> upload_digests_;
  std::unique_ptr<DeliveryQueue> delivery_queue_;
  std::unique_ptr<SharedCounter> access_generation_;  // null when it could not be mapped
  std::unique_ptr<AccessCache> access_cache_;
  std::mutex listeners_mu_;  // guards listeners_
  std::vector<Listener> listeners_;
};

}  // namespace kiv::store
