/*
 * Carries a command's call to the room's API and brings back the reply or a KivError. openClient
 * picks a profile and builds a Client; request then builds the URL and headers once and hands each
 * attempt to HttpHandle::send, which runs one libcurl exchange. The callbacks share an Exchange on
 * send's stack and park their exceptions there, since these must not pass through libcurl's C
 * code. send reports a missing answer as TransportError, which request may retry, while other
 * exceptions end the call at once.
 */
#include "base/text.hpp"
#include "client/http.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/json.hpp"
#include "client/format.hpp"
#include "client/records.hpp"
#include "kiv/version.hpp"

namespace kiv::client {
namespace {

// Caps how much of an error body is parsed or quoted. A JSON error longer than this is cut, no
// longer parses, and is reported as plain text.
constexpr size_t kErrorBodyLimit = 65536;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string percent(unsigned char c) { return fmt::format("%{:02X}", c); }

// Form encoding differs from path escaping in its treatment of spaces: "a b+c" becomes "a+b%2Bc",
// so a literal plus stays distinct from a space.
std::string formEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += percent(c);
    }
  }
  return out;
}

// Read and write granularity of streamed bodies.
constexpr long kStreamBuffer = 256 * 1024;

// The state of one exchange, shared with libcurl's callbacks.
struct Exchange {
  // Lets collectBody ask for the status of the response whose body is arriving.
  CURL* curl = nullptr;
  Response* response = nullptr;
  Streams streams;
  uint64_t offset = 0;       // next byte of the source to send
  bool decided = false;      // whether the current response's body goes to the sink
  bool sinking = false;      // a successful body has begun flowing into the sink
  std::exception_ptr failure;  // thrown by a callback; ends the exchange
};

// Receives each piece of a response body. On the first piece after a status line it looks at the
// status to choose between the sink and Response::body, so an error reply never ends up in the
// caller's download. Returning fewer bytes than were offered makes libcurl stop the transfer; send
// then rethrows the stored exception.
size_t collectBody(char* data, size_t size, size_t count, void* target) {
  auto* x = static_cast<Exchange*>(target);
  size_t n = size * count;
  if (x->streams.sink && !x->decided) {
    long status = 0;
    curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
    x->decided = true;
    x->sinking = status < 400;
    if (x->sinking && x->streams.sink->start) {
      try {
        x->streams.sink->start();
      } catch (...) {
        x->failure = std::current_exception();
        return 0;
      }
    }
  }
  if (!x->sinking) {
    x->response->body.append(data, n);
    return n;
  }
  try {
    x->streams.sink->write(data, n);
  } catch (...) {
    x->failure = std::current_exception();
    return 0;
  }
  return n;
}

// Gives libcurl the next piece of a streamed body and moves the offset on by what was really read.
// Returning 0 means the end of the body.
size_t supplyBody(char* buf, size_t size, size_t count, void* target) {
  auto* x = static_cast<Exchange*>(target);
  const BodySource& source = *x->streams.source;
  if (x->offset >= source.size) return 0;
  // Never asks the source for bytes past its announced size, which was already sent as the content
  // length.
  size_t cap = static_cast<size_t>(std::min<uint64_t>(size * count, source.size - x->offset));
  try {
    size_t n = source.read(x->offset, buf, cap);
    // A source that runs dry early must fail here: a plain 0 would look like a normal end of the
    // body.
    if (n == 0) throw std::runtime_error("the request body ended before its announced size");
    x->offset += n;
    return n;
  } catch (...) {
    x->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl rewinds the body when it must send it again on a fresh connection.
int seekBody(void* target, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(target);
  // Only absolute positions are supported, because the offset is simply overwritten.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  x->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Keeps the headers of the last response only: a redirect or an interim 100 starts over.
size_t collectHeader(char* data, size_t size, size_t count, void* target) {
  auto* x = static_cast<Exchange*>(target);
  auto* headers = &x->response->headers;
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    // The sink decision belongs to one response, so the next body has to look at its own status.
    x->decided = false;
    return size * count;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It still has to be reported as fully
  // consumed, or libcurl would abort.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  // Header names are case-insensitive; lower case gives Response::header one spelling to look up.
  // A repeated header keeps its last value.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  (*headers)[name] = trimSpace(line.substr(colon + 1));
  return size * count;
}

// Created as a function-local static in the HttpHandle constructor, so the global set-up runs
// once, before the first handle exists.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// A whole number of seconds, as "Retry-After" carries it; nullopt for dates or junk.
std::optional<int64_t> retryAfter(const std::string& value) {
  // At most nine digits, so the value is 999999999 at the highest and cannot overflow.
  if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), ::isdigit)) return std::nullopt;
  return parseInt(value);
}

// Builds the error from a JSON object when the server sent one. Anything else, including valid
// JSON that is not an object, takes the fallback: a 502 with an HTML page becomes code "http_502"
// with the trimmed page as its message and an empty object as its body.
KivError errorFromResponse(const Response& response) {
  std::string text = response.body.substr(0, kErrorBodyLimit);
  int status = static_cast<int>(response.status);
  nlohmann::json body;
  try {
    body = parseJSON(text);
  } catch (const JSONError&) {
  }
  if (body.is_object()) {
    return KivError(status, textOrEmpty(body, "error"), textOrEmpty(body, "message"), body);
  }
  return KivError(status, fmt::format("http_{}", status), std::string(trimSpace(text)), nlohmann::json::object());
}

}  // namespace

// The base class is initialised first, so what() is composed before code and message are moved
// into the members.
KivError::KivError(int status, std::string code, std::string message, nlohmann::json body)
    : std::runtime_error(code + ": " + message),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      body_(std::move(body)) {}

// Checks the exception itself, then follows nested exceptions inwards by recursion, so the
// outermost KivError wins. A nested exception not derived from std::exception ends the search.
const KivError* kivErrorIn(const std::exception& error) {
  if (const auto* kiv = dynamic_cast<const KivError*>(&error)) return kiv;
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
    try {
      std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception& inner) {
      // The exception object outlives this handler: the nested pointer above keeps it alive.
      return kivErrorIn(inner);
    } catch (...) {
    }
  }
  return nullptr;
}

bool retryable(const std::exception& error) {
  const KivError* kiv = kivErrorIn(error);
  if (!kiv) return false;
  // Status 0 is what request assigns when no answer arrived. The other values match the ones
  // request itself retries; keep both lists in step.
  int s = kiv->status();
  return s == 0 || s == 429 || s == 502 || s == 503 || s == 504;
}

std::string Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

// Sixteen random bytes, two hex digits each. Fails rather than falling back to a weaker source.
std::string newKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Leaves characters that are legal in a path segment as they are and escapes the rest, "/"
// included: "a b/c" becomes "a%20b%2Fc", which is still one segment.
std::string escapeSegment(const std::string& segment) {
  std::string out;
  for (unsigned char c : segment) {
    bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    out += keep ? std::string(1, static_cast<char>(c)) : percent(c);
  }
  return out;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Whole segments are compared, so names such as "..." or ".a" pass.
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string escapePath(const std::string& path) {
  if (hasDotSegment(path)) {
    throw std::runtime_error(fmt::format("bad path {}: \".\" and \"..\" segments are not allowed", quote(path)));
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // For the last segment slash is npos; the huge count that results is clamped by substr to the
    // end of the string. Empty segments are kept, so "a//b" stays "a//b".
    out += escapeSegment(path.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    if (!out.empty()) out += '&';
    out += formEscape(key) + "=" + formEscape(value);
  }
  return out;
}

std::string userAgent() { return std::string("kiv/") + kiv::Version(); }

HttpHandle::HttpHandle() {
  static CurlGlobal global;
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("could not start the HTTP client");
}

HttpHandle::~HttpHandle() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Response HttpHandle::send(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
                          std::optional<std::string_view> body, Seconds timeout, Streams streams) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Clears the options of the previous exchange, such as its method, body and callbacks, but keeps
  // open connections for reuse.
  curl_easy_reset(curl);
  Response response;
  Exchange x;
  x.curl = curl;
  x.response = &response;
  x.streams = streams;
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals for its time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // Like the usual proxy rules of HTTP clients: the environment decides, but never for loopback.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  if (streams.sink) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kStreamBuffer);
  // Rounded up because libcurl reads 0 as no limit: 0.0004 seconds becomes 1 ms instead of
  // unlimited. The limit covers the whole transfer, body included.
  auto ms = static_cast<long>(std::ceil(timeout.count() * 1000));
  if (ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  if (method == "HEAD") {
    // Without this libcurl would wait for a body that a HEAD reply never has.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method's name; the options further down decide whether and how a body is
    // sent.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // A body of our own never waits for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  if (body) {
    // libcurl keeps the pointer without copying, so the caller's bytes must live until the
    // transfer ends. The explicit size allows zero bytes inside the body.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (streams.source) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(streams.source->size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, supplyBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &x);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &x);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kStreamBuffer);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  // The list is not copied by libcurl either, so it can be freed only after the transfer.
  curl_slist_free_all(list);
  // Comes before the check of rc, because a callback's failure also makes libcurl report an error,
  // and that generic text would hide the real cause.
  if (x.failure) std::rethrow_exception(x.failure);
  if (rc != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    // Deliberately not a TransportError: request would catch that and retry, although the sink
    // already holds part of the body.
    if (x.sinking) throw std::runtime_error("the download broke off: " + text);
    throw TransportError(text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Sleeps for real until setSleep replaces the function. Holding the handle through a unique_ptr
// keeps Client movable although HttpHandle cannot be copied.
Client::Client(std::string name, Profile profile)
    : sleep_([](Seconds s) { std::this_thread::sleep_for(s); }),
      name_(std::move(name)),
      profile_(std::move(profile)),
      http_(std::make_unique<HttpHandle>()) {}

// Trailing slashes of the configured URL are dropped so that none is doubled before "v1". The room
// is escaped as a single segment, while the path keeps its slashes. Throws through escapePath on
// dot segments.
std::string Client::url(const std::string& path, const Query& query) const {
  std::string base = profile_.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = base + "/v1/r/" + escapeSegment(profile_.room) + "/" + escapePath(path);
  if (!query.empty()) out += "?" + encodeQuery(query);
  return out;
}

Response Client::request(const std::string& method, const std::string& path, const Query& query,
                         const std::optional<nlohmann::json>& body, Seconds timeout,
                         std::optional<std::string_view> raw, int attempts, Streams streams) {
  std::string target = url(path, query);
  std::string json;
  std::optional<std::string_view> payload;
  std::vector<std::string> headers = {"Authorization: Bearer " + profile_.token, "User-Agent: " + userAgent()};
  if (body) {
    // Invalid UTF-8 in a string is replaced instead of making dump throw.
    json = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The payload is only a view, so json is declared outside the loop's scope and must stay
    // unchanged through every attempt.
    payload = json;
    headers.push_back("Content-Type: application/json");
  } else if (raw || streams.source) {
    // With a streamed source and no raw bytes the payload stays empty, which makes send turn to
    // the source.
    payload = raw;
    headers.push_back("Content-Type: application/octet-stream");
  }
  // Made once, before the loop: a fresh key per attempt would keep the server from recognising a
  // repeated write.
  if (method != "GET" && method != "HEAD") headers.push_back("Idempotency-Key: " + newKey());

  std::optional<KivError> last;
  for (int i = 0; i < attempts; ++i) {
    // Back-off before the second attempt is 2 seconds, before the third 4.
    if (i > 0) sleep_(Seconds(std::pow(2.0, i)));
    Response response;
    try {
      response = http_->send(method, target, headers, payload, timeout, streams);
    } catch (const TransportError& e) {
      // Kept rather than thrown, so that the last failure is reported once the attempts run out.
      last = KivError(0, "unreachable", fmt::format("{}: {}", profile_.url, e.what()));
      continue;
    }
    if (response.status < 400) return response;
    last = errorFromResponse(response);
    long s = response.status;
    if (s != 429 && s != 502 && s != 503 && s != 504) throw *last;
    // This wait adds to the back-off: "Retry-After: 5" on the first attempt means 5 + 2 seconds
    // before the second. After the final attempt there is nothing to wait for.
    if (auto wait = retryAfter(response.header("retry-after")); wait && i + 1 < attempts) {
      sleep_(Seconds(static_cast<double>(*wait)));
    }
  }
  // Reached only when attempts is zero or negative.
  if (!last) throw KivError(0, "unreachable", profile_.url + ": no attempt was made");
  throw *last;
}

void Client::callWith(const std::string& method, const std::string& path, const Query& query,
                      const std::optional<nlohmann::json>& body, Seconds timeout, nlohmann::json* result,
                      int attempts) {
  Response response = request(method, path, query, body, timeout, std::nullopt, attempts);
  // Without a result the body is ignored, so it need not be JSON.
  if (!result) return;
  try {
    *result = parseJSON(response.body, kMaxJSONDepth, false);
  } catch (const std::exception& e) {
    // A reply that cannot be decoded is a plain runtime_error, not a KivError, and is not retried:
    // the server has already carried out the request.
    throw std::runtime_error(fmt::format("decode the reply to {} {}: {}", method, path, jsonComplaint(e)));
  }
}

void Client::Call(const std::string& method, const std::string& path, const Query& query,
                  const std::optional<nlohmann::json>& body, nlohmann::json* result) {
  callWith(method, path, query, body, kCallTimeout, result, kCallAttempts);
}

Client openClient(const std::string& requested) {
  Config config = loadConfig();
  std::string name = requested;
  if (name.empty()) {
    const char* env = std::getenv("KIV_PROFILE");
    // A variable that is set but empty counts as unset and falls through to the default.
    name = env ? env : "";
  }
  if (name.empty()) name = config.default_name;
  auto it = config.profiles.find(name);
  // A name that was asked for but does not exist is an error below; it never falls back to another
  // profile, which could address the wrong room.
  if (it != config.profiles.end()) return Client(name, it->second);
  if (name.empty()) {
    throw std::runtime_error(
        "no kiv profile yet: connect this agent with `kiv join <code> --url <server>` (see the room's Agents page)");
  }
  throw std::runtime_error(fmt::format("no kiv profile {} (kiv profiles lists them)", quote(name)));
}

}  // namespace kiv::client
