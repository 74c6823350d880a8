// The room's shared JSON docs (doc get|set|patch|rm|ls|history), its storage use (usage), and the
// remembered versions and conflict hint that the file commands share.
#include "client/docs.hpp"

#include <fmt/core.h>

#include "client/format.hpp"
#include "client/records.hpp"

namespace kiv::client {
namespace {

// Thrown by doc() for an unknown subcommand, and for an empty path with any subcommand but ls,
// where the path is only a prefix.
constexpr const char* kDocUsage = "usage: kiv doc get|set|patch|rm|ls|history <path> [json]";

// Indents by one space and leaves non-ASCII text as it is. The replace handler puts a replacement
// character where a string holds invalid UTF-8; the default handler would throw in the middle of
// printing.
std::string pretty(const nlohmann::json& value) {
  return value.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The server's current version in a conflict's body; 0 when it is missing or not an integer.
int64_t currentVersion(const KivError& error) {
  // Runs while conflictHint is building its message, so an exception escaping from here would take
  // the place of the conflict the user needs to hear about.
  try {
    return integer(error.body(), "version");
  } catch (const std::exception&) {
    return 0;
  }
}

// An absent base becomes an explicit JSON null, so the "base" key is in the body either way.
nlohmann::json baseJson(std::optional<int64_t> base) { return base ? nlohmann::json(*base) : nlohmann::json(nullptr); }

// What every doc subcommand works with.
struct DocCall {
  // args and io are borrowed from doc(), so a DocCall must not outlive the command that built it.
  const Args& args;
  Io& io;
  std::string path;
  std::string key;                // in the remembered versions
  // Holds only what the user typed. docSet and docRm pass it through knownVersion to fall back on
  // the remembered version; docPatch sends it as it stands.
  std::optional<int64_t> base;    // --base
};

// A write of the doc; a version conflict comes back as the hint. Gives the new version.
int64_t write(Client& client, const DocCall& call, const std::string& method, const Query& query,
              const std::optional<nlohmann::json>& body) {
  nlohmann::json reply;
  try {
    client.Call(method, "docs/" + call.path, query, body, &reply);
  } catch (...) {
    std::rethrow_exception(conflictHint(std::current_exception(), "kiv doc get " + call.path));
  }
  // These checks run after the server has accepted the request, so an exception from here does not
  // mean that the write was refused.
  expectObject(reply, "reply");
  return integer(reply, "version");
}

void docGet(Client& client, const DocCall& call) {
  Query query;
  std::string asked = call.args.get("version");
  if (!asked.empty()) query["version"] = asked;
  nlohmann::json reply;
  client.Call("GET", "docs/" + call.path, query, std::nullopt, &reply);
  expectObject(reply, "doc");
  int64_t version = integer(reply, "version");
  // Only a read without --version updates the remembered version. If the doc is at v7 and the user
  // looks at v3, remembering 3 would base the next set on v3 and bring a conflict although nobody
  // else wrote.
  if (!call.args.values.count("version")) rememberVersion(client, call.key, version);
  emit(call.args, call.io, reply, [&] {
    call.io.out << fmt::format("# {} v{} by {} {}\n", call.path, version, str(reply, "actor"),
                               ago(number(reply, "ts")));
    // A reply without "data" prints as null instead of failing.
    const nlohmann::json* data = member(reply, "data");
    call.io.out << pretty(data ? *data : nlohmann::json(nullptr)) << "\n";
  });
}

// Replaces the whole doc. The base is --base if given, else the version this profile remembers,
// else null; force is sent beside it and does not remove it.
void docSet(Client& client, const DocCall& call, const nlohmann::json& value) {
  nlohmann::json body = {{"data", value},
                         {"base", baseJson(knownVersion(client, call.key, call.base))},
                         {"force", call.args.has("force")}};
  int64_t version = write(client, call, "PUT", {}, body);
  // The new version becomes the remembered one, so a second set from the same profile is based on
  // the first without a read in between.
  rememberVersion(client, call.key, version);
  call.io.out << fmt::format("{} v{}\n", call.path, version);
}

// A merge patch applies to whatever the head is, so only an explicit base is sent.
void docPatch(Client& client, const DocCall& call, const nlohmann::json& value) {
  int64_t version = write(client, call, "PATCH", {}, nlohmann::json{{"patch", value}, {"base", baseJson(call.base)}});
  rememberVersion(client, call.key, version);
  call.io.out << fmt::format("{} v{}\n", call.path, version);
}

void docRm(Client& client, const DocCall& call) {
  Query query;
  // DELETE carries no body here, so base and force travel in the query as text, and an unknown
  // base is left out instead of being sent as null.
  if (std::optional<int64_t> base = knownVersion(client, call.key, call.base)) query["base"] = std::to_string(*base);
  if (call.args.has("force")) query["force"] = "1";
  int64_t version = write(client, call, "DELETE", query, std::nullopt);
  call.io.out << fmt::format("{} deleted (v{})\n", call.path, version);
}

void docLs(Client& client, const DocCall& call) {
  nlohmann::json reply;
  // The path argument serves as a prefix here and may be empty, which is why doc() exempts ls from
  // its path check.
  client.Call("GET", "docs", {{"prefix", call.path}}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<DocEntry> docs;
  // Every entry is decoded before anything is printed, so a malformed one fails the command
  // without leaving half a table behind.
  for (const auto& item : array(reply, "docs")) docs.push_back(decodeDocEntry(item));
  emit(call.args, call.io, encodeAll(docs), [&] {
    if (docs.empty()) call.io.out << "no docs\n";
    for (const DocEntry& d : docs) {
      call.io.out << fmt::format("{} v{:<4} {:>9} {} {}\n", padRight(d.path, 40), d.version, sizeText(d.bytes),
                                 padRight(d.actor, 20), ago(d.ts));
    }
  });
}

void docHistory(Client& client, const DocCall& call) {
  nlohmann::json reply;
  client.Call("GET", "docs/" + call.path, {{"history", "1"}}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<DocVersion> history;
  for (const auto& item : array(reply, "history")) history.push_back(decodeDocVersion(item));
  emit(call.args, call.io, encodeAll(history), [&] {
    for (const DocVersion& v : history) {
      call.io.out << fmt::format("v{:<4} {} {}{}\n", v.version, padRight(v.actor, 20), clock(v.ts),
                                 v.deleted ? " deleted" : "");
    }
  });
}

void doc(const Args& args, Io& io) {
  // Built before the subcommand is checked; a missing path gives an empty string here and is
  // refused below. The "doc:" prefix keeps a doc's remembered version apart from that of a file
  // with the same path.
  DocCall call{args, io, args.arg(1), "doc:" + args.arg(1), args.intValue("base")};
  const std::string sub = args.arg(0);
  bool known = sub == "get" || sub == "set" || sub == "patch" || sub == "rm" || sub == "ls" || sub == "history";
  if (!known || (sub != "ls" && call.path.empty())) throw std::runtime_error(kDocUsage);
  std::optional<nlohmann::json> value;
  // Parsed before the client is opened, so bad JSON or an unreadable @file ends the command before
  // any request. The value is set for just the two subcommands that dereference it below.
  if (sub == "set" || sub == "patch") value = jsonArgument(args.arg(2), io);
  Client client = openClient(args.get("profile"));
  // The subcommand was checked above and the names differ, so exactly one of these branches runs.
  if (sub == "get") docGet(client, call);
  if (sub == "set") docSet(client, call, *value);
  if (sub == "patch") docPatch(client, call, *value);
  if (sub == "rm") docRm(client, call);
  if (sub == "ls") docLs(client, call);
  if (sub == "history") docHistory(client, call);
}

void usage(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("GET", "usage", {}, std::nullopt, &reply);
  Usage u = decodeUsage(reply);
  emit(args, io, encode(u), [&] {
    io.out << fmt::format("{}: {} of {}\n", u.room, sizeText(u.used_bytes), sizeText(u.quota_bytes));
  });
}

}  // namespace

RememberedVersions versions(const Client& client) {
  RememberedVersions out;
  out.path = cacheFile(client.name(), "versions");
  nlohmann::json cached;
  // Anything but an object is dropped in favour of the default empty one. rememberVersion assigns
  // by key, and nlohmann::json throws when a string key is used on an array or a number.
  if (readCache(out.path, cached) && cached.is_object()) out.versions = std::move(cached);
  return out;
}

void rememberVersion(const Client& client, const std::string& key, int64_t version) {
  // The whole object is read, changed at one key and written back, so the versions of other docs
  // and files in the profile survive.
  RememberedVersions remembered = versions(client);
  remembered.versions[key] = version;
  writeCache(remembered.path, remembered.versions);
}

std::optional<int64_t> knownVersion(const Client& client, const std::string& key, std::optional<int64_t> given) {
  if (given) return given;
  // Binding the reference to a member of the temporary keeps the whole RememberedVersions alive
  // until the function returns, so the iterator below stays valid.
  const nlohmann::json& all = versions(client).versions;
  auto it = all.find(key);
  // An entry that is not an integer counts as not remembered, so a damaged cache entry leads to a
  // write without a base and not to an error.
  if (it == all.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

nlohmann::json jsonArgument(const std::string& text, Io& io) {
  // The "@" is cut off before the file is read: "@cfg/a.json" reads cfg/a.json. JSON text cannot
  // begin with "@", so the prefix hides no valid value.
  std::string bytes = !text.empty() && text[0] == '@' ? readFile(text.substr(1)) : textOrStdin(text, io);
  try {
    return nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("not valid JSON: " + jsonComplaint(e));
  }
}

std::exception_ptr conflictHint(std::exception_ptr error, const std::string& read_command) {
  try {
    // An exception_ptr can't be inspected directly, so the error is thrown again and caught here.
    // The conflict pointer refers into that exception and is used only inside this handler.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const KivError* conflict = kivErrorIn(e);
    if (!conflict || conflict->code() != "conflict") return error;
    // With a server version of 7 the hint ends in "write with --base 7; or --force". If the body
    // had no usable version the number shown is 0.
    return std::make_exception_ptr(std::runtime_error(
        fmt::format("{}. Read the current version ({}), merge your change, then write with --base {}; or --force",
                    conflict->message(), read_command, currentVersion(*conflict))));
  } catch (...) {
    return error;
  }
}

void addDocCommands(CommandTable& table) {
  // The two lists name the options that take a value and the bare flags, in line with the help
  // text before them.
  table["doc"] = {doc,
                  "doc get|set|patch|rm|ls|history <path> [json|@file|-] [--base N] [--version N] [--force]",
                  {"base", "version"},
                  {"force"}};
  table["usage"] = {usage, "usage: storage used against the room's quota", {}, {}};
}

}  // namespace kiv::client
