#include "store/messages.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <string_view>

#include "base/text.hpp"
#include "store/delivery.hpp"
#include "store/json_text.hpp"
#include "store/presence.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

constexpr std::string_view kColumns = kMessageColumns;

// The unread messages of one recipient entry (the caller's name ?2, or everybody) for the
// actor ?3 named ?5 in room ?1, above its read mark ?4: sent by someone else and not marked
// read by it. The columns are kColumns'.
constexpr std::string_view kUnreadNamed =
    "SELECT m.id, m.thread_id, m.sender, m.recipients, m.kind, m.body, m.reply_to, m.ts, m.ack, m.urgent"
    " FROM message_recipients r JOIN messages m ON m.id=r.message_id"
    " WHERE r.room_id=?1 AND r.name=?2 AND r.message_id>?4 AND m.sender<>?5"
    " AND NOT EXISTS (SELECT 1 FROM reads WHERE reads.message_id=r.message_id AND reads.actor_id=?3)"
    " ORDER BY r.message_id";
// The same for the entry "*"; a text of its own, so that both run at once on cached statements.
constexpr std::string_view kUnreadEverybody =
    "SELECT m.id, m.thread_id, m.sender, m.recipients, m.kind, m.body, m.reply_to, m.ts, m.ack, m.urgent"
    " FROM message_recipients r JOIN messages m ON m.id=r.message_id"
    " WHERE r.room_id=?1 AND r.name='*' AND r.message_id>?4 AND m.sender<>?5 AND ?2 IS NOT NULL"
    " AND NOT EXISTS (SELECT 1 FROM reads WHERE reads.message_id=r.message_id AND reads.actor_id=?3)"
    " ORDER BY r.message_id";

// Every message with an id up to the actor's mark that is addressed to it (or to everybody)
// and sent by someone else is read; only what lies above the mark needs looking at.
int64_t readMark(Q& q, int64_t actor_id) {
  return q.one<int64_t>("SELECT below FROM read_marks WHERE actor_id=?", actor_id).value_or(0);
}

Message readMessage(const Rows& rows) {
  Message m;
  m.ID = rows.i64(0);
  m.Thread = rows.i64(1);
  m.From = rows.text(2);
  m.To = fromJSONList(rows.text(3));
  m.Kind = rows.text(4);
  m.Body = rows.text(5);
  m.ReplyTo = rows.optI64(6);
  m.TS = rows.real(7);
  if (rows.columns() > 9) {
    m.Ack = rows.i64(8) != 0;
    m.Urgent = rows.i64(9) != 0;
  }
  return m;
}

// Walks the caller's unread messages oldest first, in one pass over both recipient entries,
// calling visit(rows) once per message with the message's row (kColumns); visit gives false
// to stop. A message is unread when it belongs to the caller's room, names the caller or
// everybody, was sent by someone else and has no read mark of the caller.
template <class F>
void eachUnread(Q& q, const Caller& caller, F&& visit) {
  int64_t mark = readMark(q, caller.ActorID);
  Rows named = q.query(kUnreadNamed, caller.RoomID, caller.Name, caller.ActorID, mark, caller.Name);
  Rows everybody = q.query(kUnreadEverybody, caller.RoomID, caller.Name, caller.ActorID, mark, caller.Name);
  bool more_named = named.next();
  bool more_everybody = everybody.next();
  int64_t last = 0;
  // Both ascend by id; a message that names the caller and everybody counts once.
  while (more_named || more_everybody) {
    bool take_named = !more_everybody || (more_named && named.i64(0) <= everybody.i64(0));
    Rows& rows = take_named ? named : everybody;
    int64_t id = rows.i64(0);
    if (id != last) {
      last = id;
      if (!visit(rows)) return;
    }
    (take_named ? more_named : more_everybody) = rows.next();
  }
}

// Moves the caller's read mark up to just below its oldest unread message (or to its newest
// addressed message when nothing is unread), keeping the mark's promise.
void advanceMark(Tx& tx, const Caller& caller) {
  int64_t below = 0;
  std::optional<int64_t> first;
  eachUnread(tx, caller, [&](const Rows& rows) {
    first = rows.i64(0);
    return false;
  });
  if (first) {
    below = *first - 1;
  } else {
    for (const std::string& entry : {caller.Name, std::string("*")})
      below = std::max(below, tx.one<int64_t>("SELECT max(message_id) FROM message_recipients WHERE room_id=? AND name=?",
                                              caller.RoomID, entry)
                                  .value_or(0));
  }
  tx.exec(
      "INSERT INTO read_marks(actor_id, below) VALUES (?1, ?2)"
      " ON CONFLICT(actor_id) DO UPDATE SET below=excluded.below WHERE excluded.below>read_marks.below",
      caller.ActorID, below);
}

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

bool addressedTo(const Message& m, const std::string& name) {
  return std::any_of(m.To.begin(), m.To.end(), [&](const std::string& to) { return to == "*" || to == name; });
}

int64_t pageSize(int64_t limit) { return limit >= 1 && limit <= kMaxInboxPage ? limit : kInboxPage; }

std::vector<Message> threadMessages(Q& q, const Caller& caller, int64_t thread_id) {
  auto rows = q.query(sql({"SELECT ", kColumns, " FROM messages WHERE room_id=? AND thread_id=? ORDER BY id LIMIT ?"}),
                      caller.RoomID, thread_id, kMaxThreadMessages);
  auto messages = scanMessages(rows);
  if (messages.empty()) throw Fail(404, "not_found", "no thread {}", thread_id);
  return messages;
}

}  // namespace

nlohmann::json toJSONValue(const Message& m) {
  nlohmann::json out = {{"id", m.ID},     {"thread", m.Thread}, {"from", m.From},
          {"to", m.To},     {"kind", m.Kind},     {"body", m.Body},
          {"reply_to", m.ReplyTo ? nlohmann::json(*m.ReplyTo) : nlohmann::json(nullptr)},
          {"ts", m.TS}};
  if (m.Ack) out["ack"] = true;
  if (m.Urgent) out["urgent"] = true;
  return out;
}

nlohmann::json toJSONValue(const Sent& s) { return {{"id", s.ID}, {"thread", s.Thread}, {"seq", s.Seq}}; }

nlohmann::json toJSONValue(const InboxResult& r) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : r.Messages) list.push_back(toJSONValue(m));
  return {{"unread", r.Unread}, {"messages", std::move(list)}};
}

nlohmann::json toJSONValue(const UnreadSummary& s) {
  nlohmann::json from = nlohmann::json::object();
  for (const auto& [name, n] : s.From) from[name] = n;
  nlohmann::json ids = nlohmann::json::array();
  for (int64_t id : s.IDs) ids.push_back(id);
  return {{"unread", s.Unread}, {"ids", std::move(ids)}, {"from", std::move(from)}, {"questions", s.Questions}};
}

void writeJSON(JsonText& out, const Message& m) {
  out.open('{');
  if (m.Ack) out.key("ack").boolean(true);
  out.key("body").str(m.Body).key("from").str(m.From).key("id").num(m.ID).key("kind").str(m.Kind);
  out.key("reply_to");
  if (m.ReplyTo) out.num(*m.ReplyTo);
  else out.null();
  out.key("thread").num(m.Thread).key("to").strings(m.To).key("ts").num(m.TS);
  if (m.Urgent) out.key("urgent").boolean(true);
  out.close('}');
}

std::string toJSONText(const InboxResult& r) {
  JsonText out;
  size_t size = 32;
  for (const auto& m : r.Messages) size += m.Body.size() + 160;
  out.reserve(size);
  out.open('{').key("messages").open('[');
  for (const auto& m : r.Messages) writeJSON(out, m);
  out.close(']').key("unread").num(r.Unread).close('}');
  return out.take();
}

std::string toJSONText(const UnreadSummary& s) {
  JsonText out;
  out.reserve(64 + s.IDs.size() * 12 + s.From.size() * 24);
  out.open('{').key("from").open('{');
  for (const auto& [name, n] : s.From) out.name(name).num(n);
  out.close('}').key("ids").open('[');
  for (int64_t id : s.IDs) out.num(id);
  out.close(']').key("questions").num(s.Questions).key("unread").num(s.Unread).close('}');
  return out.take();
}

std::vector<Message> scanMessages(Rows& rows) {
  std::vector<Message> out;
  while (rows.next()) out.push_back(readMessage(rows));
  return out;
}

std::vector<std::string> resolve(Q& q, int64_t room_id, const std::vector<std::string>& names, bool allow_all) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> checked;
  for (const auto& entry : names) {
    std::string_view name = trimSpace(entry);
    if (name.starts_with('@')) name.remove_prefix(1);
    if (name == "all") {
      require(allow_all, 400, "bad_recipient", "@all is not allowed here");
      return {"*"};
    }
    // One lookup per distinct name rather than the room's whole list: a message names a few.
    if (checked.contains(name)) continue;
    bool known = q.one<int64_t>("SELECT 1 FROM actors WHERE room_id=? AND name=? AND revoked_at IS NULL", room_id,
                                name)
                     .has_value();
    if (!known) throw Fail(404, "unknown_recipient", "nobody named {} in this room", name);
    checked.emplace(name);
    kept.emplace_back(name);
  }
  require(!kept.empty(), 400, "bad_recipient", "name at least one recipient");
  return uniqueSorted(std::move(kept));
}

namespace {

// A reply from a reader of the message it answers acknowledges that message. Its read mark
// stays as it was: the reader's inbox still holds what it has not read there.
void acknowledgeByReply(Tx& tx, const Caller& caller, int64_t message_id, double now) {
  tx.exec(
      "UPDATE deliveries SET acked_at=?1, read_at=COALESCE(read_at, ?1), delivered_at=COALESCE(delivered_at, ?1)"
      " WHERE message_id=?2 AND actor_id=?3 AND acked_at IS NULL",
      now, message_id, caller.ActorID);
}

// The room's messages younger than `cut`. The count kept for the room moves its edge to `cut`,
// counting only the messages between the old edge and the new one (either way, should the
// clock have gone back).
int64_t sentSince(Tx& tx, int64_t room_id, double cut) {
  std::optional<std::pair<double, int64_t>> kept;
  {
    auto rows = tx.query("SELECT cut, sent FROM message_windows WHERE room_id=?", room_id);
    if (rows.next()) kept.emplace(rows.real(0), rows.i64(1));
  }
  const char* between = "SELECT count(*) FROM messages WHERE room_id=? AND ts>? AND ts<=?";
  int64_t sent = 0;
  if (!kept) {
    sent = *tx.one<int64_t>("SELECT count(*) FROM messages WHERE room_id=? AND ts>?", room_id, cut);
    tx.exec("INSERT INTO message_windows(room_id, cut, sent) VALUES (?,?,?)", room_id, cut, sent);
    return sent;
  }
  auto [was, counted] = *kept;
  if (cut == was) return counted;
  sent = cut > was ? counted - *tx.one<int64_t>(between, room_id, was, cut)
                   : counted + *tx.one<int64_t>(between, room_id, cut, was);
  tx.exec("UPDATE message_windows SET cut=?, sent=? WHERE room_id=?", cut, sent, room_id);
  return sent;
}

}  // namespace

Sent Send(Store& store, const Caller& caller, const std::vector<std::string>& to, const std::string& body,
          const std::string& kind, std::optional<int64_t> reply_to, SendOptions options) {
  require(std::find(kMessageKinds.begin(), kMessageKinds.end(), kind) != kMessageKinds.end(), 400, "bad_kind",
          "kind must be note, question, answer or handoff");
  require(!body.empty() && body.size() <= kMaxMessageBytes, 400, "too_long",
          "a message holds 1 to {} bytes; put longer text in a doc or file", kMaxMessageBytes);
  checkText(body, "message");
  const int64_t per_day = store.limits().MessagesPerDay;
  // The checks that read the database run in the sending transaction, so that two senders
  // racing for the room's last message of the day cannot both get it.
  return store.Write([&](Tx& tx) {
    std::vector<std::string> recipients = resolve(tx, caller.RoomID, to, true);
    double now = Now();
    int64_t sent = sentSince(tx, caller.RoomID, now - kMessageWindowSeconds);
    if (sent >= per_day) throw Fail(429, "message_limit", "this room has sent {} messages in 24 hours, its limit", sent);
    int64_t thread = 0;
    if (reply_to) {
      auto found = tx.one<int64_t>("SELECT thread_id FROM messages WHERE id=? AND room_id=?", *reply_to, caller.RoomID);
      if (!found) throw Fail(404, "not_found", "no message {}", *reply_to);
      thread = *found;
    }
    tx.exec("INSERT INTO messages(room_id, thread_id, sender, recipients, kind, body, reply_to, ts, ack, urgent) "
            "VALUES (?,?,?,?,?,?,?,?,?,?)",
            caller.RoomID, thread, caller.Name, toJSON(recipients), kind, body, reply_to, now, options.Ack,
            options.Urgent);
    Sent out;
    out.ID = tx.lastId();
    if (thread == 0) {
      thread = out.ID;
      tx.exec("UPDATE messages SET thread_id=? WHERE id=?", thread, out.ID);
    }
    out.Thread = thread;
    nlohmann::json payload = {{"id", out.ID},
                              {"thread", thread},
                              {"kind", kind},
                              {"reply_to", reply_to ? nlohmann::json(*reply_to) : nlohmann::json(nullptr)},
                              {"preview", firstChars(body, kPreviewChars)}};
    for (const auto& name : recipients)
      tx.exec("INSERT INTO message_recipients(room_id, name, message_id) VALUES (?,?,?)", caller.RoomID, name, out.ID);
    addDeliveries(tx, caller, out.ID, recipients, now, kind == "question", options.Urgent);
    if (reply_to) acknowledgeByReply(tx, caller, *reply_to, now);
    out.Seq = tx.Emit(caller.RoomID, caller.Name, "msg.new", "msg:" + std::to_string(out.ID), recipients, payload);
    return out;
  });
}

InboxResult inboxPage(Q& q, const Caller& caller, int64_t limit) {
  InboxResult out;
  const size_t page = static_cast<size_t>(pageSize(limit));
  eachUnread(q, caller, [&](const Rows& rows) {
    if (out.Messages.size() < page) out.Messages.push_back(readMessage(rows));
    ++out.Unread;
    return true;
  });
  return out;
}

InboxResult Inbox(Store& store, const Caller& caller, bool mark, int64_t limit) {
  InboxResult out = store.Read([&](Q& q) { return inboxPage(q, caller, limit); });
  if (mark && !out.Messages.empty()) {
    // Marks are insert-or-ignore, so a page read by two calls at once is marked once.
    store.Write([&](Tx& tx) { markRead(tx, caller, out.Messages); });
    out.Unread -= static_cast<int64_t>(out.Messages.size());
  } else {
    for (const auto& m : out.Messages) store.deliveryQueue().Add(m.ID, caller.ActorID);
  }
  return out;
}

UnreadSummary unreadSummary(Q& q, const Caller& caller, const std::function<void(int64_t, double)>& visit) {
  UnreadSummary out;
  eachUnread(q, caller, [&](const Rows& rows) {
    out.IDs.push_back(rows.i64(0));
    ++out.From[rows.text(2)];
    if (rows.text(4) == "question") ++out.Questions;
    if (visit) visit(rows.i64(0), rows.real(7));
    return true;
  });
  out.Unread = static_cast<int64_t>(out.IDs.size());
  return out;
}

UnreadSummary Unread(Store& store, const Caller& caller) {
  return store.Read([&](Q& q) { return unreadSummary(q, caller, nullptr); });
}

void markReadIDs(Tx& tx, const Caller& caller, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) tx.exec("INSERT OR IGNORE INTO reads(message_id, actor_id) VALUES (?,?)", id, caller.ActorID);
  if (ids.empty()) return;
  // Folded into the write that marks: reading costs no write of its own.
  recordRead(tx, caller, ids, Now());
  advanceMark(tx, caller);
}

void markRead(Tx& tx, const Caller& caller, const std::vector<Message>& messages) {
  std::vector<int64_t> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.ID);
  markReadIDs(tx, caller, ids);
}

Message GetMessage(Store& store, const Caller& caller, int64_t id) {
  auto found = store.Read([&](Q& q) {
    auto rows = q.query(sql({"SELECT ", kColumns, " FROM messages WHERE id=? AND room_id=?"}), id, caller.RoomID);
    return scanMessages(rows);
  });
  bool visible = !found.empty() && (caller.Kind == "human" || found[0].From == caller.Name ||
                                    addressedTo(found[0], caller.Name));
  if (!visible) throw Fail(404, "not_found", "no message {} for you", id);
  return std::move(found[0]);
}

std::vector<Message> Thread(Store& store, const Caller& caller, int64_t thread_id, bool mark) {
  auto messages = store.Read([&](Q& q) { return threadMessages(q, caller, thread_id); });
  if (mark) {
    store.Write([&](Tx& tx) { markRead(tx, caller, messages); });
  } else {
    for (const auto& m : messages)
      if (m.From != caller.Name && addressedTo(m, caller.Name)) store.deliveryQueue().Add(m.ID, caller.ActorID);
  }
  return messages;
}

std::vector<ThreadSummary> Threads(Store& store, int64_t room_id, int64_t limit) {
  return store.Read([&](Q& q) {
    std::vector<ThreadSummary> out;
    if (limit <= 0) return out;
    {
      // The room's messages newest first along messages_by_room, read only until `limit`
      // distinct threads have shown up: the walk never reaches the room's older history.
      std::set<int64_t> seen;
      auto rows = q.query("SELECT thread_id FROM messages WHERE room_id=? ORDER BY ts DESC, id DESC", room_id);
      while (static_cast<int64_t>(out.size()) < limit && rows.next()) {
        int64_t thread = rows.i64(0);
        if (!seen.insert(thread).second) continue;
        ThreadSummary s;
        s.ID = thread;
        out.push_back(std::move(s));
      }
    }
    for (auto& s : out) {
      {
        auto rows = q.query(
            "SELECT count(*), max(ts), group_concat(DISTINCT sender) FROM messages WHERE room_id=? AND thread_id=?",
            room_id, s.ID);
        if (rows.next()) {
          s.Count = rows.i64(0);
          s.LastTS = rows.real(1);
          s.Speakers = rows.text(2);
        }
      }
      auto rows = q.query(sql({"SELECT ", kColumns, " FROM messages WHERE id=? AND room_id=?"}), s.ID, room_id);
      auto first = scanMessages(rows);
      if (!first.empty()) s.First = std::move(first[0]);
    }
    std::stable_sort(out.begin(), out.end(), [](const ThreadSummary& a, const ThreadSummary& b) {
      return a.LastTS != b.LastTS ? a.LastTS > b.LastTS : a.ID > b.ID;
    });
    return out;
  });
}

}  // namespace kiv::store
