#pragma once
// The recent events of each followed room, each encoded once: after a commit, every waiting
// reader of the room takes its events from what the commit handed over (or, when that does not
// follow what is held, from one shared read of the log) instead of reading the log itself.
// Thread-safe.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/events.hpp"

namespace kiv::server {

// One event of the log with its JSON text (the event record, as sent to readers). The
// payload stays in its stored text: `event.Payload` is {}.
struct FeedEvent {
  store::Event event;
  std::string payload;  // as stored
  std::string json;

  // The event with its payload decoded.
  store::Event decoded() const;
};
using FeedBatch = std::vector<std::shared_ptr<const FeedEvent>>;

class Feed {
 public:
  // Reads the log: the room's events after a position, ascending, at most a limit.
  using Reader = std::function<std::vector<store::LoggedEvent>(int64_t room, int64_t after, int64_t limit)>;

  // A room keeps at most `max_events` recent events and about `max_bytes` of their text.
  explicit Feed(Reader read, size_t max_events = 1000, size_t max_bytes = 4 << 20);

  // The room's events after `after`, ascending, at most `limit`, for a reader woken by a
  // commit of this process. Served from memory when the room's recent events cover the
  // position and no commit came since they were read; a stale room is brought up to date by
  // one reader while the others wait for it. A position older than what is held reads the
  // log. Throws what the log read throws.
  FeedBatch Since(int64_t room, int64_t after, int64_t limit);
  // The same read from the log itself, which also sees what other processes committed. A
  // complete answer becomes what the room holds when nothing held covers more.
  FeedBatch Read(int64_t room, int64_t after, int64_t limit);
  // As Since, but only from memory and without blocking: nothing when the answer needs the
  // log or another thread holds the room.
  std::optional<FeedBatch> TrySince(int64_t room, int64_t after, int64_t limit);
  // A commit appended to the room's log. Call it after the commit and before the room's
  // readers are woken: a followed room takes the commit's events here (or reads them from the
  // log when they do not follow what it holds), so the woken find them in memory. Never
  // blocks on other readers and never throws: a room it cannot bring up to date now stays
  // stale, and its readers read it themselves.
  void Committed(const store::Appended& appended);
  // Forgets rooms that nobody read for `idle` seconds.
  void Sweep(double idle);
  // Rooms held (for tests and measurements).
  size_t rooms() const;

 private:
  struct Room {
    std::atomic<uint64_t> generation{0};  // counts the commits that touched the room
    std::mutex mu;                        // one reader of the log at a time; guards the rest
    bool valid = false;                   // `events` and `floor` describe the log
    uint64_t known = 0;                   // the generation up to which `events` is complete
    int64_t floor = 0;                    // `events` holds every event of the room after it
    std::deque<std::shared_ptr<const FeedEvent>> events;
    size_t bytes = 0;  // text held in `events`
    double used = 0;   // last read, seconds since the epoch
  };

  std::shared_ptr<Room> find(int64_t room, bool create);
  void refresh(int64_t id, Room& room);
  bool take(Room& room, const store::Appended& appended, uint64_t generation);
  void trim(Room& room);
  FeedBatch read(int64_t id, Room& room, int64_t after, int64_t limit);
  static FeedBatch slice(const Room& room, int64_t after, int64_t limit);

  Reader read_;
  size_t max_events_;
  size_t max_bytes_;
  mutable std::mutex mu_;  // guards rooms_
  std::unordered_map<int64_t, std::shared_ptr<Room>> rooms_;
};

}  // namespace kiv::server
