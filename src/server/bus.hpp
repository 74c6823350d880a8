#pragma once
// Wake-ups: each waiting reader registers a one-shot signal for its room; a committed write
// fires and unregisters every signal of the room it touched.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kiv::server {

class Signal {
 public:
  bool fired() const;
  // Fires once; later calls do nothing. The waker, if armed, runs on this thread.
  void fire();
  // Arms a function run once when the signal fires, at once when it already has.
  void onFire(std::function<void()> waker);
  // Drops an armed waker (the waiter stopped waiting for another reason).
  void disarm();

 private:
  mutable std::mutex mu_;  // guards fired_ and waker_
  bool fired_ = false;
  std::function<void()> waker_;
};

class Bus {
 public:
  // A new signal registered for the room. Register before reading the log, so that a write
  // committed after the read is never missed.
  std::shared_ptr<Signal> Wait(int64_t room);
  // Fires and unregisters every signal of the room. Never blocks.
  void Notify(int64_t room);
  // Unregisters a signal that did not fire.
  void Forget(int64_t room, const std::shared_ptr<Signal>& signal);
  // Signals registered for the room (for tests and measurements).
  size_t waiting(int64_t room) const;

 private:
  mutable std::mutex mu_;  // guards waiters_
  // A set, not a list: every answered long-poll forgets its signal among thousands.
  std::unordered_map<int64_t, std::unordered_set<std::shared_ptr<Signal>>> waiters_;
};

}  // namespace kiv::server
