/*
 * Joins the store, feed, bus, limiter and router into the App that the network core calls. A
 * commit goes to the feed and then to the bus. Serve, ServeQuick and Resume all pass through
 * runOr500, so an escaped exception becomes a 500 and the common headers are added in one place.
 * Tick runs the registered jobs, then sweeps the limiter and the feed. The job list has no lock,
 * so jobs have to be added before ticking starts.
 */
#include "server/server.hpp"

#include <exception>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "server/download.hpp"
#include "server/web/web.hpp"
#include "store/events.hpp"
#include "base/log.hpp"
#include "store/util.hpp"

namespace kiv::server {

namespace {

// A room nobody read for this long is no longer held in memory.
constexpr double kFeedIdle = 60;

// Text from a request as it may appear in the log: a decoded %0A must not start a forged
// line, so control bytes become \xNN (and a backslash \\, so the form stays unambiguous).
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes unchanged, while a newline becomes \x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Members are initialised in the order of their declaration, so config_ already holds its value
// when builds_ reads DistDir from it.
Server::Server(store::Store& store, Config config)
    : store_(store), config_(std::move(config)), feed_([&store](int64_t room, int64_t after, int64_t limit) {
        return store::LoggedEventsSince(store, room, after, limit);
      }),
      builds_(std::make_unique<ClientBuilds>(config_.DistDir)) {}

std::unique_ptr<Server> Server::New(store::Store& store, Config config) {
  if (config.TickS == 0) config.TickS = 15;
  std::unique_ptr<Server> server(new Server(store, std::move(config)));
  server->secure_ = server->config_.BaseURL.starts_with("https://");
  // The woken readers find the commit's events already read.
  Server* s = server.get();
  // The raw pointer stays right when the unique_ptr is handed to the caller, since the Server
  // object itself does not move.
  store.Listen([s](const store::Appended& appended) {
    s->feed_.Committed(appended);
    s->bus_.Notify(appended.room);
  });
  InstallRoutes(*server);
  return server;
}

// Defined here because the header only declares web::Console and ClientBuilds, and unique_ptr
// needs the complete types to delete them.
Server::~Server() = default;

void Server::setConsole(std::unique_ptr<web::Console> console) { console_ = std::move(console); }

bool Server::openStream(int64_t room) {
  std::lock_guard lock(streams_mu_);
  int& count = streams_[room];
  // A refused stream is not counted, so closeStream belongs only to an openStream that gave true.
  if (count >= kMaxStreamsPerRoom) return false;
  ++count;
  return true;
}

void Server::closeStream(int64_t room) {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(room);
  if (it == streams_.end()) return;
  // Erasing at zero keeps the map to rooms that have open streams.
  if (--it->second <= 0) streams_.erase(it);
}

void Server::AddTickJob(std::function<void()> job) { tick_jobs_.push_back(std::move(job)); }

void Server::Tick() {
  for (auto& job : tick_jobs_) {
    // The try sits inside the loop, so one failing job does not keep the later jobs or the sweeps
    // from running.
    try {
      job();
    } catch (const std::exception& e) {
      Log("tick: {}", e.what());
    }
  }
  limiter_.Sweep();
  feed_.Sweep(kFeedIdle);
}

http::Response Server::runOr500(const http::Request& request, const std::function<http::Response()>& run) {
  http::Response response;
  try {
    response = run();
  } catch (const std::exception& e) {
    Log("panic on {} {}: {}", printable(request.method), printable(request.path), e.what());
    response = http::Text(500, "internal error\n");
  } catch (...) {
    Log("panic on {} {}: unknown failure", printable(request.method), printable(request.path));
    response = http::Text(500, "internal error\n");
  }
  Decorate(response);
  return response;
}

void Server::Decorate(http::Response& response) {
  // set replaces, so these values win over a header of the same name that a handler chose.
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "same-origin");
  response.set("X-Frame-Options", "DENY");
  response.set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
               "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  if (secure_) response.set("Strict-Transport-Security", "max-age=31536000");
}

http::Response Server::Serve(http::Request& request) {
  return runOr500(request, [&] { return router_.Serve(request); });
}

std::optional<http::Response> Server::ServeQuick(http::Request& request) {
  // runOr500 has to return a Response, so this flag carries the "needs a worker" result past it.
  // If the quick path throws, the flag stays false and the 500 is sent rather than the request
  // being run again.
  bool declined = false;
  http::Response response = runOr500(request, [&] {
    std::optional<http::Response> quick = router_.ServeQuick(request);
    if (!quick) {
      declined = true;
      return http::Response{};
    }
    return std::move(*quick);
  });
  if (declined) return std::nullopt;
  return response;
}

http::Response Server::Resume(http::Request& request, const std::function<http::Response()>& continuation) {
  return runOr500(request, continuation);
}

void Server::Finished(const http::Request& request, int status, double answered) {
  if (request.path == "/healthz") return;
  // Both times are in seconds: 0.25 apart logs as 250ms, and fractions of a millisecond are cut
  // off.
  long ms = static_cast<long>((answered - request.started) * 1000);
  Log("{} {} {} {}ms", printable(request.method), printable(request.path), status, ms);
}

}  // namespace kiv::server
