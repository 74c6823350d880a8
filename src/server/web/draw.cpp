/*
 * Writes small HTML pages for account views and for failures. Both entry points end in one
 * builder, which escapes each text it inserts and forbids caching. A failure first picks its
 * status and wording: a kiv::Error supplies both, while anything else becomes a 500 with a fixed
 * sentence, its real text going to the log.
 */
#include "server/web/draw.hpp"

#include <fmt/core.h>

#include "base/log.hpp"
#include "store/error.hpp"

namespace kiv::web {

using server::Server;

namespace {

// Reads the input once, character by character, so the & of an entity just written is not escaped
// again. Quotes are covered because the page name lands inside a quoted attribute.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

http::Response page(int status, const std::string& title, const std::string& error, const std::string& name) {
  std::string body = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>{}</title></head><body data-page=\"{}\">"
      "<p class=\"error\">{}</p></body></html>",
      escapeHTML(title), escapeHTML(name), escapeHTML(error));
  http::Response r = http::Text(status, std::move(body), "text/html; charset=utf-8");
  r.set("Cache-Control", "no-store");
  return r;
}

}  // namespace

std::string userMessage(const std::exception& error) {
  if (auto* e = dynamic_cast<const Error*>(&error)) return e->message();
  Log("internal error: {}", error.what());
  return "Something went wrong on our side.";
}

http::Response draw(Server&, const http::Request&, const View& view, const std::optional<WebUser>&) {
  return page(200, view.title, view.error, view.page);
}

http::Response failPage(Server&, const http::Request&, const std::exception& error) {
  int status = 500;
  if (auto* e = dynamic_cast<const Error*>(&error)) status = e->status();
  return page(status, "Error", userMessage(error), "error");
}

}  // namespace kiv::web
