/*
 * Puts the routes registered through Api behind one sequence: authenticate, apply the pause and
 * rate rules, then run the handler or replay a stored answer. Refusals travel as thrown Errors and
 * become JSON bodies in ErrorResponse, so handlers and the parsing helpers can simply throw. The
 * access checks come before the idempotency lookup, so a replay also needs a valid token and
 * counts against the rate. Handlers read their input through decode and Body, which check types
 * field by field.
 */
#include "server/api/frame.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/rate.hpp"
#include "base/text.hpp"
#include "store/access.hpp"
#include "store/idempotency.hpp"
#include "base/log.hpp"
#include "store/util.hpp"

namespace kiv::server {

namespace {

// Spelled out as text because it is sent when the encoder itself has failed.
constexpr char kEncodeFailure[] = R"({"error":"internal","message":"could not encode the response"})";

// Bytes go to tolower as unsigned char, since a negative char is undefined there.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Being noreturn lets integer end in a call to it without a return value.
[[noreturn]] void badType(const std::string& key, const char* want) {
  throw Fail(400, "bad_json", "the body must be JSON: the value of \"{}\" must be {}", key, want);
}

}  // namespace

http::Response Json(int status, const nlohmann::json& value) {
  http::Response r;
  try {
    r.body = store::toJSON(value);
    r.status = status;
  } catch (const std::exception&) {
    r.body = kEncodeFailure;
    r.status = 500;
  }
  r.set("Content-Type", "application/json");
  return r;
}

http::Response ErrorResponse(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) {
    nlohmann::json body = {{"error", e->code()}, {"message", e->message()}};
    // An extra field called "error" or "message" would replace the one set above.
    for (const auto& [k, v] : e->extra().items()) body[k] = v;
    // The operator has to free space; the refused caller cannot.
    if (e->code() == "disk_full") Log("refused a write: {}", e->message());
    return Json(e->status(), body);
  }
  // The failure's own text goes only to the log; the client gets a fixed message.
  Log("internal error: {}", error.what());
  return Json(500, {{"error", "internal"}, {"message", "internal error"}});
}

// Only types derived from std::exception are caught; anything else thrown passes through.
http::Response RunOrErrorResponse(const std::function<http::Response()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return ErrorResponse(e);
  }
}

namespace {

// The refusal of an authenticated caller: thrown for a paused agent's write, given for a caller
// over its rate; nothing when the request may go on.
std::optional<http::Response> refusal(Server& server, const store::Caller& caller, bool reads) {
  // Tested before the limiter is asked, so a paused agent's refused writes use up none of its
  // rate.
  if (!reads && caller.Paused)
    throw Fail(403, "paused", "this agent is paused by its room; it can read but not write");
  if (server.limiter().Allow("agent:" + std::to_string(caller.ActorID), kAgentRequests.per_second,
                              kAgentRequests.burst))
    return std::nullopt;
  auto r = ErrorResponse(Fail(429, "rate_limited", "too many requests; slow down"));
  r.set("Retry-After", "2");
  return r;
}

// A GET route answers HEAD too; both only read, so neither is refused to a paused agent nor
// replayed or stored under an idempotency key.
bool readOnly(const http::Request& request) { return request.method == "GET" || request.method == "HEAD"; }

}  // namespace

std::string bearer(const http::Request& request) {
  std::string auth = request.header("Authorization");
  // The match is exact, so "bearer x" is refused. The 7 below is the length of "Bearer "; a blank
  // rest gives an empty token, which is returned and not refused here.
  if (!auth.starts_with("Bearer "))
    throw Fail(401, "unauthorized", "send Authorization: Bearer <token>");
  return std::string(trimSpace(std::string_view(auth).substr(7)));
}

store::Caller agent(Server& server, const http::Request& request) {
  return store::Authenticate(server.store(), bearer(request), request.param("room"));
}

namespace {

// The stored answer to a retried write, byte for byte.
http::Response replay(store::StoredReply stored) {
  // Only status and body are stored, so the content type is set again here and other headers of
  // the first answer are not repeated.
  http::Response r;
  r.status = stored.status;
  r.body = std::move(stored.body);
  r.set("Content-Type", "application/json");
  r.set("Idempotent-Replay", "true");
  return r;
}

// Answers worth replaying: refusals are, failures of the server and rate refusals are not
// (a retry may then succeed), nor answers that are no plain body.
bool kept(const http::Response& r) {
  // For example, a 404 is kept and replayed, while a 503 is not, so its retry runs the handler
  // again.
  return r.status < 500 && r.status != 429 && !r.suspend && !r.stream && !r.files;
}

}  // namespace

void Api(Server& server, const std::string& method, const std::string& path, ApiHandler handler, ApiOptions options) {
  Server* s = &server;
  // The route outlives this call, so the handler and options are captured by copy and the server
  // by pointer.
  server.router().Handle(method + " /v1/r/{room}/" + path, [s, handler, options](http::Request& request) {
    bool reads = readOnly(request);
    // An empty key switches replay off: reads, routes with a secret answer and requests without
    // the header all take the plain run below.
    std::string key = reads || options.secretAnswer ? "" : request.header("Idempotency-Key");
    std::optional<store::Caller> caller;
    try {
      caller = agent(*s, request);
      // Because this comes before the lookup, an agent paused since its first try gets the 403 and
      // not the stored answer.
      if (auto refused = refusal(*s, *caller, reads)) return std::move(*refused);
    } catch (const std::exception& e) {
      return ErrorResponse(e);
    }
    // Turns a thrown refusal into an ordinary answer, so that it too can be recorded and replayed.
    auto run = [&] { return RunOrErrorResponse([&] { return handler(request, *caller); }); };
    if (key.empty()) return run();
    store::Store& st = s->store();
    const int64_t actor = caller->ActorID;
    if (options.slowHandler) {
      try {
        // Nothing holds the key between this lookup and the record below, so a handler with
        // slowHandler must tolerate two runs for one key.
        if (auto stored = store::FindReply(st, actor, key)) return replay(std::move(*stored));
      } catch (const std::exception& e) {
        return ErrorResponse(e);
      }
      http::Response r = run();
      if (kept(r)) store::RememberReply(st, actor, key, r.status, r.body);
      return r;
    }
    // The handler's own writes nest in this transaction, so its changes and the record of its
    // answer commit together, and a second request with the key waits for the first and is
    // then answered from the record.
    return RunOrErrorResponse([&] {
      return st.Write([&](store::Tx& tx) {
        if (auto stored = store::FindReply(tx, actor, key)) return replay(std::move(*stored));
        http::Response r = run();
        if (kept(r)) store::RememberReply(tx, actor, key, r.status, r.body);
        return r;
      });
    });
  }, options.route);
}

bool Body::has(const std::string& key) const { return find(key) != nullptr; }

// A key set to null counts as absent: {"base": null} and {} both give nullopt from integer. The
// lookup is exact and decode lower-cases the keys, so callers must ask for lower-case names.
const nlohmann::json* Body::find(const std::string& key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Body::str(const std::string& key) const {
  const auto* v = find(key);
  if (!v) return {};
  if (!v->is_string()) badType(key, "text");
  return v->get<std::string>();
}

std::vector<std::string> Body::strings(const std::string& key) const {
  const auto* v = find(key);
  std::vector<std::string> out;
  if (!v) return out;
  if (!v->is_array()) badType(key, "a list of text");
  // One item of another type refuses the whole list; nothing is skipped.
  for (const auto& item : *v) {
    if (!item.is_string()) badType(key, "a list of text");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<int64_t> Body::integer(const std::string& key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  // Unsigned has to be tested first, because is_number_integer is true for it as well and a value
  // from 2^63 up would turn negative. Such a value falls through to the refusal at the end.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  } else if (v->is_number_float()) {
    // Whole numbers within int64_t only: converting anything beyond is undefined.
    double d = v->get<double>();
    // The lower bound, -2^63, fits int64_t, but 2^63 is one past its maximum, hence >= on one side
    // and < on the other. So 3.0 gives 3, while 3.5 and 1e19 are refused.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) return static_cast<int64_t>(d);
  }
  badType(key, "a whole number");
}

std::optional<double> Body::number(const std::string& key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) badType(key, "a number");
  return v->get<double>();
}

// Only JSON booleans pass; 1 or "true" is refused, not read as yes.
bool Body::flag(const std::string& key) const {
  const auto* v = find(key);
  if (!v) return false;
  if (!v->is_boolean()) badType(key, "true or false");
  return v->get<bool>();
}

const nlohmann::json& Body::raw(const std::string& key) const {
  // Static because a reference to it is returned. A found value is a reference into this Body,
  // which must outlive its use.
  static const nlohmann::json kNull;
  if (!object_.is_object()) return kNull;
  auto it = object_.find(key);
  return it == object_.end() ? kNull : *it;
}

Body decode(const http::Request& request) {
  std::string_view body = std::string_view(request.body).substr(0, http::kJSONBodyLimit);
  nlohmann::json value;
  try {
    value = parseJSON(body, kMaxJSONDepth, false);
  } catch (const JSONError& e) {
    throw Fail(400, "bad_json", "the body must be JSON: {}", e.what());
  }
  // A body of plain null acts as an empty object, so its fields all read as absent.
  if (value.is_null()) return Body(nlohmann::json::object());
  if (!value.is_object())
    throw Fail(400, "bad_json", "the body must be JSON: expected an object, got {}", value.type_name());
  // Later spellings of a key replace earlier ones, whatever their letter case.
  nlohmann::json folded = nlohmann::json::object();
  // The parsed object iterates in byte order of its keys, not in the order sent. Capitals sort
  // first, so of "Sha" and "sha" the value of "sha" wins.
  for (auto& [k, v] : value.items()) folded[lower(k)] = v;
  return Body(std::move(folded));
}

int64_t queryInt(const http::Request& request, const std::string& name, int64_t fallback) {
  auto v = request.queryValue(name);
  if (!v) return fallback;
  return parseInt(*v).value_or(fallback);
}

std::optional<int64_t> baseQuery(const http::Request& request) {
  auto v = request.queryValue("base");
  if (!v) return std::nullopt;
  return parseInt(*v);
}

int64_t pathID(const http::Request& request) {
  auto id = parseInt(request.param("id"));
  if (!id) throw Fail(400, "bad_id", "the id must be a number");
  return *id;
}

std::string clientIP(const http::Request& request) {
  const std::string& peer = request.peer;
  // A loopback peer is taken for a local proxy that passes the client's address on. The last form
  // is IPv4 loopback written as IPv6.
  bool loopback = peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
  if (loopback) {
    std::string fwd = request.header("X-Forwarded-For");
    // The first entry of the list counts: "a, b" gives "a". Without a comma, find gives npos and
    // substr takes the whole header.
    if (!fwd.empty()) return std::string(trimSpace(std::string_view(fwd).substr(0, fwd.find(','))));
  }
  return peer;
}

}  // namespace kiv::server
