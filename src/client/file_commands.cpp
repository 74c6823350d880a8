// The room's versioned files: put, get, ls, history, diff and rm. Writes are based on the version
// this profile saw last, so that a write over somebody else's newer version is refused.
#include <sys/stat.h>

#include <fmt/core.h>

#include "client/commands.hpp"
#include "client/config.hpp"
#include "client/docs.hpp"
#include "client/files.hpp"
#include "client/format.hpp"
#include "client/records.hpp"
#include "client/transfer.hpp"

namespace kiv::client {
namespace {

// These texts are the help in the command table, and remotePathArg puts "usage: kiv " before the
// one it is given, so each starts with the command's own name.
constexpr const char* kPutUsage = "put <file> [remote path] [--base N] [--force] [-m message]";
constexpr const char* kGetUsage = "get <remote path> [-o file|-] [--version N] [--force]";
constexpr const char* kHistoryUsage = "history <remote path>: versions of a file";
constexpr const char* kDiffUsage = "diff <remote path> [vA [vB]] [--local file] [--full]";
constexpr const char* kRmUsage = "rm <remote path> [--base N] [--force] [-m message]";
constexpr int64_t kHistoryLimit = 30;

// Docs and files share one cache object per profile. The prefix keeps the file "notes" and the doc
// "notes" under separate keys.
std::string fileKey(const std::string& remote) { return "file:" + remote; }

// The first positional argument, which the command cannot do without.
std::string remotePathArg(const Args& args, const char* usage) {
  std::string path = args.arg(0);
  // Tested before the path check so that a forgotten argument shows the usage line and not a
  // complaint about a bad path.
  if (path.empty()) throw std::runtime_error(fmt::format("usage: kiv {}", usage));
  checkRemotePath(path, path);
  return path;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  // The size test has to come first: the subtraction is unsigned and would wrap around for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A version as the user may type it: "3" or "v3".
std::string versionText(std::string text) {
  // The "v" goes only when a digit follows it, so "v12" becomes "12" while "v" and "vx" stay as
  // typed. The cast is needed because isdigit is undefined for negative char values.
  if (text.size() > 1 && text[0] == 'v' && std::isdigit(static_cast<unsigned char>(text[1]))) text.erase(0, 1);
  return text;
}

// Gives a reference into f, so the record must outlive it. A version without a sha is a deletion
// and has no content to read, which ends the command here with a clear message.
const std::string& liveSha(const RemoteFile& f) {
  if (!f.sha) throw std::runtime_error(fmt::format("{} v{} is a deletion", f.path, f.version));
  return *f.sha;
}

// A write of a file version; a version conflict comes back with what to do next.
RemoteFile writeVersion(Client& client, const std::string& method, const std::string& remote, const Query& query,
                        const std::optional<nlohmann::json>& body, const std::string& read_command) {
  // Both put and rm come through here. They differ in the command the hint recommends: put names
  // "kiv get", rm names "kiv history".
  nlohmann::json reply;
  try {
    client.Call(method, "files/" + remote, query, body, &reply);
  } catch (...) {
    std::rethrow_exception(conflictHint(std::current_exception(), read_command));
  }
  return decodeRemoteFile(reply);
}

void put(const Args& args, Io& io) {
  std::string local = args.arg(0);
  struct stat st;
  // stat follows symbolic links, so a link to a regular file can be put. Folders are refused, and
  // a missing argument gets the same "no file" message.
  if (local.empty() || ::stat(local.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    throw std::runtime_error(fmt::format("no file {}", local));
  }
  std::string remote = remotePathOf(local, args.arg(1));
  // Has to stay ahead of the upload, so that a refused file is stopped before its bytes leave the
  // machine. It needs the final remote path, hence its place after remotePathOf.
  if (std::string why = secretReason(local, remote); !why.empty()) {
    throw std::runtime_error(fmt::format("refused {}: {}", local, why));
  }
  std::optional<int64_t> base = args.intValue("base");
  Client client = openClient(args.get("profile"));
  BlobResult blob;
  {
    Progress progress = progressOn(io.err, st.st_size);
    // The content goes up first and the version is written afterwards, naming it by sha. A
    // conflict is therefore reported only once the upload is done.
    blob = uploadFile(client, local, &progress);
  }
  // With no --base and nothing remembered this stays empty and the body carries a null base.
  std::optional<int64_t> known = knownVersion(client, fileKey(remote), base);
  nlohmann::json body = {{"sha", blob.sha},
                         {"base", known ? nlohmann::json(*known) : nlohmann::json(nullptr)},
                         {"force", args.has("force")},
                         {"message", args.get("message")}};
  RemoteFile written = writeVersion(client, "PUT", remote, {}, body, "kiv get " + remote);
  rememberVersion(client, fileKey(remote), written.version);
  io.out << fmt::format("{} v{} ({})\n", remote, written.version, sizeText(blob.size));
}

void get(const Args& args, Io& io) {
  std::string remote = remotePathArg(args, kGetUsage);
  Client client = openClient(args.get("profile"));
  // An empty version asks for no particular one; getMeta then leaves it out of the query.
  RemoteFile meta = getMeta(client, remote, args.get("version"));
  // Taken before the destination is looked at, so asking for a deleted version fails without
  // touching a local file.
  const std::string& sha = liveSha(meta);
  std::string output = args.get("output");
  if (output == "-") {
    io.out << readBlob(client, sha);
    return;
  }
  // Without -o the remote path is used as a path relative to the current folder: "data/a.csv" is
  // written to data/a.csv.
  std::string dest = output.empty() ? remote : output;
  struct stat st;
  // An existing file may be replaced without --force only if its content already matches the
  // wanted sha, so local edits are not lost. If it can't be hashed, local_sha stays empty and
  // compares as different.
  if (::stat(dest.c_str(), &st) == 0 && !args.has("force")) {
    std::string local_sha;
    try {
      local_sha = fileSHA(dest);
    } catch (const std::exception&) {
      // Unreadable counts as different.
    }
    if (local_sha != sha) {
      throw std::runtime_error(fmt::format("{} exists and differs; pass --force to overwrite or -o another path", dest));
    }
  }
  {
    Progress progress = progressOn(io.err, meta.size.value_or(0));
    download(client, sha, dest, &progress);
  }
  // An older version fetched with --version must not become the base of the next put, which would
  // then be refused as out of date.
  if (!args.values.count("version")) rememberVersion(client, fileKey(remote), meta.version);
  io.out << fmt::format("{} v{} -> {}\n", remote, meta.version, dest);
}

void ls(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  // The last argument leaves deleted files out of the request.
  std::vector<RemoteFile> files = listFiles(client, args.arg(0), false);
  emit(args, io, encodeAll(files), [&] {
    if (files.empty()) io.out << "no files\n";
    for (const RemoteFile& f : files) {
      io.out << fmt::format("{} v{:<4} {:>9} {} {}\n", padRight(f.path, 50), f.version, sizeText(f.size.value_or(0)),
                            padRight(f.actor, 20), ago(f.ts));
    }
  });
}

void historyCommand(const Args& args, Io& io) {
  std::string remote = remotePathArg(args, kHistoryUsage);
  Client client = openClient(args.get("profile"));
  std::vector<RemoteFile> versions = history(client, remote, kHistoryLimit);
  emit(args, io, encodeAll(versions), [&] {
    for (const RemoteFile& f : versions) {
      // An entry without a sha marks a deletion, so that word takes the place of the size.
      io.out << fmt::format("v{:<4} {} {} {:>9}  {}\n", f.version, padRight(f.actor, 20), clock(f.ts),
                            f.sha ? sizeText(f.size.value_or(0)) : "deleted", f.message);
    }
  });
}

std::string label(const RemoteFile& f) { return fmt::format("{} v{}", f.path, f.version); }

void diff(const Args& args, Io& io) {
  std::string remote = remotePathArg(args, kDiffUsage);
  Client client = openClient(args.get("profile"));
  bool notebook = endsWith(remote, ".ipynb");
  bool full = args.has("full");
  if (args.values.count("local")) {
    std::string local = args.get("local");
    // With --local the only version argument is the first one, and leaving it out compares with
    // what the server gives by default.
    RemoteFile meta = getMeta(client, remote, versionText(args.arg(1)));
    std::string theirs = readBlob(client, liveSha(meta));
    std::string mine = readFile(local);
    // The room's content is the left side, so "+" lines are what the local file adds. Either name
    // ending in .ipynb is enough to compare as notebooks.
    printDiff(io.out, theirs, label(meta), mine, local, full, notebook || endsWith(local, ".ipynb"));
    return;
  }
  std::string a = versionText(args.arg(1));
  std::string b = versionText(args.arg(2));
  // With no versions given, the two latest are compared. history is relied on to give the newest
  // first: for v7 and v6, a becomes "6" and b "7", so the diff reads from old to new.
  if (a.empty()) {
    std::vector<RemoteFile> newest = history(client, remote, 2);
    if (newest.empty()) getMeta(client, remote, "");  // the server's own word for a missing path
    if (newest.size() < 2) {
      throw std::runtime_error(fmt::format("{} has one version; compare it with a local file: --local <file>", remote));
    }
    a = std::to_string(newest[1].version);
    b = std::to_string(newest[0].version);
  }
  RemoteFile meta_a = getMeta(client, remote, a);
  // When only vA was typed b is still empty, so the request names no version.
  RemoteFile meta_b = getMeta(client, remote, b);
  std::string content_a = readBlob(client, liveSha(meta_a));
  std::string content_b = readBlob(client, liveSha(meta_b));
  printDiff(io.out, content_a, label(meta_a), content_b, label(meta_b), full, notebook);
}

void rm(const Args& args, Io& io) {
  std::string remote = remotePathArg(args, kRmUsage);
  std::optional<int64_t> base = args.intValue("base");
  Client client = openClient(args.get("profile"));
  Query query{{"message", args.get("message")}};
  if (std::optional<int64_t> known = knownVersion(client, fileKey(remote), base)) {
    // Like docRm, leaves the key out when no version is known.
    query["base"] = std::to_string(*known);
  }
  if (args.has("force")) query["force"] = "1";
  RemoteFile marker = writeVersion(client, "DELETE", remote, query, std::nullopt, "kiv history " + remote);
  // A deletion is itself a new version. Remembering it lets a later put of the same path build on
  // the deletion instead of on the content that was removed.
  rememberVersion(client, fileKey(remote), marker.version);
  io.out << fmt::format("{} deleted (v{})\n", remote, marker.version);
}

}  // namespace

void addFileCommands(CommandTable& table) {
  // Each entry holds the handler, its help text, the options that take a value and the bare flags.
  table["put"] = {put, kPutUsage, {"base", "message"}, {"force"}};
  table["get"] = {get, kGetUsage, {"output", "version"}, {"force"}};
  table["ls"] = {ls, "ls [prefix]: list files", {}, {}};
  table["history"] = {historyCommand, kHistoryUsage, {}, {}};
  table["diff"] = {diff, kDiffUsage, {"local"}, {"full"}};
  table["rm"] = {rm, kRmUsage, {"base", "message"}, {"force"}};
}

}  // namespace kiv::client
