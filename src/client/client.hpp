#pragma once
#include <string>
#include <vector>

namespace kiv::client {
// Runs the command-line client with every argument after the program name; gives the
// process exit status (0 success, 1 error, 2 usage, 3 timed out).
int Run(const std::vector<std::string>& args);
}  // namespace kiv::client
