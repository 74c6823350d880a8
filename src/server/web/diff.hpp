#pragma once
// The line comparison the file page shows between a version and the one before it: the lines
// the newer version removed and added, each change with a few unchanged lines around it, and
// the unchanged stretches between changes left out as gaps.
//
// The cost is bounded whatever the texts hold: each side may have at most kDiffMaxBytes, the
// part that differs (after the common first and last lines) at most kDiffMaxLines lines, and
// the comparison at most kDiffMaxEdits removed plus added lines; beyond any of them the result
// says it is too large instead. The edit script is Myers' shortest one, so its memory grows
// with the square of the edits made (about 4 MB at the limit).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::web {

inline constexpr size_t kDiffMaxBytes = 262144;
inline constexpr size_t kDiffMaxLines = 20000;
inline constexpr int kDiffMaxEdits = 1000;
// Unchanged lines shown before and after each change.
inline constexpr int64_t kDiffContext = 3;

struct DiffLine {
  enum Kind { Same, Removed, Added, Gap };
  Kind kind = Same;
  int64_t old_line = 0;  // 1-based number in the older text; 0 when not there
  int64_t new_line = 0;  // 1-based number in the newer text; 0 when not there
  std::string text;      // the line without its line end; for a gap, empty
  int64_t skipped = 0;   // for a gap: how many unchanged lines it stands for
};

struct LineDiff {
  bool too_large = false;  // beyond a limit: nothing else is set
  std::vector<DiffLine> lines;  // empty when the texts have the same lines
  int64_t added = 0;
  int64_t removed = 0;
};

// The texts split at line feeds; a final line feed ends the last line rather than starting an
// empty one.
LineDiff diffLines(std::string_view before, std::string_view after);

}  // namespace kiv::web
