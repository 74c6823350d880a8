/*
 * Brings the server up from environment variables and runs it until http::Run returns. The store
 * is opened first, leftovers of uploads are removed and sign-in is prepared, then the settings are
 * checked and the server is built on that store. A std::exception on the way is logged and becomes
 * the return value 1. An empty variable counts as unset.
 */
#include "server/serve.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/text.hpp"
#include "server/download.hpp"
#include "server/http.hpp"
#include "server/server.hpp"
#include "store/accounts.hpp"
#include "store/content.hpp"
#include "base/log.hpp"
#include "store/store.hpp"

namespace kiv::server {

namespace {

std::string envText(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

int64_t envInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return parseInt(v).value_or(fallback);
}

double parseTick(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "15s" stops at the "s" and gives 0, which Server::New then
  // turns into 15 seconds.
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return 0;
  return value;
}

std::unique_ptr<store::Store> openStore() {
  store::Limits limits;
  // Each limit passes its own built-in value as the fallback, so an unset variable leaves it as it
  // was.
  limits.RoomQuotaBytes = envInt("KIV_ROOM_QUOTA_BYTES", limits.RoomQuotaBytes);
  limits.RoomsPerUser = envInt("KIV_ROOMS_PER_USER", limits.RoomsPerUser);
  limits.AgentsPerRoom = envInt("KIV_AGENTS_PER_ROOM", limits.AgentsPerRoom);
  limits.MessagesPerDay = envInt("KIV_MESSAGES_PER_DAY", limits.MessagesPerDay);
  limits.MaxBlobBytes = envInt("KIV_MAX_BLOB_BYTES", limits.MaxBlobBytes);
  return store::Store::Open(envText("KIV_DATA", "/var/lib/kiv"), envInt("KIV_MAX_BYTES", 12884901888LL), limits);
}

int Serve() {
  try {
    auto store = openStore();
    if (int64_t left = store::RemoveUploadLeftovers(*store))
      Log("removed {} temporary files of unfinished uploads", left);
    store::PrepareSignIn(*store);
    Config config;
    config.TickS = parseTick(envText("KIV_TICK_S", "15"));
    // A negative period, or one too short for a timer, is a mistake worth stopping for.
    if (config.TickS < 0) throw std::runtime_error("KIV_TICK_S must not be negative");
    // Zero is let through because Server::New replaces it with the default period.
    if (config.TickS > 0 && config.TickS < 0.01)
      throw std::runtime_error("KIV_TICK_S must be at least 0.01 seconds");
    config.BaseURL = envText("KIV_BASE_URL", "http://127.0.0.1:8080");
    config.DistDir = envText("KIV_DIST", "");
    // The server keeps a reference to the store, so the store is declared earlier and thereby
    // destroyed later.
    auto server = Server::New(*store, config);
    // The running program's digest is taken once, now, rather than by the first installer.
    server->builds().Prepare();
    std::string address = envText("KIV_ADDR", "127.0.0.1:8080");
    http::Run(*server, address, [&](const std::string&) {
      Log("vorla listening on {} ({})", address, server->config().BaseURL);
    });
    return 0;
  } catch (const std::exception& e) {
    Log("{}", e.what());
    return 1;
  }
}

}  // namespace kiv::server
