#include "store/events.hpp"

#include <algorithm>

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

// Matches one element of the glob at glob[gi] (anything but "*") against c and moves gi past
// it. The glob is well formed.
bool matchElement(std::string_view glob, size_t& gi, unsigned char c) {
  char g = glob[gi];
  if (g == '?') {
    ++gi;
    return c != '/';
  }
  if (g == '[') {
    bool matched = false;
    return matchClass(glob, gi, c, matched) && matched;
  }
  if (g == '\\') ++gi;
  return static_cast<unsigned char>(glob[gi++]) == c;
}

// One pass over the subject with a single backtrack point, the last "*" seen: on a mismatch
// that star takes one more character and the rest of the glob is tried again from there. An
// earlier star is never revisited, and a star never takes a "/", so the work is bounded by
// (subject length) x (glob length) whatever the pattern.
bool matchGlob(std::string_view glob, std::string_view s) {
  size_t gi = 0, si = 0;
  size_t star_gi = std::string_view::npos;  // the glob just after the last star
  size_t star_si = 0;                       // where the subject resumes when that star grows
  while (gi < glob.size() || si < s.size()) {
    if (gi < glob.size() && glob[gi] == '*') {
      while (gi < glob.size() && glob[gi] == '*') ++gi;
      star_gi = gi;
      star_si = si;
      continue;
    }
    if (gi < glob.size() && si < s.size()) {
      size_t next = gi;
      if (matchElement(glob, next, static_cast<unsigned char>(s[si]))) {
        gi = next;
        ++si;
        continue;
      }
    }
    if (star_gi == std::string_view::npos || star_si >= s.size() || s[star_si] == '/') return false;
    ++star_si;
    gi = star_gi;
    si = star_si;
  }
  return true;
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

Event readEvent(const Rows& r) {
  Event e;
  e.Seq = r.i64(0);
  e.TS = r.real(1);
  e.Actor = r.text(2);
  e.Kind = r.text(3);
  e.Subject = r.text(4);
  e.Recipients = fromJSONList(r.text(5));
  e.Payload = fromJSON(r.text(6), nlohmann::json::object());
  if (!e.Payload.is_object()) e.Payload = nlohmann::json::object();
  return e;
}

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

std::vector<Event> EventsSince(Q& q, int64_t room_id, int64_t after, int64_t limit) {
  std::vector<Event> out;
  auto rows = q.query(
      "SELECT seq, ts, actor, kind, subject, recipients, payload FROM events WHERE room_id=? AND seq>? "
      "ORDER BY seq LIMIT ?",
      room_id, after, limit);
  while (rows.next()) out.push_back(readEvent(rows));
  return out;
}

std::vector<Event> EventsSince(Store& store, int64_t room_id, int64_t after, int64_t limit) {
  return store.Read([&](Q& q) { return EventsSince(q, room_id, after, limit); });
}

int64_t Head(Store& store, int64_t room_id) {
  return store.Read(
      [&](Q& q) { return q.one<int64_t>("SELECT max(seq) FROM events WHERE room_id=?", room_id).value_or(0); });
}

int64_t Cursor(Store& store, const Caller& caller) {
  return store.Read(
      [&](Q& q) { return q.one<int64_t>("SELECT seq FROM cursors WHERE actor_id=?", caller.ActorID).value_or(0); });
}

}  // namespace kiv::store
