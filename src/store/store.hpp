#pragma once
// The store: one SQLite database and the chunk folder under the data directory. Every state
// change runs in one write transaction (`Write`) that appends the change's events; after the
// commit the listeners are called once per room the write touched.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/error.hpp"

namespace kiv::store {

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
  std::string Name;  // the actor's name in the room
  std::string Kind;  // "agent" or "human"
  int64_t UserID = 0;
  std::string Role;  // "owner", "member", "viewer"; "agent" for agents
  bool Paused = false;

  bool CanModerate() const { return Role == "owner"; }
};

// A write transaction: the query interface plus the set of rooms whose log it appended to.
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

  const std::set<int64_t>& touched() const { return touched_; }

 private:
  std::set<int64_t> touched_;
};

class Store {
 public:
  // Creates the chunk folder (0750), opens "kiv.db" in write-ahead-log mode, runs the schema
  // script and the column migration. Throws DbError ("schema: ...", "migrate: ...").
  static std::unique_ptr<Store> Open(const std::string& dir, int64_t max_bytes, Limits limits);

  const std::string& Dir() const { return dir_; }
  int64_t MaxBytes() const { return max_bytes_; }
  const Limits& limits() const { return limits_; }

  // bcrypt cost of the password hashes this store makes and of its dummy hash. Only tests
  // lower it, so that hashing many times stays quick.
  int BcryptCost = 12;

  // Runs body(Tx&) in one write transaction. An exception rolls everything back, calls no
  // listener and passes on unchanged; after a commit every listener is called once per
  // touched room, on this thread, before Write returns. The body must not call Read or
  // Write itself.
  template <class F>
  auto Write(F&& body) -> std::invoke_result_t<F, Tx&> {
    using R = std::invoke_result_t<F, Tx&>;
    std::set<int64_t> touched;
    if constexpr (std::is_void_v<R>) {
      {
        Session s(*this, true);
        Tx tx(*db_);
        body(tx);
        s.commit();
        touched = tx.touched();
      }
      notify(touched);
    } else {
      std::optional<R> result;
      {
        Session s(*this, true);
        Tx tx(*db_);
        result.emplace(body(tx));
        s.commit();
        touched = tx.touched();
      }
      notify(touched);
      return std::move(*result);
    }
  }

  // Runs body(Q&) inside one read transaction, so that a request's reads share one snapshot
  // and one lock of the database.
  template <class F>
  auto Read(F&& body) -> std::invoke_result_t<F, Q&> {
    Session s(*this, false);
    Q q(*db_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, Q&>>) {
      body(q);
      s.commit();
    } else {
      auto result = body(q);
      s.commit();
      return result;
    }
  }

  // Registers a function called with the room id after every commit that touched the room.
  void Listen(std::function<void(int64_t)> listener);

 private:
  // Holds the one connection for the length of one transaction.
  class Session {
   public:
    Session(Store& store, bool write);
    ~Session();
    void commit();

   private:
    Store& store_;
    std::unique_lock<std::mutex> lock_;
    bool open_ = true;
  };

  Store() = default;
  void notify(const std::set<int64_t>& rooms);

  std::string dir_;
  int64_t max_bytes_ = 0;
  Limits limits_;
  std::unique_ptr<Db> db_;
  std::mutex conn_mu_;  // guards db_: every database use of the process runs one at a time
  std::mutex listeners_mu_;  // guards listeners_
  std::vector<std::function<void(int64_t)>> listeners_;
};

}  // namespace kiv::store
