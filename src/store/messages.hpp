#pragma once
// Addressed messages and the threads they form. A message that answers another joins that
// message's thread; any other message opens a thread whose id is its own id. Read marks are
// per actor and only accumulate.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

class JsonText;

inline constexpr size_t kMaxMessageBytes = 4096;
inline constexpr double kMessageWindowSeconds = 86400;
inline constexpr int64_t kInboxPage = 10;
inline constexpr int64_t kMaxInboxPage = 50;
inline constexpr int64_t kMaxThreadMessages = 200;
inline constexpr size_t kPreviewChars = 160;

struct Message {
  int64_t ID = 0;
  int64_t Thread = 0;
  std::string From;
  std::vector<std::string> To;  // sorted names, or the single entry "*"
  std::string Kind;
  std::string Body;
  std::optional<int64_t> ReplyTo;
  double TS = 0;
  bool Ack = false;     // the sender asks each reader to acknowledge it
  bool Urgent = false;  // readers who do not pick it up in time are called
};
// The columns that scanMessages reads, in its order.
inline constexpr std::string_view kMessageColumns = "id, thread_id, sender, recipients, kind, body, reply_to, ts, ack, urgent";
// "id", "thread", "from", "to", "kind", "body", "reply_to" (null when absent), "ts"; "ack" and
// "urgent" only when true.
nlohmann::json toJSONValue(const Message& m);
// The same record written straight into JSON text (toJSON of toJSONValue, byte for byte).
void writeJSON(JsonText& out, const Message& m);

struct Sent {
  int64_t ID = 0;
  int64_t Thread = 0;
  int64_t Seq = 0;  // of the "msg.new" event
};
nlohmann::json toJSONValue(const Sent& s);

struct InboxResult {
  int64_t Unread = 0;
  std::vector<Message> Messages;
};
nlohmann::json toJSONValue(const InboxResult& r);
// toJSON(toJSONValue(r)), written without building the value.
std::string toJSONText(const InboxResult& r);

struct UnreadSummary {
  int64_t Unread = 0;
  std::vector<int64_t> IDs;
  std::map<std::string, int64_t> From;  // sender name -> unread messages from it
  int64_t Questions = 0;
};
nlohmann::json toJSONValue(const UnreadSummary& s);
// toJSON(toJSONValue(s)), written without building the value.
std::string toJSONText(const UnreadSummary& s);

// For the console's thread list; it has no JSON form.
struct ThreadSummary {
  int64_t ID = 0;
  std::optional<Message> First;  // empty when the opening message is missing
  int64_t Count = 0;
  double LastTS = 0;
  std::string Speakers;  // distinct sender names joined with ","
};

// The names, each trimmed and stripped of one leading "@", checked against the room's actors
// that are not revoked; gives them sorted and distinct. "all" gives ["*"] at once when allowed
// (later entries are not looked at) and is refused with 400 "bad_recipient" otherwise.
// Unknown names: 404 "unknown_recipient"; an empty list: 400 "bad_recipient".
std::vector<std::string> resolve(Q& q, int64_t room_id, const std::vector<std::string>& names, bool allow_all);

// Sends a message from the caller and emits "msg.new" to its recipients. Refusals, in this
// order: bad_kind, too_long, looks_secret, the recipient errors of `resolve`, 429
// "message_limit" when the room sent MessagesPerDay messages in the last 24 hours, 404
// "not_found" when reply_to is no message of the room. A refusal stores and emits nothing.
// The message is stored with one delivery row per reader (delivery.hpp); a reply by a reader
// of the message it answers acknowledges that message.
struct SendOptions {
  bool Ack = false;
  bool Urgent = false;
};
Sent Send(Store& store, const Caller& caller, const std::vector<std::string>& to, const std::string& body,
          const std::string& kind, std::optional<int64_t> reply_to, SendOptions options = {});

// The caller's unread count and its oldest unread messages (limit 1 to 50, otherwise 10).
// With `mark` the page is marked read in a short write after the read, and the count given
// is what stays unread.
InboxResult Inbox(Store& store, const Caller& caller, bool mark, int64_t limit);
// The same read without marking, for callers already inside a transaction.
InboxResult inboxPage(Q& q, const Caller& caller, int64_t limit);

// Every unread message of the caller summarised; marks nothing.
UnreadSummary Unread(Store& store, const Caller& caller);

// Marks the messages read for the caller; marks that exist already are kept. Moves the
// caller's read mark (below which everything addressed to it is read) up to just below its
// oldest unread message. Emits nothing.
void markRead(Tx& tx, const Caller& caller, const std::vector<Message>& messages);
void markReadIDs(Tx& tx, const Caller& caller, const std::vector<int64_t>& ids);

// The unread summary read through q; visit(id, ts) is called for each unread message.
UnreadSummary unreadSummary(Q& q, const Caller& caller, const std::function<void(int64_t, double)>& visit);

// One message of the caller's room. People see every message; agents only those they sent
// or that address them or everybody. Anything else: 404 "not_found". Marks nothing.
Message GetMessage(Store& store, const Caller& caller, int64_t id);

// The thread's messages, oldest first, at most 200; any actor of the room may read any
// thread. With `mark` all of them are marked read for the caller. None: 404 "not_found".
std::vector<Message> Thread(Store& store, const Caller& caller, int64_t thread_id, bool mark);

// The room's threads, most recently active first, at most `limit`. Reads the room's messages
// newest first only until `limit` threads are found, then each of those threads by index, so
// the cost follows the recent traffic and those threads' sizes, not the room's whole history.
std::vector<ThreadSummary> Threads(Store& store, int64_t room_id, int64_t limit);

// Rows of kMessageColumns (the last two may be left out) as records.
std::vector<Message> scanMessages(Rows& rows);

}  // namespace kiv::store
