/*
 * Parses integers, trims white space and makes text readable in messages. quote and showInvisible
 * walk a text alike: utf8Length measures the sequence at the current index, decodeUTF8 turns it
 * into a code point and isInvisible decides whether it must be written out. A length of 0 marks a
 * byte that starts no sequence; both walkers then advance by one byte, so they reach the end on
 * any input.
 */
#include "base/text.hpp"

#include <charconv>
#include <utility>

#include <fmt/core.h>

namespace kiv {

std::optional<int64_t> parseInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The first character after the sign must be a digit: from_chars accepts a '-' of its own, so
  // "+-5" would otherwise pass as -5.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  // from_chars reads the '-' itself, so that INT64_MIN stays in range.
  const char* begin = text.front() == '-' ? text.data() : digits.data();
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(begin, end, value);
  // Overflow sets ec; trailing text such as the "x" of "12x" leaves stop short of the end.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

size_t utf8Length(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3. Continuation bytes
  // (0x80 to 0xBF) match no case and give 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

uint32_t decodeUTF8(std::string_view text, size_t i, size_t len) {
  // Indexed by len, which must be 1 to 4. For E2 80 AE the lead keeps 0x2, and two shifts by 6
  // bits bring in 0x00 and 0x2E, giving 0x202E.
  static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(text[i]) & kLead[len];
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool isInvisible(uint32_t cp) {
  if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
  if (cp < 0x7F) return false;
  if (cp <= 0x9F) return true;  // DEL and the C1 controls
  // Unicode's Cf ranges.
  static constexpr std::pair<uint32_t, uint32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [from, to] : kFormat)
    if (cp >= from && cp <= to) return true;
  return false;
}

std::string showInvisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8Length(text, i);
    if (len == 0) len = 1;
    else if (uint32_t cp = decodeUTF8(text, i, len); isInvisible(cp)) {
      out += fmt::format("<U+{:04X}>", cp);
      i += len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = utf8Length(text, i);
    if (len > 1) {
      if (uint32_t cp = decodeUTF8(text, i, len); isInvisible(cp))
        out += cp > 0xFFFF ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
      else out.append(text.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // len tells plain ASCII from a stray byte: 'A' is copied, while 0xFF (len 0) and the
        // control 0x1B become \xff and \x1b.
        if (len == 1 && c >= 0x20 && c != 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  return out + "\"";
}

}  // namespace kiv
