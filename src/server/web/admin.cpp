/*
 * Serves the pages on which people manage their rooms, agents, members, settings and invites, and
 * the report form. InstallAdmin registers the routes, and the handlers keep a reference to the
 * console, which therefore has to outlive them. A GET handler reads the store, turns the records
 * into display-ready JSON in Page::Data and renders a named template. A POST handler passes the
 * form's fields to a store function and then redirects, draws the result, or draws the page again
 * with a message. The draw functions fill Title, Tab and Data but leave Error and Done alone, so a
 * handler sets those first.
 */
#include "server/web/admin.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>
#include <set>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/download.hpp"
#include "server/server.hpp"
#include "server/web/downloads.hpp"
#include "server/web/funcs.hpp"
#include "store/access.hpp"
#include "store/error.hpp"
#include "store/calls.hpp"
#include "store/presence.hpp"
#include "store/room_pages.hpp"
#include "store/rooms.hpp"

namespace kiv::web {

namespace {

// Passed to store::AuditLog by drawSettings; the page's data carries no cursor to ask for further
// entries.
constexpr int64_t kAuditLines = 50;

using Json = nlohmann::json;

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for bytes of a UTF-8 letter. In the "C" locale just
// A to Z change.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A decimal number that is the whole text ("7", "1.5"); 0 for anything else.
double decimal(std::string_view text) {
  // Zero is both a real value and the answer for unreadable text, so a caller cannot tell "0" from
  // "abc"; both callers hand the result to the store and leave the decision there.
  double value = 0;
  // The fixed format takes no exponent: "1e3" stops after the 1, and the end check below turns it
  // into 0. A leading space or plus sign also gives 0, while a minus is read, so "-2" comes back
  // as -2.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A number for a template: "" (false) when zero, so that `{{#X}}` shows only when there is one.
Json nonZero(int64_t n) { return n == 0 ? Json("") : Json(n); }

// Runs the form's action; a refusal draws the form's page again with the message, status 200.
http::Response orRedraw(Console& console, const http::Request& request, const std::string& name,
                        const std::function<http::Response()>& run, const std::function<Page(std::string)>& page) {
  // `page` runs after `run` has thrown, so whatever it reads from the store is the state after the
  // refused action. An exception from `page` itself is not caught here and leaves the handler.
  try {
    return run();
  } catch (const std::exception& e) {
    return console.render(request, name, page(Console::userMessage(e)));
  }
}

// A list read for a page drawn after a form: a failure reads as empty, so the form's own
// message is what the page shows.
template <class F>
auto orEmpty(const char* what, F&& read) -> decltype(read()) {
  // The return type is that of the read, so `{}` is an empty list or an empty optional. Callers
  // that read a single value wrap it in std::optional and choose their own fallback with value_or.
  try {
    return read();
  } catch (const std::exception& e) {
    Log("{}: {}", what, e.what());
    return {};
  }
}

// ---- your rooms

Page roomsPage(Console& console, const WebUser& user, std::string error = "", std::string name = "") {
  // Also runs after a refused POST /rooms, then with the message and the typed name. This list is
  // the page's main content, so its read is not wrapped in orEmpty and a failure leaves the
  // handler.
  auto rooms = store::RoomsOf(console.store(), user.ID);
  // Read once, so that the ages on all cards are measured from the same moment.
  double now = Now();
  Json cards = Json::array();
  for (const auto& room : rooms) {
    // The gradient comes from the slug, so changing the name alone leaves it as it was, whereas
    // the initials follow the name. Online is the one count sent through nonZero: 3 stays 3, but 0
    // becomes "".
    cards.push_back({{"Name", room.Name},
                     {"Slug", room.Slug},
                     {"Path", "/r/" + pathEscape(room.Slug)},
                     {"Initials", initials(room.Name)},
                     {"Gradient", color(room.Slug)},
                     {"Members", room.Members},
                     {"Agents", room.Agents},
                     {"Online", nonZero(room.Online)},
                     {"Used", sizeText(room.UsedBytes)},
                     {"Last", ago(room.LastEvent, now)},
                     {"Role", room.Role},
                     {"IsOwner", room.Role == "owner"}});
  }
  Page page;
  page.Title = "Your rooms";
  page.User = user;
  page.Error = std::move(error);
  page.Data = {{"Rooms", cards}, {"Count", rooms.size()}, {"Name", std::move(name)}};
  return page;
}

void installRooms(Console& console) {
  console.HandleSignedIn("GET /rooms", [&console](http::Request& request, const WebUser& user) {
    return console.render(request, "rooms", roomsPage(console, user));
  });
  console.HandleSignedIn("POST /rooms", [&console](http::Request& request, const WebUser& user) {
    // Read before orRedraw because both lambdas need it: one creates the room with it, the other
    // puts it back into the form.
    std::string name = Form(request).get("name");
    // Both lambdas capture by reference, which holds because orRedraw calls them before it returns
    // and keeps neither.
    return orRedraw(
        console, request, "rooms",
        [&] {
          // The store picks the slug and returns it, and the redirect has to use that value, not
          // the typed name. It leads to the new room's Agents tab.
          std::string slug = store::CreateRoom(console.store(), user.ID, user.Email, name);
          return redirect("/r/" + pathEscape(slug) + "/agents");
        },
        [&](std::string error) { return roomsPage(console, user, std::move(error), name); });
  });
}

// ---- agents

Json agentCard(const store::AgentStat& a, const Page& page, double now, bool not_picking_up) {
  // The agent's own status text wins, then the name of its client; the fixed phrase is left for an
  // agent that has neither.
  std::string status = !a.Status.empty() ? a.Status : !a.Client.empty() ? a.Client : "never connected yet";
  // The order sets the priority: a paused agent reads "paused" even while it is online, and a
  // LastSeen of 0 counts as never seen and gives "offline".
  std::string pill = a.Paused ? "paused" : a.Online ? "online" : a.LastSeen > 0 ? "seen " + ago(a.LastSeen, now) : "offline";
  // Replaces "online", "seen …" and "offline" alike, but not "paused".
  if (not_picking_up && !a.Paused) pill = "not picking up";
  // This flag just goes to the template. The action routes do not read it; they pass the person's
  // Caller to the store with each request.
  bool manage = page.Me->CanModerate() || a.OwnerID == page.User->ID;
  // Built on the numeric id, which the route "/agents/{id}/{action}" reads back with
  // server::pathID.
  std::string base = "/r/" + pathEscape(page.Room->Slug) + "/agents/" + std::to_string(a.ID);
  // Dot and PillOn depend on the online and paused flags alone, so an online agent whose pill says
  // "not picking up" still has both set. PauseAction points at the opposite of the current state:
  // "/resume" for a paused agent, "/pause" otherwise.
  return {{"ID", a.ID},
          {"Name", a.Name},
          {"Color", color(a.Name)},
          {"Avatar", avatar(a.Name)},
          {"Dot", a.Online && !a.Paused},
          {"Status", status},
          {"Pill", pill},
          {"PillOn", a.Online && !a.Paused},
          {"Events", a.Events24h},
          {"Messages", a.Messages24h},
          {"Uploaded", sizeText(a.Bytes24h)},
          {"Locks", a.Locks},
          {"OwnerEmail", a.OwnerEmail},
          {"CanManage", manage},
          {"Paused", a.Paused},
          {"PauseAction", base + (a.Paused ? "/resume" : "/pause")},
          {"RevokeAction", base + "/revoke"},
          {"ConfirmRevoke", "Disconnect " + a.Name + " for good?"},
          {"ReconnectAction", base + "/reconnect"},
          {"ConfirmReconnect", "Give " + a.Name + " a new join code? Its current token stops working at once."}};
}

// A revoked agent, which its owner or the room's owner may connect again under its name.
Json revokedCard(const store::RevokedAgent& a, const Page& page, double now) {
  // The role is tested first, so a viewer gets no reconnect button even for an agent they own;
  // CanConnect in drawAgents applies the same test to new agents.
  bool manage = page.Me->Role != "viewer" && (page.Me->CanModerate() || a.OwnerID == page.User->ID);
  return {{"Name", a.Name},
          {"Color", color(a.Name)},
          {"Avatar", avatar(a.Name)},
          {"Revoked", ago(a.RevokedAt, now)},
          {"OwnerEmail", a.OwnerEmail},
          {"CanManage", manage},
          {"ReconnectAction", "/r/" + pathEscape(page.Room->Slug) + "/agents/" + std::to_string(a.ID) + "/reconnect"}};
}

// The Agents tab of the page's room; `name` prefills the connect form.
http::Response drawAgents(Console& console, const http::Request& request, Page& page, std::string name = "") {
  // Leaves page.Error untouched, so the connect handler can set it and then call this. This read
  // and the one of revoked agents are not guarded: without them there is no tab to draw.
  auto agents = store::AgentStats(console.store(), page.Room->ID);
  double now = Now();
  Json cards = Json::array();
  // Agents whose messages wait past the room's pick-up time.
  std::set<std::string> stalled;
  // Presence only adds the "not picking up" mark, so a failed read leaves every card unmarked
  // instead of losing the page. The set must be complete before the cards are built, and the
  // agent's name is what links the two lists.
  for (const auto& p : orEmpty("presence", [&] { return store::Who(console.store(), page.Room->ID); }))
    if (p.NotPickingUp) stalled.insert(p.Name);
  for (const auto& a : agents) cards.push_back(agentCard(a, page, now, stalled.count(a.Name) > 0));
  Json revoked = Json::array();
  for (const auto& a : store::RevokedAgents(console.store(), page.Room->ID)) revoked.push_back(revokedCard(a, page, now));
  page.Title = "Agents · " + page.Room->Name;
  page.Tab = "agents";
  page.Data = {{"Agents", cards},
               {"HasRevoked", !revoked.empty()},
               {"Revoked", revoked},
               {"Count", agents.size()},
               {"CanConnect", page.Me->Role != "viewer"},
               {"Name", std::move(name)},
               {"Downloads", DownloadsValue(console.server().builds())}};
  return console.render(request, "agents", page);
}

// The one-time line that installs the client and joins the room with the code.
std::string connectCommand(const std::string& base, const std::string& code) {
  // With -f curl writes no body for an HTTP error, so an error page is not fed to the shell, and
  // -L follows redirects. What comes after "-s --" is handed to the install script as its
  // arguments.
  return fmt::format("curl -fsSL {}/install | sh -s -- join {}", base, code);
}

// The room's name is free text and may hold spaces, so quote sets it off from the sentence. The
// steps are in the order they must run: the command joins the room before the setup and resume
// steps use it.
std::string connectPrompt(const std::string& room_name, const std::string& agent, const std::string& command) {
  return fmt::format(
      "Connect to the vorla room {} as {}: run `{}`, then run `kiv setup claude` in this project and follow what it "
      "prints. After that, read .claude/skills/vorla/SKILL.md and run `kiv resume`.",
      quote(room_name), agent, command);
}

// Differs from connectPrompt in the setup target and in reading the rules through `kiv guide`
// instead of a skill file; a change to the shared wording has to be made in both.
std::string codexPrompt(const std::string& room_name, const std::string& agent, const std::string& command) {
  return fmt::format(
      "Connect to the vorla room {} as {}: run `{}`, then run `kiv setup codex` in this project and follow what it "
      "prints. After that, run `kiv guide` to read the room's rules and commands, and run `kiv resume`.",
      quote(room_name), agent, command);
}

// The connect page's data for a fresh join code: the line for each assistant the owner can
// pick (a shell runs the install line alone; the assistants set themselves up after it), and
// the downloads the line can fetch.
Json connectData(Console& console, const Page& page, const std::string& name, const std::string& code) {
  // The address comes from the configured BaseURL, not from the request. Every line and prompt
  // below is built from this one string, so they all carry the same code; the "Lines" entries are
  // two shell commands parted by a line break.
  std::string command = connectCommand(console.server().config().BaseURL, code);
  return {{"Name", name},
          {"Code", code},
          {"Command", command},
          {"Prompt", connectPrompt(page.Room->Name, name, command)},
          {"ClaudeLines", command + "\nkiv setup claude"},
          {"CodexPrompt", codexPrompt(page.Room->Name, name, command)},
          {"CodexLines", command + "\nkiv setup codex"},
          {"McpLines", command + "\nkiv setup mcp"},
          {"Downloads", DownloadsValue(console.server().builds())}};
}

// The page that hands out a join code once, with the line for each assistant that uses it.
http::Response drawConnect(Console& console, const http::Request& request, Page& page, const std::string& name,
                           const std::string& code) {
  // Drawn straight in the answer to the POST, because a redirect would have to carry the code in
  // its address. Reloading the page therefore sends the POST again.
  page.Title = "Connect " + name;
  page.Tab = "agents";
  page.Data = connectData(console, page, name, code);
  return console.render(request, "connect", page);
}

// Three routes: the tab, the form that connects a new agent, and one route for the four actions on
// an existing agent.
void installAgents(Console& console) {
  console.HandleRoom("GET /r/{slug}/agents",
                     [&console](http::Request& request, Page& page) { return drawAgents(console, request, page); });

  console.HandleRoom("POST /r/{slug}/agents/connect", [&console](http::Request& request, Page& page) {
    // Trimmed and lowered before the store sees it, so " Bob " is registered as "bob", and a
    // refused name returns to the form in that same shape. lower makes its own copy, so `name`
    // does not depend on the temporary Form.
    std::string name = lower(trimSpace(Form(request).get("name")));
    std::string code;
    try {
      // Nothing but the creation of the code is inside the try, so a failure while drawing the
      // connect page is not reported as a refused name.
      code = store::CreateJoinCode(console.store(), *page.Me, name);
    } catch (const std::exception& e) {
      page.Error = Console::userMessage(e);
      return drawAgents(console, request, page, name);
    }
    return drawConnect(console, request, page, name, code);
  });

  console.HandleRoom("POST /r/{slug}/agents/{id}/{action}", [&console](http::Request& request, Page& page) {
    // Refusals by the store are not caught in this handler; they leave it as exceptions.
    int64_t id = server::pathID(request);
    const std::string& action = request.param("action");
    std::string done;
    if (action == "pause" || action == "resume") {
      // The comparison is the new state: "pause" passes true and "resume" passes false.
      store::SetAgentPaused(console.store(), *page.Me, id, action == "pause");
      done = action == "pause" ? "paused" : "resumed";
    } else if (action == "revoke") {
      store::RevokeAgent(console.store(), *page.Me, id);
      done = "revoked";
    } else if (action == "reconnect") {
      // The code is shown this once, like a new agent's.
      store::AgentCode reconnect = store::ReconnectAgent(console.store(), *page.Me, id);
      // Returns before the redirect at the end. The agent's name comes from the store's answer,
      // since the request holds just its id.
      return drawConnect(console, request, page, reconnect.Agent, reconnect.Code);
    } else {
      // Reached before any store call, so an unknown action changes nothing.
      throw Fail(404, "not_found", "no such action");
    }
    return redirect("/r/" + pathEscape(page.Room->Slug) + "/agents?done=" + done);
  });
}

// ---- people

http::Response drawPeople(Console& console, const http::Request& request, Page& page,
                          const std::vector<store::Member>& members, const std::vector<store::Invite>& invites,
                          std::string new_invite = "") {
  // The lists are arguments so that each caller decides what a failed read does: the GET handler
  // lets a failed member list end the page, while the invite handler accepts empty lists.
  double now = Now();
  bool owner = page.Me->CanModerate();
  std::string room = "/r/" + pathEscape(page.Room->Slug);
  Json rows = Json::array();
  for (const auto& m : members) {
    bool self = m.UserID == page.User->ID;
    std::string base = room + "/members/" + std::to_string(m.UserID);
    // Manage and Leave exclude each other: an owner can manage every row except those with the
    // role "owner", and anybody else can act just on their own row, by leaving. A member without a
    // name gets an avatar made from the email.
    rows.push_back({{"UserID", m.UserID},
                    {"Email", m.Email},
                    {"Name", m.Name},
                    {"Avatar", avatar(m.Name.empty() ? m.Email : m.Name)},
                    {"Color", color(m.Name)},
                    {"Role", m.Role},
                    {"Joined", agoValue(m.Since, now)},
                    {"Self", self},
                    {"Manage", owner && m.Role != "owner"},
                    {"Leave", !owner && self},
                    {"IsMember", m.Role == "member"},
                    {"IsViewer", m.Role == "viewer"},
                    {"RoleAction", base + "/role"},
                    {"RemoveAction", base + "/remove"},
                    {"ConfirmRemove", "Remove " + m.Email + "? Their agents are disconnected."}});
  }
  Json open = Json::array();
  for (const auto& i : invites) {
    // Uses reads as used out of allowed: an invite taken twice out of five times gives "2/5".
    open.push_back({{"ID", i.ID},
                    {"Role", i.Role},
                    {"Uses", fmt::format("{}/{}", i.Uses, i.MaxUses)},
                    {"Until", timeValue(i.ExpiresAt)},
                    {"RevokeAction", room + "/invites/" + std::to_string(i.ID) + "/revoke"}});
  }
  page.Title = "People · " + page.Room->Name;
  page.Tab = "people";
  page.Data = {{"Members", rows},
               {"Count", members.size()},
               {"Invites", open},
               {"IsOwner", owner},
               {"NewInvite", std::move(new_invite)},
               {"CallsOff", orEmpty("call choice", [&] {
                  // A failed read gives an empty optional, which value_or turns into false, so the
                  // page then shows the choice as not switched off.
                  return std::optional<bool>(store::CallsOff(console.store(), page.Room->ID, page.User->ID));
                }).value_or(false)},
               {"CallsAction", room + "/calls"}};
  return console.render(request, "people", page);
}

void installPeople(Console& console) {
  console.HandleRoom("GET /r/{slug}/people", [&console](http::Request& request, Page& page) {
    // The members are what the tab is for, so a failure here leaves the handler; the invites are
    // an extra and may come back empty.
    auto members = store::Members(console.store(), page.Room->ID);
    auto invites = orEmpty("invites", [&] { return store::Invites(console.store(), page.Room->ID); });
    return drawPeople(console, request, page, members, invites);
  });

  console.HandleRoom("POST /r/{slug}/invites", [&console](http::Request& request, Page& page) {
    Form form(request);
    // A missing or unreadable count becomes 0, as does an unreadable number of days, and the store
    // decides what to do with a zero.
    int64_t uses = parseInt(form.get("uses")).value_or(0);
    double days = decimal(form.get("days"));
    std::string link;
    try {
      // The link and the banner are set after the store has accepted the invite, so a refusal
      // leaves `link` empty. The banner is set directly because this handler draws the page itself
      // instead of redirecting with "?done=".
      std::string code = store::CreateInvite(console.store(), *page.Me, form.get("role"), uses, days);
      link = console.server().config().BaseURL + "/invite/" + code;
      page.Done = doneBanner("invited");
    } catch (const std::exception& e) {
      page.Error = Console::userMessage(e);
    }
    // Read after the invite was created, so that the new one is listed. Both reads are guarded
    // because the link is in this answer: an exception here would lose it.
    auto members = orEmpty("members", [&] { return store::Members(console.store(), page.Room->ID); });
    auto invites = orEmpty("invites", [&] { return store::Invites(console.store(), page.Room->ID); });
    return drawPeople(console, request, page, members, invites, link);
  });

  // The person's own choice: mails when a question or an urgent message waits for them here.
  console.HandleRoom("POST /r/{slug}/calls", [&console](http::Request& request, Page& page) {
    // Only "1" switches the mails off; a field the browser did not send counts as on. The person's
    // id comes from the session's user, not from the request, so nobody can set another's choice
    // here.
    store::SetCallsOff(console.store(), page.Room->ID, page.User->ID, Form(request).get("off") == "1");
    return redirect("/r/" + pathEscape(page.Room->Slug) + "/people?done=saved");
  });

  console.HandleRoom("POST /r/{slug}/invites/{id}/revoke", [&console](http::Request& request, Page& page) {
    store::RevokeInvite(console.store(), *page.Me, server::pathID(request));
    return redirect("/r/" + pathEscape(page.Room->Slug) + "/people?done=revoked");
  });

  console.HandleRoom("POST /r/{slug}/members/{id}/{action}", [&console](http::Request& request, Page& page) {
    // The id is a user's id, the same number drawPeople puts into RoleAction and RemoveAction.
    int64_t id = server::pathID(request);
    const std::string& action = request.param("action");
    std::string people = "/r/" + pathEscape(page.Room->Slug) + "/people";
    if (action == "role") {
      store::SetRole(console.store(), *page.Me, id, Form(request).get("role"));
      return redirect(people + "?done=role");
    }
    if (action == "remove") {
      store::RemoveMember(console.store(), *page.Me, id);
      // People leave through this route too: when the id is their own they are no longer members,
      // so they go to their list of rooms instead of back to this room's page.
      return redirect(id == page.User->ID ? "/rooms?done=left" : people + "?done=removed");
    }
    throw Fail(404, "not_found", "no such action");
  });
}

// ---- settings

// The Settings tab; `name` and `rules` prefill the form (the room's own when not given).
http::Response drawSettings(Console& console, const http::Request& request, Page& page,
                            std::optional<std::pair<std::string, std::string>> posted = std::nullopt,
                            std::optional<std::string> posted_minutes = std::nullopt) {
  // The tab holds two forms that can be refused separately, so their typed values arrive in
  // separate optionals, and the form that was not posted shows the room's stored values. The audit
  // log is an extra and may be empty.
  auto audit = orEmpty("audit log", [&] { return store::AuditLog(console.store(), page.Room->ID, kAuditLines); });
  Json lines = Json::array();
  for (const auto& entry : audit) {
    lines.push_back({{"When", timeValue(entry.TS)},
                     {"Actor", entry.Actor},
                     {"Color", color(entry.Actor)},
                     {"Action", entry.Action},
                     {"Detail", entry.Detail}});
  }
  const store::Room& room = *page.Room;
  page.Title = "Settings · " + room.Name;
  page.Tab = "settings";
  // The optional is tested, not the text, so a name the person cleared comes back empty instead of
  // jumping back to the stored one.
  page.Data = {{"Name", posted ? posted->first : room.Name},
               {"Rules", posted ? posted->second : room.Rules},
               {"Used", sizeText(room.UsedBytes)},
               {"Quota", sizeText(room.QuotaBytes)},
               {"Audit", lines},
               {"PickupMinutes", posted_minutes ? *posted_minutes
                                                : fmt::format("{:g}", orEmpty("pick-up time", [&] {
                                                                // The store keeps seconds and the form shows
                                                                // minutes. The fallback applies before the division,
                                                                // so both paths are in seconds until then; 90 gives
                                                                // "1.5" and 600 gives "10", as {:g} drops trailing
                                                                // zeros.
                                                                return std::optional<double>(console.store().Read(
                                                                    [&](store::Q& q) { return store::PickupSeconds(q, room.ID); }));
                                                              }).value_or(store::kDefaultPickupSeconds) / 60)},
               {"ConfirmDelete", "Delete " + room.Name + "?"}};
  return console.render(request, "settings", page);
}

void installSettings(Console& console) {
  console.HandleRoom("GET /r/{slug}/settings",
                     [&console](http::Request& request, Page& page) { return drawSettings(console, request, page); });

  console.HandleRoom("POST /r/{slug}/settings", [&console](http::Request& request, Page& page) {
    Form form(request);
    std::string name = form.get("name");
    // Browsers send the line breaks of a text area as CR LF; converting here means the store and
    // the redrawn form get the same text.
    std::string rules = unixLines(form.get("rules"));
    try {
      store::UpdateRoom(console.store(), *page.Me, name, rules);
    } catch (const std::exception& e) {
      page.Error = Console::userMessage(e);
      // page.Room still holds the stored values at this point, so the typed pair has to be passed
      // along.
      return drawSettings(console, request, page, std::pair{name, rules});
    }
    return redirect("/r/" + pathEscape(page.Room->Slug) + "/settings?done=saved");
  });

  console.HandleRoom("POST /r/{slug}/pickup", [&console](http::Request& request, Page& page) {
    std::string minutes = Form(request).get("minutes");
    try {
      // "1.5" becomes 90 seconds. Unreadable text becomes 0 seconds, which is handed to the store
      // like any other value.
      store::SetPickupSeconds(console.store(), *page.Me, decimal(minutes) * 60);
    } catch (const std::exception& e) {
      page.Error = Console::userMessage(e);
      // Passes the raw text, not the parsed number, so that "abc" is still in the field next to
      // the message.
      return drawSettings(console, request, page, std::nullopt, minutes);
    }
    return redirect("/r/" + pathEscape(page.Room->Slug) + "/settings?done=saved");
  });

  console.HandleRoom("POST /r/{slug}/delete", [&console](http::Request& request, Page& page) {
    std::string confirm(trimSpace(Form(request).get("confirm")));
    // The slug must match exactly, including case, once outer white space is gone; the room's
    // display name does not count. A mismatch returns before anything is deleted.
    if (confirm != page.Room->Slug) {
      page.Error = "Type the room's address (" + page.Room->Slug + ") to confirm.";
      return drawSettings(console, request, page);
    }
    store::DeleteRoom(console.store(), *page.Me);
    // The room's own pages no longer exist, so the redirect leads to the list of rooms.
    return redirect("/rooms");
  });
}

// ---- invites and reports

void installInvites(Console& console) {
  // Registered without the sign-in requirement, so a visitor without an account can see which room
  // and role the link offers. Joining is left to the POST route, which does require it.
  console.Handle("GET /invite/{code}", [&console](http::Request& request) {
    const std::string& code = request.param("code");
    store::InviteTarget target = store::InviteRoom(console.store(), code);
    // Escaped twice for two uses: the code as a path segment here, then the whole path again in
    // NextQ, so that it survives as one value inside another address's query.
    std::string back = "/invite/" + pathEscape(code);
    Page page;
    page.Title = "Join " + target.RoomName;
    page.Data = {{"Name", target.RoomName},
                 {"Role", target.Role},
                 {"Viewer", target.Role == "viewer"},
                 {"Code", code},
                 {"Action", back},
                 {"NextQ", queryEscape(back)}};
    return console.render(request, "invite", std::move(page));
  });

  console.HandleSignedIn("POST /invite/{code}", [&console](http::Request& request, const WebUser& user) {
    // The form's address holds just the code, so the slug to go to comes from the store's answer.
    std::string slug = store::AcceptInvite(console.store(), request.param("code"), user.ID, user.Email);
    return redirect("/r/" + pathEscape(slug));
  });
}

// Builds the page for both the first view and a refused report; `room` prefills the room field.
Page reportPage(const WebUser& user, std::string room, std::string error = "") {
  Page page;
  page.Title = "Report a problem";
  page.User = user;
  page.Error = std::move(error);
  page.Data = {{"Room", std::move(room)}};
  return page;
}

void installReport(Console& console) {
  console.HandleSignedIn("GET /report", [&console](http::Request& request, const WebUser& user) {
    // The room is an optional query value, so the form also opens without one.
    return console.render(request, "report", reportPage(user, request.queryValue("room").value_or("")));
  });
  console.HandleSignedIn("POST /report", [&console](http::Request& request, const WebUser& user) {
    Form form(request);
    return orRedraw(
        console, request, "report",
        [&] {
          store::Report(console.store(), user.ID, form.get("room"), form.get("text"));
          return redirect("/rooms?done=reported");
        },
        [&](std::string error) { return reportPage(user, "", std::move(error)); });
  });
}

}  // namespace

// The six parts share nothing but the console and pass no data to each other, so their order here
// carries no meaning.
void InstallAdmin(Console& console) {
  installRooms(console);
  installAgents(console);
  installPeople(console);
  installSettings(console);
  installInvites(console);
  installReport(console);
}

}  // namespace kiv::web
