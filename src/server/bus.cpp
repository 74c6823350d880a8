/*
 * Wakes waiters when something happens in a room. Wait files a one-shot signal under the room,
 * Notify removes and fires the room's whole set, and Forget withdraws a single signal. A waker set
 * after the fire runs at once, so a wake-up in between is not lost.
 */
#include "server/bus.hpp"

namespace kiv::server {

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Signal::fire() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waker.swap(waker_);
  }
  // Runs after the lock is released, so the waker may call back into this signal without
  // deadlocking.
  if (waker) waker();
}

void Signal::onFire(std::function<void()> waker) {
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      waker_ = std::move(waker);
      return;
    }
  }
  waker();
}

void Signal::disarm() {
  // Declared before the lock and so destroyed after the unlock: whatever the waker captured is
  // released outside the mutex.
  std::function<void()> old;
  std::lock_guard lock(mu_);
  old.swap(waker_);
}

std::shared_ptr<Signal> Bus::Wait(int64_t room) {
  auto signal = std::make_shared<Signal>();
  std::lock_guard lock(mu_);
  waiters_[room].insert(signal);
  return signal;
}

void Bus::Notify(int64_t room) {
  std::unordered_set<std::shared_ptr<Signal>> list;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(room);
    if (it == waiters_.end()) return;
    list.swap(it->second);
    waiters_.erase(it);
  }
  for (auto& signal : list) signal->fire();
}

void Bus::Forget(int64_t room, const std::shared_ptr<Signal>& signal) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(room);
  if (it == waiters_.end()) return;
  it->second.erase(signal);
  if (it->second.empty()) waiters_.erase(it);
}

size_t Bus::waiting(int64_t room) const {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(room);
  return it == waiters_.end() ? 0 : it->second.size();
}

}  // namespace kiv::server
