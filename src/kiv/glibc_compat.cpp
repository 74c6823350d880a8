// Linked into the client downloads only (cmake/client_only.cmake). The static C++ runtime
// refers to arc4random, which glibc has only since 2.36; the link redirects that reference
// here (--wrap), so the download also starts on systems with glibc 2.34 and 2.35.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t __wrap_arc4random(void) {
  uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();  // no kernel random source: nothing sound to return
    }
  }
  return value;
}
