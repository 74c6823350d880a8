#pragma once
// The process log: one line per event of note on standard error, prefixed with the local date
// and time as "YYYY/MM/DD hh:mm:ss ". Safe from any thread.
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kiv {

void LogLine(std::string_view text);

// While one lives, the lines logged on its thread gather and go out together when it ends (or
// grows large): a burst of lines, like the access lines of a thousand answers, then costs one
// write instead of one each. Lines of other threads never split a line of the batch.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

 private:
  bool owner_ = false;  // the outermost batch of its thread, which holds the lines
};

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv
