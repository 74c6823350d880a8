// Resume and wait: the digest of what changed, and sleeping until an event concerns the agent.
#include "client/resume.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "client/commands.hpp"
#include "client/format.hpp"

namespace kiv::client {
namespace {

constexpr int64_t kResumeBudget = 30;
constexpr int kMessagesShown = 5;
// Upper limit, in seconds, on the wait that a single events request asks for.
constexpr int64_t kMaxPollSeconds = 50;
// Added to the requested wait to get the client's own time-out: a 50 second poll may take 70
// seconds before the call is given up.
constexpr auto kPollSlack = std::chrono::seconds(20);

// Copies the entries without checking their shape. One that is not an object causes no error later
// either: member finds nothing in it, so dictInt gives 0 and dictText gives "".
std::vector<nlohmann::json> dicts(const nlohmann::json& reply, std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& item : array(reply, name)) out.push_back(item);
  return out;
}

// Stricter than dicts: an entry that is not an object, or has a field of the wrong type, throws
// and fails the whole digest.
std::vector<Lease> leases(const nlohmann::json& reply, std::string_view name) {
  std::vector<Lease> out;
  for (const auto& item : array(reply, name)) out.push_back(decodeLease(item));
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// The texts of a dictionary's list member; other entries are skipped.
std::vector<std::string> dictTexts(const nlohmann::json& dict, std::string_view name) {
  std::vector<std::string> out;
  const nlohmann::json* list = member(dict, name);
  // Unlike strings in records.cpp, a value that is not a list gives an empty result instead of an
  // error.
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool dictTrue(const nlohmann::json& dict, std::string_view name) {
  const nlohmann::json* m = member(dict, name);
  return m && m->is_boolean() && m->get<bool>();
}

// Keeps the fraction, which dictInt would cut off; used for times such as "ts" and "deadline".
double dictNumber(const nlohmann::json& dict, std::string_view name) {
  const nlohmann::json* m = member(dict, name);
  return m && m->is_number() ? m->get<double>() : 0;
}

// "doc.x" gives "x". Without a dot, find returns npos, and adding 1 wraps it to 0, so the whole
// text comes back.
std::string afterDot(const std::string& kind) { return kind.substr(kind.find('.') + 1); }

// Picks a wording by kind: full names and prefixes such as "lease." have their own, and an unknown
// kind falls through to the generic last line. Fields are read with the lenient dict helpers, so a
// missing or mistyped one shows as "" or 0 and does not stop the listing.
std::string describeText(const nlohmann::json& e, double now) {
  std::string kind = dictText(e, "kind");
  std::string actor = dictText(e, "actor");
  std::string subject = dictText(e, "subject");
  nlohmann::json p = nlohmann::json::object();
  // When the payload is missing or not an object, p stays an empty object and the lookups below
  // yield their defaults.
  if (const nlohmann::json* payload = member(e, "payload"); payload && payload->is_object()) p = *payload;
  if (kind == "msg.new")
    return fmt::format("{} #{} from {}: {} (kiv thread {})", dictText(p, "kind"), dictInt(p, "id"), actor,
                       quote(oneLine(dictText(p, "preview"), 100)), dictInt(p, "thread"));
  if (kind == "proposal.new")
    return fmt::format("proposal #{} by {}: {} options {}, closes {} (kiv vote {} <option>)", dictInt(p, "id"), actor,
                       quote(dictText(p, "title")), joined(dictTexts(p, "options"), "|"),
                       clock(dictNumber(p, "deadline"), now), dictInt(p, "id"));
  if (kind == "proposal.vote")
    return fmt::format("{} voted {} on proposal #{} {}", actor, dictText(p, "choice"), dictInt(p, "id"),
                       quote(dictText(p, "title")));
  if (kind == "proposal.closed")
    return fmt::format("proposal #{} {} closed: {}", dictInt(p, "id"), quote(dictText(p, "title")),
                       dictText(p, "outcome"));
  if (kind.starts_with("lease."))
    return fmt::format("lock {} {} (holder {})", subject, afterDot(kind), dictText(p, "holder"));
  if (kind.starts_with("doc."))
    return fmt::format("doc {} v{} {} by {}", subject, dictInt(p, "version"), afterDot(kind), actor);
  if (kind.starts_with("file.")) {
    std::string text = fmt::format("file {} v{} {} by {}", subject, dictInt(p, "version"), afterDot(kind), actor);
    if (std::string message = dictText(p, "message"); !message.empty()) text += ": " + message;
    return text;
  }
  if (kind == "blob.tagged") return fmt::format("blob tag {} ({}) by {}", subject, sizeText(dictInt(p, "size")), actor);
  if (kind == "session.hello") return actor + " came online";
  if (kind == "session.bye") return actor + " went offline";
  if (kind.starts_with("agent.")) return fmt::format("agent {} {}", subject, afterDot(kind));
  return std::string(trimSpace(fmt::format("{} {} by {}", kind, subject, actor)));
}

// Lines 2 to 11 of a rendering: everything between the header and the budget.
void renderSections(std::vector<std::string>& lines, const Digest& d, double now) {
  if (!d.online.empty()) {
    std::vector<std::string> members;
    for (const Presence& p : d.online)
      members.push_back(p.status.empty() ? p.name : p.name + ": " + quote(oneLine(p.status, 60)));
    lines.push_back("online  " + joined(members, "; "));
  }
  if (d.unread >= 1) {
    lines.push_back(fmt::format("msgs    {} unread:", d.unread));
    // The heading above gives the full unread count, but at most five messages follow: with 12
    // unread and 12 sent along, it says 12 and lists 5.
    for (size_t i = 0; i < d.messages.size() && i < kMessagesShown; ++i) {
      const Message& m = d.messages[i];
      lines.push_back(fmt::format("        #{} {} from {}: {} (thread {})", m.id, m.kind, plain(m.from),
                                  quote(oneLine(m.body, 90)), m.thread));
    }
  }
  for (const Proposal& p : d.votes_needed)
    lines.push_back(fmt::format("vote    proposal #{} {} by {}, options {}, closes {}", p.id, quote(p.title),
                                p.proposer, joined(p.options, "|"), clock(p.deadline, now)));
  for (const auto& c : d.closed)
    lines.push_back(fmt::format("closed  proposal #{} {}: {}", dictInt(c, "id"), quote(dictText(c, "title")),
                                dictText(c, "outcome")));
  if (!d.docs.empty()) lines.push_back("docs    " + versioned(d.docs, d.docs_total));
  if (!d.files.empty()) lines.push_back("files   " + versioned(d.files, d.files_total));
  if (!d.tags.empty()) {
    std::vector<std::string> tags;
    for (const auto& t : d.tags)
      tags.push_back(fmt::format("{} ({}, {})", dictText(t, "tag"), sizeText(dictInt(t, "size")), dictText(t, "actor")));
    lines.push_back("blobs   " + joined(tags, ", "));
  }
  // One line covers both sides, so it appears when either has a lock, and the empty side reads
  // "none".
  if (!d.leases_mine.empty() || !d.leases_others.empty()) {
    std::vector<std::string> mine, others;
    for (const Lease& l : d.leases_mine) mine.push_back(fmt::format("{} (until {})", l.name, clock(l.expires_at, now)));
    for (const Lease& l : d.leases_others) others.push_back(fmt::format("{} ({})", l.name, l.holder));
    lines.push_back(fmt::format("locks   yours: {} | others: {}", mine.empty() ? "none" : joined(mine, ", "),
                                others.empty() ? "none" : joined(others, ", ")));
  }
  if (!d.expired.empty()) lines.push_back("expired your locks: " + joined(d.expired, ", "));
  // The hints come last, so they are the first thing lost when renderDigest cuts the text to its
  // budget.
  std::vector<std::string> hints;
  if (d.unread >= 1) hints.push_back("kiv inbox");
  if (!d.votes_needed.empty()) hints.push_back("kiv proposals");
  if (!hints.empty()) lines.push_back("next    " + joined(hints, " | "));
}

// Overwrites the cached number without comparing; a caller that must not move it backwards checks
// first, as fetchDigest does. The "seq" key is the one waitSeq reads.
void writeWaitSeq(const Client& client, int64_t seq) {
  writeCache(cacheFile(client.name(), "wait"), nlohmann::json{{"seq", seq}});
}

void resume(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  int64_t budget = kResumeBudget;
  // A missing, unreadable or zero budget keeps the default of 30. A negative one is passed on, and
  // renderDigest takes it as no limit.
  if (auto asked = parseInt(args.get("budget")); asked && *asked != 0) budget = *asked;
  Digest d = fetchDigest(client, args.has("peek"));
  // The budget applies only to the text built in the lambda; the encoded digest is complete.
  emit(args, io, encode(d), [&] { io.out << joined(renderDigest(budget, d), "\n") << "\n"; });
}

// Blocks on long-polls of the room's log until an event matches or the time-out passes; it
// holds one request open at a time and sleeps only after a failed one.
void wait(const Args& args, Io& io) {
  std::string filter = args.get("on");
  if (filter.empty()) filter = "@me";
  std::string timeout_text = args.get("timeout");
  if (timeout_text.empty()) timeout_text = "4h";
  auto duration = parseDuration(timeout_text);
  // Fixed once, before the loop, so that polls, failures and pauses all use up the same time.
  auto deadline = std::chrono::system_clock::now() + duration;
  Client client = openClient(args.get("profile"));
  // With an explicit --since the cache is neither read nor written, so such a wait leaves the
  // profile's saved position alone.
  bool given_since = args.values.count("since") > 0;
  std::string since = args.get("since");
  if (!given_since) {
    int64_t cached = waitSeq(client);
    // With nothing cached, the word "cursor" is sent in place of a number; later polls use the
    // last_seq of the page received.
    since = cached > 0 ? std::to_string(cached) : "cursor";
  }
  for (;;) {
    auto left = deadline - std::chrono::system_clock::now();
    double left_s = std::chrono::duration<double>(left).count();
    // Whole seconds, cut down: 120 left asks for 50, 12.7 left asks for 12. Past the deadline it
    // is 0, a last look that asks for no waiting.
    int64_t wait_s = static_cast<int64_t>(std::clamp(left_s, 0.0, static_cast<double>(kMaxPollSeconds)));
    nlohmann::json page;
    try {
      // The final 1 allows a single attempt, leaving repeats to this loop, which weighs them
      // against the deadline.
      client.callWith("GET", "events", {{"since", since}, {"on", filter}, {"wait", std::to_string(wait_s)}},
                      std::nullopt, Seconds(static_cast<double>(wait_s)) + kPollSlack, &page, 1);
      // Inside the try, so a page of the wrong shape goes through the same retryable test as a
      // failed call.
      expectObject(page, "page");
    } catch (const std::exception& e) {
      if (!retryable(e)) throw;
      // left_s was measured before the call, so a failure ends the wait only if its attempt began
      // at or after the deadline. One that began earlier is followed by another try.
      if (left_s <= 0)
        throw ExitCode(3, fmt::format("timeout after {} (server unreachable at the end: {})", timeout_text, e.what()));
      // Pauses 15 seconds at most and 1 at least. With 0.4 seconds left it sleeps 1, and the next
      // round is then the last look with a wait of 0.
      std::this_thread::sleep_for(Seconds(std::clamp(left_s, 1.0, 15.0)));
      continue;
    }
    int64_t last = integer(page, "last_seq");
    // Saved before looking at the events, so a page without a match also moves the position and a
    // later wait does not go through the same events again.
    if (!given_since) writeWaitSeq(client, last);
    nlohmann::json events = array(page, "events");
    // The first page with events ends the wait, and the whole page is printed. This comes before
    // the deadline test, so a match that arrives late is still reported.
    if (!events.empty()) {
      emit(args, io, events, [&] {
        for (const auto& e : events) io.out << describe(e) << "\n";
      });
      return;
    }
    // Reads the clock again because left_s dates from before the poll, which may have taken most
    // of a minute.
    if (std::chrono::system_clock::now() >= deadline)
      throw ExitCode(3, fmt::format("timeout after {}: nothing matched {}", timeout_text, filter));
    since = std::to_string(last);
  }
}

}  // namespace

int64_t intOf(const nlohmann::json& value) {
  if (!value.is_number()) return 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  double d = std::trunc(value.get<double>());
  // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3. NaN, infinity and values too large for
  // the cast fail the comparison and give 0, where optInteger would throw.
  return std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
}

int64_t dictInt(const nlohmann::json& dict, std::string_view name) {
  const nlohmann::json* m = member(dict, name);
  return m ? intOf(*m) : 0;
}

std::string dictText(const nlohmann::json& dict, std::string_view name) { return textOrEmpty(dict, name); }

// Mixes two levels of strictness. Counters, presences, messages, proposals and leases throw on a
// wrong type, while the entries of closed_proposals, docs, files and tags are kept as raw JSON and
// checked by nobody until they are rendered.
Digest decodeDigest(const nlohmann::json& j) {
  expectObject(j, "digest");
  Digest d;
  d.since = integer(j, "since");
  d.since_ts = number(j, "since_ts");
  d.head = integer(j, "head");
  d.events = integer(j, "events");
  d.room = str(j, "room");
  for (const auto& item : array(j, "online")) d.online.push_back(decodePresence(item));
  d.unread = integer(j, "unread");
  d.messages = decodeMessages(array(j, "messages"));
  for (const auto& item : array(j, "votes_needed")) d.votes_needed.push_back(decodeProposal(item));
  d.closed = dicts(j, "closed_proposals");
  d.docs = dicts(j, "docs");
  d.docs_total = integer(j, "docs_total");
  d.files = dicts(j, "files");
  d.files_total = integer(j, "files_total");
  d.tags = dicts(j, "tags");
  d.leases_mine = leases(j, "leases_mine");
  d.leases_others = leases(j, "leases_others");
  d.expired = strings(j, "expired");
  return d;
}

nlohmann::ordered_json encode(const Digest& d) {
  // Starting from array() makes an empty list come out as [] and not null. Inside an entry the
  // keys appear in sorted order, since nlohmann::json does not keep the order in which they
  // arrived.
  auto list = [](const std::vector<nlohmann::json>& items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : items) out.push_back(nlohmann::ordered_json(item));
    return out;
  };
  nlohmann::ordered_json j;
  j["since"] = d.since;
  j["since_ts"] = d.since_ts;
  j["head"] = d.head;
  j["events"] = d.events;
  j["room"] = d.room;
  j["online"] = encodeAll(d.online);
  j["unread"] = d.unread;
  j["messages"] = encodeAll(d.messages);
  j["votes_needed"] = encodeAll(d.votes_needed);
  j["closed_proposals"] = list(d.closed);
  j["docs"] = list(d.docs);
  j["docs_total"] = d.docs_total;
  j["files"] = list(d.files);
  j["files_total"] = d.files_total;
  j["tags"] = list(d.tags);
  j["leases_mine"] = encodeAll(d.leases_mine);
  j["leases_others"] = encodeAll(d.leases_others);
  j["expired"] = d.expired;
  return j;
}

Digest fetchDigest(Client& client, bool peek) { return fetchDigest(client, peek, kCallTimeout, kCallAttempts); }

Digest fetchDigest(Client& client, bool peek, Seconds timeout, int attempts) {
  Query query;
  // The parameter is sent only when peeking; otherwise the query stays empty.
  if (peek) query["peek"] = "1";
  nlohmann::json reply;
  client.callWith("GET", "resume", query, std::nullopt, timeout, &reply, attempts);
  Digest d = decodeDigest(reply);
  // Only ever raises the position: with 120 cached and a head of 100, the 120 stays. It runs after
  // decoding, so a malformed reply throws before the cache is touched.
  if (!peek && waitSeq(client) < d.head) writeWaitSeq(client, d.head);
  return d;
}

int64_t waitSeq(const Client& client) {
  nlohmann::json cached;
  if (!readCache(cacheFile(client.name(), "wait"), cached)) return 0;
  // A negative number becomes 0, which wait treats as nothing cached. dictInt does not throw on a
  // cache of another shape, so no try is needed here.
  return std::max<int64_t>(0, dictInt(cached, "seq"));
}

std::vector<std::string> renderDigest(int64_t budget, const Digest& d, double now) {
  std::vector<std::string> lines;
  // A first look has no earlier point to measure from, so since_ts is left out of the header.
  if (d.since < 1)
    lines.push_back(fmt::format("first look at room {}: {} events, head #{}", d.room, d.events, d.head));
  else
    lines.push_back(fmt::format("since #{} ({}): {} events, head #{}", d.since, ago(d.since_ts, now), d.events, d.head));
  renderSections(lines, d, now);
  auto count = static_cast<int64_t>(lines.size());
  // The notice takes up one line of the budget. With 34 lines and a budget of 30, 29 stay and the
  // last says 34 - 30 + 1 = 5 more. Exactly 30 lines are left as they are.
  if (budget > 1 && count > budget) {
    lines.resize(static_cast<size_t>(budget - 1));
    lines.push_back(fmt::format("... {} more lines (kiv resume --json)", count - budget + 1));
  }
  return lines;
}

std::string versioned(const std::vector<nlohmann::json>& items, int64_t total) {
  std::vector<std::string> parts;
  for (const auto& item : items)
    parts.push_back(fmt::format("{} v{} ({}{})", dictText(item, "path"), dictInt(item, "version"),
                                dictText(item, "actor"), dictTrue(item, "deleted") ? ", deleted" : ""));
  std::string text = joined(parts, ", ");
  // Two items with a total of 4 add "(+2 more)". A total that was missing reads as 0 and adds
  // nothing.
  if (static_cast<int64_t>(items.size()) < total)
    text += fmt::format(" (+{} more)", total - static_cast<int64_t>(items.size()));
  return text;
}

std::string describe(const nlohmann::json& event, double now) {
  return fmt::format("#{} {} {}", dictInt(event, "seq"), clock(dictNumber(event, "ts"), now), describeText(event, now));
}

// The first list names the options that take a value, the second the plain switches; the names
// must match those the handlers pass to args.get and args.has.
void addResumeCommands(CommandTable& table) {
  table["resume"] = {resume, "resume: what changed since you last looked (moves your cursor)", {"budget"}, {"peek"}};
  table["wait"] = {wait, "wait [--on @me] [--timeout 4h]: block until a matching event; run it in the background",
                   {"on", "timeout", "since"}, {}};
}

}  // namespace kiv::client
