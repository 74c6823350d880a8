/*
 * Turns parsed JSON into plain record structs and encodes records back into JSON. A decoder for a
 * single record first checks with expectObject that it has an object, then fills the fields
 * through the typed readers, which find their value through member. An error thrown by a reader
 * abandons the whole record, so no half-filled one gets out. The readers return copies, so a
 * record does not depend on the JSON it came from; member returns a pointer into that JSON.
 * Nothing is kept between calls.
 */
#include "client/records.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/core.h>

namespace kiv::client {
namespace {

// The size test must come first: this form of std::equal takes no end for b and would read past a
// shorter one. The casts are needed because std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::runtime_error wrongType(std::string_view name, std::string_view want) {
  return std::runtime_error(fmt::format("unexpected reply: \"{}\" is not {}", name, want));
}

// A member that is present and not null, or nullptr.
const nlohmann::json* present(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = member(obj, name);
  return m && !m->is_null() ? m : nullptr;
}

}  // namespace

// The result points into obj, so it is valid only while obj lives unchanged. An exact match wins
// even when its value is null: for "id", {"id": null, "ID": 5} gives the null, which integer then
// reads as 0.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // Reached without an exact match; the scan follows the object's key order, so among several
  // spellings the first in that order is taken.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

void expectObject(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("unexpected reply: the {} is not an object", what));
}

std::string str(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = present(obj, name);
  if (!m) return "";
  if (!m->is_string()) throw wrongType(name, "a text");
  return m->get<std::string>();
}

std::string textOrEmpty(const nlohmann::json& obj, std::string_view name) {
  // No need for present here, since is_string already turns down a null.
  const nlohmann::json* m = member(obj, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<int64_t> optInteger(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = present(obj, name);
  if (!m) return std::nullopt;
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Accepts a float that is a whole number: 5.0 gives 5, while 5.5 goes on to the throw. The
    // bound lies just under 2^63 (about 9.223e18), which keeps the cast in range and also stops
    // infinity; NaN fails the first comparison.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  throw wrongType(name, "an integer");
}

// Missing, null and 0 look the same to the caller; where the difference matters, as for reply_to,
// use optInteger.
int64_t integer(const nlohmann::json& obj, std::string_view name) { return optInteger(obj, name).value_or(0); }

double number(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = present(obj, name);
  if (!m) return 0;
  if (!m->is_number()) throw wrongType(name, "a number");
  return m->get<double>();
}

bool boolean(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = present(obj, name);
  if (!m) return false;
  if (!m->is_boolean()) throw wrongType(name, "true or false");
  return m->get<bool>();
}

std::vector<std::string> strings(const nlohmann::json& obj, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& item : array(obj, name)) {
    // A null list reads as empty, but a null inside the list is not a string and fails the whole
    // list.
    if (!item.is_string()) throw wrongType(name, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

nlohmann::json object(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = present(obj, name);
  if (!m) return nlohmann::json::object();
  if (!m->is_object()) throw wrongType(name, "an object");
  return *m;
}

nlohmann::json array(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = present(obj, name);
  if (!m) return nlohmann::json::array();
  if (!m->is_array()) throw wrongType(name, "a list");
  return *m;
}

Message decodeMessage(const nlohmann::json& j) {
  expectObject(j, "message");
  // The values are matched to the fields by position, so this order must follow the struct's
  // declaration. Swapping id and thread would still compile.
  return Message{integer(j, "id"),  integer(j, "thread"), str(j, "from"),         strings(j, "to"),
                 str(j, "kind"),    str(j, "body"),       optInteger(j, "reply_to"), number(j, "ts")};
}

std::vector<Message> decodeMessages(const nlohmann::json& list) {
  std::vector<Message> out;
  for (const auto& item : list) out.push_back(decodeMessage(item));
  return out;
}

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json encode(const Message& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["thread"] = m.thread;
  j["from"] = m.from;
  j["to"] = m.to;
  j["kind"] = m.kind;
  j["body"] = m.body;
  // An absent reply_to is written as null instead of being left out; decodeMessage reads that null
  // back as no value.
  j["reply_to"] = m.reply_to ? nlohmann::ordered_json(*m.reply_to) : nlohmann::ordered_json(nullptr);
  j["ts"] = m.ts;
  return j;
}

Sent decodeSent(const nlohmann::json& j) {
  expectObject(j, "reply");
  return Sent{integer(j, "id"), integer(j, "thread"), integer(j, "seq")};
}

Presence decodePresence(const nlohmann::json& j) {
  expectObject(j, "presence");
  return Presence{str(j, "name"),          str(j, "kind"),        boolean(j, "online"),
                  str(j, "status"),        number(j, "last_seen"), boolean(j, "paused")};
}

nlohmann::ordered_json encode(const Presence& p) {
  nlohmann::ordered_json j;
  j["name"] = p.name;
  j["kind"] = p.kind;
  j["online"] = p.online;
  j["status"] = p.status;
  j["last_seen"] = p.last_seen;
  j["paused"] = p.paused;
  return j;
}

Proposal decodeProposal(const nlohmann::json& j) {
  expectObject(j, "proposal");
  Proposal p;
  p.id = integer(j, "id");
  p.proposer = str(j, "proposer");
  p.title = str(j, "title");
  p.body = str(j, "body");
  p.options = strings(j, "options");
  p.voters = strings(j, "voters");
  // Held in a named variable because items() refers to the object it is called on and does not
  // keep a temporary alive through the loop.
  nlohmann::json votes = object(j, "votes");
  for (const auto& [voter, vote] : votes.items()) {
    // A voter with a null vote stays in the map with an empty choice and comment; expectObject
    // below would otherwise reject the reply.
    if (vote.is_null()) {
      p.votes[voter] = Vote{};
      continue;
    }
    expectObject(vote, "vote");
    p.votes[voter] = Vote{str(vote, "choice"), str(vote, "comment")};
  }
  p.deadline = number(j, "deadline");
  p.state = str(j, "state");
  p.outcome = str(j, "outcome");
  return p;
}

nlohmann::ordered_json encode(const Proposal& p) {
  // Starts as an object so that a proposal without votes gives {} and not null.
  nlohmann::ordered_json votes = nlohmann::ordered_json::object();
  for (const auto& [voter, vote] : p.votes) votes[voter] = {{"Choice", vote.choice}, {"Comment", vote.comment}};
  nlohmann::ordered_json j;
  j["id"] = p.id;
  j["proposer"] = p.proposer;
  j["title"] = p.title;
  j["body"] = p.body;
  j["options"] = p.options;
  j["voters"] = p.voters;
  j["votes"] = votes;
  j["deadline"] = p.deadline;
  j["state"] = p.state;
  j["outcome"] = p.outcome;
  return j;
}

DocEntry decodeDocEntry(const nlohmann::json& j) {
  expectObject(j, "doc");
  return DocEntry{str(j, "path"), integer(j, "version"), str(j, "actor"), number(j, "ts"), integer(j, "bytes")};
}

// decodeDocEntry can read these capitalized names back because member falls back to a match that
// ignores case.
nlohmann::ordered_json encode(const DocEntry& d) {
  nlohmann::ordered_json j;
  j["Path"] = d.path;
  j["Version"] = d.version;
  j["Actor"] = d.actor;
  j["TS"] = d.ts;
  j["Bytes"] = d.bytes;
  return j;
}

DocVersion decodeDocVersion(const nlohmann::json& j) {
  expectObject(j, "version");
  return DocVersion{integer(j, "version"), str(j, "actor"), number(j, "ts"), boolean(j, "deleted")};
}

nlohmann::ordered_json encode(const DocVersion& v) {
  nlohmann::ordered_json j;
  j["Version"] = v.version;
  j["Actor"] = v.actor;
  j["TS"] = v.ts;
  j["Deleted"] = v.deleted;
  return j;
}

Lease decodeLease(const nlohmann::json& j) {
  expectObject(j, "lease");
  return Lease{str(j, "name"), str(j, "holder"), number(j, "expires_at"), str(j, "note"), boolean(j, "renewed")};
}

nlohmann::ordered_json encode(const Lease& l) {
  nlohmann::ordered_json j;
  j["name"] = l.name;
  j["holder"] = l.holder;
  j["expires_at"] = l.expires_at;
  j["note"] = l.note;
  j["renewed"] = l.renewed;
  return j;
}

Usage decodeUsage(const nlohmann::json& j) {
  expectObject(j, "usage");
  return Usage{str(j, "room"), integer(j, "used_bytes"), integer(j, "quota_bytes")};
}

nlohmann::ordered_json encode(const Usage& u) {
  nlohmann::ordered_json j;
  j["room"] = u.room;
  j["used_bytes"] = u.used_bytes;
  j["quota_bytes"] = u.quota_bytes;
  return j;
}

}  // namespace kiv::client
