// The console's route table: the static files, the public pages and every part's pages.
#include <memory>
#include <unordered_map>

#include "server/server.hpp"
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
void installStatic(server::Server& server) {
  auto files = std::make_shared<std::unordered_map<std::string, std::string_view>>();
  for (const auto& asset : embeddedAssets())
    if (asset.name.starts_with("static/")) (*files)[std::string(asset.name)] = asset.bytes;
  auto serve = [files](const std::string& name) {
    auto it = files->find(name);
    if (it == files->end()) return http::Text(404, "404 page not found\n");
    http::Response r;
    r.body = std::string(it->second);
    r.set("Content-Type", contentType(name));
    r.set("Cache-Control", "public, max-age=" + std::to_string(kStaticMaxAge));
    return r;
  };
  server::RouteOptions quick;
  quick.quick = true;
  server.router().Handle("GET /static/", [serve](http::Request& r) { return serve(r.path.substr(1)); }, quick);
  // Browsers ask for it on pages that name no icon, such as a plain-text answer.
  server.router().Handle("GET /favicon.ico", [serve](http::Request&) { return serve("static/icon.svg"); }, quick);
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
}

}  // namespace kiv::web
