#pragma once
// The web console's page framework: the page record, drawing pages from the embedded
// templates, the error page, the signed-in and room wrappers, forms, cookies and redirects.
//
// How a feature of the console plugs in (this interface stays stable):
//
//   void InstallMyPages(Console& console);   // declare it below; call it in InstallWeb
//   console.Handle("GET /help", [&console](http::Request& r) {
//     Page page;  page.Title = "Connect an agent";
//     return console.render(r, "help", std::move(page));
//   });
//   console.HandleSignedIn("POST /account/x", [&](http::Request& r, const WebUser& user) {...});
//   console.HandleRoom("GET /r/{slug}/docs", [&](http::Request& r, Page& page) {...});
//
// - A handler may throw kiv::Error (Fail, require): the frame around every console route
//   catches it and answers with the error page at the error's status (`fail`). Any other
//   exception becomes the error page at 500 with "Something went wrong on our side.".
// - `render(request, "name", page[, status])` draws templates/name.html inside the layout
//   (templates/base.html; partials from templates/partials.html). Every `{{value}}` is HTML-
//   escaped; raw output (`{{{x}}}`, `{{&x}}`) is refused when the pages are parsed, except
//   for names ending in "HTML", whose text the handler must have built safe itself.
// - Templates see the value `pageValue` gives: Title, Tab, tab_<Tab> (true), Done, Error,
//   Base, Main ("room", "landing" or "narrow"), User {ID, Email, CSRF, Initials, Color,
//   Avatar}, Room {the store's fields, Initials, Gradient, Path, IsOwner}, Me {ID, Name, Role,
//   Kind, Color, IsOwner, Avatar}, and Data (the page's own JSON). An empty string or null
//   is false and numbers are text, so `{{#Data.X}}...{{/Data.X}}` shows only when X is
//   non-empty. Values that need a rule (ages, sizes, colours, initials, tallies, escaped
//   paths) are computed with funcs.hpp while building Data: templates hold no logic.
// - Partials (templates/partials.html): csrf, mark, icon, avatar, avatar_sm, room_header,
//   event_row, presence; see the comment at the top of that file for what each reads.
// - Every page is sent with "no-store"; render never sends half a page.
// - Forms: `Form form(request)` reads an x-www-form-urlencoded body; `form.get("email")`.
// - Redirects: `redirect(location)` (303); `localNext(value)` is the only way to turn a
//   user-given "next" into a redirect target (a local path, else "/").
// - The signed-in wrapper: no live "kiv_session" cookie sends a GET or POST to
//   "/login?next=" + the escaped request target (303); a POST whose body field "csrf" is not
//   the session's token is refused with 403 "csrf" before the handler runs.
// - The room wrapper (after the signed-in one): the {slug} room and the person's Caller in it
//   (404 "no room <slug> for you" otherwise); a POST also takes one token of "web:<user id>"
//   (2 per second, burst 30) or is refused with 429.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http.hpp"
#include "server/router.hpp"
#include "store/rooms.hpp"
#include "store/store.hpp"

namespace kiv::server {
class Server;
}

namespace kiv::web {

inline constexpr std::string_view kSessionCookie = "kiv_session";
// Most bytes of a console form's body.
inline constexpr size_t kFormBodyLimit = 65536;

// The signed-in person of a request.
struct WebUser {
  int64_t ID = 0;
  std::string Email;
  std::string CSRF;  // the session's token, the value of every signed-in form's "csrf" field
};

// The root value of every template.
struct Page {
  std::string Title;
  std::optional<WebUser> User;   // filled by `render` from the session cookie when left empty
  std::optional<store::Room> Room;
  std::optional<store::Caller> Me;
  std::string Tab;               // the current room tab, or "landing"
  std::string Done;              // success banner; empty: from the query key "done"
  std::string Error;             // error banner
  nlohmann::json Data = nlohmann::json::object();  // the page's own values
};

// A decoded application/x-www-form-urlencoded body ('+' as a blank). Malformed escapes make
// the whole body read as empty, so a broken form is a form with missing fields.
class Form {
 public:
  explicit Form(const http::Request& request);
  explicit Form(std::string_view body);
  // The first value of the field; "" when missing.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using PageHandler = std::function<http::Response(http::Request&)>;
using SignedInHandler = std::function<http::Response(http::Request&, const WebUser&)>;
// Receives a page whose User, Room and Me are set and whose other fields are empty.
using RoomHandler = std::function<http::Response(http::Request&, Page&)>;

class PageSet;

class Console {
 public:
  // Parses the embedded templates; a template that does not parse throws std::runtime_error
  // naming the file, so the server does not start.
  explicit Console(server::Server& server);
  // The same with the given templates (file name such as "help.html" to text), for tests.
  Console(server::Server& server, const std::map<std::string, std::string>& templates);
  ~Console();

  server::Server& server() { return server_; }
  store::Store& store();

  // Registers a route of the console. Every handler runs inside the frame that turns a
  // thrown failure into the error page. Form posts take bodies of up to `body_limit` bytes.
  void Handle(const std::string& pattern, PageHandler handler, size_t body_limit = kFormBodyLimit);
  void HandleSignedIn(const std::string& pattern, SignedInHandler handler);
  void HandleRoom(const std::string& pattern, RoomHandler handler, size_t body_limit = kFormBodyLimit);
  // Registers the answer to every request that no route serves, inside the same frame.
  void HandleUnknown(PageHandler handler);

  // The wrappers themselves, for routes registered some other way.
  PageHandler signedIn(SignedInHandler handler);
  SignedInHandler inRoom(RoomHandler handler);

  // Draws the page; the answer carries "text/html; charset=utf-8" and "no-store". An unknown
  // name gives 500 "unknown page <name>"; a template failing while drawing gives 500
  // "internal error" and a log line, and nothing of the page.
  http::Response render(const http::Request& request, const std::string& name, Page page, int status = 200);
  // One partial of partials.html drawn alone with the value as its root, for pieces of a page
  // sent on their own (a live timeline row). Throws std::runtime_error for an unknown partial
  // or a failure while drawing.
  std::string drawPartial(const std::string& name, const nlohmann::json& value) const;
  // The error page: the status of a kiv::Error (500 for anything else) and its message.
  http::Response fail(const http::Request& request, const std::exception& error);

  // The person of the request's session cookie, if the session is live.
  std::optional<WebUser> currentUser(const http::Request& request);
  // True when the body field "csrf" equals the user's token (compared in constant time).
  static bool validCSRF(const Form& form, const WebUser& user);
  // The message a page shows for a failure: a kiv::Error's own message; anything else is
  // logged and shown as "Something went wrong on our side.".
  static std::string userMessage(const std::exception& error);

 private:
  http::Response guarded(http::Request& request, const PageHandler& handler);
  // The options of every console route: a form's body limit and the page refusing more.
  server::RouteOptions routeOptions(size_t body_limit);
  // `render` without looking the person up: the page shows whoever page.User names.
  http::Response draw(const http::Request& request, const std::string& name, Page page, int status);
  static Page errorPage(const std::exception& error);
  static int statusOf(const std::exception& error);

  server::Server& server_;
  std::unique_ptr<PageSet> pages_;
};

// A 303 redirect to the location (which the caller made local).
http::Response redirect(const std::string& location);
// The value when it is a local path ("/" then anything but "/" or "\", no control bytes);
// otherwise "/".
std::string localNext(std::string_view value);
// The first value of the named cookie in the request's Cookie headers; "" when missing.
std::string cookieValue(const http::Request& request, std::string_view name);
// The text of a success banner key ("saved" gives "Saved."); "" for an unknown key.
std::string doneBanner(std::string_view key);
// A page record's template value: null and "" become false, numbers become text, arrays and
// objects keep their shape. Exposed so that tests can check what a template sees.
nlohmann::json pageValue(const Page& page, const std::string& base);

// Registers every route of the web console on the server (called once, by InstallRoutes).
void InstallWeb(server::Server& server);
// The answer to a path that nothing serves: the not-found page (404), except below "/v1/",
// where agents get the plain "404 page not found" that their client knows.
http::Response notFound(Console& console, const http::Request& request);
// The routes of each part of the console; InstallWeb calls each once.
void InstallPublic(Console& console);

}  // namespace kiv::web
