// The event filter a reader sends, matched against an event, and the glob matcher on its own,
// compared with a plain dynamic-programming matcher of the same language.
//
// Input: filter text, then (after zero bytes) the event's actor, kind, subject and the reader.
#include <bitset>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/input.hpp"
#include "store/error.hpp"
#include "store/events.hpp"

namespace {

using kiv::fuzz::check;

// One glob element: a star, or the set of bytes a single position takes.
struct Element {
  bool star = false;
  std::bitset<256> bytes;
};

// The elements of a well-formed glob; nullopt for a malformed one. A class's byte set is taken
// from the matcher under test one byte at a time, so this compares how elements combine (the
// part with the bit-parallel bookkeeping), not how one class reads.
std::optional<std::vector<Element>> elementsOf(std::string_view glob) {
  std::vector<Element> out;
  for (size_t i = 0; i < glob.size();) {
    Element e;
    char g = glob[i];
    if (g == '*') {
      e.star = true;
      ++i;
    } else if (g == '?') {
      e.bytes.set();
      e.bytes.reset('/');
      ++i;
    } else if (g == '\\') {
      if (i + 1 >= glob.size()) return std::nullopt;
      e.bytes.set(static_cast<unsigned char>(glob[i + 1]));
      i += 2;
    } else if (g == '[') {
      size_t j = i + 1;
      if (j < glob.size() && glob[j] == '^') ++j;
      bool first = true;
      while (j < glob.size() && (first || glob[j] != ']')) {
        first = false;
        j += glob[j] == '\\' ? 2 : 1;
      }
      if (j >= glob.size()) return std::nullopt;
      std::string_view cls = glob.substr(i, j + 1 - i);
      for (int c = 0; c < 256; ++c)
        if (kiv::store::globMatch(cls, std::string(1, static_cast<char>(c)))) e.bytes.set(c);
      i = j + 1;
    } else {
      e.bytes.set(static_cast<unsigned char>(g));
      ++i;
    }
    out.push_back(e);
  }
  return out;
}

// Whether the elements match the whole subject; a star takes any run of bytes but '/'.
bool reference(const std::vector<Element>& elements, std::string_view s) {
  const size_t m = elements.size();
  // at[i]: the first i elements can match the subject read so far.
  std::vector<char> at(m + 1, 0), next(m + 1, 0);
  at[0] = 1;
  auto closeStars = [&](std::vector<char>& v) {
    for (size_t i = 0; i < m; ++i)
      if (v[i] && elements[i].star) v[i + 1] = 1;
  };
  closeStars(at);
  for (unsigned char c : s) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t i = 0; i < m; ++i) {
      if (!at[i]) continue;
      if (elements[i].star) {
        if (c != '/') next[i] = 1;
      } else if (elements[i].bytes.test(c)) {
        next[i + 1] = 1;
      }
    }
    closeStars(next);
    std::swap(at, next);
  }
  return at[m];
}

void compareGlob(std::string_view glob, std::string_view subject) {
  bool got = kiv::store::globMatch(glob, subject);
  if (glob.ends_with("**")) {
    check(got == subject.starts_with(glob.substr(0, glob.size() - 2)), "a glob ending in ** matches by prefix");
    return;
  }
  auto elements = elementsOf(glob);
  if (!elements) {
    check(!got, "a malformed glob matches nothing");
    return;
  }
  check(got == reference(*elements, subject), "globMatch agrees with the reference matcher");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = kiv::fuzz::pieces(data, size, 5);
  std::vector<std::string> filter;
  try {
    filter = kiv::store::ParseFilter(parts[0]);
    check(!filter.empty() && filter.size() <= kiv::store::kMaxFilterTerms, "a filter has 1 to 32 terms");
    for (const auto& term : filter)
      check(!term.empty() && term.size() <= kiv::store::kMaxFilterTermBytes, "a term has 1 to 256 bytes");
  } catch (const kiv::Error& e) {
    check(e.status() == 400 && e.code() == "bad_query", "a refused filter is 400 bad_query");
  }
  kiv::store::Event event;
  event.Actor = parts[1];
  event.Kind = parts[2];
  event.Subject = parts[3];
  event.Recipients = {parts[4]};
  bool matched = event.Matches(filter, parts[4]);
  check(!(matched && event.Actor == parts[4]), "a reader never sees its own events");
  // The reference matcher is quadratic; long inputs only exercise the real one.
  if (parts[0].size() <= 200 && parts[3].size() <= 1024) compareGlob(parts[0], parts[3]);
  return 0;
}
