/*
 * Turns stored values into the strings and JSON fields that pages insert: ages, dates, sizes,
 * colours, initials, escapes and vote counts. The functions keep no state between calls, and those
 * that depend on the present take `now` as a parameter. Shortening and initials go through
 * codePoints, so a multi-byte character is not split. Larger values build on smaller ones:
 * agoValue on timeValue and ago, avatar on initials and color.
 */
#include "server/web/funcs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/core.h>

#include "base/text.hpp"

namespace kiv::web {

namespace {

struct tm utc(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm out {};
  gmtime_r(&t, &out);
  return out;
}

// The code points of the text; bytes that are no UTF-8 count one each.
std::vector<std::string_view> codePoints(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8Length(text, i);
    // A length of 0 marks a byte that starts no valid sequence; taking it as one byte keeps the
    // loop moving.
    if (n == 0) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// The code point as a JSON string escape (a surrogate pair above U+FFFF).
std::string jsonEscape(uint32_t cp) {
  if (cp <= 0xFFFF) return fmt::format("\\u{:04x}", cp);
  cp -= 0x10000;
  return fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The size must equal the number of names: a spare slot would hold an empty string, and iconName
// would then accept an empty name instead of giving "dot".
constexpr std::array<std::string_view, 29> kIcons = {
    "activity", "msg",   "vote",   "doc",  "file",  "blob",   "lock",     "agent",    "people", "settings",
    "plus",     "copy",  "arrow",  "back", "search", "shield", "zap",     "eye",      "check",  "download",
    "flag",     "key",   "mail",   "member", "pause", "pulse", "sync",    "terminal", "dot"};

}  // namespace

std::string ago(double time, double now) {
  if (time == 0) return "never";
  int64_t age = static_cast<int64_t>(std::floor(now - time));
  // A time after `now` gives a negative age and also lands here. The divisions below drop the
  // remainder: 7199 seconds read "1h ago".
  if (age < 60) return "just now";
  if (age < 3600) return fmt::format("{}m ago", age / 60);
  if (age < 86400) return fmt::format("{}h ago", age / 3600);
  return fmt::format("{}d ago", age / 86400);
}

std::string clock(double time, double now) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (time == 0) return "-";
  struct tm t = utc(static_cast<int64_t>(std::floor(time)));
  struct tm today = utc(static_cast<int64_t>(std::floor(now)));
  std::string hm = fmt::format("{:02}:{:02}Z", t.tm_hour, t.tm_min);
  // Day numbers repeat from year to year, so the year has to match too.
  if (t.tm_year == today.tm_year && t.tm_yday == today.tm_yday) return hm;
  return fmt::format("{} {} {}", kMonths[t.tm_mon], t.tm_mday, hm);
}

nlohmann::json timeValue(double time) {
  if (time == 0) return nullptr;
  struct tm t = utc(static_cast<int64_t>(std::floor(time)));
  std::string date = fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return {{"ISO", fmt::format("{}T{:02}:{:02}:{:02}Z", date, t.tm_hour, t.tm_min, t.tm_sec)},
          {"Full", fmt::format("{} {:02}:{:02}:{:02} UTC", date, t.tm_hour, t.tm_min, t.tm_sec)},
          {"Text", fmt::format("{} {:02}:{:02} UTC", date, t.tm_hour, t.tm_min)}};
}

nlohmann::json agoValue(double time, double now) {
  nlohmann::json value = time == 0 ? nlohmann::json::object() : timeValue(time);
  value["Text"] = ago(time, now);
  return value;
}

std::string sizeText(int64_t bytes) {
  double b = static_cast<double>(bytes);
  // Each bound is the last count of the smaller unit: 1048576 bytes is the first shown in MB, as
  // "1.0 MB".
  if (bytes > 1073741823) return fmt::format("{:.1f} GB", b / 1073741824.0);
  if (bytes > 1048575) return fmt::format("{:.1f} MB", b / 1048576.0);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", b / 1024.0);
}

std::string shortText(std::string_view text, size_t n) {
  if (n < 1) n = 1;
  auto points = codePoints(text);
  if (points.size() <= n) return std::string(text);
  std::string out;
  // The ellipsis takes one of the n places: n = 4 turns "abcdef" into "abc…", and n = 1 leaves
  // just the ellipsis.
  for (size_t i = 0; i + 1 < n; ++i) out += points[i];
  return out + "…";
}

int color(std::string_view name) {
  if (name == "kiv") return 0;
  // The hash relies on unsigned 32-bit wrap-around, and bytes are read as unsigned so that those
  // above 0x7F do not sign-extend. h % 7 is 0 to 6, and the added 1 keeps index 0 for "kiv": an
  // empty name gives 2166136261 % 7 = 2, so colour 3.
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return 1 + static_cast<int>(h % 7);
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

std::string pretty(const nlohmann::json& value) {
  std::string text;
  try {
    // Strict mode throws on a string that is not valid UTF-8, which the catch turns into "".
    text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "";
  }
  // Outside strings these characters never occur in JSON, so every one is in a string, where
  // the escape stands for the same value. Invisible characters are escaped as well, so that the
  // text shows them and still reads back as the same value.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8Length(text, i);
    std::string_view one(text.data() + i, std::max<size_t>(1, len));
    if (one == "<") out += "\\u003c";
    else if (one == ">") out += "\\u003e";
    else if (one == "&") out += "\\u0026";
    else if (len > 0 && isInvisible(decodeUTF8(text, i, len))) out += jsonEscape(decodeUTF8(text, i, len));
    else out += one;
    i += one.size();
  }
  return out;
}

std::string unixLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only directly before an LF: a lone CR stays, and CR CR LF becomes CR LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string pathEscape(std::string_view path) {
  // "%" is not kept, so an already escaped "%20" comes out as "%2520": pass the raw path, once.
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKeep.find(static_cast<char>(c)) != std::string_view::npos || c == '/';
    if (keep) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string queryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    // A literal "+" is not kept and becomes %2B, since a bare one stands for a space.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string initials(std::string_view name) {
  std::string_view local = name.substr(0, name.find('@'));
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= local.size(); ++i) {
    // The end counts as a cut so that the last piece is closed, and it is tested first so that
    // local[i] is not read there. Adjacent separators make an empty piece, which the i > start
    // test drops.
    bool cut = i == local.size() || local[i] == '-' || local[i] == '_' || local[i] == '.' || local[i] == ' ';
    if (!cut) continue;
    if (i > start) pieces.push_back(local.substr(start, i - start));
    start = i + 1;
  }
  if (pieces.empty()) return "?";
  if (pieces.size() == 1) {
    auto points = codePoints(pieces[0]);
    std::string out(points[0]);
    if (points.size() > 1) out += points[1];
    return upper(out);
  }
  return upper(std::string(codePoints(pieces[0])[0]) + std::string(codePoints(pieces[1])[0]));
}

nlohmann::json avatar(std::string_view name) {
  return {{"Name", std::string(name)}, {"Initials", initials(name)}, {"Color", color(name)}};
}

std::string iconName(std::string_view name) {
  for (auto known : kIcons)
    if (known == name) return std::string(name);
  return "dot";
}

std::vector<TallyRow> tally(const store::Proposal& proposal) {
  std::vector<TallyRow> rows;
  int64_t total = static_cast<int64_t>(proposal.Votes.size());
  for (const auto& option : proposal.Options) {
    TallyRow row;
    row.Option = option;
    for (const auto& [voter, vote] : proposal.Votes)
      if (vote.Choice == option) ++row.N;
    // The total includes votes whose choice matches no option. Rounding down can leave the sum
    // below 100: three options with one vote each show 33.
    row.Pct = total ? row.N * 100 / total : 0;
    row.Win = proposal.State == "closed" && proposal.Outcome == option;
    rows.push_back(row);
  }
  return rows;
}

nlohmann::json toJSONValue(const TallyRow& row) {
  return {{"Option", row.Option}, {"N", row.N}, {"Pct", row.Pct}, {"Win", row.Win}};
}

}  // namespace kiv::web
