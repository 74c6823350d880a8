#pragma once
// The room's event log and the filter language with which a reader says what concerns it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/event.hpp"
#include "store/store.hpp"

namespace kiv::store {

// The room's events after `after`, ascending, at most `limit`.
std::vector<LoggedEvent> LoggedEventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit);
std::vector<LoggedEvent> LoggedEventsSince(Store& store, int64_t room_id, int64_t after, int64_t limit);
// As LoggedEventsSince, with only the events whose kind `whole` accepts read whole: of the
// others only Seq, TS, Actor and Kind are set.
std::vector<LoggedEvent> LoggedEventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit,
                                           bool (*whole)(std::string_view kind));
// The same with every payload decoded.
std::vector<Event> EventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit);
std::vector<Event> EventsSince(Store& store, int64_t room_id, int64_t after, int64_t limit);
// What a timeline shows of the log; an empty text or a 0 leaves that part open.
struct EventFilter {
  std::string Actor;  // the actor's exact name
  std::string Kind;   // an exact kind, or a kind's prefix before its "." ("lease" for "lease.acquired")
  std::string Text;   // found in the subject or the payload's JSON text with LIKE (case-insensitive ASCII; % and _ are wildcards)
  int64_t Before = 0; // only events below this sequence number
};
// The room's newest events that pass the filter, newest first, at most `limit`. Indexed: the
// cost follows the events passed over, never the size of the log. A text filter, which no index
// serves, looks only at the kTextSearchEvents newest events below `Before`; `searched_from`
// (when given) receives the lowest sequence number it looked at, or 0 when it reached the log's
// start, so that a page can go on searching from there.
inline constexpr int64_t kTextSearchEvents = 5000;
std::vector<Event> RecentEvents(Store& store, int64_t room_id, const EventFilter& filter, int64_t limit,
                                int64_t* searched_from = nullptr);
// Events per hour over the last day at `now`: position 23 counts those under an hour old,
// position 0 those 23 to 24 hours old.
std::array<int64_t, 24> HourlyEvents(Store& store, int64_t room_id, double now);
std::array<int64_t, 24> HourlyEvents(Store& store, int64_t room_id);
// The room's largest sequence number; 0 for an empty log.
int64_t Head(Store& store, int64_t room_id);
// The caller's resume cursor; 0 when it has none.
int64_t Cursor(Store& store, const Caller& caller);

// Bounds of a reader's filter, which is matched against every event it reads.
inline constexpr size_t kMaxFilterTerms = 32;
inline constexpr size_t kMaxFilterTermBytes = 256;

// Terms split at ",", trimmed, empty ones dropped; nothing left means "*". More than
// kMaxFilterTerms terms or a term over kMaxFilterTermBytes: 400 "bad_query".
std::vector<std::string> ParseFilter(std::string_view text);

// Shell-style match of a whole subject: "*" and "?" stop at "/", "[...]" classes with ranges
// and "^" negation, backslash escapes; a glob ending in "**" matches by prefix. A malformed
// glob matches nothing. No backtracking: time grows with subject length x glob length / 64.
bool globMatch(std::string_view glob, std::string_view subject);

}  // namespace kiv::store
