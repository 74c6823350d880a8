// Messaging and decision commands: say, ask, reply, inbox, thread, propose, vote, proposals.
#include <chrono>
#include <map>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "client/commands.hpp"
#include "client/format.hpp"
#include "client/http.hpp"
#include "client/records.hpp"
#include "client/session.hpp"

namespace kiv::client {
namespace {

// How long ask pauses after a retryable failure before it polls again, so that a server in trouble
// is not called in a tight loop.
constexpr auto kPollPause = std::chrono::seconds(10);
// How many of a thread's last messages are printed when --limit gives no usable number.
constexpr int kThreadLines = 20;

Message getMessage(Client& client, int64_t id) {
  nlohmann::json reply;
  client.Call("GET", fmt::format("messages/{}", id), {}, std::nullopt, &reply);
  return decodeMessage(reply);
}

void say(const Args& args, Io& io) {
  // Checked before the client is opened or standard input is read. A "-" passes as text, since
  // textOrStdin resolves it only later.
  if (args.arg(0).empty() || args.arg(1).empty()) throw std::runtime_error("usage: kiv say @name \"text\"");
  Client client = openClient(args.get("profile"));
  std::string kind = args.get("kind");
  if (kind.empty()) kind = "note";
  Sent sent = send(client, args.arg(0), textOrStdin(args.arg(1), io), kind, std::nullopt, args.has("ack"),
                   args.has("urgent"));
  io.out << fmt::format("sent #{} (thread {})\n", sent.id, sent.thread);
}

void reply(const Args& args, Io& io) {
  std::optional<int64_t> id = parseInt(args.arg(0));
  if (!id) throw std::runtime_error("usage: kiv reply <message id> \"text\"");
  Client client = openClient(args.get("profile"));
  // The original is fetched first because its sender and kind supply the defaults below: replying
  // to a question from @ann with no options sends an "answer" to @ann, while replying to a note
  // sends a "note".
  Message original = getMessage(client, *id);
  std::string to = args.get("to");
  if (to.empty()) to = original.from;
  std::string kind = args.get("kind");
  if (kind.empty()) kind = original.kind == "question" ? "answer" : "note";
  Sent sent = send(client, to, textOrStdin(args.arg(1), io), kind, id);
  io.out << fmt::format("sent #{} (thread {})\n", sent.id, sent.thread);
}

// The readers of the message that have not read it, each with when it was last seen, as a line
// of its own after a newline; empty when everyone read it or the server cannot tell.
std::string notReadYet(Client& client, int64_t id) {
  // Filled before the presence request and read again in the handler, so it has to live outside
  // the try block.
  std::vector<std::string> pending;
  std::map<std::string, double> seen;
  try {
    nlohmann::json reply;
    client.Call("GET", fmt::format("messages/{}", id), {}, std::nullopt, &reply);
    nlohmann::json delivery = object(reply, "delivery");
    // A read_at of 0 counts as unread; entries that are not objects are passed over.
    for (const auto& [reader, entry] : delivery.items())
      if (entry.is_object() && number(entry, "read_at") == 0) pending.push_back(reader);
    if (pending.empty()) return "";
    nlohmann::json who;
    client.Call("GET", "who", {}, std::nullopt, &who);
    for (const auto& item : array(who, "actors")) {
      Presence p = decodePresence(item);
      seen[p.name] = p.last_seen;
    }
  } catch (const std::exception&) {
    // How far the work got decides the outcome: with no reader collected yet there is nothing to
    // tell, but once some are known they are still listed even though the presence request failed.
    // Exceptions derived from std::exception stay inside, so ask can call this while building its
    // own exit error.
    if (pending.empty()) return "";
  }
  std::vector<std::string> parts;
  for (const auto& name : pending) {
    auto it = seen.find(name);
    // A reader missing from the presence list and one whose last_seen is 0 or less are worded
    // alike, so ago never gets a time that stands for none.
    parts.push_back(it == seen.end() || it->second <= 0 ? fmt::format("{} (never seen)", name)
                                                        : fmt::format("{} (last seen {})", name, ago(it->second)));
  }
  return fmt::format("\nnot read yet by {}", fmt::join(parts, ", "));
}

// One reader's way, as `kiv sent` prints it.
std::string readerState(const std::string& reader, const nlohmann::json& entry, bool asks_ack) {
  std::string state = str(entry, "state");
  auto at = [&](const char* key) { return ago(number(entry, key)); };
  if (state == "acked") return reader + ": acknowledged";
  // The time of reading and the missing acknowledgement are shown only when the sender asked for
  // one; otherwise being read is the end of the matter.
  if (state == "read") return reader + (asks_ack ? ": read " + at("read_at") + ", not acknowledged" : ": read");
  if (state == "delivered") return fmt::format("{}: delivered {}, not read", reader, at("delivered_at"));
  // Any state not matched above, an unknown one included, ends up here and is reported as sent but
  // not delivered.
  return fmt::format("{}: sent {}, not delivered", reader, at("sent_at"));
}

void sentList(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  Query query = {{"limit", args.get("limit")}};
  if (args.has("waiting")) query["state"] = "waiting";
  nlohmann::json reply;
  client.Call("GET", "sent", query, std::nullopt, &reply);
  expectObject(reply, "reply");
  nlohmann::json list = array(reply, "messages");
  // The server's own list is handed on rather than decoded records, which keeps fields such as
  // delivery that the text form reads straight from the item.
  emit(args, io, nlohmann::ordered_json(list), [&] {
    if (list.empty()) io.out << (args.has("waiting") ? "nothing waiting on anyone\n" : "no messages sent\n");
    for (const auto& item : list) {
      Message m = decodeMessage(item);
      std::vector<std::string> readers;
      bool asks_ack = boolean(item, "ack");
      nlohmann::json delivery = object(item, "delivery");
      for (const auto& [reader, entry] : delivery.items())
        if (entry.is_object()) readers.push_back(readerState(reader, entry, asks_ack));
      // With no usable delivery entry the addressees are named instead, so the line for the
      // message is never left without a reader part.
      if (readers.empty()) readers.push_back(fmt::format("{}: no delivery record", fmt::join(m.to, ",")));
      io.out << fmt::format("#{} to {}\n", m.id, fmt::join(readers, "; "));
    }
  });
}

void ack(const Args& args, Io& io) {
  std::optional<int64_t> id = parseInt(args.arg(0));
  if (!id) throw std::runtime_error("usage: kiv ack <message id>");
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("POST", fmt::format("messages/{}/ack", *id), {}, nlohmann::json::object(), &reply);
  emit(args, io, nlohmann::ordered_json(reply), [&] { io.out << fmt::format("acknowledged #{}\n", *id); });
}

// The first "msg.new" of the page that answers the question or joins its thread.
std::optional<int64_t> answerIn(const nlohmann::json& events, const Sent& question) {
  for (const auto& event : events) {
    if (str(event, "kind") != "msg.new") continue;
    nlohmann::json payload = object(event, "payload");
    std::optional<int64_t> reply_to = optInteger(payload, "reply_to");
    // Either link is enough. For question #12 in thread 9, an event with reply_to 12 matches, and
    // so does one in thread 9 that replies to another message or to none. An absent reply_to stays
    // empty and is not compared as if it were an id.
    if ((reply_to && *reply_to == question.id) || integer(payload, "thread") == question.thread) {
      return integer(payload, "id");
    }
  }
  return std::nullopt;
}

void ask(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  // A question always asks for acknowledgement: the asker learns who has not picked it up.
  Sent sent = send(client, args.arg(0), textOrStdin(args.arg(1), io), "question", std::nullopt, true,
                   args.has("urgent"));
  io.out << fmt::format("asked #{} (thread {})\n", sent.id, sent.thread);
  // Tests whether --wait was given at all, not its value; without it the command is done once the
  // question is sent.
  if (!args.values.count("wait")) return;
  std::string wait_text = args.get("wait");
  auto deadline = std::chrono::system_clock::now() + parseDuration(wait_text);
  // Polling starts from the question's own sequence number, so an answer that arrives between the
  // send and the first poll is still found.
  int64_t cursor = sent.seq;
  for (auto now = std::chrono::system_clock::now(); now < deadline; now = std::chrono::system_clock::now()) {
    int64_t left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
    // One poll waits 1 to 50 seconds: with 90 seconds left it asks for 50, and with 40 left for
    // 40. Less than a full second is cut to 0 and raised to 1, so the last poll may end slightly
    // past the deadline.
    int64_t wait = std::clamp<int64_t>(left, 1, 50);
    nlohmann::json page;
    try {
      // The request's timeout is 20 seconds longer than the wait asked of the server, 70 for a
      // wait of 50, so that a quiet poll can be answered before the client gives up.
      client.callWith("GET", "events",
                      {{"since", std::to_string(cursor)}, {"on", "@me"}, {"wait", std::to_string(wait)}}, std::nullopt,
                      Seconds(static_cast<double>(wait + 20)), &page, 1);
      expectObject(page, "page");
    } catch (const std::exception& e) {
      // Errors that a retry cannot cure end the command. After the others the cursor is unchanged,
      // so the next poll covers the same events; the loop condition checks the deadline again
      // after the pause.
      if (!retryable(e)) throw;
      std::this_thread::sleep_for(kPollPause);
      continue;
    }
    // Moved on before the page is searched, so a page without an answer is not read twice.
    cursor = integer(page, "last_seq");
    if (std::optional<int64_t> answer = answerIn(array(page, "events"), sent)) {
      // The event gives only the id used here, so the full message is fetched for printing. This
      // is outside the try block: a failure ends the command instead of starting another poll.
      printMessage(io.out, getMessage(client, *answer));
      return;
    }
  }
  // Exit status 3 sets a timeout apart from other failures. The text names the thread to look at
  // later and adds the readers who have not read the question, if any are known.
  throw ExitCode(3, fmt::format("no answer within {}; later: kiv thread {}{}", wait_text, sent.thread,
                                notReadYet(client, sent.id)));
}

void inbox(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  Query query = {{"limit", args.get("limit")}};
  // Sent only for --peek; without it, reading the inbox marks the messages as read.
  if (args.has("peek")) query["mark"] = "0";
  nlohmann::json reply;
  client.Call("GET", "inbox", query, std::nullopt, &reply);
  expectObject(reply, "reply");
  int64_t unread = integer(reply, "unread");
  std::vector<Message> messages = decodeMessages(array(reply, "messages"));
  // An ordered object keeps Unread ahead of Messages in the output; a plain json object would sort
  // its keys.
  nlohmann::ordered_json value = {{"Unread", unread}, {"Messages", encodeAll(messages)}};
  emit(args, io, value, [&] {
    if (messages.empty()) io.out << "no unread messages\n";
    for (const Message& m : messages) printMessage(io.out, m);
    if (unread > 0) io.out << fmt::format("({} more unread: kiv inbox)\n", unread);
  });
}

void thread(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("GET", "threads/" + args.arg(0), {}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<Message> messages = decodeMessages(array(reply, "messages"));
  // The limit shortens only the printed text; the encoded value given to emit holds the whole
  // thread. An --limit that makes intValue throw leaves this default in place.
  int64_t limit = kThreadLines;
  try {
    // A negative limit counts like a missing one: there is no sensible "last -3 messages".
    if (auto asked = args.intValue("limit"); asked && *asked > 0) limit = *asked;
  } catch (const std::exception&) {
  }
  emit(args, io, encodeAll(messages), [&] {
    // Skips the oldest messages: 50 with a limit of 20 start at index 30, while 12 start at 0.
    // Comparing before subtracting keeps the unsigned difference from wrapping round.
    size_t skip = messages.size() > static_cast<size_t>(limit) ? messages.size() - static_cast<size_t>(limit) : 0;
    for (size_t i = skip; i < messages.size(); ++i) printMessage(io.out, messages[i]);
  });
}

void propose(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  std::string deadline = args.get("deadline");
  if (deadline.empty()) deadline = "2h";
  // The deadline is sent as a length in seconds, not as a point in time: the default 2h becomes
  // 7200. The closing time printed below comes from the server's reply.
  double seconds = std::chrono::duration<double>(parseDuration(deadline)).count();
  nlohmann::json request = {{"title", args.arg(0)},         {"body", args.get("body")},
                            {"options", namesJson(args.get("options"))},
                            {"voters", namesJson(args.get("voters"))},
                            {"deadline_s", seconds},        {"doc", args.get("doc")},
                            {"default", args.get("default")}};
  nlohmann::json reply;
  client.Call("POST", "proposals", {}, request, &reply);
  Proposal p = decodeProposal(reply);
  io.out << fmt::format("proposal #{} to {}, closes {}\n", p.id, fmt::join(p.voters, ", "), clock(p.deadline));
}

void vote(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  nlohmann::json reply;
  client.Call("POST", "proposals/" + args.arg(0) + "/vote", {},
              nlohmann::json{{"choice", args.arg(1)}, {"comment", args.arg(2)}}, &reply);
  // The reply to a vote is decoded as a proposal, so it prints in the same form as an entry of the
  // proposals listing.
  Proposal p = decodeProposal(reply);
  emit(args, io, encode(p), [&] { printProposal(io.out, p); });
}

void proposals(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  std::string state = args.get("state");
  // The default is stored in state itself, so the request and the message for an empty list name
  // the same state.
  if (state.empty()) state = "open";
  nlohmann::json reply;
  client.Call("GET", "proposals", {{"state", state}}, std::nullopt, &reply);
  expectObject(reply, "reply");
  std::vector<Proposal> list;
  for (const auto& item : array(reply, "proposals")) list.push_back(decodeProposal(item));
  emit(args, io, encodeAll(list), [&] {
    if (list.empty()) io.out << fmt::format("no {} proposals\n", state);
    for (const Proposal& p : list) printProposal(io.out, p);
  });
}

}  // namespace

// In each entry the first list holds the options that take a value and the second the bare flags.
// A name a handler reads with args.get or args.has belongs in the matching list, as kind and ack
// do for say.
void addMessagingCommands(CommandTable& table) {
  table["say"] = {say,
                  "say @name[,@other|@all] \"text\" [--kind note|question|answer|handoff] [--ack] [--urgent] "
                  "('-' reads stdin)",
                  {"kind"}, {"ack", "urgent"}};
  table["ask"] = {ask, "ask @name \"question\" [--wait 30m] [--urgent]: ask, optionally wait for the answer", {"wait"},
                  {"urgent"}};
  table["ack"] = {ack, "ack <id>: acknowledge a message addressed to you", {}, {}};
  table["sent"] = {sentList, "sent [--waiting] [--limit 10]: your recent messages and how far each reader got",
                   {"limit"}, {"waiting"}};
  table["reply"] = {reply, "reply <id> \"text\" [--to @name] [--kind answer]: answer in the message's thread",
                    {"to", "kind"}, {}};
  table["inbox"] = {inbox, "inbox [--limit 10] [--peek]: read unread messages (marks them read)", {"limit"}, {"peek"}};
  table["thread"] = {thread, "thread <id>: show a thread", {"limit"}, {}};
  table["propose"] = {propose,
                      "propose \"title\" [--options a,b] [--voters @x,@y] [--deadline 2h] [--doc path] "
                      "[--default opt] [--body text]",
                      {"options", "voters", "deadline", "doc", "default", "body"},
                      {}};
  table["vote"] = {vote, "vote <id> <option> [\"why\"]", {}, {}};
  table["proposals"] = {proposals, "proposals [--state open|closed|all]", {"state"}, {}};
}

}  // namespace kiv::client
