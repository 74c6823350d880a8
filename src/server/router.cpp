/*
 * Turns registered patterns into segment lists and picks, for a request, the most specific entry
 * whose path and method both fit. Handle and Fallback build the table; the request calls read it
 * without a lock, so registration has to be finished before serving starts. Route leaves a pointer
 * to the entry in the request, ServeQuick decides whether the io thread can answer, and Serve
 * fills the path values and runs the handler. A request without a stored entry is searched again.
 */
#include "server/router.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace kiv::server {

void Router::Handle(const std::string& pattern, Handler handler, RouteOptions options) {
  // The blank must be followed directly by a slash: in "GET /a/b" it sits at index 3, so the
  // method is "GET" and the path cut out below starts at index 5, giving "a/b".
  auto blank = pattern.find(' ');
  if (blank == std::string::npos || pattern.size() <= blank + 1 || pattern[blank + 1] != '/')
    throw std::logic_error("bad route pattern: " + pattern);
  Entry route;
  route.method = pattern.substr(0, blank);
  route.handler = std::move(handler);
  route.options = std::move(options);
  std::string path = pattern.substr(blank + 2);
  if (path == "{$}") {
    route.exact = true;
    unanchored_.push_back(&routes_.emplace_back(std::move(route)));
    return;
  }
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string seg = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    bool last = end == std::string::npos;
    // "GET /" leaves an empty path, which lands here on the first pass and becomes a lone unnamed
    // rest segment, a match for any path that has a segment.
    if (last && seg.empty()) {
      route.segments.push_back({Segment::kRest, ""});  // "/prefix/" matches everything below
      break;
    }
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      std::string name = seg.substr(1, seg.size() - 2);
      if (name.size() > 3 && name.ends_with("...")) {
        route.segments.push_back({Segment::kRest, name.substr(0, name.size() - 3)});
        if (!last) throw std::logic_error("a {name...} must end the pattern: " + pattern);
      } else {
        route.segments.push_back({Segment::kOne, name});
      }
    } else {
      route.segments.push_back({Segment::kLiteral, seg});
    }
    if (last) break;
    start = end + 1;
  }
  // back() is valid because the loop pushes at least one segment before it can leave.
  route.rest = route.segments.back().kind == Segment::kRest;
  const Entry* added = &routes_.emplace_back(std::move(route));
  const Segment& first = added->segments.front();
  if (first.kind == Segment::kLiteral) by_first_[first.text].push_back(added);
  else unanchored_.push_back(added);
}

void Router::Fallback(Handler handler, RouteOptions options) {
  fallback_ = std::make_unique<Entry>();
  fallback_->handler = std::move(handler);
  fallback_->options = std::move(options);
}

bool Router::match(const Entry& route, const std::vector<std::string>& segs,
                   std::map<std::string, std::string>* params) {
  if (route.exact) return segs.size() == 1 && segs[0].empty();
  size_t i = 0;
  for (const auto& seg : route.segments) {
    if (seg.kind == Segment::kRest) {
      // A rest needs at least one segment, though it may be empty: the pattern "/files/" takes the
      // segments "files" and "", but not "files" alone.
      if (i >= segs.size()) return false;
      if (params && !seg.text.empty()) {
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest += '/';
          rest += segs[j];
        }
        (*params)[seg.text] = rest;
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (seg.kind == Segment::kLiteral && segs[i] != seg.text) return false;
    if (seg.kind == Segment::kOne) {
      if (segs[i].empty()) return false;
      if (params) (*params)[seg.text] = segs[i];
    }
    ++i;
  }
  return i == segs.size();
}

// Literal segments beat single wildcards, which beat the rest-of-path wildcard.
bool Router::moreSpecific(const Entry& a, const Entry& b) {
  // The kind comparison below relies on the enum order kLiteral, kOne, kRest. For the path "a/b",
  // the pattern "/a/{x}" beats "/a/{x...}" at the second segment, since kOne is less than kRest.
  if (a.exact != b.exact) return a.exact;
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

const Router::Entry* Router::find(const http::Request& request, std::set<std::string>* allowed) const {
  const Entry* best = nullptr;
  const auto& segs = request.segments;
  auto consider = [&](const Entry& route) {
    // A route without a {name...} has one segment per path segment; one with it, fewer.
    if (!route.exact && (route.rest ? segs.size() < route.segments.size() : segs.size() != route.segments.size()))
      return;
    // No values are captured while candidates are tried; Serve matches the winner once more to
    // fill them, so a losing route leaves nothing in the request.
    if (!match(route, segs, nullptr)) return;
    bool method_ok = route.method == request.method || (route.method == "GET" && request.method == "HEAD");
    if (!method_ok) {
      if (allowed) {
        allowed->insert(route.method);
        if (route.method == "GET") allowed->insert("HEAD");
      }
      return;
    }
    // Only a strictly more specific route replaces the best one, so of two equals the one
    // considered first stays.
    if (!best || moreSpecific(route, *best)) best = &route;
  };
  // A route with a literal first segment is always more specific than an unanchored one that
  // matches the same path, so the order between the two lists never decides.
  if (!segs.empty()) {
    if (auto it = by_first_.find(segs.front()); it != by_first_.end())
      for (const Entry* route : it->second) consider(*route);
  }
  for (const Entry* route : unanchored_) consider(*route);
  return best;
}

const Router::Entry* Router::routeOf(const http::Request& request) const {
  if (request.route) return static_cast<const Entry*>(request.route);
  return find(request, nullptr);
}

http::Plan Router::Route(http::Request& request) const {
  // The raw result is stored, not the fallback. A null here lets Serve search again and tell a 405
  // from a path nobody knows.
  request.route = find(request, nullptr);
  const Entry* route = orFallback(static_cast<const Entry*>(request.route));
  http::Plan plan;
  plan.quick = true;  // no route: the refusal needs no worker
  if (!route) return plan;
  plan.body_limit = route->options.body_limit;
  plan.streams_body = route->options.stream_body;
  plan.bulk = route->options.bulk;
  plan.quick = route->options.quick;
  return plan;
}

http::Response Router::Serve(http::Request& request) const {
  std::set<std::string> allowed;
  // Without a route left by Route, the search also gathers the methods of a 405.
  const Entry* best = request.route ? static_cast<const Entry*>(request.route) : find(request, &allowed);
  if (!best) {
    // A path known under other methods is answered before the fallback is considered. The set
    // keeps the names unique and sorted: GET and PUT routes give "GET, HEAD, PUT".
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      auto r = http::Text(405, "Method Not Allowed\n");
      r.set("Allow", allow);
      return r;
    }
    // A body over the limit is refused on the io thread, where the fallback may not run; what
    // an unknown address answers never depends on the body anyway.
    if (!fallback_ || request.body_over_limit) return http::Text(404, "404 page not found\n");
    best = fallback_.get();
  } else {
    match(*best, request.segments, &request.params);
  }
  // This must come before the handler, which would otherwise run without the body that was never
  // read. The route's own refusal goes first, then the router's, then the plain 413.
  if (request.body_over_limit) {
    const Handler& refuse = best->options.refuse_body ? best->options.refuse_body : refuse_body_;
    if (refuse) return refuse(request);
    return http::Text(413, "413 Request Entity Too Large\n");
  }
  return best->handler(request);
}

std::optional<http::Response> Router::ServeQuick(http::Request& request) const {
  const Entry* route = orFallback(routeOf(request));
  // With a fallback that is not quick, an unmatched path goes to a worker, even one that ends as a
  // 405, because the fallback's handler may block.
  if (!route || route->options.quick || request.body_over_limit) return Serve(request);
  return std::nullopt;
}

}  // namespace kiv::server
