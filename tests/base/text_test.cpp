/*
 * Feeds single strings to the helpers that read integers, make unseen characters visible and quote
 * text, and compares each whole result. The same input can end differently: showInvisible writes
 * U+202E as <U+202E> and leaves bytes that are not UTF-8 alone, while quote writes backslash
 * escapes for both.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kiv {
namespace {

TEST(ParseInt, AcceptsOneSignAndDigitsOnlyWithinRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The limits sit one apart: 9223372036854775807 parses, and 9223372036854775808 must give
  // nullopt instead of wrapping. With a minus sign the limit lies one further out, so
  // -9223372036854775808 still parses.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInt(c.text), c.want);
  }
}

TEST(ShowInvisible, WritesControlAndFormatCharactersVisiblySoTextReadsAsTyped) {
  struct Case {
    std::string text, want;
  };
  // The text with a NUL in it needs its length, 23, spelled out; built from the bare literal it
  // would end after "nul". Tab, newline and carriage return pass unchanged although they are
  // control characters.
  const Case cases[] = {
      {"plain text, ünïcode, 日本語, emoji 🎉", "plain text, ünïcode, 日本語, emoji 🎉"},
      {"tab\tnew\nline\r\n", "tab\tnew\nline\r\n"},
      {"invoice\u202Efdp.exe", "invoice<U+202E>fdp.exe"},
      {"\u202A\u202B\u202C\u202D", "<U+202A><U+202B><U+202C><U+202D>"},
      {"\u2066a\u2067b\u2068c\u2069", "<U+2066>a<U+2067>b<U+2068>c<U+2069>"},
      {"\u200E\u200F\u061C", "<U+200E><U+200F><U+061C>"},
      {"zero\u200Bwidth\u200C\u200D\u2060\uFEFF", "zero<U+200B>width<U+200C><U+200D><U+2060><U+FEFF>"},
      {"soft\u00ADhyphen", "soft<U+00AD>hyphen"},
      {std::string("nul\0bell\a esc\x1b[31m del\x7f", 23), "nul<U+0000>bell<U+0007> esc<U+001B>[31m del<U+007F>"},
      {"c1 \u0085 \u009B", "c1 <U+0085> <U+009B>"},
      {"tag \U000E0041", "tag <U+E0041>"},
      {"not utf-8 \xff\xfe", "not utf-8 \xff\xfe"},
      {"truncated \xe2\x80", "truncated \xe2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(showInvisible(c.text), c.want);
  }
  EXPECT_FALSE(isInvisible(0x2028));  // a line separator breaks the line; it hides nothing
  EXPECT_FALSE(isInvisible(0x0020));
  EXPECT_TRUE(isInvisible(0x0000));
}

TEST(Quote, EscapesControlsAndInvisibleCharactersAndKeepsPrintableUTF8) {
  EXPECT_EQ(quote("a \"b\" \\ c"), "\"a \\\"b\\\" \\\\ c\"");
  EXPECT_EQ(quote("line\nnext\t\x01"), "\"line\\nnext\\t\\x01\"");
  EXPECT_EQ(quote("ünï 🎉"), "\"ünï 🎉\"");
  EXPECT_EQ(quote("abc\u202Edef"), "\"abc\\u202edef\"");
  EXPECT_EQ(quote("x\U000E0041"), "\"x\\U000e0041\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace kiv
