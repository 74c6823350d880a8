#pragma once

namespace kiv::server {
// The "serve" role: reads the environment, opens the store, serves until SIGINT/SIGTERM.
// Gives 0 after a clean shutdown, 1 when start-up or the listener fails.
int Serve();
}  // namespace kiv::server
