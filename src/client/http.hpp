#pragma once
// The one path from a command to the server's agent API: URL building, bearer token,
// idempotency key, User-Agent, per-call time-outs, retries with back-off, and KivError.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/config.hpp"

namespace kiv::client {

// A failed API call. Status 0 with code "unreachable" when no answer arrived; otherwise the
// HTTP status with the server's "error" and "message", or "http_<status>" and the body text.
class KivError : public std::runtime_error {
 public:
  KivError(int status, std::string code, std::string message, nlohmann::json body = nullptr);
  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The decoded JSON error body, for commands that read extra members; null when there was none.
  const nlohmann::json& body() const { return body_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
  nlohmann::json body_;
};

// The KivError that the error is or wraps (std::nested_exception), or nullptr. The pointer stays
// valid as long as `error` does.
const KivError* kivErrorIn(const std::exception& error);

// True for unreachable servers and 429, 502, 503, 504: worth another try later.
bool retryable(const std::exception& error);

using Query = std::map<std::string, std::string>;  // keys come out sorted, as the encoding wants

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last response's only
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// 32 lowercase hex digits from the secure random source.
std::string newKey();
// Each "/"-separated segment escaped as a URL path segment, joined with "/" again. A path with a
// "." or ".." segment is refused ("bad path ..."): URL rules resolve them away, so the request
// would address another route than the one named.
std::string escapePath(const std::string& path);
// Whether a "/"-separated segment of the path is "." or "..".
bool hasDotSegment(std::string_view path);
std::string escapeSegment(const std::string& segment);
// Standard form encoding in key order; "" for an empty query.
std::string encodeQuery(const Query& query);

// A request body read piece by piece instead of held whole: `read` copies up to `cap` bytes
// starting at `offset` into `buf` and gives how many it copied, fewer than asked only at the end.
// Every attempt of a call reads it again from offset 0. A read that throws ends the call with
// its error, without another attempt.
struct BodySource {
  uint64_t size = 0;
  std::function<size_t(uint64_t offset, char* buf, size_t cap)> read;
};

// Where the body of a successful response (status below 400) goes instead of Response::body;
// error bodies still go there. `start` runs when such a body begins, before its first piece,
// once per attempt that gets one; `write` takes the pieces in order. A callback that throws ends
// the call with its error. A connection that breaks once a successful body has begun ends the
// call too ("the download broke off: ..."): what was written cannot be taken back by a retry.
struct BodySink {
  std::function<void()> start;
  std::function<void(const char* data, size_t n)> write;
};

// The streamed parts of one exchange; either may be absent.
struct Streams {
  const BodySource* source = nullptr;
  const BodySink* sink = nullptr;
};

using Seconds = std::chrono::duration<double>;
constexpr Seconds kCallTimeout{30};
constexpr int kCallAttempts = 3;

// Holds one libcurl handle, reused by every exchange of this client (one at a time).
class HttpHandle {
 public:
  HttpHandle();
  ~HttpHandle();
  HttpHandle(const HttpHandle&) = delete;
  HttpHandle& operator=(const HttpHandle&) = delete;

  // One exchange. A time-out of zero means none. Throws TransportError when no answer arrived.
  // The body is `body` when given, else the stream's source when given, else none.
  Response send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                std::optional<std::string_view> body, Seconds timeout, Streams streams = {});

 private:
  void* curl_;
};

// The text of a transport failure (connection refused, time-out ...), from the HTTP library.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open connection to one room with one profile.
class Client {
 public:
  Client(std::string name, Profile profile);

  const std::string& name() const { return name_; }
  const Profile& profile() const { return profile_; }

  // The low-level call: every attempt sends the same Idempotency-Key (none for GET and HEAD).
  // Returns a response below 400; throws KivError otherwise or when the server stays unreachable.
  // The body is the JSON body, else the raw bytes, else the streamed source (both raw forms as
  // "application/octet-stream"); a sink takes a successful response's body.
  Response request(const std::string& method, const std::string& path, const Query& query,
                   const std::optional<nlohmann::json>& body, Seconds timeout,
                   std::optional<std::string_view> raw, int attempts, Streams streams = {});

  // request, then the first JSON value of the body decoded into *result (when given).
  void callWith(const std::string& method, const std::string& path, const Query& query,
                const std::optional<nlohmann::json>& body, Seconds timeout, nlohmann::json* result, int attempts);

  // callWith with 30 s and 3 attempts.
  void Call(const std::string& method, const std::string& path, const Query& query,
            const std::optional<nlohmann::json>& body, nlohmann::json* result);

  std::string url(const std::string& path, const Query& query) const;

  // Waits between attempts go through this; tests replace it to record the waits.
  void setSleep(std::function<void(Seconds)> sleep) { sleep_ = std::move(sleep); }

 private:
  std::function<void(Seconds)> sleep_;
  std::string name_;
  Profile profile_;
  std::unique_ptr<HttpHandle> http_;
};

// The profile named `name`, or KIV_PROFILE, or the configuration's default.
Client openClient(const std::string& name);

// "kiv/" and the version string.
std::string userAgent();

}  // namespace kiv::client
