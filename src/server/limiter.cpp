/*
 * Keeps one token bucket per key and refills it lazily, when the key next asks, so no timer is
 * needed; the mutex makes check and deduction one step.
 */
#include "server/limiter.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/rate.hpp"
#include "store/util.hpp"

namespace kiv::server {

double Limiter::clock() const { return now ? now() : Now(); }

bool Limiter::Allow(const std::string& key, double rate, double burst) {
  double t = clock();
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst, t});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = TokenRate{rate, burst}.refilled(b.tokens, b.last, t);
    b.last = t;
  }
  // With a burst of 3, three calls at the same instant pass and a fourth finds 0 tokens; a refusal
  // takes nothing.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Limiter::Sweep() {
  double t = clock();
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [t](const auto& kv) { return t - kv.second.last > 600; });
}

size_t Limiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace kiv::server
