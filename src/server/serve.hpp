#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "store/store.hpp"

namespace kiv::server {

// The "serve" role: reads the environment, opens the store, serves until SIGINT/SIGTERM.
// Gives 0 after a clean shutdown, 1 when start-up or the listener fails (logged first).
int Serve();

// An integer variable as a signed decimal; missing or malformed gives the fallback.
int64_t envInt(const char* name, int64_t fallback);
// KIV_TICK_S as seconds; text that is no finite number gives 0.
double parseTick(const std::string& text);
// Opens the store as the environment says (KIV_DATA, KIV_MAX_BYTES and the limits).
std::unique_ptr<store::Store> openStore();

}  // namespace kiv::server
