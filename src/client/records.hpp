#pragma once
// Reading the server's JSON: member names match without regard to letter case and unknown members
// are ignored; a member that is missing or null reads as the zero value, a member of the wrong type
// throws std::runtime_error. Also the records the commands print, and their --json encodings.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::client {

// The member of the object named `name`: an exact match first, else one that differs only in case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);
void expectObject(const nlohmann::json& j, std::string_view what);

std::string str(const nlohmann::json& obj, std::string_view name);
// The member when it is a text, else "" (never throws): for error bodies of any shape.
std::string textOrEmpty(const nlohmann::json& obj, std::string_view name);
int64_t integer(const nlohmann::json& obj, std::string_view name);
std::optional<int64_t> optInteger(const nlohmann::json& obj, std::string_view name);
double number(const nlohmann::json& obj, std::string_view name);
bool boolean(const nlohmann::json& obj, std::string_view name);
std::vector<std::string> strings(const nlohmann::json& obj, std::string_view name);
// The member as an object; an empty object when missing or null.
nlohmann::json object(const nlohmann::json& obj, std::string_view name);
// The member as an array; an empty array when missing or null.
nlohmann::json array(const nlohmann::json& obj, std::string_view name);

struct Message {
  int64_t id = 0;
  int64_t thread = 0;
  std::string from;
  std::vector<std::string> to;
  std::string kind;
  std::string body;
  std::optional<int64_t> reply_to;
  double ts = 0;
};
Message decodeMessage(const nlohmann::json& j);
std::vector<Message> decodeMessages(const nlohmann::json& list);
nlohmann::ordered_json encode(const Message& m);

struct Sent {
  int64_t id = 0;
  int64_t thread = 0;
  int64_t seq = 0;
};
Sent decodeSent(const nlohmann::json& j);

struct Presence {
  std::string name;
  std::string kind;
  bool online = false;
  std::string status;
  double last_seen = 0;
  bool paused = false;
};
Presence decodePresence(const nlohmann::json& j);
nlohmann::ordered_json encode(const Presence& p);

struct Vote {
  std::string choice;
  std::string comment;
};

struct Proposal {
  int64_t id = 0;
  std::string proposer;
  std::string title;
  std::string body;
  std::vector<std::string> options;
  std::vector<std::string> voters;
  std::map<std::string, Vote> votes;
  double deadline = 0;
  std::string state;
  std::string outcome;
};
Proposal decodeProposal(const nlohmann::json& j);
nlohmann::ordered_json encode(const Proposal& p);

// A doc in the room's list; --json writes it under the capitalized field names.
struct DocEntry {
  std::string path;
  int64_t version = 0;
  std::string actor;
  double ts = 0;
  int64_t bytes = 0;
};
DocEntry decodeDocEntry(const nlohmann::json& j);
nlohmann::ordered_json encode(const DocEntry& d);

// One version of a doc's history; --json writes it under the capitalized field names.
struct DocVersion {
  int64_t version = 0;
  std::string actor;
  double ts = 0;
  bool deleted = false;
};
DocVersion decodeDocVersion(const nlohmann::json& j);
nlohmann::ordered_json encode(const DocVersion& v);

struct Lease {
  std::string name;
  std::string holder;
  double expires_at = 0;
  std::string note;
  bool renewed = false;  // the caller already held it
};
Lease decodeLease(const nlohmann::json& j);
nlohmann::ordered_json encode(const Lease& l);

struct Usage {
  std::string room;
  int64_t used_bytes = 0;
  int64_t quota_bytes = 0;
};
Usage decodeUsage(const nlohmann::json& j);
nlohmann::ordered_json encode(const Usage& u);

template <typename T>
nlohmann::ordered_json encodeAll(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

}  // namespace kiv::client
