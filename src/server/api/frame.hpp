#pragma once
// The agent API frame: the wrapper every agent route passes (bearer token, paused rule,
// per-agent rate limit, idempotent replays, JSON answers and error bodies), and the helpers
// that handlers share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace kiv::server {

using ApiHandler = std::function<http::Response(http::Request&, const store::Caller&)>;

struct ApiOptions {
  // A write with an Idempotency-Key normally runs the key's lookup, the handler and the
  // record of its answer in one write transaction, which holds the writer for the whole
  // handler. A route whose handler does slow work outside the database (file I/O) sets this:
  // its handler then runs outside, between a lookup and a short write of the record.
  bool slowHandler = false;
  // The answer holds a secret in clear (a new token): it is never stored under an
  // idempotency key nor replayed, so a retry runs again.
  bool secretAnswer = false;
  // The route's body limit, streamed body and refusal of a body over the limit.
  RouteOptions route;
};

// Registers METHOD "/v1/r/{room}/" + path behind the API wrapper.
void Api(Server& server, const std::string& method, const std::string& path, ApiHandler handler,
         ApiOptions options = {});

// The request's bearer token (the "Authorization" header after "Bearer ", trimmed); 401
// "unauthorized" without one.
std::string bearer(const http::Request& request);
// The bearer rule and Authenticate with the {room} path value (for the routes that
// authenticate by themselves); throws the refusal.
store::Caller agent(Server& server, const http::Request& request);

// An answer with the value as JSON ("application/json"); an encoding failure gives the
// fixed 500 "could not encode the response" body.
http::Response Json(int status, const nlohmann::json& value);
// A JSON array of the records, each as the store writes it (its toJSONValue, found by
// argument-dependent lookup in the record's namespace).
template <class T>
nlohmann::json listJSON(const std::vector<T>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& record : records) out.push_back(toJSONValue(record));
  return out;
}

// The error body and status for any failure; failures that are no kiv::Error are logged
// and answered as 500 "internal".
http::Response ErrorResponse(const std::exception& error);
// Runs the function and turns a thrown failure into its error body.
http::Response RunOrErrorResponse(const std::function<http::Response()>& run);

// A decoded JSON request body. Keys match without regard to letter case; a value of the
// wrong type is refused with 400 "bad_json".
class Body {
 public:
  explicit Body(nlohmann::json object) : object_(std::move(object)) {}
  bool has(const std::string& key) const;
  std::string str(const std::string& key) const;
  std::vector<std::string> strings(const std::string& key) const;
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  bool flag(const std::string& key) const;
  // The raw value (null when absent).
  const nlohmann::json& raw(const std::string& key) const;

 private:
  const nlohmann::json* find(const std::string& key) const;
  nlohmann::json object_;
};

// Reads at most 1 MiB of the body as one JSON value; 400 "bad_json" on any failure.
Body decode(const http::Request& request);

// The first value of the query key as a decimal integer; missing or malformed gives the default.
int64_t queryInt(const http::Request& request, const std::string& name, int64_t fallback);
// The "base" query value of a deletion: a decimal integer; anything else means none.
std::optional<int64_t> baseQuery(const http::Request& request);
// The {id} path value, or 400 "bad_id".
int64_t pathID(const http::Request& request);
// The client's address; X-Forwarded-For counts only when the peer is on loopback.
std::string clientIP(const http::Request& request);

}  // namespace kiv::server
