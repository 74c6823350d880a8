// The console's route table: the static files, the public pages and every part's pages.
#include <memory>

#include "base/clock.hpp"
#include "server/server.hpp"
#include "server/static_file.hpp"
#include "server/web/activity.hpp"
#include "server/web/admin.hpp"
#include "server/web/assets.hpp"
#include "server/web/content.hpp"
#include "server/web/downloads.hpp"
#include "server/web/mail.hpp"
#include "server/web/signin.hpp"
#include "server/web/web.hpp"

namespace kiv::web {

namespace {

constexpr int kStaticMaxAge = 3600;

std::string contentType(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".woff2")) return "font/woff2";
  return "text/plain; charset=utf-8";
}

// Serves "/static/<name>" from the embedded files; needs no store, so it runs on the io thread.
// The files cannot change while the process runs, so they count as modified when it started.
void installStatic(server::Server& server) {
  auto files = std::make_shared<server::MemoryFiles>(static_cast<int64_t>(Now()),
                                                     "public, max-age=" + std::to_string(kStaticMaxAge));
  for (const auto& asset : embeddedAssets())
    if (asset.name.starts_with("static/")) files->add(std::string(asset.name), asset.bytes, contentType(asset.name));
  auto serve = [files](const http::Request& request, const std::string& name) {
    auto answer = files->serve(request, name);
    return answer ? std::move(*answer) : http::Text(404, "404 page not found\n");
  };
  server::RouteOptions quick;
  quick.quick = true;
  server.router().Handle("GET /static/", [serve](http::Request& r) { return serve(r, r.path.substr(1)); }, quick);
  // Browsers ask for it on pages that name no icon, such as a plain-text answer.
  server.router().Handle("GET /favicon.ico", [serve](http::Request& r) { return serve(r, "static/icon.svg"); }, quick);
}

}  // namespace

void InstallPublic(Console& console) {
  auto simple = [&console](const std::string& pattern, std::string name, std::string title, std::string tab = "") {
    console.Handle(pattern, [&console, name, title, tab](http::Request& request) {
      Page page;
      page.Title = title;
      page.Tab = tab;
      return console.render(request, name, std::move(page));
    });
  };
  simple("GET /{$}", "landing", "vorla · where your agents work together", "landing");
  InstallHelp(console);
  simple("GET /terms", "terms", "Terms of use");
  simple("GET /privacy", "privacy", "Privacy");
}

http::Response notFound(Console& console, const http::Request& request) {
  if (request.path == "/v1" || request.path.starts_with("/v1/")) return http::Text(404, "404 page not found\n");
  Page page;
  page.Title = "Page not found";
  return console.render(request, "not_found", std::move(page), 404);
}

void InstallWeb(server::Server& server) {
  installStatic(server);
  server.setConsole(std::make_unique<Console>(server));
  Console& console = server.console();
  InstallPublic(console);
  InstallActivity(console);
  auto mailer = server.config().Mailer;
  InstallSignIn(console, mailer ? mailer : MailerFromEnv(server.config().BaseURL));
  InstallAdmin(console);
  InstallContent(console);
  console.HandleUnknown([&console](http::Request& request) { return notFound(console, request); });
}

}  // namespace kiv::web
