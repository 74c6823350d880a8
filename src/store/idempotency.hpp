#pragma once
// Stored answers of writes, so that a retried request with the same key is answered again
// byte for byte instead of running twice.
#include <cstdint>
#include <optional>
#include <string>

#include "store/store.hpp"

namespace kiv::store {

struct StoredReply {
  int status = 0;
  std::string body;
};

// Only the first 100 bytes of a key count.
std::string idempotencyKey(const std::string& key);

std::optional<StoredReply> FindReply(Store& store, int64_t actor_id, const std::string& key);
// Stores (or replaces) the answer; failures are ignored.
void RememberReply(Store& store, int64_t actor_id, const std::string& key, int status, const std::string& body);

}  // namespace kiv::store
