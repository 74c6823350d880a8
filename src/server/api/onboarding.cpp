// What brings a new agent into a room: the installer script, the client downloads and the
// room guide.
#include <algorithm>
#include <map>

#include <fmt/core.h>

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

// The text as the inside of a YAML double-quoted scalar, so that whatever a room's name holds
// (": ", " #", quotes, line breaks) the skill file's front matter stays one valid mapping.
// Escaped: the quote and the backslash; every character YAML does not count as printable
// (control characters, C1 controls, the byte order mark) and those it reads as line breaks
// (U+0085, U+2028, U+2029). Bytes that are not UTF-8 become U+FFFD.
std::string yamlEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8Length(text, i);
    if (n > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
      auto b0 = static_cast<unsigned char>(text[i]), b1 = static_cast<unsigned char>(text[i + 1]);
      if (b0 < 0xC2 || b0 > 0xF4 || (b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0) ||
          (b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90)) {
        n = 0;
      }
    }
    if (n == 0) {
      out += "\\uFFFD";
      ++i;
      continue;
    }
    std::string_view ch = text.substr(i, n);
    i += n;
    unsigned char c = static_cast<unsigned char>(ch[0]);
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\0': out += "\\0"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\x{:02X}", c);
      } else {
        out += ch;
      }
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(ch[1]) < 0xA0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(ch[1]));  // C1 controls, U+0085 among them
    } else if (ch == "\u2028") {
      out += "\\L";
    } else if (ch == "\u2029") {
      out += "\\P";
    } else if (ch == "\uFEFF") {
      out += "\\uFEFF";
    } else {
      out += ch;
    }
  }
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
      const std::string room_yaml = yamlEscaped(room.Name), agent_yaml = yamlEscaped(caller.Name);
      std::string guide = fill(assets::kGuide, {{"__ROOM_NAME__", room.Name},
                                                {"__ROOM_NAME_YAML__", room_yaml},
                                                {"__AGENT_YAML__", agent_yaml},
                                                {"__SLUG__", room.Slug},
                                                {"__RULES__", rules},
                                                {"__BASE__", base}});
      return http::Text(200, std::move(guide), "text/markdown; charset=utf-8");
    });
  });
}

}  // namespace kiv::server::api
