// Following the room's log: the long-poll GET "events" and the WebSocket stream GET "ws".
// Neither holds a thread while it waits: the core awaits the bus signal for them.
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "server/delivered.hpp"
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
  auto value = parseInt(since);
  if (!value) throw Fail(400, "bad_query", "since must be an event number, head or cursor");
  return *value;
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

// The long-poll's answer: the matching events' JSON texts and the position.
http::Response answer(const FeedBatch& matched, int64_t position) {
  size_t size = 32;
  for (const auto& e : matched) size += e->json.size() + 1;
  std::string body;
  body.reserve(size);
  body += R"({"events":[)";
  for (size_t i = 0; i < matched.size(); ++i) {
    if (i > 0) body += ',';
    body += matched[i]->json;
  }
  body += R"(],"last_seq":)";
  body += std::to_string(position);
  body += '}';
  return http::Text(200, std::move(body), "application/json");
}

// Where a pass of a reader takes the room's events from.
enum class Source {
  kLog,     // the log itself: a first pass, or one that no commit of this process woke
  kShared,  // what the room's readers share, read once per commit
  kHeld,    // only what is held in memory now, without blocking
};

FeedBatch readEvents(Feed& feed, Source source, int64_t room, int64_t after) {
  return source == Source::kLog ? feed.Read(room, after, kBatch) : feed.Since(room, after, kBatch);
}

// One pass of the long-poll. From `Source::kHeld` it gives nothing when the events are not
// in memory.
std::optional<http::Response> pollStep(const std::shared_ptr<Poll>& poll, bool client_gone, Source source) {
  Bus& bus = poll->server->bus();
  Feed& feed = poll->server->feed();
  int64_t room = poll->caller.RoomID;
  // A reader woken by a commit nearly always answers from its first read, so it registers only
  // once it is to wait again, and then reads once more: a commit between its first read and
  // the registration is not missed.
  bool registered = source != Source::kHeld;
  while (true) {
    std::shared_ptr<Signal> signal = registered ? bus.Wait(room) : nullptr;
    auto forget = [&] {
      if (signal) bus.Forget(room, signal);
    };
    FeedBatch events;
    if (source != Source::kHeld) {
      try {
        events = readEvents(feed, source, room, poll->position);
      } catch (...) {
        forget();
        throw;
      }
    } else if (auto held = feed.TrySince(room, poll->position, kBatch)) {
      events = std::move(*held);
    } else {
      forget();
      return std::nullopt;
    }
    if (!events.empty()) poll->position = events.back()->event.Seq;
    FeedBatch matched;
    for (auto& e : events)
      if (e->event.Matches(poll->filter, poll->caller.Name)) matched.push_back(std::move(e));
    if (!matched.empty() || client_gone || Now() >= poll->deadline) {
      forget();
      for (const auto& e : matched) noteDelivered(poll->server->store(), poll->caller, *e);
      return answer(matched, poll->position);
    }
    if (static_cast<int64_t>(events.size()) == kBatch) {
      forget();
      continue;
    }
    if (!signal) {
      registered = true;
      continue;
    }
    http::Response wait;
    wait.suspend = std::make_shared<http::Suspend>();
    wait.suspend->signal = signal;
    wait.suspend->deadline = poll->deadline;
    // Woken by the deadline or the client leaving, the signal is still registered.
    wait.suspend->resume = [poll, signal](bool gone) {
      poll->server->bus().Forget(poll->caller.RoomID, signal);
      return *pollStep(poll, gone, signal->fired() ? Source::kShared : Source::kLog);
    };
    wait.suspend->tryResume = [poll, signal](bool gone) -> std::optional<http::Response> {
      if (!signal->fired()) return std::nullopt;
      return pollStep(poll, gone, Source::kHeld);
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
    Source source = woken_ && woken_->fired() ? Source::kShared : Source::kLog;
    auto signal = server_.bus().Wait(caller_.RoomID);
    FeedBatch events;
    try {
      events = readEvents(server_.feed(), source, caller_.RoomID, position_);
    } catch (...) {
      server_.bus().Forget(caller_.RoomID, signal);
      throw;
    }
    for (const auto& e : events) {
      position_ = e->event.Seq;
      if (!e->event.Matches(filter_, caller_.Name)) continue;
      step.messages.push_back(e->json + "\n");
      noteDelivered(server_.store(), caller_, *e);
    }
    if (static_cast<int64_t>(events.size()) == kBatch) {
      server_.bus().Forget(caller_.RoomID, signal);
      step.again = true;
      woken_ = nullptr;
    } else {
      step.signal = signal;
      woken_ = signal;
    }
    return step;
  }

  void forget(const std::shared_ptr<Signal>& signal) override { server_.bus().Forget(caller_.RoomID, signal); }

 private:
  Server& server_;
  store::Caller caller_;
  std::vector<std::string> filter_;
  int64_t position_;
  std::shared_ptr<Signal> woken_;  // the last wait's signal: fired, a commit woke the stream
};

}  // namespace

void InstallEvents(Server& server) {
  Api(server, "GET", "events", [&server](http::Request& request, const store::Caller& caller) {
    auto poll = std::make_shared<Poll>();
    poll->server = &server;
    poll->caller = caller;
    poll->position = resolveSince(server, request, caller);
    poll->filter = store::ParseFilter(request.queryValue("on").value_or(""));
    poll->deadline = Now() + waitSeconds(request);
    return *pollStep(poll, false, Source::kLog);
  });

  server.router().Handle("GET /v1/r/{room}/ws", [&server](http::Request& request) {
    return RunOrErrorResponse([&] {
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
