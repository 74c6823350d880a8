#pragma once
// The room's activity page ("/r/{slug}") and its live stream ("/r/{slug}/live"): the timeline
// of the room's events, one readable line each, with filters, paging and the last day's chart.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Registers "GET /r/{slug}" and "GET /r/{slug}/live".
void InstallActivity(Console& console);

}  // namespace kiv::web
