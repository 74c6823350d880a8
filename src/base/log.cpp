#include "base/log.hpp"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace kiv {

namespace {

constexpr size_t kBatchBytes = 64 << 10;  // a batch larger than this goes out at once

thread_local std::string* batch = nullptr;  // this thread's LogBatch, if one lives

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

// One call per write: the kernel keeps up to PIPE_BUF bytes whole against other threads'
// lines on a pipe, and any write on a file (the call moves the offset atomically). Longer
// writes take the lock, so that a pipe's partial writes of two of them never mix.
void writeOut(iovec* pieces, int count, size_t total) {
  if (total <= PIPE_BUF) {
    writeAll(pieces, count);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  writeAll(pieces, count);
}

// Whole lines, in writes of at most PIPE_BUF bytes cut at line ends where the lines allow: on
// a pipe, a longer write may be split, and another thread's line could land inside a line.
void writeLines(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.size();
    if (end - at > PIPE_BUF) {
      if (size_t cut = text.rfind('\n', at + PIPE_BUF - 1); cut != std::string::npos && cut >= at) {
        end = cut + 1;
      } else if (size_t line_end = text.find('\n', at); line_end != std::string::npos) {
        end = line_end + 1;  // a line longer than PIPE_BUF goes alone, under the lock
      }
    }
    iovec piece{const_cast<char*>(text.data() + at), end - at};
    writeOut(&piece, 1, end - at);
    at = end;
  }
}

}  // namespace

LogBatch::LogBatch() {
  if (batch) return;
  batch = new std::string;
  owner_ = true;
}

LogBatch::~LogBatch() {
  if (!owner_) return;
  std::unique_ptr<std::string> lines(batch);
  batch = nullptr;
  if (!lines->empty()) writeLines(*lines);
}

void LogLine(std::string_view text) {
  std::string_view prefix = prefixNow();
  bool newline = text.empty() || text.back() != '\n';
  if (batch) {
    batch->append(prefix).append(text);
    if (newline) batch->push_back('\n');
    if (batch->size() >= kBatchBytes) {
      writeLines(*batch);
      batch->clear();
    }
    return;
  }
  static const char kNewline = '\n';
  iovec pieces[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                     {const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>(&kNewline), newline ? size_t{1} : size_t{0}}};
  writeOut(pieces, 3, prefix.size() + text.size() + (newline ? 1 : 0));
}

}  // namespace kiv
