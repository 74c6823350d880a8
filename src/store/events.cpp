#include "store/events.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"
#include "store/json_text.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Event-kind stems of the prefixed filter terms.
std::string_view prefixStem(std::string_view prefix) {
  if (prefix == "file") return "file.";
  if (prefix == "doc") return "doc.";
  if (prefix == "lease") return "lease.";
  if (prefix == "tag") return "blob.";
  return {};
}

// One character class "[...]" at glob[i] (i at '['); gives false for a malformed class.
bool matchClass(std::string_view glob, size_t& i, unsigned char c, bool& matched) {
  size_t j = i + 1;
  bool negate = false;
  if (j < glob.size() && glob[j] == '^') {
    negate = true;
    ++j;
  }
  bool any = false;
  bool first = true;
  while (true) {
    if (j >= glob.size()) return false;
    if (glob[j] == ']' && !first) break;
    first = false;
    unsigned char lo = glob[j];
    if (lo == '\\') {
      if (++j >= glob.size()) return false;
      lo = glob[j];
    }
    ++j;
    unsigned char hi = lo;
    if (j + 1 < glob.size() && glob[j] == '-' && glob[j + 1] != ']') {
      ++j;
      hi = glob[j];
      if (hi == '\\') {
        if (++j >= glob.size()) return false;
        hi = glob[j];
      }
      ++j;
      if (hi < lo) return false;
    }
    if (lo <= c && c <= hi) any = true;
  }
  i = j + 1;
  matched = any != negate;
  return true;
}

// Checks that a glob is well formed (every class closed, no trailing backslash).
bool wellFormed(std::string_view glob) {
  for (size_t i = 0; i < glob.size();) {
    if (glob[i] == '\\') {
      if (i + 1 >= glob.size()) return false;
      i += 2;
    } else if (glob[i] == '[') {
      bool m;
      if (!matchClass(glob, i, 'a', m)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Whether the element of the glob at glob[at] ("?", a class, an escape or a literal; never
// "*") matches c. The glob is well formed.
bool elementMatches(std::string_view glob, size_t at, unsigned char c) {
  char g = glob[at];
  if (g == '?') return c != '/';
  if (g == '[') {
    bool matched = false;
    return matchClass(glob, at, c, matched) && matched;
  }
  if (g == '\\') ++at;
  return static_cast<unsigned char>(glob[at]) == c;
}

// A set of glob positions as bits; position i means "the first i elements have matched".
using Bits = std::vector<uint64_t>;

// bits |= (from & mask) << 1, across words; `from` may be `bits` itself.
void orShiftedAnd(Bits& bits, const Bits& from, const uint64_t* mask) {
  uint64_t carry = 0;
  for (size_t w = 0; w < bits.size(); ++w) {
    uint64_t v = from[w] & mask[w];
    bits[w] |= (v << 1) | carry;
    carry = v >> 63;
  }
}

// Runs the glob as a set of positions over the subject, all alternatives at once, so there
// is no backtracking: the time is (subject length) x (glob length / 64), plus one pass over
// the glob for each distinct byte of the subject.
bool matchGlob(std::string_view glob, std::string_view s) {
  std::vector<size_t> elements;  // where each element starts in the glob
  std::vector<bool> star;        // whether it is a star; runs of stars count as one
  for (size_t gi = 0; gi < glob.size();) {
    if (glob[gi] == '*') {
      if (star.empty() || !star.back()) {
        elements.push_back(gi);
        star.push_back(true);
      }
      ++gi;
      continue;
    }
    elements.push_back(gi);
    star.push_back(false);
    if (glob[gi] == '[') {
      bool ignored;
      matchClass(glob, gi, 'a', ignored);
    } else {
      gi += glob[gi] == '\\' ? 2 : 1;
    }
  }
  const size_t m = elements.size();
  const size_t words = (m + 1 + 63) / 64;
  Bits stars(words, 0);
  for (size_t i = 0; i < m; ++i)
    if (star[i]) stars[i / 64] |= uint64_t{1} << (i % 64);
  // The elements (not stars) that match a byte, worked out once per distinct byte: row c of
  // `matching` holds them once bit c of `known` is set.
  std::vector<uint64_t> matching(256 * words);
  std::array<uint64_t, 4> known{};
  auto matchingOf = [&](unsigned char c) {
    uint64_t* row = &matching[c * words];
    if (!((known[c / 64] >> (c % 64)) & 1)) {
      known[c / 64] |= uint64_t{1} << (c % 64);
      for (size_t i = 0; i < m; ++i)
        if (!star[i] && elementMatches(glob, elements[i], c)) row[i / 64] |= uint64_t{1} << (i % 64);
    }
    return row;
  };
  Bits at(words, 0);
  at[0] = 1;
  orShiftedAnd(at, at, stars.data());  // a star may match nothing
  Bits next(words, 0);
  for (unsigned char c : s) {
    std::fill(next.begin(), next.end(), 0);
    orShiftedAnd(next, at, matchingOf(c));
    if (c != '/')
      for (size_t w = 0; w < words; ++w) next[w] |= at[w] & stars[w];  // a star takes c
    orShiftedAnd(next, next, stars.data());
    if (std::all_of(next.begin(), next.end(), [](uint64_t v) { return v == 0; })) return false;
    std::swap(at, next);
  }
  return (at[m / 64] >> (m % 64)) & 1;
}

bool termMatches(const std::string& term, const Event& e, const std::string& reader) {
  if (term == "*") return true;
  if (term == "@me")
    return std::any_of(e.Recipients.begin(), e.Recipients.end(),
                       [&](const std::string& r) { return r == reader || r == "*"; });
  if (term.starts_with("from:")) return e.Actor == term.substr(5);
  auto colon = term.find(':');
  if (colon == std::string::npos)
    return e.Kind == term || (e.Kind.size() > term.size() && e.Kind.starts_with(term) && e.Kind[term.size()] == '.');
  std::string_view stem = prefixStem(std::string_view(term).substr(0, colon));
  if (stem.empty() || !e.Kind.starts_with(stem)) return false;
  return globMatch(std::string_view(term).substr(colon + 1), e.Subject);
}

// One row of the log (the columns of kEventsAfter); with `whole` false only the sequence
// number, time, actor and kind.
LoggedEvent readEvent(const Rows& r, bool whole = true) {
  LoggedEvent l;
  Event& e = l.event;
  e.Seq = r.i64(0);
  e.TS = r.real(1);
  e.Actor = r.text(2);
  e.Kind = r.text(3);
  if (!whole) return l;
  e.Subject = r.text(4);
  e.Recipients = fromJSONList(r.text(5));
  l.payload = r.text(6);
  return l;
}

constexpr std::string_view kEventsAfter =
    "SELECT seq, ts, actor, kind, subject, recipients, payload FROM events WHERE room_id=? AND seq>? "
    "ORDER BY seq LIMIT ?";

}  // namespace

bool globMatch(std::string_view glob, std::string_view subject) {
  if (glob.ends_with("**")) return subject.starts_with(glob.substr(0, glob.size() - 2));
  if (!wellFormed(glob)) return false;
  return matchGlob(glob, subject);
}

bool Event::Matches(const std::vector<std::string>& filter, const std::string& reader) const {
  if (Actor == reader) return false;
  return std::any_of(filter.begin(), filter.end(), [&](const std::string& t) { return termMatches(t, *this, reader); });
}

LoggedEvent::LoggedEvent(Event e) : event(std::move(e)), payload(toJSON(event.Payload)) {
  event.Payload = nlohmann::json::object();
}

void LoggedEvent::decodePayload() {
  event.Payload = fromJSON(payload, nlohmann::json::object());
  if (!event.Payload.is_object()) event.Payload = nlohmann::json::object();
}

std::string LoggedEvent::record() const {
  JsonText out;
  out.reserve(payload.size() + event.Subject.size() + 128);
  out.open('{').key("actor").str(event.Actor).key("kind").str(event.Kind).key("payload").storedObject(payload);
  out.key("recipients").strings(event.Recipients).key("seq").num(event.Seq).key("subject").str(event.Subject);
  out.key("ts").num(event.TS).close('}');
  return out.take();
}

nlohmann::json toJSONValue(const Event& e) {
  return {{"seq", e.Seq},         {"ts", e.TS},
          {"actor", e.Actor},     {"kind", e.Kind},
          {"subject", e.Subject}, {"recipients", e.Recipients},
          {"payload", e.Payload}};
}

std::vector<std::string> ParseFilter(std::string_view text) {
  std::vector<std::string> terms;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto term = trimSpace(text.substr(start, end - start));
    if (term.size() > kMaxFilterTermBytes)
      throw Fail(400, "bad_query", "a filter term may hold at most {} bytes", kMaxFilterTermBytes);
    if (!term.empty()) terms.emplace_back(term);
    if (terms.size() > kMaxFilterTerms)
      throw Fail(400, "bad_query", "a filter may hold at most {} terms", kMaxFilterTerms);
    start = end + 1;
  }
  if (terms.empty()) terms.push_back("*");
  return terms;
}

std::vector<LoggedEvent> LoggedEventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit) {
  std::vector<LoggedEvent> out;
  auto rows = q.query(kEventsAfter, room_id, after, limit);
  while (rows.next()) out.push_back(readEvent(rows));
  return out;
}

std::vector<LoggedEvent> LoggedEventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit,
                                           bool (*whole)(std::string_view kind)) {
  std::vector<LoggedEvent> out;
  auto rows = q.query(kEventsAfter, room_id, after, limit);
  while (rows.next()) {
    out.push_back(readEvent(rows, false));
    LoggedEvent& last = out.back();
    if (whole(last.event.Kind)) last = readEvent(rows);
  }
  return out;
}

std::vector<LoggedEvent> LoggedEventsSince(Store& store, int64_t room_id, int64_t after, int64_t limit) {
  return store.Read([&](Q& q) { return LoggedEventsSince(q, room_id, after, limit); });
}

std::vector<Event> EventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit) {
  std::vector<Event> out;
  for (auto& l : LoggedEventsSince(q, room_id, after, limit)) {
    l.decodePayload();
    out.push_back(std::move(l.event));
  }
  return out;
}

std::vector<Event> EventsSince(Store& store, int64_t room_id, int64_t after, int64_t limit) {
  return store.Read([&](Q& q) { return EventsSince(q, room_id, after, limit); });
}

namespace {

// Kinds of a prefix the room's log holds, read off the kind index one step each.
constexpr int kMaxKindsPerPrefix = 64;

// The room's kinds that a kind filter matches: itself, and those that begin with it and a dot.
std::vector<std::string> matchingKinds(Q& q, int64_t room_id, const std::string& filter) {
  std::vector<std::string> kinds = {filter};
  std::string low = filter + ".";
  std::string high = filter + "/";  // the byte after "."
  bool inclusive = true;
  while (kinds.size() <= kMaxKindsPerPrefix) {
    auto next = q.one<std::string>(inclusive
                                       ? "SELECT kind FROM events WHERE room_id=? AND kind>=? AND kind<? ORDER BY kind LIMIT 1"
                                       : "SELECT kind FROM events WHERE room_id=? AND kind>? AND kind<? ORDER BY kind LIMIT 1",
                                   room_id, low, high);
    if (!next) break;
    kinds.push_back(*next);
    low = *next;
    inclusive = false;
  }
  return kinds;
}

// The newest events of one exact kind (or of any kind when `kind` is null) passing the other filters.
// Events below `floor` are not looked at (0: none left out).
void recentOfKind(Q& q, int64_t room_id, const EventFilter& filter, const std::string* kind, int64_t floor,
                  int64_t limit, std::vector<Event>& out) {
  std::string sql = "SELECT seq, ts, actor, kind, subject, recipients, payload FROM events WHERE room_id=?";
  if (kind) sql += " AND kind=?";
  if (!filter.Actor.empty()) sql += " AND actor=?";
  if (!filter.Text.empty()) sql += " AND (subject LIKE ? OR payload LIKE ?)";
  if (filter.Before > 0) sql += " AND seq<?";
  if (floor > 0) sql += " AND seq>=?";
  sql += " ORDER BY seq DESC LIMIT ?";
  Rows rows = q.db().prepare(sql);
  int at = 1;
  rows.bind(at++, room_id);
  if (kind) rows.bind(at++, *kind);
  if (!filter.Actor.empty()) rows.bind(at++, filter.Actor);
  if (!filter.Text.empty()) {
    std::string like = "%" + filter.Text + "%";
    rows.bind(at++, like);
    rows.bind(at++, like);
  }
  if (filter.Before > 0) rows.bind(at++, filter.Before);
  if (floor > 0) rows.bind(at++, floor);
  rows.bind(at++, limit);
  while (rows.next()) {
    LoggedEvent l = readEvent(rows);
    l.decodePayload();
    out.push_back(std::move(l.event));
  }
}

}  // namespace

std::vector<Event> RecentEvents(Store& store, int64_t room_id, const EventFilter& filter, int64_t limit,
                                int64_t* searched_from) {
  return store.Read([&](Q& q) {
    std::vector<Event> out;
    int64_t floor = 0;
    if (!filter.Text.empty()) {
      floor = q.one<int64_t>(
                   "SELECT seq FROM events WHERE room_id=? AND seq<? ORDER BY seq DESC LIMIT 1 OFFSET ?", room_id,
                   filter.Before > 0 ? filter.Before : std::numeric_limits<int64_t>::max(), kTextSearchEvents - 1)
                  .value_or(0);
    }
    if (searched_from) *searched_from = floor;
    if (filter.Kind.empty()) {
      recentOfKind(q, room_id, filter, nullptr, floor, limit, out);
      return out;
    }
    // One indexed read per kind of the prefix, merged: a prefix cannot keep the log's order.
    for (const auto& kind : matchingKinds(q, room_id, filter.Kind))
      recentOfKind(q, room_id, filter, &kind, floor, limit, out);
    std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.Seq > b.Seq; });
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
    return out;
  });
}

std::array<int64_t, 24> HourlyEvents(Store& store, int64_t room_id, double now) {
  std::array<int64_t, 24> counts{};
  store.Read([&](Q& q) {
    auto rows = q.query(
        "SELECT CAST((?1 - ts) / 3600 AS INTEGER) AS h, count(*) FROM events WHERE room_id=?2 AND ts>?1 - 86400 "
        "GROUP BY h",
        now, room_id);
    while (rows.next()) {
      int64_t h = rows.i64(0);
      if (h >= 0 && h < 24) counts[23 - h] = rows.i64(1);
    }
    return 0;
  });
  return counts;
}

std::array<int64_t, 24> HourlyEvents(Store& store, int64_t room_id) { return HourlyEvents(store, room_id, Now()); }

int64_t Head(Store& store, int64_t room_id) {
  return store.Read(
      [&](Q& q) { return q.one<int64_t>("SELECT max(seq) FROM events WHERE room_id=?", room_id).value_or(0); });
}

int64_t Cursor(Store& store, const Caller& caller) {
  return store.Read(
      [&](Q& q) { return q.one<int64_t>("SELECT seq FROM cursors WHERE actor_id=?", caller.ActorID).value_or(0); });
}

}  // namespace kiv::store
