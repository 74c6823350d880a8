#pragma once
// The process log: one line per event of note on standard error, prefixed with the local date
// and time as "YYYY/MM/DD hh:mm:ss ". Safe from any thread.
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace kiv {

void LogLine(std::string_view text);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv
