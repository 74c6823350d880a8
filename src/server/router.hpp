#pragma once
// Method-and-pattern routing: "{name}" matches one segment, "{name...}" the rest of the
// path, "{$}" only the exact path; a GET route also answers HEAD. No match gives 404 with
// "404 page not found"; a path known under other methods gives 405 with an Allow header.
#include <functional>
#include <string>
#include <vector>

#include "server/http.hpp"

namespace kiv::server {

using Handler = std::function<http::Response(http::Request&)>;

class Router {
 public:
  // pattern: "METHOD /path/{name}/{rest...}".
  void Handle(const std::string& pattern, Handler handler);
  // Finds the route, fills request.params and runs it.
  http::Response Serve(http::Request& request) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kOne, kRest } kind;
    std::string text;  // literal text or the name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    bool trailingSlash = false;  // a pattern ending in "/" matches every path below it
    bool exact = false;          // "{$}"
    Handler handler;
  };
  static bool match(const Route& route, const std::vector<std::string>& segments, bool trailing,
                    std::map<std::string, std::string>* params);
  static bool moreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

}  // namespace kiv::server
