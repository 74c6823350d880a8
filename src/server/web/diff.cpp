#include "server/web/diff.hpp"

#include <algorithm>
#include <unordered_map>

namespace kiv::web {

namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One step of the edit script over the part that differs: keep, remove a line of the older
// text, or add a line of the newer one (indices into the whole texts).
struct Step {
  DiffLine::Kind kind;
  int64_t old_index, new_index;
};

// Myers' greedy shortest edit script between a[0..n) and b[0..m) (line ids), or false when it
// needs more than kDiffMaxEdits edits. The steps come out in order.
bool shortestScript(const std::vector<int>& a, const std::vector<int>& b, int64_t offset_a, int64_t offset_b,
                    std::vector<Step>& steps) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  const int limit = kDiffMaxEdits;
  // v[k + limit + 1]: the furthest x reached on diagonal k (x - y = k).
  std::vector<int> v(2 * limit + 3, 0);
  auto at = [&](std::vector<int>& vec, int k) -> int& { return vec[k + limit + 1]; };
  // trace[d]: the slice of v for diagonals -d-1 .. d+1 as it stood before step d.
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= limit && found < 0; ++d) {
    trace.emplace_back(v.begin() + (limit + 1 - d - 1), v.begin() + (limit + 1 + d + 1) + 1);
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      at(v, k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;

  std::vector<Step> reversed;
  int x = n, y = m;
  for (int d = found; d >= 0; --d) {
    const std::vector<int>& before = trace[d];
    auto old_v = [&](int k) { return before[k + d + 1]; };
    int k = x - y;
    int prev_k = (k == -d || (k != d && old_v(k - 1) < old_v(k + 1))) ? k + 1 : k - 1;
    int prev_x = d == 0 ? 0 : old_v(prev_k);
    int prev_y = prev_x - prev_k;
    if (d == 0) prev_y = 0;
    while (x > prev_x && y > prev_y) {
      --x, --y;
      reversed.push_back({DiffLine::Same, offset_a + x, offset_b + y});
    }
    if (d > 0) {
      if (x == prev_x) reversed.push_back({DiffLine::Added, offset_a + x, offset_b + prev_y});
      else reversed.push_back({DiffLine::Removed, offset_a + prev_x, offset_b + y});
    }
    x = prev_x;
    y = prev_y;
  }
  steps.assign(reversed.rbegin(), reversed.rend());
  return true;
}

}  // namespace

LineDiff diffLines(std::string_view before, std::string_view after) {
  LineDiff out;
  if (before.size() > kDiffMaxBytes || after.size() > kDiffMaxBytes) {
    out.too_large = true;
    return out;
  }
  auto a = splitLines(before), b = splitLines(after);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  size_t n = a.size() - head - tail, m = b.size() - head - tail;
  if (n + m == 0) return out;
  if (n + m > kDiffMaxLines) {
    out.too_large = true;
    return out;
  }

  // Lines compared as small numbers, one per distinct text.
  std::unordered_map<std::string_view, int> ids;
  auto idsOf = [&](const std::vector<std::string_view>& lines, size_t count) {
    std::vector<int> out_ids;
    out_ids.reserve(count);
    for (size_t i = head; i < head + count; ++i) out_ids.push_back(ids.emplace(lines[i], static_cast<int>(ids.size())).first->second);
    return out_ids;
  };
  std::vector<int> ia = idsOf(a, n), ib = idsOf(b, m);
  std::vector<Step> steps;
  if (!shortestScript(ia, ib, static_cast<int64_t>(head), static_cast<int64_t>(head), steps)) {
    out.too_large = true;
    return out;
  }

  // The whole script: the common head, the steps, the common tail.
  std::vector<Step> script;
  auto same = [&](int64_t old_index, int64_t new_index) { script.push_back({DiffLine::Same, old_index, new_index}); };
  for (size_t i = head > static_cast<size_t>(kDiffContext) ? head - kDiffContext : 0; i < head; ++i) same(i, i);
  script.insert(script.end(), steps.begin(), steps.end());
  for (size_t i = 0; i < tail && i < static_cast<size_t>(kDiffContext); ++i)
    same(a.size() - tail + i, b.size() - tail + i);

  auto line = [&](const Step& s) {
    DiffLine l;
    l.kind = s.kind;
    if (s.kind != DiffLine::Added) l.old_line = s.old_index + 1;
    if (s.kind != DiffLine::Removed) l.new_line = s.new_index + 1;
    l.text = std::string(s.kind == DiffLine::Added ? b[s.new_index] : a[s.old_index]);
    if (s.kind == DiffLine::Added) ++out.added;
    if (s.kind == DiffLine::Removed) ++out.removed;
    return l;
  };
  auto gap = [&](int64_t skipped) {
    DiffLine g;
    g.kind = DiffLine::Gap;
    g.skipped = skipped;
    out.lines.push_back(g);
  };

  int64_t leading = static_cast<int64_t>(head) - kDiffContext;
  if (leading > 0) gap(leading);
  // The script starts and ends with a change (the common head and tail were taken off before),
  // so only the unchanged runs between two changes can be long: they keep kDiffContext lines
  // on each side and leave the rest out as a gap.
  for (size_t i = 0; i < script.size();) {
    size_t end = i;
    while (end < script.size() && script[end].kind == DiffLine::Same) ++end;
    size_t run = end - i;
    bool between = i > 0 && end < script.size();
    if (run == 0) {
      out.lines.push_back(line(script[i++]));
      continue;
    }
    if (between && run > 2 * static_cast<size_t>(kDiffContext)) {
      for (size_t k = i; k < i + kDiffContext; ++k) out.lines.push_back(line(script[k]));
      gap(static_cast<int64_t>(run) - 2 * kDiffContext);
      for (size_t k = end - kDiffContext; k < end; ++k) out.lines.push_back(line(script[k]));
    } else {
      for (size_t k = i; k < end; ++k) out.lines.push_back(line(script[k]));
    }
    i = end;
  }
  int64_t trailing = static_cast<int64_t>(tail) - kDiffContext;
  if (trailing > 0) gap(trailing);
  return out;
}

}  // namespace kiv::web
