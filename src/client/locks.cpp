// Lock commands: lock, unlock, locks. A lock is the room's expiring, advisory lease on a name.
#include <chrono>

#include <fmt/core.h>

#include "client/commands.hpp"
#include "client/format.hpp"
#include "client/http.hpp"
#include "client/records.hpp"

namespace kiv::client {
namespace {

// Somebody else holds the lease: exit status 2 with who holds it, until when and why.
ExitCode heldBy(const KivError& error) {
  const nlohmann::json& body = error.body();
  double expires_at = 0;
  // A missing or non-numeric expires_at leaves 0 here, so a reply without it still ends in exit
  // status 2 rather than in a type error.
  if (const nlohmann::json* at = member(body, "expires_at"); at && at->is_number()) expires_at = at->get<double>();
  std::string note = textOrEmpty(body, "note");
  return ExitCode(2, fmt::format("held by {} until {}{}", textOrEmpty(body, "holder"), clock(expires_at),
                                 note.empty() ? "" : " (" + note + ")"));
}

void lock(const Args& args, Io& io) {
  std::string ttl = args.get("ttl");
  if (ttl.empty()) ttl = "1h";
  // The request carries the lease length in seconds, so the default 1h goes out as 3600.
  // Converting before the client is opened means that a duration which makes parseDuration throw
  // ends the command with no request sent.
  double seconds = std::chrono::duration<double>(parseDuration(ttl)).count();
  Client client = openClient(args.get("profile"));
  nlohmann::json request = {{"name", args.arg(0)}, {"ttl_s", seconds}, {"note", args.get("note")}};
  nlohmann::json reply;
  try {
    client.Call("POST", "leases", {}, request, &reply);
  } catch (const KivError& e) {
    // Only the code "held" becomes exit status 2; other errors go on through the bare throw, which
    // keeps their type for the caller.
    if (e.code() == "held") throw heldBy(e);
    throw;
  }
  Lease lease = decodeLease(reply);
  io.out << fmt::format("{} {} until {}\n", lease.renewed ? "renewed" : "locked", args.arg(0), clock(lease.expires_at));
}

void unlock(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  // Nothing is caught here, so an error thrown by the call leaves before the confirmation is
  // printed.
  client.Call("DELETE", "leases/" + args.arg(0), {}, std::nullopt, nullptr);
  io.out << "unlocked " << args.arg(0) << "\n";
}

void locks(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("GET", "leases", {{"prefix", args.arg(0)}}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<Lease> leases;
  // The leases are decoded before emit runs, so one that fails to decode leaves no half-printed
  // listing, and both arguments of emit come from the same records.
  for (const auto& item : array(reply, "leases")) leases.push_back(decodeLease(item));
  emit(args, io, encodeAll(leases), [&] {
    if (leases.empty()) io.out << "no locks\n";
    for (const Lease& l : leases) {
      io.out << fmt::format("{} {} until {}  {}\n", padRight(l.name, 40), padRight(l.holder, 20), clock(l.expires_at),
                            oneLine(l.note, 60));
    }
  });
}

}  // namespace

void addLockCommands(CommandTable& table) {
  table["lock"] = {lock, "lock <name> [--ttl 1h] [--note text]: take or renew a lock (exit 2 if someone else holds it)",
                   {"ttl", "note"}, {}};
  table["unlock"] = {unlock, "unlock <name>", {}, {}};
  table["locks"] = {locks, "locks [prefix]", {}, {}};
}

}  // namespace kiv::client
