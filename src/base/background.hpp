#pragma once
// Threads that do the server's bulk work: request bodies written to disk, files sent, digests
// of uploaded content. Their work is long stretches in the kernel (copies between sockets, the
// page cache and the disk), which a kernel built without preemption does not interrupt for
// a thread that wakes: on a machine of two cores, two such stretches at once hold back every
// request for milliseconds. Kept off one core, they always leave a core free for the threads
// that answer requests.

#include <sched.h>

#include <optional>

namespace kiv {

// Names the calling thread, makes it `nicer` nicer (to 19 at most) and keeps it to the
// background cores.
void RunInBackground(const char* name, int nicer);

// Keeps the calling thread to the background cores: those of the process as the first caller
// found them, all but the first (a process with one core is left as it is).
void KeepToBackgroundCores();

// The cores of `allowed` that background threads may use: all but the first, or none to
// change when there is only one.
std::optional<cpu_set_t> BackgroundCores(const cpu_set_t& allowed);

}  // namespace kiv
