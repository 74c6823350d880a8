#include "base/log.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace kiv {

namespace {

// The "YYYY/MM/DD hh:mm:ss " prefix of the current second. Kept per thread, so that the
// conversion to local time (which takes a process-wide lock) runs once a second per thread
// rather than once a line.
std::string_view prefixNow() {
  thread_local std::time_t second = -1;
  thread_local char prefix[32];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    second = now;
  }
  return {prefix, length};
}

// Writes the pieces to standard error with as few calls as the descriptor takes.
void writeAll(iovec* pieces, int count) {
  while (count > 0) {
    ssize_t n = ::writev(STDERR_FILENO, pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::string_view prefix = prefixNow();
  bool newline = text.empty() || text.back() != '\n';
  static const char kNewline = '\n';
  iovec pieces[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                     {const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>(&kNewline), newline ? size_t{1} : size_t{0}}};
  // One call per line: the kernel keeps a line of up to PIPE_BUF bytes whole against other
  // threads' lines on a pipe, and any line on a file (the call moves the offset atomically).
  // Longer lines take the lock, so that a pipe's partial writes of two of them never mix.
  size_t total = prefix.size() + text.size() + (newline ? 1 : 0);
  if (total <= PIPE_BUF) {
    writeAll(pieces, 3);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  writeAll(pieces, 3);
}

}  // namespace kiv
