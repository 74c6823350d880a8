#pragma once
// Text helpers shared by every command: times, ages, sizes, one-line previews, durations and
// quoting. Times are seconds since the Unix epoch as the server sends them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace kiv::client {

// "never" for 0; otherwise the whole seconds, minutes, hours or days since t ("5m ago").
// A time in the future reads as "0s ago".
std::string ago(double t, double now = Now());

// "-" for 0; "HH:MMZ" when t falls on today's UTC date, else "MM-DD HH:MMZ".
std::string clock(double t, double now = Now());

// Bytes as "1023 B", "1.0 KB", "2.5 MB" or "1.0 GB".
std::string sizeText(int64_t n);

// The text as a terminal should print a name or a message: every invisible character
// (bidirectional overrides and isolates, zero-width characters, terminal escapes, ...; see
// kiv::isInvisible) written as "<U+202E>", so that it reads as it was typed.
std::string plain(std::string_view s);

// White space runs collapsed to one space and trimmed; cut to n code points with a final "…";
// invisible characters shown as plain() shows them.
std::string oneLine(std::string_view s, size_t n);

// "90", "90s", "30m", "1.5h", "2d"; throws std::runtime_error with the user-facing message
// for anything else (signs, spaces, two units, the empty text).
std::chrono::nanoseconds parseDuration(std::string_view s);

// plain(s) padded with spaces on the right to `width` code points (never cut).
std::string padRight(std::string_view s, size_t width);

// Code points in s, counting each byte that is not valid UTF-8 as one.
size_t codePoints(std::string_view s);

}  // namespace kiv::client
