/*
 * Holds the rules the account routes share: where a sign-in lands, how the session cookie is set
 * and cleared, and how often attempts may be made. The counts live in the server's limiter under
 * string keys. A refusal is thrown as a 429, so callers check before costly work and where the
 * throw is caught.
 */
#include "server/web/session.hpp"

#include <fmt/core.h>

#include "server/api/frame.hpp"
#include "server/web/web.hpp"
#include "store/accounts.hpp"
#include "store/error.hpp"

namespace kiv::web {

namespace {

struct Bucket {
  double rate;
  double burst;
};
constexpr Bucket kAttemptsPerIP{0.1, 10};
// An IP's bucket holds 10 and an address's 8, so attempts on one address from many IPs still meet
// a limit.
constexpr Bucket kAttemptsPerAddress{0.02, 8};
constexpr Bucket kCodeRequestsPerIP{0.1, 5};

Error tooMany() { return Fail(429, "rate_limited", "too many attempts; wait a few minutes"); }

// The peers whose forwarding headers count (as for the client's address).
bool trustedProxy(const http::Request& request) {
  const std::string& peer = request.peer;
  // The last prefix is IPv4 loopback as a dual-stack socket reports it.
  return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
}

}  // namespace

std::string signInNext(std::string_view next) {
  std::string local = localNext(next);
  // A "/" counts only when next spelled it out: next "/" stays "/", while any other value that
  // localNext turns into "/" gives "/rooms".
  return local == "/" && next != "/" ? kDefaultNext : local;
}

bool secureRequest(server::Server& server, const http::Request& request) {
  if (server.secure()) return true;
  return trustedProxy(request) && http::equalsIgnoreCase(request.header("X-Forwarded-Proto"), "https");
}

std::string sessionCookie(const std::string& session_id, bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly;{} SameSite=Lax", kSessionCookie, session_id,
                     static_cast<int64_t>(store::kWebSessionSeconds), secure ? " Secure;" : "");
}

std::string clearingCookie(bool secure) {
  // Path must match sessionCookie's, or the browser would keep the old cookie.
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly;{} SameSite=Lax", kSessionCookie, secure ? " Secure;" : "");
}

void allowAttempt(server::Server& server, std::string_view kind, std::string_view address,
                  const http::Request& request) {
  server::Limiter& limiter = server.limiter();
  // The kind is part of the key, so "code" attempts do not drain the "password" bucket.
  std::string ip_key = fmt::format("{}-ip:{}", kind, server::clientIP(request));
  if (!limiter.Allow(ip_key, kAttemptsPerIP.rate, kAttemptsPerIP.burst)) throw tooMany();
  if (address.empty()) return;
  std::string address_key = fmt::format("{}-email:{}", kind, address);
  if (!limiter.Allow(address_key, kAttemptsPerAddress.rate, kAttemptsPerAddress.burst)) throw tooMany();
}

void allowCodeRequest(server::Server& server, const http::Request& request) {
  if (!server.limiter().Allow("login:" + server::clientIP(request), kCodeRequestsPerIP.rate, kCodeRequestsPerIP.burst))
    throw tooMany();
}

}  // namespace kiv::web
