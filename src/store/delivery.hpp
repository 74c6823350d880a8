#pragma once
// Each message's way to each of its readers: the time each step was first reached. A step is
// "sent" (stored), "delivered" (the reader's own process was handed the message or an event
// naming it), "read" (marked read) or "acked" (acknowledged). Steps only move forward and each
// time is written once, at its first occurrence; reaching a step fills the earlier steps still
// missing with the same time.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/messages.hpp"
#include "store/store.hpp"

namespace kiv::store {

inline constexpr int64_t kSentPage = 10;
inline constexpr int64_t kMaxSentPage = 50;
// Most of the caller's own messages that one listing of sent messages looks at, newest first.
inline constexpr int64_t kSentScan = 500;
// The steps in order; the state filter of `SentMessages` also takes "waiting" (some reader
// has not read it, or not acknowledged it when it asks for that).
inline const std::vector<std::string> kDeliverySteps = {"sent", "delivered", "read", "acked"};

struct Delivery {
  std::string Reader;
  double SentAt = 0;
  std::optional<double> DeliveredAt;
  std::optional<double> ReadAt;
  std::optional<double> AckedAt;
  // The furthest step reached.
  std::string State() const;
};
// "state", "sent_at", "delivered_at", "read_at", "acked_at" (null where not reached).
nlohmann::json toJSONValue(const Delivery& d);
// Reader name -> entry.
nlohmann::json deliveryJSON(const std::vector<Delivery>& list);

struct SentMessage {
  Message Msg;
  std::vector<Delivery> Readers;  // by reader name
};
nlohmann::json toJSONValue(const SentMessage& s);

// Inserts one row per reader of a new message: the named actors, or for "*" every actor of the
// room that is not revoked, the sender left out. Runs in the sending transaction.
// A question to a person, or an urgent message, also gets its call (calls.hpp): for each
// person it names, for each agent it names when urgent (calling the owner), and for everybody
// on the owner's row alone.
void addDeliveries(Tx& tx, const Caller& sender, int64_t message_id, const std::vector<std::string>& recipients,
                   double now, bool question = false, bool urgent = false);
// Records that the caller read the messages (in the transaction that marks them read).
void recordRead(Tx& tx, const Caller& caller, const std::vector<int64_t>& ids, double now);
// Records that the messages were handed to the reader's process.
void recordDelivered(Tx& tx, int64_t actor_id, const std::vector<int64_t>& ids, double now);

// The readers of one message, by name; people and the sender see them all through the API
// only when allowed (see DeliveryFor).
std::vector<Delivery> Deliveries(Q& q, int64_t message_id);
// What of the message's delivery the caller may see: every reader for the sender and the
// room's owner, the caller's own entry for anyone else (nothing when it is no reader).
std::vector<Delivery> DeliveryFor(Store& store, const Caller& caller, const Message& m);

// The caller acknowledges the message (and so has read it). Unknown in the room: 404
// "not_found"; not addressed to the caller: 403 "not_addressed". A second ack changes nothing.
Delivery Ack(Store& store, const Caller& caller, int64_t message_id);

// The caller's own messages, newest first, with every reader's entry. `state` is empty (all),
// a step (messages that some reader has not reached it; "acked" looks only at messages that
// ask for acknowledgement) or "waiting"; anything else: 400 "bad_state". Looks at no more
// than the caller's last kSentScan messages.
std::vector<SentMessage> SentMessages(Store& store, const Caller& caller, const std::string& state, int64_t limit);

// The caller's unread summary; with `nudge`, in one write transaction, also counts in `Fresh`
// the unread messages never reported to it before and records them as reported (and
// delivered), so that concurrent hooks of one agent report each message once.
struct NudgeResult {
  UnreadSummary Summary;
  int64_t Fresh = 0;
};
NudgeResult Nudge(Store& store, const Caller& caller);

// (message, reader) pairs handed out by read paths that make no write of their own (event
// answers, peeks), written in one transaction shortly after, on a thread of its own, so that
// recording never delays an answer. Pairs queued when the store closes are written then.
class DeliveryQueue {
 public:
  explicit DeliveryQueue(Store& store);
  ~DeliveryQueue();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void Add(int64_t message_id, int64_t actor_id);
  // Writes what is queued now; for tests and shutdown.
  void Flush();

 private:
  struct Item {
    int64_t message_id;
    int64_t actor_id;
    double at;
  };
  void run();
  void write(std::vector<Item> items);
  Store& store_;
  std::mutex mu_;  // guards items_, stop_
  std::condition_variable cv_;
  std::vector<Item> items_;
  bool stop_ = false;
  std::mutex write_mu_;  // one batch written at a time
  std::thread thread_;
};

}  // namespace kiv::store
