// Request targets decoded as the network core does, then routed by a router holding the kinds of
// patterns the server uses.
//
// Input: the method, a zero byte, the request target.
#include <string>

#include "fuzz/input.hpp"
#include "server/router.hpp"
#include "server/target.hpp"

namespace {

using kiv::fuzz::check;
using kiv::http::Request;
using kiv::http::Response;

// Answers with the pattern it serves, after checking that every {name} of it has its value.
kiv::server::Handler answer(std::string pattern, std::vector<std::string> names, bool rest_may_be_empty = false) {
  return [pattern, names, rest_may_be_empty](Request& request) {
    for (const auto& name : names) {
      const std::string& value = request.param(name);
      check(!value.empty() || (rest_may_be_empty && name == names.back()), "a matched {name} has a value");
      check(request.params.count(name) == 1, "a matched {name} is set");
    }
    return kiv::http::Text(200, pattern);
  };
}

const kiv::server::Router& router() {
  static const kiv::server::Router* r = [] {
    auto* r = new kiv::server::Router;
    const std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
        {"GET /{$}", {}},
        {"GET /healthz", {}},
        {"GET /static/", {}},
        {"GET /dl/{file}", {"file"}},
        {"POST /v1/join", {}},
        {"GET /v1/r/{room}/events", {"room"}},
        {"POST /v1/r/{room}/messages", {"room"}},
        {"GET /v1/r/{room}/messages/{id}", {"room", "id"}},
        {"DELETE /v1/r/{room}/messages/{id}", {"room", "id"}},
        {"GET /v1/r/{room}/docs/{path...}", {"room", "path"}},
        {"PUT /v1/r/{room}/docs/{path...}", {"room", "path"}},
        {"PATCH /v1/r/{room}/docs/{path...}", {"room", "path"}},
        {"GET /v1/r/{room}/blobs/{ref...}", {"room", "ref"}},
        {"HEAD /v1/r/{room}/chunks/{sha}", {"room", "sha"}},
        {"PUT /v1/r/{room}/chunks/{sha}", {"room", "sha"}},
        {"GET /r/{room}/", {"room"}},
        {"GET /r/{room}/docs", {"room"}},
        {"POST /r/{room}/docs", {"room"}},
    };
    // Like a trailing "/", a {name...} also matches the empty rest of a path.
    for (const auto& [pattern, names] : routes) r->Handle(pattern, answer(pattern, names, pattern.ends_with("...}")));
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = kiv::fuzz::pieces(data, size, 2);
  Request request;
  request.method = parts[0];
  request.target = parts[1];
  if (!kiv::http::decodeTarget(request.target, request)) return 0;
  check(!request.segments.empty(), "a decoded path has a segment");
  const auto& r = router();
  Request fresh = request;
  bool quick = r.Route(request).quick;
  Response response = r.Serve(request);
  Response searched = r.Serve(fresh);
  check(searched.status == response.status && searched.body == response.body,
        "the route found once answers as a fresh search");
  check(response.status == 200 || response.status == 404 || response.status == 405, "routing answers 200, 404 or 405");
  check((response.status == 200) != quick, "only an unmatched request is quick here");
  if (response.status == 405) check(!response.header("Allow").empty(), "a 405 names the allowed methods");
  for (const auto& [key, value] : request.query) request.queryValue(key);
  return 0;
}
