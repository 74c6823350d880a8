// Following the room's log: the long-poll GET "events" and the WebSocket stream GET "ws".
// Neither holds a thread while it waits: the core awaits the bus signal for them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/access.hpp"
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

// The token a reader holds its request open with, checked again when the log says its
// access may have ended and at the reader's quiet turns.
struct Holder {
  std::string hash;  // HashSecret of the token
  std::string slug;  // the room of the request's path

  // The refusal the token's next request would get, if it would get one. `fresh` reads the
  // rows; otherwise a check remembered under the current access generation passes.
  std::optional<Error> refusal(Server& server, bool fresh) const {
    try {
      store::CheckToken(server.store(), hash, slug, fresh);
      return std::nullopt;
    } catch (const Error& e) {
      return e;
    }
  }
};

Holder holderOf(const http::Request& request) {
  return Holder{store::HashSecret(bearer(request)), request.param("room")};
}

// The first event of the batch that may have ended the reader's access; end() when none.
FeedBatch::const_iterator accessChange(const FeedBatch& events, const std::string& reader) {
  return std::find_if(events.begin(), events.end(),
                      [&](const auto& e) { return store::EndsAccess(e->event, reader); });
}

// One long-poll: its position moves past every event read, matching or not.
struct Poll {
  Server* server;
  store::Caller caller;
  Holder holder;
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
    // An access change in the log, or the last pass of a wait: the token is checked before
    // anything is answered, so that a reader let go hears why instead of getting events.
    bool changed = accessChange(events, poll->caller.Name) != events.end();
    bool last = client_gone || Now() >= poll->deadline;
    if (changed || (last && !client_gone)) {
      if (source == Source::kHeld) {  // the check may read the database: not on the io thread
        forget();
        return std::nullopt;
      }
      if (auto refused = poll->holder.refusal(*poll->server, changed)) {
        forget();
        return ErrorResponse(*refused);
      }
    }
    if (!events.empty()) poll->position = events.back()->event.Seq;
    FeedBatch matched;
    for (auto& e : events)
      if (e->event.Matches(poll->filter, poll->caller.Name)) matched.push_back(std::move(e));
    if (!matched.empty() || last) {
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

// The last message of a stream that its token no longer holds: the error body the next
// request would get, then the close with 4000 + its status and its code as the reason.
void endWith(http::Stream::Step& step, const Error& refused) {
  http::Response body = ErrorResponse(refused);
  step.messages.push_back(body.body + "\n");
  step.end = true;
  step.close_code = static_cast<uint16_t>(4000 + refused.status());
  step.close_reason = refused.code();
}

class EventStream : public http::Stream {
 public:
  EventStream(Server& server, store::Caller caller, Holder holder, std::vector<std::string> filter, int64_t position)
      : server_(server), caller_(std::move(caller)), holder_(std::move(holder)), filter_(std::move(filter)),
        position_(position) {}
  ~EventStream() override { server_.closeStream(caller_.RoomID); }

  Step next() override {
    Step step;
    bool woken = woken_ && woken_->fired();
    Source source = woken ? Source::kShared : Source::kLog;
    auto signal = server_.bus().Wait(caller_.RoomID);
    FeedBatch events;
    try {
      events = readEvents(server_.feed(), source, caller_.RoomID, position_);
    } catch (...) {
      server_.bus().Forget(caller_.RoomID, signal);
      throw;
    }
    // The events before an access change were the reader's to see; from there on the token
    // decides. Passes that no commit woke (the first, the periodic re-read) check it too.
    auto change = accessChange(events, caller_.Name);
    std::optional<Error> refused;
    if (change != events.end() || !woken) refused = holder_.refusal(server_, change != events.end());
    if (!refused) change = events.end();
    for (auto it = events.begin(); it != change; ++it) {
      const auto& e = *it;
      position_ = e->event.Seq;
      if (!e->event.Matches(filter_, caller_.Name)) continue;
      step.messages.push_back(e->json + "\n");
      noteDelivered(server_.store(), caller_, *e);
    }
    if (refused) {
      server_.bus().Forget(caller_.RoomID, signal);
      endWith(step, *refused);
      return step;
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
  Holder holder_;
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
    poll->holder = holderOf(request);
    poll->position = resolveSince(server, request, caller);
    // An access change committed between the authentication and the start position read
    // would lie before the position, out of the poll's sight.
    if (auto refused = poll->holder.refusal(server, false)) throw *refused;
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
      r.stream = std::make_shared<EventStream>(server, caller, holderOf(request),
                                               store::ParseFilter(request.queryValue("on").value_or("")), position);
      return r;
    });
  });
}

}  // namespace kiv::server::api
