/*
 * Looks up and records answers by actor and shortened key. Both sides cut the key with the same
 * function, so a long key finds the row it was stored under. The Store overloads open their own
 * read or write and hand it to the Q and Tx overloads, which a caller already inside a transaction
 * uses directly.
 */
#include "store/idempotency.hpp"

#include "store/util.hpp"

namespace kiv::store {

std::string idempotencyKey(const std::string& key) { return key.substr(0, 100); }

std::optional<StoredReply> FindReply(Q& q, int64_t actor_id, const std::string& key) {
  auto rows = q.query("SELECT status, body FROM idempotency WHERE actor_id=? AND key=?", actor_id, idempotencyKey(key));
  if (!rows.next()) return std::nullopt;
  return StoredReply{static_cast<int>(rows.i64(0)), rows.text(1)};
}

std::optional<StoredReply> FindReply(Store& store, int64_t actor_id, const std::string& key) {
  return store.Read([&](Q& q) { return FindReply(q, actor_id, key); });
}

void RememberReply(Tx& tx, int64_t actor_id, const std::string& key, int status, const std::string& body) {
  try {
    tx.exec("INSERT OR REPLACE INTO idempotency(actor_id, key, status, body, ts) VALUES (?,?,?,?,?)", actor_id,
            idempotencyKey(key), status, body, Now());
  } catch (const DbError&) {
    // A failed statement undoes only itself; the answer is simply not kept.
  }
}

void RememberReply(Store& store, int64_t actor_id, const std::string& key, int status, const std::string& body) {
  // The inner overload swallows only a DbError from its statement; this one also absorbs whatever
  // Write itself throws.
  try {
    store.Write([&](Tx& tx) { RememberReply(tx, actor_id, key, status, body); });
  } catch (const std::exception&) {
    // A lost record only means that a retry runs again.
  }
}

}  // namespace kiv::store
