// The value functions pages use: the edges of each rule, as tables.
#include <gtest/gtest.h>

#include "server/web/funcs.hpp"

namespace kiv::web {
namespace {

// 2026-03-05 09:05:00 UTC.
constexpr double kMorning = 1772701500;

// The table holds both sides of each change of unit: 59 and 60 seconds, 3599 and 3600, 86399 and
// 86400. A time of 0 means no time at all, so it reads as never and not as an age counted from
// 1970.
TEST(Funcs, AgeAndClock) {
  struct Case {
    double time, now;
    std::string ago;
  } ages[] = {
      {0, kMorning, "never"},
      {kMorning - 59, kMorning, "just now"},
      {kMorning - 60, kMorning, "1m ago"},
      {kMorning - 3599, kMorning, "59m ago"},
      {kMorning - 3600, kMorning, "1h ago"},
      {kMorning - 86399, kMorning, "23h ago"},
      {kMorning - 86400, kMorning, "1d ago"},
      {kMorning - 86400 * 9 - 5, kMorning, "9d ago"},
      // The age in whole seconds: 59.9 seconds is still under a minute.
      {kMorning - 59.2, kMorning + 0.7, "just now"},
      {kMorning - 0.5, kMorning + 60, "1m ago"},
  };
  for (const auto& c : ages) {
    SCOPED_TRACE(c.ago);
    EXPECT_EQ(ago(c.time, c.now), c.ago);
  }
  EXPECT_EQ(clock(0, kMorning), "-");
  EXPECT_EQ(clock(kMorning, kMorning), "09:05Z");
  // 09:05:00 is 32700 seconds into the day, so taking off 32700 lands on midnight and 32701 on
  // 23:59:59 the day before, where the date joins the clock.
  EXPECT_EQ(clock(kMorning - 9 * 3600 - 300, kMorning), "00:00Z");  // midnight of the same day
  EXPECT_EQ(clock(kMorning - 9 * 3600 - 301, kMorning), "Mar 4 23:59Z");  // yesterday late evening
  // Month and day match here, so the date appears only because the year is compared too.
  EXPECT_EQ(clock(kMorning - 86400 * 365, kMorning), "Mar 5 09:05Z");  // same day of another year
}

TEST(Funcs, TimesCarryTheirUTCValueForTheReadersZone) {
  EXPECT_EQ(timeValue(0), nullptr);
  // The fraction is cut, not rounded: 7.9 seconds past the minute gives :07. Text leaves the
  // seconds out.
  EXPECT_EQ(timeValue(kMorning + 7.9),
            (nlohmann::json{{"ISO", "2026-03-05T09:05:07Z"}, {"Full", "2026-03-05 09:05:07 UTC"}, {"Text", "2026-03-05 09:05 UTC"}}));
  EXPECT_EQ(timeValue(kMorning - 9 * 3600 - 301)["ISO"], "2026-03-04T23:59:59Z");
}

TEST(Funcs, PrettyEscapesWhatHTMLAndInvisibleCharactersWouldChange) {
  // U+E0041 lies above U+FFFF, so JSON has to escape it as the surrogate pair db40 dc41. Visible
  // non-ASCII text stays as it is.
  nlohmann::json value = {{"b", "<i>&"}, {"a", "abc\u202Edef\u200B"}, {"tag", "\U000E0041"}, {"ok", "ünï 🎉"}};
  std::string text = pretty(value);
  EXPECT_EQ(text,
            "{\n  \"a\": \"abc\\u202edef\\u200b\",\n  \"b\": \"\\u003ci\\u003e\\u0026\",\n  \"ok\": \"ünï 🎉\",\n"
            "  \"tag\": \"\\udb40\\udc41\"\n}");
  EXPECT_EQ(nlohmann::json::parse(text), value);  // the same value, read back
}

// The unit is chosen before rounding, so 1048575 bytes is still KB and prints as 1024.0 KB, not
// 1.0 MB.
TEST(Funcs, SizesAndShortening) {
  struct Case {
    int64_t bytes;
    std::string text;
  } sizes[] = {{0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},      {1536, "1.5 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},  {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sizeText(c.bytes), c.text);
  }
  EXPECT_EQ(shortText("abcdefghij", 10), "abcdefghij");
  // The ellipsis counts towards the limit: 9 leaves eight letters and the mark.
  EXPECT_EQ(shortText("abcdefghij", 9), "abcdefgh…");
  EXPECT_EQ(shortText("abc", 0), "…");  // n counts as at least 1
  // Code points, not bytes: a cut never splits a character.
  EXPECT_EQ(shortText("ééééé", 5), "ééééé");
  EXPECT_EQ(shortText("ééééé", 3), "éé…");
}

TEST(Funcs, ColoursAndInitials) {
  // 0 belongs to this name; the other names here get the hash modulo 7 plus one, so "a" gives 5 +
  // 1 = 6.
  EXPECT_EQ(color("kiv"), 0);
  // FNV-1a of "a" is 0xe40c292c, which is 5 modulo 7.
  EXPECT_EQ(color("a"), 6);
  for (const char* name : {"ana", "claude", "ci-runner", "", "x@y.z"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(color(name), 1);
    EXPECT_LE(color(name), 7);
    EXPECT_EQ(color(name), color(std::string(name)));
  }
  // Two words give their first letters, one word its first two, and a mail domain is ignored. Only
  // ASCII letters are raised, so é stays small.
  struct Case {
    std::string name, want;
  } cases[] = {{"ana.lopez@example.com", "AL"}, {"ci-runner", "CR"}, {"claude", "CL"}, {"x", "X"},
               {"--__..", "?"},                 {"@example.com", "?"}, {"a_b c", "AB"},  {"émile.z", "éZ"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(initials(c.name), c.want);
  }
  EXPECT_EQ(avatar("claude"), (nlohmann::json{{"Name", "claude"}, {"Initials", "CL"}, {"Color", color("claude")}}));
  EXPECT_EQ(iconName("lock"), "lock");
  EXPECT_EQ(iconName("nonsense"), "dot");
}

TEST(Funcs, EscapesAndJSON) {
  // A path keeps its slashes and writes a space as %20; a query value escapes the slash and writes
  // a space as a plus.
  EXPECT_EQ(pathEscape("docs/a b/c?d#e%"), "docs/a%20b/c%3Fd%23e%25");
  EXPECT_EQ(queryEscape("/r/x?a=b&c=d e"), "%2Fr%2Fx%3Fa%3Db%26c%3Dd+e");
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(pretty(nlohmann::json{{"b", "<x>&"}, {"a", 1}}), "{\n  \"a\": 1,\n  \"b\": \"\\u003cx\\u003e\\u0026\"\n}");
  EXPECT_EQ(pretty(nlohmann::json(std::string("\xff"))), "");  // not UTF-8: cannot be encoded
}

TEST(Funcs, Tally) {
  store::Proposal p;
  p.Options = {"a", "b", "c"};
  EXPECT_EQ(tally(p)[0].Pct, 0);  // no votes
  // Two of three votes is 66.67 percent, cut to 66, so the shares need not add up to 100.
  p.Votes = {{"x", {"a", ""}}, {"y", {"a", ""}}, {"z", {"b", ""}}};
  auto rows = tally(p);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].N, 2);
  EXPECT_EQ(rows[0].Pct, 66);
  EXPECT_EQ(rows[1].Pct, 33);
  EXPECT_EQ(rows[2].Pct, 0);
  EXPECT_FALSE(rows[0].Win);  // an open proposal has no winner
  p.State = "closed";
  // The winner comes from Outcome, not from the count: b wins with one vote against two for a.
  p.Outcome = "b";
  rows = tally(p);
  EXPECT_FALSE(rows[0].Win);
  EXPECT_TRUE(rows[1].Win);
  EXPECT_FALSE(rows[2].Win);
}

}  // namespace
}  // namespace kiv::web
