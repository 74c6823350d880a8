#pragma once
// One event of a room's log, as readers get it and as a commit hands it to the listeners.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::store {

struct Event {
  int64_t Seq = 0;
  double TS = 0;
  std::string Actor;
  std::string Kind;
  std::string Subject;
  std::vector<std::string> Recipients;
  nlohmann::json Payload = nlohmann::json::object();

  // A filter matches an event that the reader did not cause and that one term matches.
  bool Matches(const std::vector<std::string>& filter, const std::string& reader) const;
};
nlohmann::json toJSONValue(const Event& e);

// An event as the log stores it, its payload not decoded yet: readers that only pass the
// event on, or look at other fields, never pay for decoding it.
struct LoggedEvent {
  Event event;          // event.Payload stays {} until decodePayload()
  std::string payload;  // the payload's stored text

  LoggedEvent() = default;
  // An event in memory, its payload encoded as the log would store it.
  explicit LoggedEvent(Event e);
  // Sets event.Payload from the stored text: what does not decode to an object gives {}.
  void decodePayload();
  // toJSON(toJSONValue(e)) of the event with its payload decoded, built from the stored text.
  std::string record() const;
};

// What one commit appended to one room's log, exactly as a read of the log would give it.
struct Appended {
  int64_t room = 0;
  // The room's newest sequence number before `events` (0 for an empty log); -1 when the
  // commit's events are not at hand (more than a commit hands over): read them from the log.
  int64_t after = -1;
  std::vector<LoggedEvent> events;  // ascending
};

}  // namespace kiv::store
