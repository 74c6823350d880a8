#pragma once
// The agent tokens this process authenticated lately, by the hash of the token, so that a
// request need not read the database to learn who calls. An entry is only as good as the
// store's access generation it was read under (Store::AccessGeneration); Authenticate checks
// that, the token's expiry and the age of the entry before trusting it. Thread-safe.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/store.hpp"

namespace kiv::store {

struct CachedToken {
  Caller caller;
  int64_t token_id = 0;
  double expires_at = 0;
  double last_used = 0;  // as last read or written; 0 when never used
  double read_at = 0;    // when the rows were read
  uint64_t generation = 0;
};

class AccessCache {
 public:
  std::optional<CachedToken> find(const std::string& hash) {
    Shard& shard = shardOf(hash);
    std::lock_guard lock(shard.mu);
    auto it = shard.entries.find(hash);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  // Replaces the entry of the hash. A full shard is emptied first: the tokens in use come
  // back at their next request, at the cost of one read each.
  void put(const std::string& hash, const CachedToken& entry) {
    Shard& shard = shardOf(hash);
    std::lock_guard lock(shard.mu);
    if (shard.entries.size() >= kShardEntries && !shard.entries.contains(hash)) shard.entries.clear();
    shard.entries.insert_or_assign(hash, entry);
  }

  void erase(const std::string& hash) {
    Shard& shard = shardOf(hash);
    std::lock_guard lock(shard.mu);
    shard.entries.erase(hash);
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kShardEntries = 2048;

  struct Shard {
    std::mutex mu;  // guards entries
    std::unordered_map<std::string, CachedToken> entries;
  };

  Shard& shardOf(const std::string& hash) {
    size_t h = 0;
    for (size_t i = 0; i < hash.size() && i < 8; ++i) h = h * 31 + static_cast<unsigned char>(hash[i]);
    return shards_[h % kShards];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace kiv::store
