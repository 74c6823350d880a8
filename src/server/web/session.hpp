#pragma once
// What the account routes add to the console's frame: the "kiv_session" cookie's attributes,
// the attempt buckets, and the target after signing in.
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "server/server.hpp"

namespace kiv::web {

// Where a sign-in lands when its "next" is no local path.
inline constexpr const char* kDefaultNext = "/rooms";

// The target after signing in: the value when it is a local path (localNext), else "/rooms".
std::string signInNext(std::string_view next);

// True when the browser reached the server over TLS: the configured base URL is https, or a
// proxy on loopback (the peers whose X-Forwarded-For counts) says so with X-Forwarded-Proto.
bool secureRequest(server::Server& server, const http::Request& request);
// The Set-Cookie value of a new session (HttpOnly, SameSite=Lax, 30 days; Secure over TLS),
// and the one that clears it.
std::string sessionCookie(const std::string& session_id, bool secure);
std::string clearingCookie(bool secure);

// One attempt of a kind from the request's IP address and, when the address is not empty, of
// that address: 429 "rate_limited" when either bucket is empty. The address bucket is not
// touched when the IP's refuses.
void allowAttempt(server::Server& server, std::string_view kind, std::string_view address,
                  const http::Request& request);
// One request for a sign-in code from the request's IP address; 429 "rate_limited" past it.
void allowCodeRequest(server::Server& server, const http::Request& request);

}  // namespace kiv::web
