// What brings a new agent into a room: the installer script, the client downloads and the
// room guide.
#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "server/assets.hpp"
#include "server/download.hpp"
#include "store/rooms.hpp"

namespace kiv::server::api {

namespace {

// The text with every placeholder of `values` replaced in one pass, so that a value that
// happens to contain a placeholder is never replaced again.
std::string fill(std::string_view text, const std::map<std::string_view, std::string_view>& values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t next = text.find("__", i);
    if (next == std::string_view::npos) break;
    out.append(text.substr(i, next - i));
    auto hit = std::find_if(values.begin(), values.end(), [&](const auto& kv) { return text.substr(next).starts_with(kv.first); });
    if (hit == values.end()) {
      out.append("__");
      i = next + 2;
    } else {
      out.append(hit->second);
      i = next + hit->first.size();
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

void InstallOnboarding(Server& server) {
  const std::string base = server.config().BaseURL;

  RouteOptions quick;
  quick.quick = true;
  std::string script = fill(assets::kInstallScript, {{"__BASE__", base}});
  server.router().Handle(
      "GET /install",
      [script](http::Request&) { return http::Text(200, script, "text/x-shellscript; charset=utf-8"); }, quick);

  ClientBuilds* builds = &server.builds();
  server.router().Handle("GET /dl/{file}",
                         [builds](http::Request& request) { return builds->Serve(request, request.param("file")); });

  // Among the agent routes, but a Markdown answer rather than JSON: it authenticates by itself
  // and keeps the frame's JSON only for its refusals.
  Server* s = &server;
  server.router().Handle("GET /v1/r/{room}/guide", [s, base](http::Request& request) {
    return RunOrErrorResponse([&] {
      store::Caller caller = agent(*s, request);
      store::Room room = store::RoomBySlug(s->store(), caller.Room);
      std::string rules(trimSpace(room.Rules));
      if (rules.empty()) rules = "(The room's owner has not written rules yet.)";
      std::string guide = fill(assets::kGuide, {{"__ROOM_NAME__", room.Name},
                                                {"__AGENT__", caller.Name},
                                                {"__SLUG__", room.Slug},
                                                {"__RULES__", rules},
                                                {"__BASE__", base}});
      return http::Text(200, std::move(guide), "text/markdown; charset=utf-8");
    });
  });
}

}  // namespace kiv::server::api
