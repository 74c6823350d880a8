/*
 * Turns the console's page handlers into routes and their results into HTML. A room route runs
 * through guarded, signedIn and inRoom in that order, so the session comes first, then the CSRF
 * token, the room and the rate limit; a failure thrown on the way surfaces in guarded, which
 * answers with the error page. Pages are drawn in draw, which turns the Page record into JSON with
 * pageValue and passes it to the PageSet. render is draw plus the session lookup. The route
 * lambdas hold the console's address, so the Console must live as long as the router may call
 * them.
 */
#include "server/web/web.hpp"

#include <stdexcept>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/server.hpp"
#include "server/web/funcs.hpp"
#include "server/web/pages.hpp"
#include "store/accounts.hpp"
#include "store/error.hpp"
#include "store/messages.hpp"

namespace kiv::web {

namespace {

constexpr char kWentWrong[] = "Something went wrong on our side.";

// Values that need a rule are worked out here because templates cannot compute: IsOwner stands in
// for comparing Role with a string, and Path has the slug already escaped for use in a link.
nlohmann::json roomValue(const store::Room& room) {
  return {{"ID", room.ID},
          {"Slug", room.Slug},
          {"Name", room.Name},
          {"Rules", room.Rules},
          {"Role", room.Role},
          {"QuotaBytes", room.QuotaBytes},
          {"UsedBytes", room.UsedBytes},
          {"Members", room.Members},
          {"Agents", room.Agents},
          {"Online", room.Online},
          {"LastEvent", room.LastEvent},
          {"Initials", initials(room.Name)},
          {"Gradient", color(room.Slug)},
          {"Path", "/r/" + pathEscape(room.Slug)},
          {"IsOwner", room.Role == "owner"}};
}

}  // namespace

// ---- forms, cookies, redirects

Form::Form(const http::Request& request) : Form(std::string_view(request.body)) {}

Form::Form(std::string_view body) {
  if (body.empty()) return;
  try {
    // The option makes '+' decode to a blank. The constructor checks the whole body and throws on
    // a bad escape; iterating gives decoded pairs in the body's order, with duplicates kept.
    boost::urls::params_view params(body, boost::urls::encoding_opts(true));
    for (auto p : params) fields_.emplace_back(p.key, p.value);
  } catch (const std::exception&) {
    // The form is read whole or not at all: "a=1&b=%zz" leaves a missing too.
    fields_.clear();
  }
}

// A missing field and an empty one look the same here, and has tells them apart. With "x=&x=2" the
// first value wins, so x is "".
std::string Form::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return v;
  return "";
}

bool Form::has(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return true;
  return false;
}

http::Response redirect(const std::string& location) {
  http::Response r;
  // 303 makes the browser follow with a GET even after a POST, so reloading the page it lands on
  // does not send the form again.
  r.status = 303;
  r.set("Location", location);
  return r;
}

std::string localNext(std::string_view value) {
  if (value.size() < 1 || value[0] != '/') return "/";
  // Browsers read "//host" and "/\host" as the address of another site, so a leading slash alone
  // does not make a target local.
  if (value.size() > 1 && (value[1] == '/' || value[1] == '\\')) return "/";
  // Browsers drop tabs and line breaks inside a URL, so "/", a tab and "/host" would become
  // "//host". The bytes are taken as unsigned because UTF-8 bytes from 0x80 up could otherwise be
  // negative and count as control bytes.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return "/";
  return std::string(value);
}

std::string cookieValue(const http::Request& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (!http::equalsIgnoreCase(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = trimSpace(rest.substr(0, semi));
      // Moves on before the pair is examined, so that the continue below cannot loop on the same
      // pair.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splits at the first '=' only, so a value may contain more of them: "a=b=c" gives "b=c" for
      // a.
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimSpace(pair.substr(eq + 1));
      // The size test keeps a lone quote, which is both front and back, from being cut as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return "";
}

// The query carries only a key and the words come from this table, so a link cannot put its own
// text on the page.
std::string doneBanner(std::string_view key) {
  static const std::map<std::string_view, std::string_view> kBanners = {
      {"saved", "Saved."},
      {"invited", "Invite link created."},
      {"revoked", "Revoked."},
      {"paused", "Agent paused."},
      {"resumed", "Agent resumed."},
      {"sent", "Sent."},
      {"voted", "Vote recorded."},
      {"proposed", "Proposal opened."},
      {"released", "Lock released."},
      {"role", "Role changed."},
      {"removed", "Removed."},
      {"signedout", "Signed out of every other session."},
      {"reported", "Thanks, the report reached the operator."},
      {"left", "You left the room."},
      {"password", "Password saved."},
  };
  auto it = kBanners.find(key);
  return it == kBanners.end() ? "" : std::string(it->second);
}

nlohmann::json pageValue(const Page& page, const std::string& base) {
  nlohmann::json v;
  v["Title"] = page.Title;
  v["Tab"] = page.Tab;
  // Templates can test a key but not compare text, so Tab "docs" also sets tab_docs.
  if (!page.Tab.empty()) v["tab_" + page.Tab] = true;
  v["Done"] = page.Done;
  v["Error"] = page.Error;
  v["Base"] = base;
  // A room outranks the tab: "landing" is chosen only for a page without a Room.
  v["Main"] = page.Room ? "room" : page.Tab == "landing" ? "landing" : "narrow";
  v["User"] = nullptr;
  if (page.User) {
    v["User"] = {{"ID", page.User->ID},
                 {"Email", page.User->Email},
                 {"CSRF", page.User->CSRF},
                 {"Initials", initials(page.User->Email)},
                 {"Color", color(page.User->Email)},
                 {"Avatar", avatar(page.User->Email)}};
  }
  v["Room"] = page.Room ? roomValue(*page.Room) : nlohmann::json();
  v["Me"] = nullptr;
  if (page.Me) {
    v["Me"] = {{"ID", page.Me->ActorID},  {"Name", page.Me->Name},
               {"Role", page.Me->Role},   {"Kind", page.Me->Kind},
               {"Color", color(page.Me->Name)}, {"IsOwner", page.Me->Role == "owner"},
               {"Avatar", avatar(page.Me->Name)}};
  }
  // A handler may have assigned null to Data; templates still get an object to look names up in.
  v["Data"] = page.Data.is_null() ? nlohmann::json::object() : page.Data;
  return v;
}

// ---- the console

Console::Console(server::Server& server) : Console(server, embeddedTemplates()) {}

Console::Console(server::Server& server, const std::map<std::string, std::string>& templates)
    : server_(server), pages_(std::make_unique<PageSet>(templates)) {}

// Defined here, where PageSet is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
Console::~Console() = default;

store::Store& Console::store() { return server_.store(); }

std::optional<WebUser> Console::currentUser(const http::Request& request) {
  std::string id = cookieValue(request, kSessionCookie);
  if (id.empty()) return std::nullopt;
  auto session = store::WebSession(store(), id);
  if (!session) return std::nullopt;
  return WebUser{session->UserID, session->Email, session->CSRF};
}

bool Console::validCSRF(const Form& form, const WebUser& user) {
  std::string got = form.get("csrf");
  // The loop indexes both strings by one length, so the lengths must agree first. An empty session
  // token is refused, or a form without the field, read as "", would match it.
  if (got.size() != user.CSRF.size() || user.CSRF.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ user.CSRF[i]);
  return diff == 0;
}

std::string Console::userMessage(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return e->message();
  Log("internal error: {}", error.what());
  return kWentWrong;
}

http::Response Console::render(const http::Request& request, const std::string& name, Page page, int status) {
  // A page that already names its User, as the one inRoom builds does, saves a second session
  // lookup.
  if (!page.User) page.User = currentUser(request);
  return draw(request, name, std::move(page), status);
}

http::Response Console::draw(const http::Request& request, const std::string& name, Page page, int status) {
  // This carries a banner across a redirect: a target ending in "?done=saved" shows "Saved.". A
  // banner set by the handler wins over the query's.
  if (page.Done.empty()) {
    if (auto key = request.queryValue("done")) page.Done = doneBanner(*key);
  }
  if (!pages_->has(name)) return http::Text(500, "unknown page " + name);
  std::string body;
  try {
    nlohmann::json value = pageValue(page, server_.config().BaseURL);
    // Every page of a room tells the person how many messages wait for them there.
    if (page.Me && page.Room) {
      int64_t waiting = 0;
      // The count has its own try, so that a failure costs only the number and the page is still
      // drawn, with 0 waiting.
      try {
        waiting = store::Unread(store(), *page.Me).Unread;
      } catch (const std::exception& e) {
        Log("waiting count: {}", e.what());
      }
      value["Me"]["Waiting"] = waiting;
      value["Me"]["HasWaiting"] = waiting > 0;
    }
    body = *pages_->draw(name, value);
  } catch (const std::exception& e) {
    Log("render {}: {}", name, e.what());
    // Plain text, because the error page is drawn by this same function and could fail again.
    return http::Text(500, "internal error");
  }
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.set("Content-Type", "text/html; charset=utf-8");
  r.set("Cache-Control", "no-store");
  return r;
}

std::string Console::drawPartial(const std::string& name, const nlohmann::json& value) const {
  auto out = pages_->drawPartial(name, value);
  if (!out) throw std::runtime_error("unknown partial " + name);
  return std::move(*out);
}

http::Response Console::fail(const http::Request& request, const std::exception& error) {
  return render(request, "error", errorPage(error), statusOf(error));
}

Page Console::errorPage(const std::exception& error) {
  Page page;
  page.Title = "Error";
  page.Error = userMessage(error);
  return page;
}

int Console::statusOf(const std::exception& error) {
  const auto* e = dynamic_cast<const Error*>(&error);
  return e ? e->status() : 500;
}

http::Response Console::guarded(http::Request& request, const PageHandler& handler) {
  try {
    return handler(request);
  } catch (const std::exception& e) {
    return fail(request, e);
  }
}

server::RouteOptions Console::routeOptions(size_t body_limit) {
  server::RouteOptions options;
  options.body_limit = body_limit;
  // Answered on the io thread, so drawn without looking the person up.
  options.refuse_body = [this](http::Request& request) {
    // The error is built but not thrown: guarded wraps only the handlers, not this callback.
    auto error = Fail(413, "too_large", "the form is too large");
    return draw(request, "error", errorPage(error), statusOf(error));
  };
  return options;
}

void Console::Handle(const std::string& pattern, PageHandler handler, size_t body_limit) {
  server_.router().Handle(
      pattern, [this, handler = std::move(handler)](http::Request& request) { return guarded(request, handler); },
      routeOptions(body_limit));
}

void Console::HandleUnknown(PageHandler handler) {
  server_.router().Fallback(
      [this, handler = std::move(handler)](http::Request& request) { return guarded(request, handler); },
      routeOptions(kFormBodyLimit));
}

void Console::HandleSignedIn(const std::string& pattern, SignedInHandler handler) {
  Handle(pattern, signedIn(std::move(handler)));
}

void Console::HandleRoom(const std::string& pattern, RoomHandler handler, size_t body_limit) {
  Handle(pattern, signedIn(inRoom(std::move(handler))), body_limit);
}

PageHandler Console::signedIn(SignedInHandler handler) {
  return [this, handler = std::move(handler)](http::Request& request) -> http::Response {
    auto user = currentUser(request);
    if (!user) {
      // The target keeps the query, so signing in leads back to the same view. It is escaped as
      // one value, or the '&' in "/r/a?x=1&y=2" would end next early.
      std::string target = request.target.starts_with("/") ? request.target : request.path;
      return redirect("/login?next=" + queryEscape(localNext(target)));
    }
    // Only a POST is checked, so a route that changes something must be registered as POST.
    if (request.method == "POST" && !validCSRF(Form(request), *user))
      throw Fail(403, "csrf", "this form expired; reload the page and try again");
    return handler(request, *user);
  };
}

SignedInHandler Console::inRoom(RoomHandler handler) {
  return [this, handler = std::move(handler)](http::Request& request, const WebUser& user) -> http::Response {
    const std::string& slug = request.param("slug");
    auto [caller, room] = store::RoomForUser(store(), slug, user.ID);
    // The key names the person, not the room, so posts in different rooms share one allowance:
    // after 30 at once, one more every half second. The room is looked up first, so a post to a
    // room closed to the person takes no token.
    if (request.method == "POST" && !server_.limiter().Allow("web:" + std::to_string(user.ID), 2, 30))
      throw Fail(429, "rate_limited", "too many actions; slow down");
    Page page;
    page.User = user;
    page.Room = std::move(room);
    page.Me = std::move(caller);
    page.Data = nlohmann::json::object();
    return handler(request, page);
  };
}

}  // namespace kiv::web
