#pragma once
// What a running process holds, read from /proc: for tests and benchmarks that watch a
// server's memory, descriptors and processor time while clients misbehave or a load runs.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kiv::testkit {

// How far a server's resident memory may grow while hostile clients come and go: far below
// what an unbounded buffer of theirs would reach, above what the allocator keeps (or, under
// the address sanitizer, its quarantine of freed memory).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kHostileGrowthKiB = 400 * 1024;
#else
inline constexpr long kHostileGrowthKiB = 96 * 1024;
#endif

// Resident memory in KiB (VmRSS); -1 when the process is gone.
inline long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Open file descriptors; -1 when the process is gone.
inline int OpenDescriptors(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// Processor time used so far, user and system, in seconds; -1 when the process is gone.
inline double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kiv::testkit
