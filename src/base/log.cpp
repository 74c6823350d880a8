#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace kiv {

namespace {

constexpr size_t kBatchBytes = 64 << 10;  // a batch larger than this goes out at once

std::mutex write_mu;  // one write to standard error at a time
thread_local std::string* batch = nullptr;  // this thread's LogBatch, if one lives

void writeOut(const std::string& text) {
  std::lock_guard lock(write_mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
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
  if (!lines->empty()) writeOut(*lines);
}

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (!batch) {
    writeOut(line);
    return;
  }
  batch->append(line);
  if (batch->size() >= kBatchBytes) {
    writeOut(*batch);
    batch->clear();
  }
}

}  // namespace kiv
