#pragma once
// What every web handler of people's accounts shares: the "kiv_session" cookie, the signed-in
// person of a request, CSRF checks of posted forms, the attempt buckets, the rule for the
// "next" target after signing in, and form and query encoding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"
#include "server/server.hpp"

namespace kiv::web {

inline constexpr const char* kSessionCookie = "kiv_session";
// Where a sign-in lands when its "next" is no local path.
inline constexpr const char* kDefaultNext = "/rooms";
// The most bytes a sign-in or account form may post.
inline constexpr size_t kFormBodyLimit = 16384;

// The signed-in person of a request.
struct WebUser {
  int64_t ID = 0;
  std::string Email;
  std::string CSRF;
};

// A decoded form body (application/x-www-form-urlencoded; '+' as blank). A malformed body
// reads as having no fields.
class Form {
 public:
  explicit Form(std::string_view body);
  // The first value of the field; "" when missing.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The target after signing in: the value when it is a path of this site, else "/rooms". A
// path must begin with one "/" not followed by "/" or "\", and holds no control character
// (browsers drop tabs and line breaks, which would turn "/\t/host" into "//host").
std::string safeNext(std::string_view next);

// Query escaping: unreserved bytes stay, a blank becomes "+", every other byte %XX.
std::string queryEscape(std::string_view text);

// A 303 redirect to a local target.
http::Response redirect(const std::string& location);

// True when the browser reached the server over TLS: the configured base URL is https, or a
// proxy on loopback says so with X-Forwarded-Proto.
bool secureRequest(server::Server& server, const http::Request& request);
// The Set-Cookie value of a new session (30 days), and the one that clears it.
std::string sessionCookie(const std::string& session_id, bool secure);
std::string clearingCookie(bool secure);
// The value of the first cookie of that name; "" when none.
std::string cookieValue(const http::Request& request, std::string_view name);

// The person whose live session the request's cookie names.
std::optional<WebUser> currentUser(server::Server& server, const http::Request& request);
// True when the posted form's "csrf" field (the body only) equals the person's token,
// compared in constant time.
bool validCSRF(const http::Request& request, const WebUser& user);

// One attempt of a kind from the request's IP address and, when the address is not empty, of
// that address: 429 "rate_limited" when either bucket is empty. The address bucket is not
// touched when the IP's refuses.
void allowAttempt(server::Server& server, std::string_view kind, std::string_view address, const http::Request& request);
// One request for a sign-in code from the request's IP address; 429 "rate_limited" past it.
void allowCodeRequest(server::Server& server, const http::Request& request);

}  // namespace kiv::web
