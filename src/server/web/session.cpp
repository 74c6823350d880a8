#include "server/web/session.hpp"

#include <openssl/crypto.h>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <fmt/core.h>

#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "store/accounts.hpp"
#include "store/error.hpp"

namespace kiv::web {

using server::clientIP;
using server::Handler;
using server::Limiter;
using server::RouteOptions;
using server::Server;

namespace {

struct Bucket {
  double rate;
  double burst;
};
constexpr Bucket kAttemptsPerIP{0.1, 10};
constexpr Bucket kAttemptsPerAddress{0.02, 8};
constexpr Bucket kCodeRequestsPerIP{0.1, 5};

Error tooMany() { return Fail(429, "rate_limited", "too many attempts; wait a few minutes"); }

bool isLoopback(const std::string& peer) {
  return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
}

}  // namespace

Form::Form(std::string_view body) {
  try {
    boost::urls::params_view params(body, boost::urls::encoding_opts(true));
    for (auto param : params) fields_.emplace_back(param.key, param.has_value ? param.value : "");
  } catch (const std::exception&) {
    fields_.clear();
  }
}

std::string Form::value(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return "";
}

bool Form::has(std::string_view name) const {
  for (const auto& field : fields_)
    if (field.first == name) return true;
  return false;
}

std::string safeNext(std::string_view next) {
  if (next.empty() || next[0] != '/') return kDefaultNext;
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return kDefaultNext;
  for (unsigned char c : next)
    if (c < 0x20 || c == 0x7f) return kDefaultNext;
  return std::string(next);
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

http::Response redirect(const std::string& location) {
  http::Response r;
  r.status = 303;
  r.set("Location", location);
  r.set("Cache-Control", "no-store");
  return r;
}

bool secureRequest(Server& server, const http::Request& request) {
  if (server.secure()) return true;
  return isLoopback(request.peer) && http::equalsIgnoreCase(request.header("X-Forwarded-Proto"), "https");
}

std::string sessionCookie(const std::string& session_id, bool secure) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly;{} SameSite=Lax", kSessionCookie, session_id,
                     static_cast<int64_t>(store::kWebSessionSeconds), secure ? " Secure;" : "");
}

std::string clearingCookie(bool secure) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly;{} SameSite=Lax", kSessionCookie, secure ? " Secure;" : "");
}

std::string cookieValue(const http::Request& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (!http::equalsIgnoreCase(header.name, "Cookie")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

std::optional<WebUser> currentUser(Server& server, const http::Request& request) {
  std::string id = cookieValue(request, kSessionCookie);
  if (id.empty()) return std::nullopt;
  auto session = store::WebSession(server.store(), id);
  if (!session) return std::nullopt;
  return WebUser{session->UserID, session->Email, session->CSRF};
}

bool validCSRF(const http::Request& request, const WebUser& user) {
  std::string posted = Form(request.body).value("csrf");
  if (posted.empty() || posted.size() != user.CSRF.size()) return false;
  return CRYPTO_memcmp(posted.data(), user.CSRF.data(), posted.size()) == 0;
}

void allowAttempt(Server& server, std::string_view kind, std::string_view address, const http::Request& request) {
  Limiter& limiter = server.limiter();
  std::string ip_key = fmt::format("{}-ip:{}", kind, clientIP(request));
  if (!limiter.Allow(ip_key, kAttemptsPerIP.rate, kAttemptsPerIP.burst)) throw tooMany();
  if (address.empty()) return;
  std::string address_key = fmt::format("{}-email:{}", kind, address);
  if (!limiter.Allow(address_key, kAttemptsPerAddress.rate, kAttemptsPerAddress.burst)) throw tooMany();
}

void allowCodeRequest(Server& server, const http::Request& request) {
  if (!server.limiter().Allow("login:" + clientIP(request), kCodeRequestsPerIP.rate, kCodeRequestsPerIP.burst))
    throw tooMany();
}

}  // namespace kiv::web
