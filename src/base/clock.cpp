/*
 * Reads the system clock as fractional seconds, so values can jump when it is set.
 */
#include "base/clock.hpp"

#include <chrono>

namespace kiv {

double Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(ns) / 1e9;
}

}  // namespace kiv
