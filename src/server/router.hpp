#pragma once
// Method-and-pattern routing: "{name}" matches one segment, "{name...}" the rest of the
// path, "{$}" only the exact path; a GET route also answers HEAD. No match gives the fallback's
// answer, or 404 with "404 page not found" without one; a path known under other methods gives
// 405 with an Allow header.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http.hpp"

namespace kiv::server {

using Handler = std::function<http::Response(http::Request&)>;

struct RouteOptions {
  // The most body bytes the route takes; a longer body is refused unread.
  size_t body_limit = http::kJSONBodyLimit;
  // Answered on the io thread: the handler must not block (no store, no wait).
  bool quick = false;
  // The handler pulls the body through Request::body_reader (at most body_limit bytes)
  // instead of receiving it whole in Request::body.
  bool stream_body = false;
  // The handler does long disk or hashing work (http::App::Bulk).
  bool bulk = false;
  // The answer to a body over the limit; null: the router's refusal (RefuseBodies). Runs on
  // the io thread, so it must not block either.
  Handler refuse_body;
};

class Router {
 public:
  // pattern: "METHOD /path/{name}/{rest...}".
  void Handle(const std::string& pattern, Handler handler, RouteOptions options = {});
  // Serves every request that no route matches (and that is no 405), with the options of a
  // route; it sees no path values. A body over its limit gets the plain 404 instead.
  void Fallback(Handler handler, RouteOptions options = {});
  // The answer to a body over its route's limit for routes without their own.
  void RefuseBodies(Handler refuse) { refuse_body_ = std::move(refuse); }
  // Finds the request's route once and leaves it in request.route for the calls below, which
  // otherwise find it again; says how to read and run the request.
  http::Plan Route(http::Request& request) const;
  // Fills request.params and runs the route (or its body refusal).
  http::Response Serve(http::Request& request) const;
  // The answer given on the io thread: a quick route's or a refusal (no route, a body over the
  // limit); nothing when a worker is to serve the request.
  std::optional<http::Response> ServeQuick(http::Request& request) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kOne, kRest } kind;
    std::string text;  // literal text or the name
  };
  struct Entry {
    std::string method;
    std::vector<Segment> segments;
    bool exact = false;          // "{$}"
    bool rest = false;           // ends with a {name...} segment
    Handler handler;
    RouteOptions options;
  };
  // The route that serves the request; null when none does (then `allowed`, when given,
  // receives the methods of the routes that match the path).
  const Entry* find(const http::Request& request, std::set<std::string>* allowed) const;
  // The route that Route left in the request, else the one that serves it.
  const Entry* routeOf(const http::Request& request) const;
  // The route to run for the request: its own, else the fallback (null when there is none).
  const Entry* orFallback(const Entry* route) const { return route ? route : fallback_.get(); }
  static bool match(const Entry& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>* params);
  static bool moreSpecific(const Entry& a, const Entry& b);
  // A deque, so that the routes requests point at stay where they are.
  std::deque<Entry> routes_;
  // The routes by their first segment when it is literal, in the order of registration; every
  // other route (a wildcard first, "{$}") is in unanchored_. A path is matched against its
  // first segment's routes and the unanchored ones only.
  std::unordered_map<std::string, std::vector<const Entry*>> by_first_;
  std::vector<const Entry*> unanchored_;
  Handler refuse_body_;
  std::unique_ptr<Entry> fallback_;
};

}  // namespace kiv::server
