#pragma once
// Method-and-pattern routing: "{name}" matches one segment, "{name...}" the rest of the
// path, "{$}" only the exact path; a GET route also answers HEAD. No match gives 404 with
// "404 page not found"; a path known under other methods gives 405 with an Allow header.
#include <functional>
#include <set>
#include <string>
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
  // The answer to a body over its route's limit for routes without their own.
  void RefuseBodies(Handler refuse) { refuse_body_ = std::move(refuse); }
  // Finds the route, fills request.params and runs it (or its body refusal).
  http::Response Serve(http::Request& request) const;
  // The body limit of the request's route; the JSON limit when no route matches.
  size_t BodyLimit(const http::Request& request) const;
  // True when the request's route streams its body.
  bool StreamsBody(const http::Request& request) const;
  // True when the request's route does bulk work.
  bool Bulk(const http::Request& request) const;
  // True when the answer needs no worker: a quick route, no matching route, a refused body.
  bool Quick(const http::Request& request) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kOne, kRest } kind;
    std::string text;  // literal text or the name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool exact = false;          // "{$}"
    Handler handler;
    RouteOptions options;
  };
  // The route that serves the request; null when none does (then `allowed`, when given,
  // receives the methods of the routes that match the path).
  const Route* find(const http::Request& request, std::set<std::string>* allowed) const;
  static bool match(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string>* params);
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
  Handler refuse_body_;
};

}  // namespace kiv::server
