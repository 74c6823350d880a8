#pragma once
// The small request/response interface between the network core and every handler, so that
// handlers never see the HTTP library. Handlers run on worker threads and may block.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/bus.hpp"

namespace kiv::http {

// The body limit of the JSON API's routes.
inline constexpr size_t kJSONBodyLimit = 1048576;

struct Header {
  std::string name;
  std::string value;
};

// A request body that its handler pulls in pieces, for the routes that stream their body: the
// network core fills a small buffer while the handler (on a worker) reads from it, so a large
// upload never sits in memory whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Blocks until bytes arrive and copies at most `cap` of them; 0 at the end of the body.
  // Throws std::runtime_error when the body cannot be read to its end: the client left, sent
  // nothing for 30 seconds, sent a malformed body, or sent more than the route's limit.
  virtual size_t read(char* buf, size_t cap) = 0;
  // True once a read would throw; never blocks. Lets a handler that waits before reading
  // notice a client that went away.
  virtual bool broken() const = 0;
};

struct Request {
  std::string method;  // upper case, as sent
  std::string target;  // as sent
  std::string path;    // percent-decoded
  std::vector<std::string> segments;  // the path's segments, each decoded on its own
  std::vector<std::pair<std::string, std::string>> query;  // decoded, '+' as blank
  std::vector<Header> headers;
  std::string body;
  bool body_over_limit = false;  // the body was longer than the route's limit and was not read
  // Set instead of `body` on the routes that stream their body (Plan::streams_body).
  std::shared_ptr<BodyReader> body_reader;
  std::string peer;                          // host part of the peer's address
  std::map<std::string, std::string> params;  // values of the route's {names}
  double started = 0;                         // seconds since the epoch
  // What App::Route found for the request, kept for the app's later calls on it; the core
  // never looks inside. Null until then, or when nothing was found.
  const void* route = nullptr;

  // First value of the header (case-insensitive name); empty when missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of the query key, if present.
  std::optional<std::string> queryValue(std::string_view name) const;
  // The path value of the route's {name}; empty when the route has none.
  const std::string& param(const std::string& name) const;
};

struct Response;

// A long-poll that waits without holding a thread: the core awaits the signal, the deadline
// or the client going away, then sends what `tryResume` gives on the io thread or, when that
// gives nothing, what `resume` gives on a worker.
struct Suspend {
  std::shared_ptr<server::Signal> signal;
  double deadline = 0;  // seconds since the epoch
  std::function<Response(bool client_gone)> resume;
  // Optional. Must not block: the answer when it needs no slow work, else nothing.
  std::function<std::optional<Response>(bool client_gone)> tryResume;
};

// A WebSocket event stream. The core upgrades the connection, then alternates `next` (on a
// worker) with waiting for the step's signal, a 30-second re-read or the connection closing.
//
// Sent as server-sent events instead (Response::event_stream), the core writes the response's
// status, headers and body, then each step's messages as they are (framed by `next`), and
// ends the stream when the client goes away or sends anything. While it waits for the signal it
// writes the comment ": keep-alive" after every kEventStreamKeepAlive seconds of silence,
// without calling `next`. A client that takes no bytes for 30 seconds is dropped: what waits
// for a stream is one step's messages, never a growing queue.
class Stream {
 public:
  struct Step {
    std::vector<std::string> messages;       // text messages to send, in order
    std::shared_ptr<server::Signal> signal;  // what to wait on after sending; null with `again`
    bool again = false;                      // read again at once
    // The stream ends after this step's messages (no signal is then registered). A WebSocket
    // closes with `close_code` (4000 + an HTTP status for a refusal) and `close_reason` (at
    // most 123 bytes); an event stream ends its body.
    bool end = false;
    uint16_t close_code = 1000;
    std::string close_reason;
  };
  virtual ~Stream() = default;
  virtual Step next() = 0;
  // The wait ended without the signal firing.
  virtual void forget(const std::shared_ptr<server::Signal>& signal) = 0;
};

inline constexpr int kEventStreamKeepAlive = 25;  // seconds

// A response body sent from files, one after the other, instead of `Response::body`.
// `length` is announced as the Content-Length before the first byte. A file that is missing
// or cannot be read to its end ends the body there and closes the connection, so the client
// sees a body shorter than announced rather than one that looks complete.
struct FileBody {
  std::vector<std::string> paths;
  uint64_t length = 0;
  uint64_t offset = 0;  // bytes of the first file skipped before the body begins (a range)
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::shared_ptr<Suspend> suspend;  // set: wait, then answer with suspend->resume
  std::shared_ptr<Stream> stream;    // set: upgrade to a WebSocket stream
  bool event_stream = false;         // with `stream`: send it as server-sent events instead
  std::shared_ptr<FileBody> files;   // set: the body comes from these files

  // Sets a header, replacing every one of the same name.
  void set(std::string_view name, std::string value);
  // Adds a header line, beside any of the same name (Set-Cookie may repeat).
  void add(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

Response Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");

// How the core is to read and run a request, as its route says (App::Route).
struct Plan {
  // The most body bytes the route takes. A longer body is not read: the request is served
  // with `body_over_limit` set, and the connection closes after the answer.
  size_t body_limit = kJSONBodyLimit;
  // The handler pulls its body through `Request::body_reader` rather than receiving it whole.
  // Such a request runs on workers of its own, since it may hold one while its client sends
  // slowly. A declared length over the limit is still refused unread; a longer body fails the
  // reader past the limit.
  bool streams_body = false;
  // The handler does long disk or hashing work. It then runs on the bulk workers, at a lower
  // priority, rather than holding a request worker.
  bool bulk = false;
  // ServeQuick answers the request on the io thread (the health check, a refusal that needs
  // no handler); a body over the limit is offered to ServeQuick whatever the plan.
  bool quick = false;
};

// What the network core serves.
class App {
 public:
  virtual ~App() = default;
  // Asked on the io thread once the header is read, once per request: how to read and run it.
  virtual Plan Route(Request& request) = 0;
  // Routes and answers one request (middleware included).
  virtual Response Serve(Request& request) = 0;
  // Serves the request on the io thread, middleware included, when its answer needs neither
  // the store nor a wait (the health check, an unknown path, a refused body); nullopt: the
  // request goes to a worker. The core tries this first when the plan says so.
  virtual std::optional<Response> ServeQuick(Request& request) = 0;
  // Adds the headers every answer carries; the core applies it to the few answers it makes
  // itself (a malformed request).
  virtual void Decorate(Response& response) = 0;
  // Runs the continuation of a suspended request under the same middleware: on a worker, or
  // on the io thread for a `Suspend::tryResume` (then it must not block).
  virtual Response Resume(Request& request, const std::function<Response()>& continuation) = 0;
  // Called once per request once its answer is known (or abandoned); `answered`, in seconds
  // since the epoch, is when that was, which may be a little before the call. The request may
  // hold no more than its method, path and start.
  virtual void Finished(const Request& request, int status, double answered) = 0;
  // The periodic work, run on a worker every TickSeconds.
  virtual void Tick() = 0;
  virtual double TickSeconds() const = 0;
};

// Serves on the address until SIGINT or SIGTERM, then stops accepting, gives requests in
// progress up to 5 seconds and returns. Throws std::runtime_error when it cannot listen.
// `listening` is called once the socket is bound, with the bound "host:port".
void Run(App& app, const std::string& address, const std::function<void(const std::string&)>& listening);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kiv::http
