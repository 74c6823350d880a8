// Background threads: nicer than the server and kept off one of its cores.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "base/background.hpp"

namespace kiv {
namespace {

// CPU_ZERO must come first, since a local cpu_set_t starts with indeterminate bits.
cpu_set_t setOf(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  return set;
}

// Lists the cores in ascending order, so two sets compare equal as vectors exactly when they hold
// the same cores, and a failed check prints readable numbers.
std::vector<int> coresOf(const cpu_set_t& set) {
  std::vector<int> cores;
  for (int core = 0; core < CPU_SETSIZE; ++core)
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  return cores;
}

TEST(Background, LeavesTheFirstAllowedCoreFree) {
  struct Case {
    std::initializer_list<int> allowed;
    std::vector<int> background;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{0, 1}, {1}},
           {{0, 1, 2, 3}, {1, 2, 3}},
           {{3, 5, 7}, {5, 7}},  // a process confined to some cores leaves the first of those
           {{1, 200}, {200}},
       }) {
    auto cores = BackgroundCores(setOf(c.allowed));
    ASSERT_TRUE(cores.has_value());
    EXPECT_EQ(coresOf(*cores), c.background);
  }
  EXPECT_FALSE(BackgroundCores(setOf({4})).has_value()) << "one core is left as it is";
}

TEST(Background, AThreadMovedThereIsNicerNamedAndOffTheFirstCore) {
  cpu_set_t process;
  CPU_ZERO(&process);
  // Pid 0 means the calling thread. The expectations are built from what this machine allows, so
  // the test also holds where the process is confined to a few cores.
  ASSERT_EQ(::sched_getaffinity(0, sizeof process, &process), 0);
  int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));

  // Filled in by the new thread and read only after join, which orders the accesses without a
  // lock.
  cpu_set_t cores;
  int nice = 0;
  char name[16] = {};
  std::thread([&] {
    // Runs inside the new thread because the name, niceness and cores are then read back from that
    // same thread.
    RunInBackground("kiv-test-bg", 5);
    CPU_ZERO(&cores);
    ::sched_getaffinity(0, sizeof cores, &cores);
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  }).join();

  EXPECT_EQ(std::string(name), "kiv-test-bg");
  // 19 is the highest niceness Linux has, so a process already at 17 ends at 19, not 22.
  EXPECT_EQ(nice, std::min(process_nice + 5, 19));
  // With a single allowed core there is no background set, and the thread is expected to keep the
  // process's cores.
  auto expected = BackgroundCores(process);
  EXPECT_EQ(coresOf(cores), coresOf(expected ? *expected : process));
  // The thread that called it keeps every core.
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ::sched_getaffinity(0, sizeof mine, &mine);
  EXPECT_EQ(coresOf(mine), coresOf(process));
}

}  // namespace
}  // namespace kiv
