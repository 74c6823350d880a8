#pragma once
// The functions pages use to show values. Templates hold no logic: a handler calls these
// while it builds a page's data and puts the results (or flags) into it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/proposals.hpp"

namespace kiv::web {

// The age of a time (seconds since the epoch) at `now`: "never" for 0, "just now" under a
// minute, then "5m ago", "3h ago", "2d ago" in whole units.
std::string ago(double time, double now);
// The time in UTC: "09:05Z" when it falls on now's UTC date, else "Mar 5 09:05Z"; "-" for 0.
std::string clock(double time, double now);
// A point in time as the "time" partial draws it, null for 0: {"ISO": "2026-03-05T09:05:07Z"
// (its datetime attribute, which the page script writes out in the reader's own time zone),
// "Full": "2026-03-05 09:05:07 UTC" (the hover text) and "Text": "2026-03-05 09:05 UTC" (what
// shows without the script)}.
nlohmann::json timeValue(double time);
// An age as the "ago" partial draws it: timeValue's ISO and Full with "Text" = ago(time, now),
// so that the age shows and the moment is its hover text; only {"Text": "never"} for 0.
nlohmann::json agoValue(double time, double now);
// A byte count for people: "1023 B", "1.0 KB", "1.5 MB", "1.0 GB" (one decimal, powers of 1024).
std::string sizeText(int64_t bytes);
// The text when it has at most n code points (n at least 1), else its first n - 1 and "…".
std::string shortText(std::string_view text, size_t n);
// The colour index of an actor's name: 0 for the system actor "kiv", else 1 to 7 from the
// name's 32-bit FNV-1a hash, so a name has the same colour on every page.
int color(std::string_view name);
std::string join(const std::vector<std::string>& texts, std::string_view separator);
// The value as JSON with two-space indentation, keys sorted, and <, > and & inside strings
// written as \u003c, \u003e and \u0026; "" when it cannot be encoded.
std::string pretty(const nlohmann::json& value);
// The text with every CR LF pair written as LF alone (what a browser's text area posts).
std::string unixLines(std::string_view text);
// Each "/"-separated segment escaped as a URL path segment, joined again with "/".
std::string pathEscape(std::string_view path);
// Query escaping of one value: unreserved bytes kept, space as "+", every other byte %XX.
std::string queryEscape(std::string_view value);
// Up to two upper-cased letters of a name or of an address's part before "@": "AL" for
// ana.lopez, "CR" for ci-runner, "CL" for claude, "?" when nothing is left.
std::string initials(std::string_view name);
// What the "avatar" and "avatar_sm" partials draw: {"Name", "Initials", "Color"}.
nlohmann::json avatar(std::string_view name);
// The name when the icon sprite has it, else "dot" (a small centred circle).
std::string iconName(std::string_view name);

// One option of a proposal as the decisions page shows it.
struct TallyRow {
  std::string Option;
  int64_t N = 0;    // votes for it
  int64_t Pct = 0;  // whole percent of all votes, rounded down; 0 without votes
  bool Win = false; // the outcome of a closed proposal
};
std::vector<TallyRow> tally(const store::Proposal& proposal);
nlohmann::json toJSONValue(const TallyRow& row);

}  // namespace kiv::web
