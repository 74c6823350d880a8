#pragma once
// Token buckets by key, refilled continuously.
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv::server {

class Limiter {
 public:
  // True when the request may pass: a new key starts with a full bucket of `burst`.
  bool Allow(const std::string& key, double rate, double burst);
  // Drops buckets unused for more than 600 seconds.
  void Sweep();
  size_t size() const;

  // The clock, in seconds; replaceable so tests need not sleep.
  double (*now)() = nullptr;

 private:
  struct Bucket {
    double tokens;
    double last;
  };
  double clock() const;
  mutable std::mutex mu_;  // guards buckets_
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace kiv::server
