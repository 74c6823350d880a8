/*
 * Manages the client's session number, sends messages, and prints messages and proposals as text.
 * currentSession takes the number from the profile's cache when it is above 0 and otherwise calls
 * startSession, which asks the server for one and caches it. send builds its request from the
 * recipient text through names and namesJson. The two print functions write to the given stream
 * and contact no server.
 */
#include "client/session.hpp"

#include <unistd.h>

#include <climits>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "client/format.hpp"

namespace kiv::client {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = "";
  if (gethostname(buf, sizeof buf) != 0) return "";
  // gethostname need not terminate a name it had to cut short, so the last byte is set here.
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

int64_t startSession(Client& client, const std::string& client_text, Seconds timeout, int attempts) {
  nlohmann::json reply;
  client.callWith("POST", "hello", {}, nlohmann::json{{"client", client_text}}, timeout, &reply, attempts);
  expectObject(reply, "reply");
  int64_t id = integer(reply, "session");
  // cachedSession reads this same "Session" key back.
  writeCache(cacheFile(client.name(), "session"), nlohmann::json{{"Session", id}});
  return id;
}

int64_t cachedSession(const Client& client) {
  nlohmann::json cached;
  if (!readCache(cacheFile(client.name(), "session"), cached)) return 0;
  try {
    // integer throws on a value of the wrong type; the catch turns that into 0, so currentSession
    // starts a new session instead of failing.
    return std::max<int64_t>(0, integer(cached, "Session"));
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t currentSession(Client& client) {
  if (int64_t id = cachedSession(client); id > 0) return id;
  return startSession(client, hostName());
}

std::vector<std::string> names(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  // The added comma flushes the last name: "a, b" gives "a" and "b". Empty pieces are dropped,
  // duplicates stay.
  for (char c : text + ",") {
    if (c == ',' || c == ' ') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  return out;
}

nlohmann::json namesJson(const std::string& text) {
  std::vector<std::string> list = names(text);
  // No names gives null, not an empty list.
  return list.empty() ? nlohmann::json(nullptr) : nlohmann::json(list);
}

Sent send(Client& client, const std::string& recipients, const std::string& body, const std::string& kind,
          std::optional<int64_t> reply_to, bool ack, bool urgent) {
  nlohmann::json request = {{"to", namesJson(recipients)},
                            {"body", body},
                            {"kind", kind},
                            {"reply_to", reply_to ? nlohmann::json(*reply_to) : nlohmann::json(nullptr)}};
  // ack and urgent appear in the request only when set.
  if (ack) request["ack"] = true;
  if (urgent) request["urgent"] = true;
  nlohmann::json reply;
  client.Call("POST", "messages", {}, request, &reply);
  return decodeSent(reply);
}

void printMessage(std::ostream& out, const Message& m) {
  std::string reply = m.reply_to ? fmt::format(", reply to #{}", *m.reply_to) : "";
  out << fmt::format("#{} {} {} from {} to {} (thread {}{}):\n", m.id, clock(m.ts), m.kind, plain(m.from),
                     plain(fmt::format("{}", fmt::join(m.to, ","))), m.thread, reply);
  std::string body = plain(m.body);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  size_t start = 0;
  for (;;) {
    size_t nl = body.find('\n', start);
    // On the last line nl is npos, and substr cuts the oversized count to what remains. An empty
    // body still prints one indented blank line.
    out << "  " << body.substr(start, nl - start) << "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

void printProposal(std::ostream& out, const Proposal& p) {
  std::vector<std::string> votes;
  for (const auto& [voter, vote] : p.votes) {
    std::string entry = voter + ": " + vote.choice;
    if (!vote.comment.empty()) entry += " (" + oneLine(vote.comment, 60) + ")";
    votes.push_back(entry);
  }
  std::sort(votes.begin(), votes.end());
  std::string vote_list = votes.empty() ? "none" : fmt::format("{}", fmt::join(votes, ", "));
  std::string state = p.state == "closed" ? "closed: " + p.outcome : "open until " + clock(p.deadline);
  out << fmt::format("#{} {} by {}, {}\n", p.id, quote(p.title), p.proposer, state);
  out << fmt::format("   options {}; voters {}; {}\n", fmt::join(p.options, "|"), fmt::join(p.voters, ", "),
                     vote_list);
  if (!p.body.empty()) out << "   " << oneLine(p.body, 200) << "\n";
}

}  // namespace kiv::client
