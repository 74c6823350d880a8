#pragma once
// Stored answers of writes, so that a retried request with the same key is answered again
// byte for byte instead of running twice. The agent API looks the key up, runs the handler
// and records its answer in one write transaction.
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

// The answer recorded under the actor's key, if any.
std::optional<StoredReply> FindReply(Q& q, int64_t actor_id, const std::string& key);
std::optional<StoredReply> FindReply(Store& store, int64_t actor_id, const std::string& key);
// Stores (or replaces) the answer; a failure to store is ignored (a retry then runs again).
void RememberReply(Tx& tx, int64_t actor_id, const std::string& key, int status, const std::string& body);
void RememberReply(Store& store, int64_t actor_id, const std::string& key, int status, const std::string& body);

}  // namespace kiv::store
