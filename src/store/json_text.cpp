/*
 * Checks and writes JSON text in the one form that toJSON produces. A table built at compile time
 * says which ASCII bytes are escaped and how, and both sides use it: Canonical walks a text once
 * and compares its escapes with the table, while JsonText appends to a single string. The stored
 * methods join the two, copying a text that passes the check and decoding and encoding any other.
 * The table has to agree with toJSON, or copied and freshly encoded texts would differ.
 */
#include "store/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/json.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (a byte >= 0x80), or 0 (Unicode's table
// of well-formed byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
size_t utf8Length(std::string_view s, size_t i) {
  // Past the end this gives 0, which no tail range accepts, so a sequence cut off by the end of
  // the text is ill-formed.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto tail = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  unsigned c = at(0);
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  // E0 9F BF would spell U+07FF, which fits in two bytes, so the second byte starts at A0 here.
  if (c == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return tail(1) && tail(2) ? 3 : 0;
  // ED A0 80 would be U+D800, the first surrogate, so the second byte stops at 9F.
  if (c == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (c == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (c == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// How toJSON writes each byte below 0x80 inside a string; a size of 0: the byte itself.
struct Escapes {
  // The longest escape has six characters; the seventh byte stays zero.
  char text[128][7] = {};
  unsigned char size[128] = {};
  // Bytes that stand for themselves: ASCII that needs no escape (UTF-8 beyond it is checked).
  bool plain[256] = {};
};

constexpr Escapes makeEscapes() {
  Escapes e;
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&](unsigned c, const char* text) {
    unsigned char n = 0;
    while (text[n]) {
      e.text[c][n] = text[n];
      ++n;
    }
    e.size[c] = n;
  };
  // Control bytes first get the six-character form, and the short forms below overwrite some of
  // them. The tail of the longer text stays behind: the newline's entry ends up as \n000a with
  // size 2, so readers must go by size and not look for a terminator.
  for (unsigned c = 0; c < 0x20; ++c) {
    const char text[7] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15], 0};
    set(c, text);
  }
  set('\b', "\\b");
  set('\t', "\\t");
  set('\n', "\\n");
  set('\f', "\\f");
  set('\r', "\\r");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  // Entries from 128 up stay false, which sends those bytes to the UTF-8 check.
  for (unsigned c = 0; c < 128; ++c) e.plain[c] = e.size[c] == 0;
  return e;
}

constexpr Escapes kEscapes = makeEscapes();

std::string_view escapeOf(unsigned char c) { return {kEscapes.text[c], kEscapes.size[c]}; }

// A checker of canonical text: one pass, no allocation.
class Canonical {
 public:
  explicit Canonical(std::string_view text) : s_(text) {}

  // Anything after the value fails, even a final newline.
  bool whole() { return value(1) && i_ == s_.size(); }

 private:
  // The depth is that of a container opened here, 1 for the outermost, and its limit also bounds
  // the recursion. Whitespace and stray bytes end in number, which refuses them for having no
  // digits.
  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool object(int depth) {
    if (depth > kMaxJSONDepth) return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    std::string_view previous;
    bool first = true;
    while (true) {
      std::string_view name;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(&name)) return false;
      // Names with escapes would need decoding to be compared: let the decoder judge them.
      if (name.find('\\') != std::string_view::npos) return false;
      // Strictly ascending also rules out duplicates such as {"a":1,"a":2}. The flag is needed
      // because an empty first name is not less than the empty initial value of previous.
      if (!first && !(previous < name)) return false;
      previous = name;
      first = false;
      if (i_ >= s_.size() || s_[i_++] != ':' || !value(depth + 1) || i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '}') return true;
      // After a comma the loop demands another name, so {"a":1,} fails.
      if (c != ',') return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxJSONDepth) return false;
    ++i_;
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    while (true) {
      if (!value(depth + 1) || i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  // A string as toJSON writes it; `inner` receives the text between the quotes.
  bool string(std::string_view* inner) {
    size_t start = ++i_;
    while (i_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (kEscapes.plain[c]) {
        ++i_;
        continue;
      }
      if (c == '"') {
        if (inner) *inner = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        size_t n = utf8Length(s_, i_);
        if (n == 0) return false;
        i_ += n;
        continue;
      }
      if (c != '\\') {
        if (!escapeOf(c).empty()) return false;  // written escaped by toJSON
        ++i_;
        continue;
      }
      // An escape must be the one toJSON writes for the byte it stands for.
      size_t end = i_ + 1 < s_.size() && s_[i_ + 1] == 'u' ? i_ + 6 : i_ + 2;
      if (end > s_.size()) return false;
      std::string_view escape = s_.substr(i_, end - i_);
      unsigned char meant = 0;
      if (escape.size() == 2) {
        static constexpr std::string_view kShort = "\"\\bfnrt";
        static constexpr std::string_view kMeant = "\"\\\b\f\n\r\t";
        // The two strings run in parallel: n is at index 4 of kShort, and index 4 of kMeant is the
        // newline.
        size_t k = kShort.find(escape[1]);
        if (k == std::string_view::npos) return false;
        meant = static_cast<unsigned char>(kMeant[k]);
      } else {
        if (escape.substr(2, 2) != "00") return false;
        auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
        int hi = hex(escape[4]), lo = hex(escape[5]);
        // Upper-case digits give -1, and a high digit above 7 would index past the 128 entries of
        // the table.
        if (hi < 0 || lo < 0 || hi > 7) return false;
        meant = static_cast<unsigned char>(hi * 16 + lo);
      }
      if (escapeOf(meant) != escape) return false;
      i_ = end;
    }
    return false;
  }

  // Integers as the decoder keeps them, and numbers with a fraction or exponent that the
  // shortest round-trip form gives back unchanged.
  bool number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    size_t n = i_ - digits;
    // A lone 0 passes, but 01 and a bare minus do not.
    if (n == 0 || (n > 1 && s_[digits] == '0')) return false;
    bool fraction = i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E');
    if (!fraction) {
      // Integers that fit the decoder's 64-bit integers (signed when negative) stay as they are.
      const char* first = s_.data() + start;
      const char* last = s_.data() + i_;
      if (s_[start] == '-') {
        int64_t value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        // Refuses -0, since an integer zero keeps no sign and would be written as 0. A value out
        // of range makes from_chars report an error and is left to the decoder.
        return ec == std::errc() && end == last && value != 0;
      }
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      return ec == std::errc() && end == last;
    }
    while (i_ < s_.size() && std::strchr("0123456789.eE+-", s_[i_]) != nullptr) ++i_;
    std::string_view token = s_.substr(start, i_ - start);
    std::array<char, 64> buffer{};
    // At most 63 characters fit, because strtod needs the zero that follows them.
    if (token.size() >= buffer.size()) return false;
    std::memcpy(buffer.data(), token.data(), token.size());
    char* end = nullptr;
    double value = std::strtod(buffer.data(), &end);
    // Refuses a token that strtod reads only in part, such as 1.5-2, and one that overflows to
    // infinity, such as 1e999.
    if (end != buffer.data() + token.size() || !std::isfinite(value)) return false;
    std::array<char, 64> again{};
    char* last = nlohmann::detail::to_chars(again.data(), again.data() + again.size(), value);
    // The same formatter serves JsonText::num, so the comparison shows whether the text would
    // change: 1.50 comes back as 1.5 and 1e2 as 100.0, and both fail.
    return std::string_view(again.data(), static_cast<size_t>(last - again.data())) == token;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool isCanonicalJSON(std::string_view text) { return Canonical(text).whole(); }

std::optional<std::vector<std::string>> plainStringList(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 1;
  // Index of the closing bracket. In ["a","b"] it is 8: the first string starts at 2, the comma is
  // at 4, the second string starts at 6, and the step past its quote reaches 8 and returns.
  const size_t end = text.size() - 1;
  if (i == end) return out;
  while (true) {
    if (text[i] != '"') return std::nullopt;
    size_t start = ++i;
    while (i < end && text[i] != '"') {
      // Printable ASCII but the backslash (the table's other escaped bytes decode as themselves).
      auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return std::nullopt;
      ++i;
    }
    if (i >= end) return std::nullopt;
    out.emplace_back(text.substr(start, i - start));
    ++i;
    if (i == end) return out;
    // The second test refuses a trailing comma, as in ["a",], where only the bracket is left.
    if (text[i++] != ',' || i >= end) return std::nullopt;
  }
}

// The last character written is all the state there is. A string's content cannot mislead it,
// because its closing quote comes after.
void JsonText::separate() {
  if (out_.empty()) return;
  char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_ += ',';
}

JsonText& JsonText::open(char bracket) {
  separate();
  out_ += bracket;
  return *this;
}

JsonText& JsonText::close(char bracket) {
  out_ += bracket;
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  return *this;
}

JsonText& JsonText::name(std::string_view name) {
  // str adds the comma and the escapes; the colon then keeps the next value from getting a comma.
  str(name);
  out_ += ':';
  return *this;
}

JsonText& JsonText::str(std::string_view text) {
  separate();
  // Taken after separate, so that falling back to toJSON drops the half-written string but keeps
  // its comma.
  const size_t mark = out_.size();
  out_.reserve(out_.size() + text.size() + 2);
  out_ += '"';
  size_t run = 0;  // start of the bytes not copied yet
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kEscapes.plain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = utf8Length(text, i);
      if (n == 0) {
        // Ill-formed UTF-8: toJSON's replacement rules decide.
        out_.resize(mark);
        out_ += toJSON(nlohmann::json(std::string(text)));
        return *this;
      }
      // A well-formed sequence is not copied here; it stays part of the pending run.
      i += n;
      continue;
    }
    // For a<b this copies a, then the escape, and restarts the run at b, which is appended after
    // the loop.
    out_.append(text.data() + run, i - run);
    out_ += escapeOf(c);
    run = ++i;
  }
  out_.append(text.data() + run, text.size() - run);
  out_ += '"';
  return *this;
}

JsonText& JsonText::num(int64_t value) {
  separate();
  // The longest int64_t, with its sign, has 20 characters, so the conversion cannot run out of
  // room.
  std::array<char, 24> buffer{};
  auto [last, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), last);
  return *this;
}

JsonText& JsonText::num(double value) {
  separate();
  // JSON has no form for NaN or infinity, and the formatter below takes only finite values. A
  // whole number keeps its fraction: 5.0 is written as 5.0, not 5.
  if (!std::isfinite(value)) {
    out_ += "null";
    return *this;
  }
  std::array<char, 64> buffer{};
  char* last = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), last);
  return *this;
}

JsonText& JsonText::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonText& JsonText::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonText& JsonText::value(const nlohmann::json& value) {
  separate();
  out_ += toJSON(value);
  return *this;
}

JsonText& JsonText::strings(const std::vector<std::string>& list) {
  open('[');
  for (const auto& s : list) str(s);
  return close(']');
}

JsonText& JsonText::stored(std::string_view text, const nlohmann::json& fallback) {
  if (isCanonicalJSON(text)) {
    separate();
    out_ += text;
    return *this;
  }
  // value adds the comma itself, so separate is called only on the copying path.
  return value(fromJSON(text, fallback));
}

JsonText& JsonText::storedObject(std::string_view text) {
  // The first character is tested because a canonical [] or null would otherwise be copied; those
  // take the decoding path and become {}.
  if (!text.empty() && text.front() == '{' && isCanonicalJSON(text)) {
    separate();
    out_ += text;
    return *this;
  }
  nlohmann::json decoded = fromJSON(text, nlohmann::json::object());
  return value(decoded.is_object() ? decoded : nlohmann::json::object());
}

}  // namespace kiv::store
