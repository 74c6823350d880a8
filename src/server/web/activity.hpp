#pragma once
// The room's activity page ("/r/{slug}") and its live stream ("/r/{slug}/live"): the timeline
// of the room's events, one readable line each, with filters, paging and the last day's chart.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/feed.hpp"
#include "server/web/web.hpp"
#include "store/events.hpp"

namespace kiv::web {

// One timeline row.
struct EventView {
  std::string Icon;   // the badge's icon name
  int64_t Seq = 0;
  double TS = 0;
  std::string Actor;
  int Color = 0;      // `color` of the actor
  std::string Kind;   // as stored
  std::string Text;   // the readable line
  std::string Link;   // where the row leads; empty for nowhere
};

// The row of an event of the room with the slug: its icon, line and link by the event's kind.
EventView viewEvent(std::string_view slug, const store::Event& event);
// What the "event_row" partial draws for the row.
nlohmann::json rowValue(const EventView& view, double now);

// The events a page shows at most.
inline constexpr int64_t kEventsPerPage = 60;
// The events a live stream reads at most per pass.
inline constexpr int64_t kLiveBatch = 500;

// What a live stream sends for one event of the room: the row's HTML, or nothing to pass it by.
// Throws when the row cannot be drawn (the stream logs it and goes on).
using LiveRows = std::function<std::optional<std::string>(const server::FeedEvent& event)>;

// Registers "GET /r/{slug}" and "GET /r/{slug}/live". The stream sends the activity page's
// rows ("event_row", filtered by the query's "actor" and "kind"), or, with the query "thread",
// that thread's new messages as its page draws them ("message").
void InstallActivity(Console& console);

}  // namespace kiv::web
