#pragma once
// What changed since the agent last looked (the server's resume digest, rendered in a few
// labelled lines within a line budget), one-line descriptions of events, and the per-profile
// "wait" cache: the last event this profile has seen, so that a wait starts where the last
// resume or wait left off.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "client/http.hpp"
#include "client/records.hpp"

namespace kiv::client {

// The reply of GET "resume". The summary lists stay dictionaries; their members are read
// leniently (dictInt, dictText).
struct Digest {
  int64_t since = 0;  // below 1: a first look
  double since_ts = 0;
  int64_t head = 0;
  int64_t events = 0;
  std::string room;
  std::vector<Presence> online;
  int64_t unread = 0;
  std::vector<Message> messages;
  std::vector<Proposal> votes_needed;
  std::vector<nlohmann::json> closed;  // "id", "title", "outcome"
  std::vector<nlohmann::json> docs;    // "path", "version", "actor", "deleted"
  int64_t docs_total = 0;
  std::vector<nlohmann::json> files;
  int64_t files_total = 0;
  std::vector<nlohmann::json> tags;  // "tag", "size", "actor"
  std::vector<Lease> leases_mine;
  std::vector<Lease> leases_others;
  std::vector<std::string> expired;
};
Digest decodeDigest(const nlohmann::json& j);
nlohmann::ordered_json encode(const Digest& d);

// A JSON number truncated to an integer; 0 for anything else.
int64_t intOf(const nlohmann::json& value);
// A dictionary's member as a number truncated to an integer, 0 when missing or not a number.
int64_t dictInt(const nlohmann::json& dict, std::string_view name);
// A dictionary's member as a text, "" when missing or not a text.
std::string dictText(const nlohmann::json& dict, std::string_view name);

// GET "resume" (peek=1 when peeking). Unless peeking, raises the "wait" cache to the head.
Digest fetchDigest(Client& client, bool peek);
// Same, with the call's own time-out and attempts.
Digest fetchDigest(Client& client, bool peek, Seconds timeout, int attempts);

// The digest in labelled lines. With a budget above 1 it gives at most that many lines, the
// last one saying how many were left out; a budget of 1 or less means no limit.
std::vector<std::string> renderDigest(int64_t budget, const Digest& d, double now = Now());

// "path v3 (actor), other v1 (actor, deleted) (+2 more)".
std::string versioned(const std::vector<nlohmann::json>& items, int64_t total);

// One event as "#seq clock text", the text chosen by the event's kind.
std::string describe(const nlohmann::json& event, double now = Now());

// The "wait" cache's sequence number; 0 when absent, unreadable or not above 0.
int64_t waitSeq(const Client& client);

}  // namespace kiv::client
