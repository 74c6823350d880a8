/*
 * Keeps one row per message and reader and stamps on it the times at which that reader was handed
 * the message, read it and acknowledged it. addDeliveries makes the rows when a message is sent;
 * later updates fill only times that are still NULL, so repeating one keeps the first time. The
 * state is worked out from these times whenever rows are read and is not stored. DeliveryQueue
 * collects handed-out pairs under a mutex and writes them in batches, so a row can lag shortly
 * behind the answer its reader received.
 */
#include "store/delivery.hpp"

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "store/calls.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Pairs waiting to be written, at most; a flood beyond it is dropped rather than held.
constexpr size_t kMaxQueued = 65536;
// How long the writer gathers pairs before it writes them.
constexpr auto kGather = std::chrono::milliseconds(50);

// readDelivery takes these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kDeliveryColumns = "reader, sent_at, delivered_at, read_at, acked_at";

Delivery readDelivery(const Rows& rows) {
  Delivery d;
  d.Reader = rows.text(0);
  d.SentAt = rows.real(1);
  d.DeliveredAt = rows.optReal(2);
  d.ReadAt = rows.optReal(3);
  d.AckedAt = rows.optReal(4);
  return d;
}

nlohmann::json optTime(const std::optional<double>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); }

// A sender is no reader of its own message, even when it names itself or writes to "*", which
// agrees with the rows addDeliveries leaves out.
bool addressedTo(const Message& m, const std::string& name) {
  return m.From != name &&
         std::any_of(m.To.begin(), m.To.end(), [&](const std::string& to) { return to == "*" || to == name; });
}

// The caller's row for a message addressed to it; a reader that joined after a message to
// everybody was sent gets its row when it first meets the message.
void ensureRow(Tx& tx, const Caller& caller, const Message& m) {
  // A row that exists already keeps all its times. The new row takes the message's own time as
  // sent_at, not the time of joining, and is given no call_at.
  tx.exec("INSERT OR IGNORE INTO deliveries(message_id, actor_id, room_id, reader, sent_at) VALUES (?,?,?,?,?)", m.ID,
          caller.ActorID, caller.RoomID, caller.Name, m.TS);
}

std::optional<Delivery> rowOf(Q& q, int64_t message_id, int64_t actor_id) {
  auto rows = q.query(std::string("SELECT ").append(kDeliveryColumns).append(
                          " FROM deliveries WHERE message_id=? AND actor_id=?"),
                      message_id, actor_id);
  if (!rows.next()) return std::nullopt;
  return readDelivery(rows);
}

// Keeps a message when some reader still lacks the step: with one reader at "read" and another at
// "delivered", the filter "read" keeps it and "delivered" does not. A message without readers
// passes only the empty filter, since any_of over nothing is false.
bool waitingOn(const SentMessage& s, const std::string& state) {
  if (state.empty()) return true;
  if ((state == "acked" || state == "waiting") && s.Msg.Ack)
    return std::any_of(s.Readers.begin(), s.Readers.end(), [](const Delivery& d) { return !d.AckedAt; });
  // Reached only by messages that ask for no acknowledgement; for those "waiting" goes on to the
  // read test below.
  if (state == "acked") return false;
  if (state == "waiting" || state == "read")
    return std::any_of(s.Readers.begin(), s.Readers.end(), [](const Delivery& d) { return !d.ReadAt; });
  if (state == "delivered")
    return std::any_of(s.Readers.begin(), s.Readers.end(), [](const Delivery& d) { return !d.DeliveredAt; });
  return false;  // "sent": every reader has reached it
}

}  // namespace

// Tests from the last step backwards, so the first time found is the furthest step: delivered at
// 10 and read at 12 gives "read".
std::string Delivery::State() const {
  if (AckedAt) return "acked";
  if (ReadAt) return "read";
  if (DeliveredAt) return "delivered";
  return "sent";
}

nlohmann::json toJSONValue(const Delivery& d) {
  return {{"state", d.State()},
          {"sent_at", d.SentAt},
          {"delivered_at", optTime(d.DeliveredAt)},
          {"read_at", optTime(d.ReadAt)},
          {"acked_at", optTime(d.AckedAt)}};
}

nlohmann::json deliveryJSON(const std::vector<Delivery>& list) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& d : list) out[d.Reader] = toJSONValue(d);
  return out;
}

nlohmann::json toJSONValue(const SentMessage& s) {
  nlohmann::json out = toJSONValue(s.Msg);
  out["delivery"] = deliveryJSON(s.Readers);
  return out;
}

void addDeliveries(Tx& tx, const Caller& sender, int64_t message_id, const std::vector<std::string>& recipients,
                   double now, bool question, bool urgent) {
  bool everybody = recipients.size() == 1 && recipients[0] == "*";
  std::optional<double> due;
  // Stays empty for an ordinary message, and call_at is then NULL. With now at 1000 and a pickup
  // time of 30 it becomes 1030.
  if (question || urgent) due = now + PickupSeconds(tx, sender.RoomID);
  bool calls = due.has_value();
  // A single INSERT from the actors table makes all the rows. The CASE has no ELSE, so call_at is
  // NULL except for the human actor whose user is the room's owner.
  if (everybody) {
    // Bounded by the room's members: agents by their cap, people by their invitations.
    tx.exec(
        "INSERT OR IGNORE INTO deliveries(message_id, actor_id, room_id, reader, sent_at, call_at)"
        " SELECT ?1, id, room_id, name, ?2,"
        " CASE WHEN ?5 AND kind='human' AND user_id=(SELECT owner_id FROM rooms WHERE id=?3) THEN ?6 END"
        " FROM actors WHERE room_id=?3 AND revoked_at IS NULL AND name<>?4",
        message_id, now, sender.RoomID, sender.Name, calls, due);
    return;
  }
  // A name that matches no unrevoked actor of the room selects nothing, so it gets no row and
  // raises no error; a name listed twice still gets one row. A question that is not urgent sets
  // call_at for humans only, an urgent message for agents too.
  for (const auto& name : recipients) {
    if (name == sender.Name) continue;
    tx.exec(
        "INSERT OR IGNORE INTO deliveries(message_id, actor_id, room_id, reader, sent_at, call_at)"
        " SELECT ?1, id, room_id, name, ?2, CASE WHEN (kind='human' AND ?5) OR ?6 THEN ?7 END"
        " FROM actors WHERE room_id=?3 AND name=?4 AND revoked_at IS NULL",
        message_id, now, sender.RoomID, name, calls, urgent, due);
  }
}

// An id without a row is passed over, because the UPDATE creates none. COALESCE sees the old
// value: a message delivered at 10 and read at 12 keeps 10, one never marked delivered gets 12 for
// both.
void recordRead(Tx& tx, const Caller& caller, const std::vector<int64_t>& ids, double now) {
  for (int64_t id : ids)
    tx.exec(
        "UPDATE deliveries SET read_at=?1, delivered_at=COALESCE(delivered_at, ?1)"
        " WHERE message_id=?2 AND actor_id=?3 AND read_at IS NULL",
        now, id, caller.ActorID);
}

void recordDelivered(Tx& tx, int64_t actor_id, const std::vector<int64_t>& ids, double now) {
  for (int64_t id : ids)
    tx.exec("UPDATE deliveries SET delivered_at=? WHERE message_id=? AND actor_id=? AND delivered_at IS NULL", now, id,
            actor_id);
}

std::vector<Delivery> Deliveries(Q& q, int64_t message_id) {
  auto rows = q.query(std::string("SELECT ").append(kDeliveryColumns).append(
                          " FROM deliveries WHERE message_id=? ORDER BY reader"),
                      message_id);
  std::vector<Delivery> out;
  while (rows.next()) out.push_back(readDelivery(rows));
  return out;
}

std::vector<Delivery> DeliveryFor(Store& store, const Caller& caller, const Message& m) {
  return store.Read([&](Q& q) -> std::vector<Delivery> {
    if (m.From == caller.Name || caller.CanModerate()) return Deliveries(q, m.ID);
    // Creates nothing, so a reader that joined after a message to everybody gets an empty list
    // until a step such as Ack or Nudge has made its row.
    if (auto own = rowOf(q, m.ID, caller.ActorID)) return {*own};
    return {};
  });
}

Delivery Ack(Store& store, const Caller& caller, int64_t message_id) {
  return store.Write([&](Tx& tx) {
    // The room is part of the lookup, so an id from another room is refused exactly like one that
    // does not exist.
    auto rows = tx.query(std::string("SELECT ").append(kMessageColumns).append(" FROM messages WHERE id=? AND room_id=?"),
                         message_id, caller.RoomID);
    auto found = scanMessages(rows);
    if (found.empty()) throw Fail(404, "not_found", "no message {} for you", message_id);
    const Message& m = found[0];
    if (!addressedTo(m, caller.Name))
      throw Fail(403, "not_addressed", "message {} is not addressed to you", message_id);
    // Must come before the UPDATE, which can only stamp an existing row, and before the final
    // rowOf, whose result is dereferenced without a test.
    ensureRow(tx, caller, m);
    tx.exec(
        "UPDATE deliveries SET acked_at=?1, read_at=COALESCE(read_at, ?1), delivered_at=COALESCE(delivered_at, ?1)"
        " WHERE message_id=?2 AND actor_id=?3 AND acked_at IS NULL",
        Now(), m.ID, caller.ActorID);
    markReadIDs(tx, caller, {m.ID});
    return *rowOf(tx, m.ID, caller.ActorID);
  });
}

std::vector<SentMessage> SentMessages(Store& store, const Caller& caller, const std::string& state, int64_t limit) {
  static const std::vector<std::string> allowed = {"sent", "delivered", "read", "acked", "waiting"};
  if (!state.empty() && std::find(allowed.begin(), allowed.end(), state) == allowed.end())
    throw Fail(400, "bad_state", "state must be one of sent, delivered, read, acked, waiting").With("allowed", allowed);
  // A limit out of range falls back to the default page and is not clamped: 50 gives 50, but 0 and
  // 51 both give 10.
  const size_t page = static_cast<size_t>(limit >= 1 && limit <= kMaxSentPage ? limit : kSentPage);
  return store.Read([&](Q& q) {
    std::vector<SentMessage> out;
    // The state filter needs the readers, so it runs in the loop below and not in SQL. A page can
    // therefore come out short although older messages beyond the scan would match.
    auto rows = q.query(std::string("SELECT ").append(kMessageColumns).append(
                            " FROM messages WHERE room_id=? AND sender=? ORDER BY id DESC LIMIT ?"),
                        caller.RoomID, caller.Name, kSentScan);
    auto messages = scanMessages(rows);
    for (auto& m : messages) {
      SentMessage s;
      s.Readers = Deliveries(q, m.ID);
      s.Msg = std::move(m);
      if (!waitingOn(s, state)) continue;
      out.push_back(std::move(s));
      if (out.size() >= page) break;
    }
    return out;
  });
}

NudgeResult Nudge(Store& store, const Caller& caller) {
  return store.Write([&](Tx& tx) {
    NudgeResult out;
    std::vector<std::pair<int64_t, double>> unread;
    // Only collects the unread messages; their rows are written once the summary is complete, so
    // the table does not change while it is being gathered.
    out.Summary = unreadSummary(tx, caller, [&](int64_t id, double ts) { unread.emplace_back(id, ts); });
    double now = Now();
    // Each statement adds 1 for a new row or a first nudge and 0 when nudged_at is already set,
    // because the WHERE then skips the update. Three unread messages of which one was nudged
    // before give 2.
    for (auto [id, ts] : unread) {
      // A row made now (a reader that joined after a message to everybody) counts as fresh.
      out.Fresh += tx.exec(
          "INSERT INTO deliveries(message_id, actor_id, room_id, reader, sent_at, delivered_at, nudged_at)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)"
          " ON CONFLICT(message_id, actor_id) DO UPDATE SET nudged_at=excluded.nudged_at,"
          " delivered_at=COALESCE(delivered_at, excluded.delivered_at) WHERE nudged_at IS NULL",
          id, caller.ActorID, caller.RoomID, caller.Name, ts, now);
    }
    return out;
  });
}

// The thread starts here and uses the other members at once, which works because thread_ is
// declared last and so is initialized after them.
DeliveryQueue::DeliveryQueue(Store& store) : store_(store), thread_([this] { run(); }) {}

// The join waits for the last Flush in run, so the store must still be usable when the queue is
// destroyed.
DeliveryQueue::~DeliveryQueue() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void DeliveryQueue::Add(int64_t message_id, int64_t actor_id) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kMaxQueued) return;
    // The time is taken now and not when the batch is written, so delivered_at does not include
    // the gathering delay.
    items_.push_back({message_id, actor_id, Now()});
  }
  cv_.notify_one();
}

// Holds write_mu_ throughout but mu_ only for the swap, so Add does not wait for the database. On
// return, a batch another thread was already writing is finished too. The locks are taken in this
// order, write_mu_ before mu_.
void DeliveryQueue::Flush() {
  std::lock_guard writing(write_mu_);
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items.swap(items_);
  }
  write(std::move(items));
}

void DeliveryQueue::run() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !items_.empty(); });
      if (stop_) break;
      // Gathers what arrives meanwhile, so that a burst of answers costs one write.
      cv_.wait_for(lock, kGather, [&] { return stop_; });
    }
    // The block above has released mu_ by now; Flush locks it again, and std::mutex must not be
    // locked twice by one thread.
    Flush();
  }
  Flush();
}

// A failed batch is logged and not queued again. The exception is stopped here because leaving the
// thread's function with it would end the process.
void DeliveryQueue::write(std::vector<Item> items) {
  if (items.empty()) return;
  try {
    store_.Write([&](Tx& tx) {
      for (const auto& item : items)
        tx.exec("UPDATE deliveries SET delivered_at=? WHERE message_id=? AND actor_id=? AND delivered_at IS NULL",
                item.at, item.message_id, item.actor_id);
    });
  } catch (const std::exception& e) {
    Log("delivery: {}", e.what());
  }
}

}  // namespace kiv::store
