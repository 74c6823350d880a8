/*
 * Lowers the calling thread's priority and confines it to a core set that is worked out once per
 * process and shared by later callers.
 */
#include "base/background.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv {

std::optional<cpu_set_t> BackgroundCores(const cpu_set_t& allowed) {
  if (CPU_COUNT(&allowed) < 2) return std::nullopt;
  cpu_set_t cores = allowed;
  // Removes only the lowest-numbered allowed core: {2, 3, 5} becomes {3, 5}.
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &cores)) {
      CPU_CLR(core, &cores);
      break;
    }
  }
  return cores;
}

void KeepToBackgroundCores() {
  // The process's cores as the first caller finds them (a new thread starts with the
  // process's set).
  static const std::optional<cpu_set_t> cores = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // A failure here is kept as well: no later caller is confined.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::optional<cpu_set_t>();
    return BackgroundCores(allowed);
  }();
  if (cores) ::sched_setaffinity(0, sizeof *cores, &*cores);
}

void RunInBackground(const char* name, int nicer) {
  ::pthread_setname_np(::pthread_self(), name);
  auto self = static_cast<id_t>(::gettid());
  // getpriority may return -1 as a real nice value, so only errno, cleared first, tells a failure.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(nice + nicer, 19));
  KeepToBackgroundCores();
}

}  // namespace kiv
