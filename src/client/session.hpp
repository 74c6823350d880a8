#pragma once
// Pieces shared by the command families: the per-profile presence session, recipient lists,
// sending a message and printing messages and proposals.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/http.hpp"
#include "client/records.hpp"

namespace kiv::client {

std::string hostName();  // "" when unknown

// POST "hello" and remember the session id in this profile's session cache.
int64_t startSession(Client& client, const std::string& client_text, Seconds timeout = kCallTimeout,
                     int attempts = kCallAttempts);
// The session id in this profile's cache; 0 when there is none or it cannot be read.
int64_t cachedSession(const Client& client);
// The cached session id, or a new session named after this machine.
int64_t currentSession(Client& client);

// Split at commas and spaces, empty pieces dropped, "@" kept; an empty list is sent as null.
std::vector<std::string> names(const std::string& text);
nlohmann::json namesJson(const std::string& text);

// `ack` asks each reader to acknowledge the message; `urgent` has people called when it is not
// picked up in time. Either is sent only when set.
Sent send(Client& client, const std::string& recipients, const std::string& body, const std::string& kind,
          std::optional<int64_t> reply_to, bool ack = false, bool urgent = false);

void printMessage(std::ostream& out, const Message& m);
void printProposal(std::ostream& out, const Proposal& p);

}  // namespace kiv::client
