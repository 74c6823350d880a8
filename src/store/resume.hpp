#pragma once
// The resume digest: what happened in the room since the caller last looked. Each actor has
// one resume cursor (a position in the room's log); a digest covers the events after it and,
// unless the caller only peeks, moves the cursor to the head the digest was read at.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/leases.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"
#include "store/proposals.hpp"
#include "store/store.hpp"

namespace kiv::store {

// Events after the cursor that one digest reads; later ones are not summarised.
inline constexpr int64_t kResumeEvents = 5000;
// Entries of each capped list of the digest.
inline constexpr size_t kResumeList = 10;

struct Digest {
  int64_t Since = 0;   // the cursor before this call
  double SinceTS = 0;  // time of the event at the cursor; 0 when there is none
  int64_t Head = 0;    // the room's newest event when the call began
  int64_t Events = 0;  // events read after the cursor that others caused
  std::string Room;
  std::string Rules;
  std::vector<Presence> Online;  // online actors but the caller, in Who's order
  int64_t Unread = 0;
  std::vector<Message> Messages;  // the oldest unread ones, left unread
  std::vector<Proposal> VotesNeeded;
  std::vector<nlohmann::json> Closed;  // payloads of the last "proposal.closed" events
  std::vector<nlohmann::json> Docs;    // summaries of the last changed paths, in first-change order
  int64_t DocsTotal = 0;
  std::vector<nlohmann::json> Files;
  int64_t FilesTotal = 0;
  std::vector<nlohmann::json> Tags;
  std::vector<Lease> LeasesMine;   // every live lease of the caller
  std::vector<Lease> LeasesOther;  // the first live leases of others, by name
  std::vector<std::string> Expired;  // the caller's leases whose expiry was announced
};
// Every list is present, empty when it has nothing.
nlohmann::json toJSONValue(const Digest& d);
// toJSON(toJSONValue(d)), written without building the whole value.
std::string toJSONText(const Digest& d);

// The caller's digest. Its reads share one snapshot and cost what changed since the cursor
// (at most kResumeEvents events) plus the room's live state, never the whole log. Unless
// peeking, the cursor then moves forward to Head; a failure leaves it where it was.
Digest Resume(Store& store, const Caller& caller, bool peek);

}  // namespace kiv::store
