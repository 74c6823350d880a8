#include <gtest/gtest.h>

#include <stdexcept>

#include "base/text.hpp"
#include "client/format.hpp"

namespace kiv::client {
namespace {

constexpr double kNow = 1718000000;  // 2024-06-10 06:13:20 UTC

TEST(Ago, ThresholdsTruncateAndNeverGoNegative) {
  struct Case {
    double t;
    const char* want;
  } cases[] = {
      {0, "never"},
      {kNow - 59.9, "59s ago"},
      {kNow + 30, "0s ago"},
      {kNow - 60, "1m ago"},
      {kNow - 3599, "59m ago"},
      {kNow - 3600, "1h ago"},
      {kNow - 86399, "23h ago"},
      {kNow - 86400 * 3 - 5, "3d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(c.t, kNow), c.want) << c.t;
}

TEST(Clock, TodayShowsOnlyTheTimeOtherDaysTheDate) {
  EXPECT_EQ(clock(0, kNow), "-");
  EXPECT_EQ(clock(1717999200.7, kNow), "06:00Z");             // same UTC day
  EXPECT_EQ(clock(1717977900, kNow), "00:05Z");               // just after midnight
  EXPECT_EQ(clock(1717977599, kNow), "06-09 23:59Z");         // one second before midnight
  EXPECT_EQ(clock(1710406800, kNow), "03-14 09:00Z");         // another month
  EXPECT_EQ(clock(kNow - 365 * 86400.0, kNow), "06-11 06:13Z");  // same month and day, last year
}

TEST(SizeText, UnitBoundaries) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
               {1536, "1.5 KB"},    {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.n), c.want) << c.n;
}

TEST(OneLine, CollapsesWhiteSpaceAndCutsByCodePoints) {
  EXPECT_EQ(oneLine("0123456789", 10), "0123456789");
  EXPECT_EQ(oneLine("0123456789", 9), "01234567\u2026");
  EXPECT_EQ(oneLine("  a \n\n b\t c  ", 80), "a b c");
  EXPECT_EQ(oneLine("", 5), "");
  // Multi-byte characters count once and are never split.
  EXPECT_EQ(oneLine("\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(oneLine("\u00e9\u00e9\u00e9\u00e9\u00e9", 4), "\u00e9\u00e9\u00e9\u2026");
}

TEST(Plain, NamesAndBodiesShowInvisibleCharactersInsteadOfObeyingThem) {
  EXPECT_EQ(plain("invoice \u202Efdp.exe"), "invoice <U+202E>fdp.exe");
  EXPECT_EQ(plain("bell\a and \x1b[2J clear"), "bell<U+0007> and <U+001B>[2J clear");
  EXPECT_EQ(plain("line one\nline two\tend"), "line one\nline two\tend");
  EXPECT_EQ(oneLine("pay \u2067now\u2069 \u200B", 80), "pay <U+2067>now<U+2069> <U+200B>");
  EXPECT_EQ(padRight("a\u202Eb", 12), "a<U+202E>b  ");
}

TEST(ParseDuration, AcceptedForms) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    double seconds;
  } cases[] = {{"90", 90}, {"90s", 90}, {"30m", 1800}, {"1.5h", 5400}, {"2d", 172800}, {" 4h ", 14400}, {"0", 0},
               {"0.5s", 0.5}};
  for (const auto& c : cases) {
    EXPECT_EQ(parseDuration(c.text).count(), static_cast<int64_t>(c.seconds * 1e9)) << c.text;
  }
}

TEST(ParseDuration, RefusedFormsNameTheText) {
  for (const char* text : {"-5m", "5 m", "5mm", "", "1.", ".5", "5ms", "abc", "+5", "1e3", "5h30m"}) {
    try {
      parseDuration(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "bad duration \"" + std::string(text) + "\": use e.g. 90s, 30m, 4h, 2d");
    }
  }
}

TEST(Quote, EscapesLikeAGoString) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(quote("l1\nl2\t\x01"), "\"l1\\nl2\\t\\x01\"");
  EXPECT_EQ(quote("caf\u00e9"), "\"caf\u00e9\"");
  EXPECT_EQ(quote(std::string("\xff")), "\"\\xff\"");
}

TEST(PadRight, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(padRight("ab", 4), "ab  ");
  EXPECT_EQ(padRight("\u00e9", 3), "\u00e9  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
}

}  // namespace
}  // namespace kiv::client
