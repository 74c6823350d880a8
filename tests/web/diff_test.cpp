// The file page's line comparison: what it shows around a change, where it gives up, and that
// its script is a shortest one (checked against a plain longest-common-subsequence count).
#include <gtest/gtest.h>

#include <random>

#include "server/web/diff.hpp"

namespace kiv::web {
namespace {

// Both ends are included and each line ends in a line feed, so ("l", 1, 3) gives "l1\nl2\nl3\n";
// from greater than to gives an empty string.
std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// Each line as "<kind><old>,<new> <text>", gaps as "~<skipped>".
std::vector<std::string> shown(const LineDiff& d) {
  std::vector<std::string> out;
  for (const auto& l : d.lines) {
    if (l.kind == DiffLine::Gap) {
      out.push_back("~" + std::to_string(l.skipped));
      continue;
    }
    char mark = l.kind == DiffLine::Same ? ' ' : l.kind == DiffLine::Removed ? '-' : '+';
    out.push_back(mark + std::to_string(l.old_line) + "," + std::to_string(l.new_line) + " " + l.text);
  }
  return out;
}

TEST(DiffLines, ShowsEachChangeWithThreeLinesAroundItAndGapsBetween) {
  struct Case {
    std::string what, before, after;
    std::vector<std::string> want;
  } cases[] = {
      {"the same lines", "a\nb\n", "a\nb\n", {}},
      {"only the final line feed differs", "a\nb", "a\nb\n", {}},
      {"one line changed in the middle", numbered("l", 1, 20), numbered("l", 1, 9) + "X\n" + numbered("l", 11, 20),
       {"~6", " 7,7 l7", " 8,8 l8", " 9,9 l9", "-10,0 l10", "+0,10 X", " 11,11 l11", " 12,12 l12", " 13,13 l13", "~7"}},
      {"two changes far apart", numbered("l", 1, 40), "l1\nB\n" + numbered("l", 3, 29) + "C\n" + numbered("l", 31, 40),
       {" 1,1 l1", "-2,0 l2", "+0,2 B", " 3,3 l3", " 4,4 l4", " 5,5 l5", "~21", " 27,27 l27", " 28,28 l28",
        " 29,29 l29", "-30,0 l30", "+0,30 C", " 31,31 l31", " 32,32 l32", " 33,33 l33", "~7"}},
      {"close changes keep the lines between", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\nE\n",
       {"-1,0 a", "+0,1 A", " 2,2 b", " 3,3 c", " 4,4 d", "-5,0 e", "+0,5 E"}},
      {"lines added to an empty text", "", "one\ntwo\n", {"+0,1 one", "+0,2 two"}},
      {"every line removed", "one\ntwo", "", {"-1,0 one", "-2,0 two"}},
      {"a line inserted", "a\nc\n", "a\nb\nc\n", {" 1,1 a", "+0,2 b", " 2,3 c"}},
      {"blank and spaced lines are lines", "x\n\n  y\n", "x\n  y\n", {" 1,1 x", "-2,0 ", " 3,2   y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineDiff d = diffLines(c.before, c.after);
    // Equal texts also give no lines, so only this flag tells them apart from a comparison that
    // was given up.
    EXPECT_FALSE(d.too_large);
    EXPECT_EQ(shown(d), c.want);
  }
  // A changed line counts once on each side: b to B is one removed and one added, and the new d
  // makes two added.
  LineDiff counted = diffLines("a\nb\nc\n", "a\nB\nc\nd\n");
  EXPECT_EQ(counted.removed, 1);
  EXPECT_EQ(counted.added, 2);
}

TEST(DiffLines, GivesUpBeyondItsLimits) {
  // The a and b prefixes leave the two sides no line in common, so every line is an edit and half
  // the limit plus one on each side is just over it.
  struct Case {
    std::string what, before, after;
  } cases[] = {
      {"a side larger than the limit", std::string(kDiffMaxBytes + 1, 'a'), "a"},
      {"more differing lines than the limit", numbered("a", 1, kDiffMaxLines / 2 + 1),
       numbered("b", 1, kDiffMaxLines / 2 + 1)},
      {"more edits than the limit", numbered("a", 1, kDiffMaxEdits / 2 + 1), numbered("b", 1, kDiffMaxEdits / 2 + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LineDiff d = diffLines(c.before, c.after);
    EXPECT_TRUE(d.too_large);
    EXPECT_TRUE(d.lines.empty());
  }
  // At the edit limit itself it still compares; long common parts cost nothing.
  std::string common = numbered("c", 1, 5000);
  // Half the limit removed and half added lands exactly on the limit, which needs kDiffMaxEdits to
  // be even for the sum below to match.
  LineDiff at = diffLines(common + numbered("a", 1, kDiffMaxEdits / 2) + common,
                          common + numbered("b", 1, kDiffMaxEdits / 2) + common);
  EXPECT_FALSE(at.too_large);
  EXPECT_EQ(at.added + at.removed, kDiffMaxEdits);
  // Exactly the byte limit on each side is still accepted; without line feeds each text is a
  // single line.
  EXPECT_FALSE(diffLines(std::string(kDiffMaxBytes, 'a'), std::string(kDiffMaxBytes, 'b')).too_large);
}

// The length of a longest common subsequence, the plain quadratic way.
size_t lcs(const std::vector<char>& a, const std::vector<char>& b) {
  // t[i][j] is the answer for the first i items of a and the first j of b. Row and column 0 stay
  // zero for empty prefixes, which lets the loops start at 1 and look back safely.
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(DiffLines, MakesAShortestScriptWhoseLinesMatchBothTexts) {
  // The fixed seed makes every run test the same texts, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    // Lengths run from 0 to 29, so empty texts occur, and four letters give many repeated lines
    // with several possible matchings.
    std::vector<char> a(random() % 30), b(random() % 30);
    for (auto& c : a) c = static_cast<char>('a' + random() % 4);
    for (auto& c : b) c = static_cast<char>('a' + random() % 4);
    std::string before, after;
    for (char c : a) before += std::string(1, c) + "\n";
    for (char c : b) after += std::string(1, c) + "\n";
    LineDiff d = diffLines(before, after);
    ASSERT_FALSE(d.too_large);
    // A shortest script keeps one longest common subsequence and edits the rest: for abc and acd
    // that is 3 + 3 - 2 * 2 = 2, removing b and adding d.
    EXPECT_EQ(static_cast<size_t>(d.added + d.removed), a.size() + b.size() - 2 * lcs(a, b));
    // Each side is tracked by itself, and numbers need only rise, not follow on, because gaps
    // leave lines out.
    int64_t last_old = 0, last_new = 0;
    for (const auto& l : d.lines) {
      if (l.kind == DiffLine::Gap) continue;
      // Zero means the line is absent from this side and would index before the start of a. An
      // unchanged line has both numbers, so its text is checked against both.
      if (l.old_line) {
        EXPECT_GT(l.old_line, last_old);
        EXPECT_EQ(l.text, std::string(1, a[l.old_line - 1]));
        last_old = l.old_line;
      }
      if (l.new_line) {
        EXPECT_GT(l.new_line, last_new);
        EXPECT_EQ(l.text, std::string(1, b[l.new_line - 1]));
        last_new = l.new_line;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::web
