#pragma once
// The one Server object: store, configuration, wake-up bus, the rooms' recent events, rate
// limiter, stream counts and the route table. Lives as long as the process; every request shares it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/bus.hpp"
#include "server/feed.hpp"
#include "server/http.hpp"
#include "server/limiter.hpp"
#include "server/router.hpp"
#include "store/store.hpp"

namespace kiv::web {
class Console;
class Mailer;
}

namespace kiv::server {

class ClientBuilds;

struct Config {
  std::string BaseURL = "http://127.0.0.1:8080";
  std::string DistDir;  // the folder of client downloads; empty: the running program offers itself
  double TickS = 15;
  // Where the sign-in pages send their mail; null: the one the environment names (KIV_MAIL).
  std::shared_ptr<web::Mailer> Mailer;
};

// Open event streams (WebSocket and the web live stream together) per room.
inline constexpr int kMaxStreamsPerRoom = 50;

class Server : public http::App {
 public:
  // Builds the server: a tick of 0 becomes 15 seconds; the feed and then the bus listen to the
  // store's commits; the routes are installed.
  static std::unique_ptr<Server> New(store::Store& store, Config config);
  ~Server() override;

  store::Store& store() { return store_; }
  const Config& config() const { return config_; }
  Bus& bus() { return bus_; }
  Feed& feed() { return feed_; }
  Limiter& limiter() { return limiter_; }
  Router& router() { return router_; }
  // The client builds offered under /dl/, from DistDir or the running program.
  ClientBuilds& builds() { return *builds_; }
  // The web console: its page set and its routes. Set once while the routes are installed.
  web::Console& console() { return *console_; }
  void setConsole(std::unique_ptr<web::Console> console);
  bool secure() const { return secure_; }

  // Counts one more stream in the room; false when it already has the maximum.
  bool openStream(int64_t room);
  void closeStream(int64_t room);

  // A periodic job, run by Tick in the order of registration; failures are logged.
  void AddTickJob(std::function<void()> job);

  http::Plan Route(http::Request& request) override { return router_.Route(request); }
  http::Response Serve(http::Request& request) override;
  std::optional<http::Response> ServeQuick(http::Request& request) override;
  void Decorate(http::Response& response) override;
  http::Response Resume(http::Request& request, const std::function<http::Response()>& continuation) override;
  void Finished(const http::Request& request, int status, double answered) override;
  void Tick() override;
  double TickSeconds() const override { return config_.TickS; }

 private:
  Server(store::Store& store, Config config);
  // Runs the handler; a failure it lets out is logged and answered as 500. Every answer gets
  // the security headers.
  http::Response runOr500(const http::Request& request, const std::function<http::Response()>& run);

  store::Store& store_;
  Config config_;
  Bus bus_;
  Feed feed_;
  Limiter limiter_;
  Router router_;
  std::unique_ptr<web::Console> console_;
  std::unique_ptr<ClientBuilds> builds_;
  bool secure_ = false;
  std::vector<std::function<void()>> tick_jobs_;
  std::mutex streams_mu_;  // guards streams_
  std::unordered_map<int64_t, int> streams_;
};

// Installs every route of the server (health check, agent API, web console).
void InstallRoutes(Server& server);

}  // namespace kiv::server
