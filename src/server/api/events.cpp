// Following the room's log: the long-poll GET "events" and the WebSocket stream GET "ws".
// Neither holds a thread while it waits: the core awaits the bus signal for them.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/events.hpp"
#include "store/util.hpp"

namespace kiv::server::api {

namespace {

constexpr int64_t kBatch = 500;
constexpr double kMaxWait = 55;

// "since": empty or "head" is the log's head, "cursor" the caller's resume cursor, else a
// decimal event number.
int64_t resolveSince(Server& server, const http::Request& request, const store::Caller& caller) {
  std::string since = request.queryValue("since").value_or("");
  if (since.empty() || since == "head") return store::Head(server.store(), caller.RoomID);
  if (since == "cursor") return store::Cursor(server.store(), caller);
  int64_t value = 0;
  const char* b = since.data();
  const char* e = b + since.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, value);
  if (ec != std::errc() || p != e || b == e)
    throw Fail(400, "bad_query", "since must be an event number, head or cursor");
  return value;
}

double waitSeconds(const http::Request& request) {
  std::string text = request.queryValue("wait").value_or("");
  if (text.empty()) return 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(value)) return 0;
  return std::clamp(value, 0.0, kMaxWait);
}

// One long-poll: its position moves past every event read, matching or not.
struct Poll {
  Server* server;
  store::Caller caller;
  std::vector<std::string> filter;
  int64_t position;
  double deadline;
};

http::Response pollStep(const std::shared_ptr<Poll>& poll, bool client_gone) {
  Bus& bus = poll->server->bus();
  int64_t room = poll->caller.RoomID;
  while (true) {
    auto signal = bus.Wait(room);
    std::vector<store::Event> events;
    try {
      events = store::EventsSince(poll->server->store(), room, poll->position, kBatch);
    } catch (...) {
      bus.Forget(room, signal);
      throw;
    }
    if (!events.empty()) poll->position = events.back().Seq;
    nlohmann::json matched = nlohmann::json::array();
    for (const auto& e : events)
      if (e.Matches(poll->filter, poll->caller.Name)) matched.push_back(store::toJSONValue(e));
    if (!matched.empty() || client_gone || store::Now() >= poll->deadline) {
      bus.Forget(room, signal);
      return Json(200, {{"events", matched}, {"last_seq", poll->position}});
    }
    if (static_cast<int64_t>(events.size()) == kBatch) {
      bus.Forget(room, signal);
      continue;
    }
    http::Response wait;
    wait.suspend = std::make_shared<http::Suspend>();
    wait.suspend->signal = signal;
    wait.suspend->deadline = poll->deadline;
    wait.suspend->resume = [poll, signal](bool gone) {
      // Woken by the deadline or the client leaving, the signal is still registered.
      poll->server->bus().Forget(poll->caller.RoomID, signal);
      return pollStep(poll, gone);
    };
    return wait;
  }
}

class EventStream : public http::Stream {
 public:
  EventStream(Server& server, store::Caller caller, std::vector<std::string> filter, int64_t position)
      : server_(server), caller_(std::move(caller)), filter_(std::move(filter)), position_(position) {}
  ~EventStream() override { server_.closeStream(caller_.RoomID); }

  Step next() override {
    Step step;
    auto signal = server_.bus().Wait(caller_.RoomID);
    std::vector<store::Event> events;
    try {
      events = store::EventsSince(server_.store(), caller_.RoomID, position_, kBatch);
    } catch (...) {
      server_.bus().Forget(caller_.RoomID, signal);
      throw;
    }
    for (const auto& e : events) {
      position_ = e.Seq;
      if (e.Matches(filter_, caller_.Name)) step.messages.push_back(store::toJSON(store::toJSONValue(e)) + "\n");
    }
    if (static_cast<int64_t>(events.size()) == kBatch) {
      server_.bus().Forget(caller_.RoomID, signal);
      step.again = true;
    } else {
      step.signal = signal;
    }
    return step;
  }

  void forget(const std::shared_ptr<Signal>& signal) override { server_.bus().Forget(caller_.RoomID, signal); }

 private:
  Server& server_;
  store::Caller caller_;
  std::vector<std::string> filter_;
  int64_t position_;
};

}  // namespace

void InstallEvents(Server& server) {
  Api(server, "GET", "events", [&server](http::Request& request, const store::Caller& caller) {
    auto poll = std::make_shared<Poll>();
    poll->server = &server;
    poll->caller = caller;
    poll->position = resolveSince(server, request, caller);
    poll->filter = store::ParseFilter(request.queryValue("on").value_or(""));
    poll->deadline = store::Now() + waitSeconds(request);
    return pollStep(poll, false);
  });

  server.router().Handle("GET /v1/r/{room}/ws", [&server](http::Request& request) {
    return Guard([&] {
      store::Caller caller = agent(server, request);
      int64_t position = resolveSince(server, request, caller);
      if (!server.openStream(caller.RoomID))
        throw Fail(429, "too_many_streams", "too many open streams in this room");
      http::Response r;
      r.status = 101;
      r.stream = std::make_shared<EventStream>(server, caller,
                                               store::ParseFilter(request.queryValue("on").value_or("")), position);
      return r;
    });
  });
}

}  // namespace kiv::server::api
