/*
 * Turns numbers and raw text into what the commands print, and reads durations typed by the user.
 * plain replaces invisible characters first; oneLine and padRight start from its result, so they
 * measure the text as it is printed. Lengths are counted in code points through codePoints, not in
 * bytes. Clock times go through utc, so the output does not depend on the machine's time zone.
 */
#include "client/format.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

#include <fmt/core.h>

#include "base/text.hpp"

namespace kiv::client {
namespace {

std::tm utc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

}  // namespace

std::string ago(double t, double now) {
  if (t == 0) return "never";
  int64_t d = static_cast<int64_t>(now - t);
  if (d < 0) d = 0;
  // Integer division rounds down in the branches below: 119 seconds read as "1m ago".
  if (d < 60) return fmt::format("{}s ago", d);
  if (d < 3600) return fmt::format("{}m ago", d / 60);
  if (d < 86400) return fmt::format("{}h ago", d / 3600);
  return fmt::format("{}d ago", d / 86400);
}

std::string clock(double t, double now) {
  if (t == 0) return "-";
  std::tm at = utc(static_cast<int64_t>(t));
  std::tm today = utc(static_cast<int64_t>(now));
  // tm_yday repeats every year, so the year has to match too.
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday) {
    return fmt::format("{:02}:{:02}Z", at.tm_hour, at.tm_min);
  }
  return fmt::format("{:02}-{:02} {:02}:{:02}Z", at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min);
}

std::string sizeText(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKiB);
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Stepping by at least one byte keeps the loop moving over invalid UTF-8.
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, utf8Length(s, i));
  return n;
}

std::string plain(std::string_view s) { return showInvisible(s); }

std::string oneLine(std::string_view s, size_t n) {
  std::string joined;
  bool pending_space = false;
  for (char c : plain(s)) {
    if (isSpace(c)) {
      // A space is only owed once text precedes it and is only paid when more text follows, which
      // trims both ends.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined += c;
  }
  if (codePoints(joined) <= n) return joined;
  std::string cut;
  size_t i = 0;
  // Takes n - 1 code points to leave room for the ellipsis: "abcdef" with n = 5 becomes "abcd…".
  // Writing taken + 1 < n avoids wrapping around at n = 0.
  for (size_t taken = 0; taken + 1 < n && i < joined.size(); ++taken) i += std::max<size_t>(1, utf8Length(joined, i));
  cut = joined.substr(0, i);
  return cut + "\u2026";
}

std::chrono::nanoseconds parseDuration(std::string_view text) {
  auto fail = [&]() -> std::runtime_error {
    return std::runtime_error(fmt::format("bad duration {}: use e.g. 90s, 30m, 4h, 2d", quote(text)));
  };
  std::string s(trimSpace(text));
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) throw fail();
  if (i < s.size() && s[i] == '.') {
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == frac) throw fail();
  }
  double unit = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: throw fail();
    }
    // The unit must be the last character, so "1h30m" is refused.
    if (++i != s.size()) throw fail();
  }
  double number = std::stod(s.substr(0, s.find_first_not_of("0123456789.")));
  double nanos = std::trunc(number * unit * 1e9);
  // The bound lies just under the int64_t maximum, which keeps the cast below defined. "1.5h"
  // gives 5.4e12.
  if (!(nanos < 9.2e18)) throw fail();
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

std::string padRight(std::string_view s, size_t width) {
  std::string out = plain(s);
  for (size_t n = codePoints(out); n < width; ++n) out += ' ';
  return out;
}

}  // namespace kiv::client
