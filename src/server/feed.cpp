#include "server/feed.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "store/util.hpp"

namespace kiv::server {

namespace {

constexpr int64_t kReadBatch = 500;

std::shared_ptr<const FeedEvent> encode(store::LoggedEvent e) {
  auto out = std::make_shared<FeedEvent>();
  out->json = e.record();
  out->event = std::move(e.event);
  out->payload = std::move(e.payload);
  return out;
}

}  // namespace

store::Event FeedEvent::decoded() const {
  store::LoggedEvent logged;
  logged.event = event;
  logged.payload = payload;
  logged.decodePayload();
  return std::move(logged.event);
}

Feed::Feed(Reader read, size_t max_events, size_t max_bytes)
    : read_(std::move(read)), max_events_(std::max<size_t>(max_events, 1)), max_bytes_(max_bytes) {}

std::shared_ptr<Feed::Room> Feed::find(int64_t room, bool create) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room);
  if (it != rooms_.end()) return it->second;
  if (!create) return nullptr;
  return rooms_.emplace(room, std::make_shared<Room>()).first->second;
}

FeedBatch Feed::slice(const Room& room, int64_t after, int64_t limit) {
  auto first = std::upper_bound(room.events.begin(), room.events.end(), after,
                                [](int64_t seq, const auto& e) { return seq < e->event.Seq; });
  auto count = std::min<int64_t>(limit, room.events.end() - first);
  return FeedBatch(first, first + std::max<int64_t>(count, 0));
}

void Feed::trim(Room& room) {
  while (!room.events.empty() && (room.events.size() > max_events_ || room.bytes > max_bytes_)) {
    room.floor = room.events.front()->event.Seq;
    room.bytes -= room.events.front()->json.size();
    room.events.pop_front();
  }
}

// Appends the events committed since the room was last read. Called with the room's lock.
void Feed::refresh(int64_t id, Room& room) {
  uint64_t generation = room.generation.load();  // taken before the read: a later commit leaves it stale
  size_t appended = 0;
  while (true) {
    int64_t last = room.events.empty() ? room.floor : room.events.back()->event.Seq;
    auto events = read_(id, last, kReadBatch);
    for (auto& e : events) {
      auto encoded = encode(std::move(e));
      room.bytes += encoded->json.size();
      room.events.push_back(std::move(encoded));
    }
    appended += events.size();
    if (static_cast<int64_t>(events.size()) < kReadBatch) break;
    if (appended >= max_events_) {
      // More came than a room keeps: readers of this room read the log until it settles.
      room.valid = false;
      room.events.clear();
      room.bytes = 0;
      return;
    }
    trim(room);
  }
  trim(room);
  room.known = generation;
}

FeedBatch Feed::read(int64_t id, Room& room, int64_t after, int64_t limit) {
  uint64_t generation = room.generation.load();
  auto events = read_(id, after, limit);
  // The log only grows (sequence numbers are never reused) and never changes an event: the
  // events held already are taken as they were encoded.
  FeedBatch batch(events.size());
  {
    std::lock_guard lock(room.mu);
    auto held = room.events.begin();
    for (size_t i = 0; i < events.size() && held != room.events.end(); ++i) {
      int64_t seq = events[i].event.Seq;
      held = std::lower_bound(held, room.events.end(), seq, [](const auto& e, int64_t s) { return e->event.Seq < s; });
      if (held != room.events.end() && (*held)->event.Seq == seq) batch[i] = *held;
    }
  }
  for (size_t i = 0; i < events.size(); ++i)
    if (!batch[i]) batch[i] = encode(std::move(events[i]));
  std::lock_guard lock(room.mu);
  if (static_cast<int64_t>(batch.size()) < limit && (!room.valid || (after <= room.floor && room.known <= generation))) {
    // The read holds every event after `after` as of this generation: it becomes what the room holds.
    room.events.assign(batch.begin(), batch.end());
    room.bytes = 0;
    for (const auto& e : batch) room.bytes += e->json.size();
    room.floor = after;
    room.known = generation;
    room.valid = true;
    room.used = Now();
    trim(room);
  } else if (room.valid && after < room.floor && (batch.empty() || batch.front()->event.Seq > room.floor)) {
    // No event lies between the two positions, then or later: what is held covers this one too.
    room.floor = after;
  }
  return batch;
}

FeedBatch Feed::Since(int64_t id, int64_t after, int64_t limit) {
  auto room = find(id, true);
  {
    std::lock_guard lock(room->mu);
    room->used = Now();
    if (room->valid && after >= room->floor) {
      if (room->known != room->generation.load()) refresh(id, *room);
      if (room->valid) return slice(*room, after, limit);
    }
  }
  return read(id, *room, after, limit);
}

FeedBatch Feed::Read(int64_t id, int64_t after, int64_t limit) { return read(id, *find(id, true), after, limit); }

std::optional<FeedBatch> Feed::TrySince(int64_t id, int64_t after, int64_t limit) {
  auto room = find(id, false);
  if (!room) return std::nullopt;
  std::unique_lock lock(room->mu, std::try_to_lock);
  if (!lock || !room->valid || after < room->floor || room->known != room->generation.load()) return std::nullopt;
  room->used = Now();
  return slice(*room, after, limit);
}

// Appends a commit's own events, when every earlier commit is held and they follow the newest
// event held. Called with the room's lock.
bool Feed::take(Room& room, const store::Appended& appended, uint64_t generation) {
  int64_t last = room.events.empty() ? room.floor : room.events.back()->event.Seq;
  if (appended.after < 0 || appended.after != last || room.known + 1 != generation) return false;
  for (const auto& e : appended.events) {
    auto encoded = encode(e);
    room.bytes += encoded->json.size();
    room.events.push_back(std::move(encoded));
  }
  trim(room);
  room.known = generation;
  return true;
}

void Feed::Committed(const store::Appended& appended) {
  auto room = find(appended.room, false);
  if (!room) return;
  uint64_t generation = room->generation.fetch_add(1) + 1;
  // A reader already reading the log leaves the room stale; its woken readers read it then.
  std::unique_lock lock(room->mu, std::try_to_lock);
  if (!lock || !room->valid) return;
  try {
    if (!take(*room, appended, generation)) refresh(appended.room, *room);
  } catch (...) {
  }
}

void Feed::Sweep(double idle) {
  double cut = Now() - idle;
  std::lock_guard lock(mu_);
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    Room& room = *it->second;
    std::unique_lock room_lock(room.mu, std::try_to_lock);
    if (room_lock && room.used < cut) {
      room.valid = false;  // a reader that found it before it went must not trust it
      it = rooms_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Feed::rooms() const {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

}  // namespace kiv::server
