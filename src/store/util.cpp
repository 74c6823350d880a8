/*
 * Gathers what the store's operations share: JSON text in and out, hashed secrets, random tokens
 * and codes, cuts at character boundaries, and checks of paths and text. Reading is lenient, so
 * unparsable JSON becomes a fallback or an empty list. Checking is strict: a refused path or text
 * leaves as a thrown 400 error, and a plain return means it passed.
 */
#include "store/util.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/text.hpp"
#include "base/json.hpp"
#include "guard/guard.hpp"
#include "store/error.hpp"
#include "store/json_text.hpp"

namespace kiv::store {

std::string toJSON(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // <, > and & can only occur inside strings, so a plain substitution keeps the JSON valid.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

nlohmann::json fromJSON(std::string_view text, nlohmann::json fallback) {
  try {
    return parseJSON(text);
  } catch (const JSONError&) {
    return fallback;
  }
}

std::vector<std::string> fromJSONList(std::string_view text) {
  // The lists this store writes (names) mostly need no decoder.
  if (auto plain = plainStringList(text)) return std::move(*plain);
  std::vector<std::string> out;
  auto value = fromJSON(text);
  // Unparsable text arrives here as null, so it gives an empty list just as an object or a number
  // does; non-string elements are dropped below.
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::vector<std::string> uniqueSorted(std::vector<std::string> values) {
  // std::unique drops only equal neighbours, so the sort must come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string HashSecret(std::string_view text) { return Sha256Hex(text); }

static std::string randomBytes(size_t n) {
  std::string buf(n, '\0');
  // Without the throw, a failed draw would hand out the zero-filled buffer.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("the secure random source failed");
  return buf;
}

std::string randomToken(std::string_view prefix, size_t n) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = randomBytes(n);
  std::string out(prefix);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kB64[(acc >> bits) & 63]);
    }
  }
  // One byte leaves 2 bits over and two bytes leave 4; zeros fill them up to a last character. So
  // 1 byte gives 2 characters, while 3 bytes give exactly 4.
  if (bits > 0) out.push_back(kB64[(acc << (6 - bits)) & 63]);
  return out;
}

std::string randomCode(std::string_view alphabet, size_t n) {
  std::string raw = randomBytes(n);
  std::string out;
  out.reserve(n);
  for (unsigned char b : raw) out.push_back(alphabet[b % alphabet.size()]);
  return out;
}

std::string cutUTF8(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // The text is longer than n here, so text[end] exists. "aé" is 3 bytes: at n = 2 the cut falls
  // inside é, end steps back to 1 and "a" remains.
  size_t end = n;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string firstChars(std::string_view text, size_t n) {
  size_t chars = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // Stops at the start of character n + 1, so the continuation bytes of character n are still
    // taken in.
    if (starts_char && chars++ == n) break;
  }
  return cutUTF8(text, end);
}

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The search itself is unanchored: only the ^ and $ in a pattern make it cover the whole text.
bool matches(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

void checkPath(std::string_view path) {
  bool bad = !matches(patterns().path, path) || path.find("//") != std::string_view::npos;
  if (!bad) {
    size_t start = 0;
    // Whole segments are compared, so "a/../b" is refused but "a..b" is not. The <= admits the
    // empty segment after a trailing slash, where substr is still valid.
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      if (path.substr(start, end - start) == "..") bad = true;
      start = end + 1;
    }
  }
  if (bad)
    throw Fail(400, "bad_path", "invalid path {}: relative, letters, digits and ._@=+,- / only", quote(path));
  std::string reason = guard::PathReason(path);
  if (!reason.empty()) throw Fail(400, "looks_secret", "refused {}: {}", path, reason);
}

void checkText(std::string_view text, std::string_view label) {
  std::string reason = guard::TextReason(text);
  if (!reason.empty()) throw Fail(400, "looks_secret", "refused the {}: {}", label, reason);
}

}  // namespace kiv::store
