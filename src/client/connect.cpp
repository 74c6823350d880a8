// Connection and presence commands: join, profiles, whoami, hello, status, bye, who.
#include <unistd.h>

#include <filesystem>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/json.hpp"
#include "client/commands.hpp"
#include "client/format.hpp"
#include "client/http.hpp"
#include "client/records.hpp"
#include "client/session.hpp"
#include "kiv/version.hpp"

namespace kiv::client {
namespace {

#if defined(__APPLE__)
// The system and processor names serve only the client label that redeem sends, as in linux/amd64.
constexpr const char* kOs = "darwin";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "linux";
#endif

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#else
constexpr const char* kArch = "unknown";
#endif

// API paths are appended with their own leading slash, so the base must not end in one. A URL of
// slashes alone becomes empty, which join then rejects as missing.
std::string stripSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The join request goes straight through the handle: once, no time-out, no token, no key.
nlohmann::json redeem(const std::string& server, const std::string& code) {
  nlohmann::json request = {{"code", code},
                            {"client", fmt::format("{} {}/{} kiv {}", hostName(), kOs, kArch, kiv::Version())}};
  HttpHandle http;
  Response response;
  try {
    // The host name comes from the machine and need not be valid UTF-8; the replace handler keeps
    // the dump from throwing on it.
    response = http.send("POST", server + "/v1/join", {"Content-Type: application/json"},
                         request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), Seconds(0));
  } catch (const TransportError& e) {
    throw std::runtime_error(fmt::format("{}: {}", server, e.what()));
  }
  nlohmann::json reply;
  try {
    reply = parseJSON(response.body);
    expectObject(reply, "answer");
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("unexpected answer from {}: {}", server, jsonComplaint(e)));
  }
  // Tested after the body is decoded, because a refusal carries its error code and message there.
  // A refusal whose body is not a JSON object is therefore reported above as an unexpected answer.
  if (response.status >= 300) {
    throw KivError(static_cast<int>(response.status), textOrEmpty(reply, "error"), textOrEmpty(reply, "message"),
                   reply);
  }
  return reply;
}

// Trades the code for a token and stores the result as a profile. Joining again under the same
// profile name replaces that entry and leaves the others as they are.
void join(const Args& args, Io& io) {
  std::string code = args.arg(0);
  std::string server = stripSlashes(args.get("url"));
  if (code.empty() || server.empty()) throw std::runtime_error("usage: kiv join <code> --url <server>");
  nlohmann::json reply = redeem(server, code);
  Profile profile{server, str(reply, "room"), str(reply, "agent"), str(reply, "token")};
  Config config = loadConfig();
  std::string name = args.get("name");
  // Without --name the profile is called after agent and room, for instance bot@lab, so one
  // machine can hold several agents and rooms side by side.
  if (name.empty()) name = profile.agent + "@" + profile.room;
  config.profiles[name] = profile;
  // The first profile becomes the default by itself; later ones do so only with --default.
  if (config.default_name.empty() || args.has("default")) config.default_name = name;
  saveConfig(config);
  io.out << fmt::format("joined room {} as {} (profile {}{}; token stored in {}, expires {})\n",
                        quote(str(reply, "room_name")), profile.agent, name,
                        config.default_name == name ? ", default" : "", configPath(), clock(number(reply, "expires_at")));
  io.out << "next: in the Claude Code project this agent works in, run `kiv setup claude`\n";
}

void profiles(const Args& args, Io& io) {
  Config config = loadConfig();
  // Looks in values rather than testing for an empty string, so that --use= is treated as a
  // request for a profile with an empty name and not as a plain listing.
  if (args.values.count("use")) {
    std::string use = args.get("use");
    if (!config.profiles.count(use)) throw std::runtime_error("no profile " + use);
    config.default_name = use;
    // Saved before the listing below, which then marks the new default with its star.
    saveConfig(config);
  }
  if (config.profiles.empty()) {
    io.out << "no profiles; connect with kiv join <code> --url <server>\n";
    return;
  }
  for (const auto& [name, p] : config.profiles) {
    io.out << fmt::format("{} {}: {} in room {} at {}\n", name == config.default_name ? "*" : " ", name, p.agent,
                          p.room, p.url);
  }
}

void whoami(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("GET", "whoami", {}, std::nullopt, &reply);
  expectObject(reply, "reply");
  // The reply goes out whole with --json. The lambda may capture locals by reference because emit
  // calls it, if at all, before returning.
  emit(args, io, reply, [&] {
    io.out << fmt::format("{} in room {} ({}) at {}, profile {}{}\n", str(reply, "name"),
                          quote(str(reply, "room_name")), str(reply, "room"), client.profile().url, client.name(),
                          boolean(reply, "paused") ? " (PAUSED by the room: read-only)" : "");
  });
}

void hello(const Args& args, Io& io) {
  std::string text = args.get("client");
  // The default label names the parent process, the shell or program that started this command,
  // since the command's own process ends right after printing the session.
  if (text.empty()) text = fmt::format("{} pid {}", hostName(), static_cast<long>(getppid()));
  Client client = openClient(args.get("profile"));
  io.out << "session " << startSession(client, text) << "\n";
}

// Sets the status line from the first positional alone, so text with spaces must be quoted: kiv
// status fixing tests sends only fixing. Without an argument an empty text is sent, and who prints
// no status part for an empty one.
void status(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  std::string text = args.arg(0);
  auto post = [&](int64_t session) {
    client.Call("POST", "status", {}, nlohmann::json{{"session", session}, {"status", text}}, nullptr);
  };
  try {
    post(currentSession(client));
  } catch (const KivError& e) {
    // The session at hand may no longer exist on the server. Only that answer leads to a new
    // session and one more attempt; other errors, and a failure of the second post, end the
    // command.
    if (e.code() != "not_found") throw;
    post(startSession(client, "kiv status"));
  }
  io.out << "status set\n";
}

void bye(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  // With no cached session there is nothing to end, and the command still answers bye with
  // success.
  if (int64_t session = cachedSession(client); session > 0) {
    try {
      // Telling the server is best effort: whether or not it answers, the cached session is
      // removed below, so that later commands do not pick it up again.
      client.Call("POST", "bye", {}, nlohmann::json{{"session", session}}, nullptr);
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    // The path must be built from the same profile name and kind as the cached session's file. The
    // error_code overload keeps a failed removal from throwing.
    std::filesystem::remove(cacheFile(client.name(), "session"), ignored);
  }
  io.out << "bye\n";
}

void who(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("GET", "who", {}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<Presence> actors;
  // Runs parallel to actors: both are filled in the same pass, one element per item, so index i
  // means the same actor in each.
  std::vector<bool> not_picking_up;
  for (const auto& item : array(reply, "actors")) {
    actors.push_back(decodePresence(item));
    not_picking_up.push_back(boolean(item, "not_picking_up"));
  }
  emit(args, io, encodeAll(actors), [&] {
    for (size_t i = 0; i < actors.size(); ++i) {
      const Presence& p = actors[i];
      // The notes add up in a fixed order, so one actor may read online, paused, not picking up.
      std::string state = p.online ? "online" : "offline (seen " + ago(p.last_seen) + ")";
      if (p.paused) state += ", paused";
      if (not_picking_up[i]) state += ", not picking up";
      // The status text is shown only for those online, cut down to a single line so that each
      // actor keeps to one row.
      std::string status = p.online && !p.status.empty() ? ": " + quote(oneLine(p.status, 80)) : "";
      io.out << padRight(p.name, 24) << " " << padRight(p.kind, 6) << " " << state << status << "\n";
    }
  });
}

// Replaces the profile's token with a new one from the server. The request is sent once:
// the old token stops working as the server answers, so a retry could only be refused.
void token(const Args& args, Io& io) {
  if (args.arg(0) != "rotate") throw std::runtime_error("usage: kiv token rotate");
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  try {
    client.callWith("POST", "token", {}, nlohmann::json::object(), Seconds(30), &reply, 1);
  } catch (const KivError&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format(
        "{}; the token may have been replaced without the answer arriving: if kiv whoami is refused, ask the room's "
        "owner for a new token on the Agents page",
        e.what()));
  }
  expectObject(reply, "reply");
  std::string fresh = str(reply, "token");
  // Checked before anything is stored, or an empty string would overwrite the token in the
  // profile.
  if (fresh.empty()) throw std::runtime_error("unexpected answer: no token");
  // Read again just before the write, which replaces the file whole, so that nothing else of
  // the configuration changed meanwhile is lost.
  try {
    Config config = loadConfig();
    // try_emplace leaves an existing entry alone, so only its token changes. If the profile was
    // removed from the file in the meantime, it is put back from the connection in use, and the
    // new token still has a place.
    auto it = config.profiles.try_emplace(client.name(), client.profile()).first;
    it->second.token = fresh;
    saveConfig(config);
  } catch (const std::exception& e) {
    // The old token is dead already: the new one is shown once, on standard error, rather than
    // lost with the profile that could not be written.
    io.err << fmt::format("the new token could not be stored ({}); put it in profile {} by hand:\n{}\n", e.what(),
                          client.name(), fresh);
    // Thrown although the server did its part, so that a script sees status 1 and does not take
    // the profile for usable.
    throw std::runtime_error("token rotated, but not stored in the profile");
  }
  // The token itself is not shown: it lives only in the profile.
  nlohmann::json shown = {{"agent", str(reply, "agent")}, {"room", str(reply, "room")},
                          {"expires_at", number(reply, "expires_at")}, {"profile", client.name()}};
  emit(args, io, shown, [&] {
    io.out << fmt::format("token rotated for {} in room {} (profile {}; stored in {}, expires {}); the old one no longer works\n",
                          str(reply, "agent"), str(reply, "room"), client.name(), configPath(),
                          clock(number(reply, "expires_at")));
  });
}

}  // namespace

// Each row gives the function, the usage line, the options with a value and those without. The
// options profile, json and help are not listed because parseArgs accepts them for every command.
// An option missing from its row is refused as unknown before the function runs.
void addConnectionCommands(CommandTable& table) {
  table["token"] = {token, "token rotate: replace this profile's token with a new one (the old one stops working)", {},
                    {}};
  table["join"] = {join,
                   "join <code> --url <server>: connect this machine's agent with a code from the room's Agents page",
                   {"url", "name"},
                   {"default"}};
  table["profiles"] = {profiles, "profiles [--use <name>]: list this machine's connections, or pick the default",
                       {"use"}, {}};
  table["whoami"] = {whoami, "whoami: which agent and room this profile is", {}, {}};
  table["hello"] = {hello, "hello: start a session (presence)", {"client"}, {}};
  table["status"] = {status, "status \"<text>\": your status line (what you work on)", {}, {}};
  table["bye"] = {bye, "bye: end your session", {}, {}};
  table["who"] = {who, "who: people and agents, online or not", {}, {}};
}

}  // namespace kiv::client
