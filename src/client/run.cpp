/*
 * Ignores its arguments, prints a notice on stderr and returns 1.
 */
#include "client/client.hpp"

#include <cstdio>

namespace kiv::client {
int Run(const std::vector<std::string>& args) {
  std::fputs("kiv: the client is not built yet\n", stderr);
  return 1;
}
}  // namespace kiv::client
