/*
 * Turns the builds this server offers into template data and serves the help page from it, asking
 * for the list again on each request.
 */
#include "server/web/downloads.hpp"

#include "server/download.hpp"
#include "server/server.hpp"
#include "server/web/web.hpp"

namespace kiv::web {

nlohmann::json DownloadsValue(const server::ClientBuilds& builds) {
  nlohmann::json list = nlohmann::json::array();
  std::string unix_build, windows_build;
  bool linux_build = false;
  for (const auto& b : builds.Offered()) {
    list.push_back({{"Name", b.name}, {"Label", b.label}, {"Href", "/dl/" + b.name}});
    // The first name per family is kept, and an os other than "windows" counts as Unix: macOS,
    // Linux, Windows in that order give Unix the macOS build.
    if (b.os == "windows") {
      if (windows_build.empty()) windows_build = b.name;
    } else if (unix_build.empty()) {
      unix_build = b.name;
    }
    linux_build = linux_build || b.os == "linux";
  }
  return {{"Any", !list.empty()},
          {"Builds", list},
          {"Sums", builds.HasSums()},
          {"Unix", unix_build},
          {"Linux", linux_build},
          {"Windows", windows_build}};
}

void InstallHelp(Console& console) {
  // The route holds the console by reference, so the console must outlive it.
  console.Handle("GET /help", [&console](http::Request& request) {
    Page page;
    page.Title = "Connect an agent";
    page.Data = {{"Downloads", DownloadsValue(console.server().builds())}};
    return console.render(request, "help", std::move(page));
  });
}

}  // namespace kiv::web
