#include "server/web/activity.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/server.hpp"
#include "server/web/content.hpp"
#include "server/web/funcs.hpp"
#include "store/access.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"

namespace kiv::web {

namespace {

// The chart: 24 bars of 11 units every 14, at most 56 high, standing on y = 60.
constexpr int kBarStep = 14;
constexpr int kBarMax = 56;
constexpr int kBarBase = 60;
constexpr int kBarMin = 2;  // an hour with events never draws as empty

// A payload number, truncated; 0 for anything that is not a number.
int64_t number(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

// A payload text; empty for anything that is not a text.
std::string text(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What follows the kind's prefix and its dot ("renewed" for "lease.renewed").
std::string suffix(const std::string& kind) {
  size_t dot = kind.find('.');
  return dot == std::string::npos ? std::string() : kind.substr(dot + 1);
}

// Whether the event's kind is the filter's kind or begins with it and a dot.
bool kindMatches(const std::string& kind, const std::string& filter) {
  return kind == filter || (kind.size() > filter.size() && kind.starts_with(filter) && kind[filter.size()] == '.');
}

nlohmann::json presenceValue(const std::vector<store::Presence>& who, double now) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : who) {
    std::string status = p.Online ? (p.Status.empty() ? "online" : p.Status) : p.LastSeen > 0 ? "seen " + ago(p.LastSeen, now) : "";
    list.push_back({{"Avatar", avatar(p.Name)},
                    {"Name", p.Name},
                    {"Color", color(p.Name)},
                    {"Human", p.Kind == "human"},
                    {"Online", p.Online},
                    {"Paused", p.Paused},
                    {"Status", status}});
  }
  return list;
}

nlohmann::json barsValue(const std::array<int64_t, 24>& counts) {
  int64_t most = 1;
  for (int64_t n : counts) most = std::max(most, n);
  nlohmann::json bars = nlohmann::json::array();
  for (int j = 0; j < 24; ++j) {
    int64_t n = counts[j];
    int64_t h = n * kBarMax / most;
    if (n > 0 && h < kBarMin) h = kBarMin;
    bars.push_back({{"X", kBarStep * j},
                    {"Y", kBarBase - h},
                    {"H", h},
                    {"N", n},
                    {"Label", fmt::format("{}h ago: {} events", 23 - j, n)}});
  }
  return bars;
}

// The filter's options: one per name present, and the kinds by their prefixes.
nlohmann::json actorOptions(const std::vector<store::Presence>& who, const std::string& current) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : who) list.push_back({{"Name", p.Name}, {"Selected", p.Name == current}});
  return list;
}

nlohmann::json kindOptions(const std::string& current) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"", "All events"}, {"msg", "Messages"}, {"proposal", "Decisions"}, {"doc", "Docs"},     {"file", "Files"},
      {"blob", "Blobs"},  {"lease", "Locks"},  {"session", "Presence"},   {"agent", "Agents"},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [value, label] : kKinds)
    list.push_back({{"Value", value}, {"Label", label}, {"Selected", current == value}});
  return list;
}

http::Response activity(Console& console, http::Request& request, Page& page) {
  const store::Room& room = *page.Room;
  store::EventFilter filter;
  filter.Actor = request.queryValue("actor").value_or("");
  filter.Kind = request.queryValue("kind").value_or("");
  filter.Text = request.queryValue("q").value_or("");
  filter.Before = parseInt(request.queryValue("before").value_or("")).value_or(0);
  int64_t searched_from = 0;
  auto events = store::RecentEvents(console.store(), room.ID, filter, kEventsPerPage, &searched_from);

  double now = Now();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& e : events) rows.push_back(rowValue(viewEvent(room.Slug, e), now));
  std::vector<store::Presence> who;
  try {
    who = store::Who(console.store(), room.ID);
  } catch (const std::exception& e) {
    Log("activity: who: {}", e.what());
  }
  std::array<int64_t, 24> counts{};
  try {
    counts = store::HourlyEvents(console.store(), room.ID, now);
  } catch (const std::exception& e) {
    Log("activity: hourly: {}", e.what());
  }
  int64_t total = 0;
  for (int64_t n : counts) total += n;

  std::string path = "/r/" + pathEscape(room.Slug);
  std::string older;
  // A full page goes on below its last row; a text search that stopped short of the log's
  // start goes on below where it stopped.
  int64_t next = static_cast<int64_t>(events.size()) == kEventsPerPage ? events.back().Seq : searched_from;
  if (next > 0) {
    older = fmt::format("{}?before={}&actor={}&kind={}&q={}", path, next, queryEscape(filter.Actor),
                        queryEscape(filter.Kind), queryEscape(filter.Text));
  }
  bool live = filter.Before <= 0;
  int64_t head = live ? store::Head(console.store(), room.ID) : 0;

  page.Title = room.Name;
  page.Tab = "activity";
  page.Data = {
      {"Events", std::move(rows)},
      {"Presence", presenceValue(who, now)},
      {"Bars", barsValue(counts)},
      {"Filter", {{"Actor", filter.Actor}, {"Kind", filter.Kind}, {"Text", filter.Text}, {"Before", filter.Before}}},
      {"Actors", actorOptions(who, filter.Actor)},
      {"Kinds", kindOptions(filter.Kind)},
      {"OlderURL", older},
      {"Live", live},
      {"Head", head},
      {"LiveURL", live ? fmt::format("{}/live?after={}&actor={}&kind={}", path, head, queryEscape(filter.Actor),
                                     queryEscape(filter.Kind))
                       : ""},
      {"Total", total},
  };
  return console.render(request, "activity", std::move(page));
}

// A room's live timeline: each pass reads the events after its position (from what the
// room's readers share once a commit woke it) and frames the matching ones as rows.
class LiveStream : public http::Stream {
 public:
  LiveStream(Console& console, int64_t room, std::string slug, int64_t user, std::string reader, int64_t position,
             LiveRows rows)
      : console_(console), room_(room), slug_(std::move(slug)), user_(user), reader_(std::move(reader)),
        position_(position), rows_(std::move(rows)) {}
  ~LiveStream() override { console_.server().closeStream(room_); }

  Step next() override {
    server::Server& server = console_.server();
    bool woken = woken_ && woken_->fired();
    // Registered before the read, so that a commit after it is never missed.
    auto signal = server.bus().Wait(room_);
    server::FeedBatch events;
    try {
      events = woken ? server.feed().Since(room_, position_, kLiveBatch) : server.feed().Read(room_, position_, kLiveBatch);
    } catch (...) {
      server.bus().Forget(room_, signal);
      throw;
    }
    Step step;
    // The room's deletion in the log ends the timeline, with the refusal the page itself
    // would now get, after the rows before it.
    auto change = std::find_if(events.begin(), events.end(),
                               [&](const auto& e) { return store::EndsAccess(e->event, reader_); });
    std::optional<Error> refused;
    if (change != events.end()) refused = refusal();
    if (!refused) change = events.end();
    for (auto it = events.begin(); it != change; ++it) {
      const auto& e = *it;
      position_ = e->event.Seq;
      try {
        std::optional<std::string> row = rows_(*e);
        if (!row) continue;
        step.messages.push_back(fmt::format("id: {}\ndata: {}\n\n", e->event.Seq, store::toJSON(*row)));
      } catch (const std::exception& failure) {
        Log("live row: {}", failure.what());
      }
    }
    if (refused) {
      server.bus().Forget(room_, signal);
      nlohmann::json body = {{"error", refused->code()}, {"message", refused->message()}};
      step.messages.push_back(fmt::format("event: end\ndata: {}\n\n", store::toJSON(body)));
      step.end = true;
      return step;
    }
    if (static_cast<int64_t>(events.size()) == kLiveBatch) {
      server.bus().Forget(room_, signal);
      step.again = true;
      woken_ = nullptr;
    } else {
      step.signal = signal;
      woken_ = signal;
    }
    return step;
  }

  void forget(const std::shared_ptr<server::Signal>& signal) override { console_.server().bus().Forget(room_, signal); }

 private:
  // What the person's next look at the room would be refused with, if anything.
  std::optional<Error> refusal() {
    try {
      store::RoomForUser(console_.store(), slug_, user_);
      return std::nullopt;
    } catch (const Error& e) {
      return e;
    }
  }

  Console& console_;
  int64_t room_;
  std::string slug_;
  int64_t user_;
  std::string reader_;  // the person's name in the room
  int64_t position_;
  LiveRows rows_;
  std::shared_ptr<server::Signal> woken_;  // the last wait's signal: fired, a commit woke the stream
};

// The activity page's rows: the events of the actor and of the kind (a prefix before a dot),
// when set.
LiveRows activityRows(Console& console, std::string slug, std::string actor, std::string kind) {
  return [&console, slug = std::move(slug), actor = std::move(actor),
          kind = std::move(kind)](const server::FeedEvent& e) -> std::optional<std::string> {
    if (!actor.empty() && e.event.Actor != actor) return std::nullopt;
    if (!kind.empty() && !kindMatches(e.event.Kind, kind)) return std::nullopt;
    return console.drawPartial("event_row", rowValue(viewEvent(slug, e.decoded()), Now()));
  };
}

// A thread page's rows: each new message of the thread, read whole as the person's actor sees
// it (the event carries only a preview).
LiveRows threadRows(Console& console, store::Caller me, int64_t thread) {
  return [&console, me = std::move(me), thread](const server::FeedEvent& e) -> std::optional<std::string> {
    if (e.event.Kind != "msg.new") return std::nullopt;
    store::Event event = e.decoded();
    if (number(event.Payload, "thread") != thread) return std::nullopt;
    store::Message message = store::GetMessage(console.store(), me, number(event.Payload, "id"));
    return console.drawPartial("message", messageRow(message, me.Name));
  };
}

http::Response live(Console& console, http::Request& request, Page& page) {
  int64_t room = page.Room->ID;
  // A reconnecting browser names the last row it got; that wins over the page's starting point.
  auto position = parseInt(request.header("Last-Event-ID"));
  if (!position) position = parseInt(request.queryValue("after").value_or("")).value_or(0);
  // A HEAD has no body to stream.
  if (request.method == "HEAD") return http::Text(200, "", "text/event-stream");
  std::optional<int64_t> thread = parseInt(request.queryValue("thread").value_or(""));
  LiveRows rows = thread && *thread > 0 ? threadRows(console, *page.Me, *thread)
                                        : activityRows(console, page.Room->Slug, request.queryValue("actor").value_or(""),
                                                       request.queryValue("kind").value_or(""));
  if (!console.server().openStream(room)) return http::Text(429, "too many open streams in this room");
  auto stream = std::make_shared<LiveStream>(console, room, page.Room->Slug, page.User->ID, page.Me->Name, *position,
                                             std::move(rows));
  http::Response r;
  r.status = 200;
  r.set("Content-Type", "text/event-stream");
  r.set("Cache-Control", "no-store");
  // A buffering proxy passes rows on at once.
  r.set("X-Accel-Buffering", "no");
  r.body = ": connected\n\n";
  r.stream = std::move(stream);
  r.event_stream = true;
  return r;
}

}  // namespace

EventView viewEvent(std::string_view slug, const store::Event& e) {
  EventView v;
  v.Seq = e.Seq;
  v.TS = e.TS;
  v.Actor = e.Actor;
  v.Color = color(e.Actor);
  v.Kind = e.Kind;
  const std::string room = "/r/" + std::string(slug);
  const auto& p = e.Payload;
  const std::string& kind = e.Kind;
  if (kind == "msg.new") {
    std::string to = join(e.Recipients, ", ");
    if (to == "*") to = "everyone";
    v.Icon = "msg";
    v.Text = fmt::format("{} to {}: {}", text(p, "kind"), to, text(p, "preview"));
    v.Link = fmt::format("{}/threads/{}#m{}", room, number(p, "thread"), number(p, "id"));
  } else if (kind == "proposal.new" || kind == "proposal.vote" || kind == "proposal.closed") {
    v.Icon = "vote";
    if (kind == "proposal.new") v.Text = "proposed " + quote(text(p, "title"));
    else if (kind == "proposal.vote") v.Text = fmt::format("voted {} on {}", text(p, "choice"), quote(text(p, "title")));
    else v.Text = fmt::format("decision {} closed: {}", quote(text(p, "title")), text(p, "outcome"));
    v.Link = fmt::format("{}/decisions#p{}", room, number(p, "id"));
  } else if (kind.starts_with("doc.")) {
    v.Icon = "doc";
    v.Text = fmt::format("{} doc {} (v{})", suffix(kind), e.Subject, number(p, "version"));
    v.Link = room + "/docs/" + pathEscape(e.Subject);
  } else if (kind.starts_with("file.")) {
    v.Icon = "file";
    v.Text = fmt::format("{} file {} (v{})", suffix(kind), e.Subject, number(p, "version"));
    if (std::string message = text(p, "message"); !message.empty()) v.Text += ": " + message;
    v.Link = room + "/files/" + pathEscape(e.Subject);
  } else if (kind.starts_with("blob.")) {
    v.Icon = "blob";
    v.Text = fmt::format("{} blob {}", suffix(kind), e.Subject);
    if (int64_t size = number(p, "size"); size > 0) v.Text += " (" + sizeText(size) + ")";
    v.Link = room + "/blobs";
  } else if (kind.starts_with("lease.")) {
    v.Icon = "lock";
    v.Text = fmt::format("lock {} {}", e.Subject, suffix(kind));
    if (std::string note = text(p, "note"); !note.empty()) v.Text += ": " + note;
    v.Link = room + "/locks";
  } else if (kind == "session.hello" || kind == "session.bye" || kind == "session.status") {
    v.Icon = "presence";
    v.Text = kind == "session.hello" ? "came online"
             : kind == "session.bye" ? "went offline"
                                     : "status: " + text(p, "status");
    v.Link = room + "/agents";
  } else if (kind.starts_with("agent.")) {
    v.Icon = "agent";
    v.Text = fmt::format("agent {} {}", e.Subject, suffix(kind));
    v.Link = room + "/agents";
  } else if (kind == "member.joined") {
    v.Icon = "member";
    v.Text = fmt::format("{} joined as {}", e.Subject, text(p, "role"));
    v.Link = room + "/people";
  } else {
    v.Icon = "activity";
    v.Text = std::string(trimSpace(kind + " " + e.Subject));
  }
  return v;
}

nlohmann::json rowValue(const EventView& view, double /*now*/) {
  return {{"Seq", view.Seq},
          {"Actor", avatar(view.Actor)},
          {"Icon", iconName(view.Icon)},
          {"Kind", view.Kind},
          {"Text", view.Text},
          {"Link", view.Link},
          {"When", timeValue(view.TS)}};
}

void InstallActivity(Console& console) {
  console.HandleRoom("GET /r/{slug}",
                     [&console](http::Request& request, Page& page) { return activity(console, request, page); });
  console.HandleRoom("GET /r/{slug}/live",
                     [&console](http::Request& request, Page& page) { return live(console, request, page); });
}

}  // namespace kiv::web
