// The room administration pages through the server's routes, without the network: who may
// post each form, the token every post needs, where each success leads, failed forms drawn
// again with their message, and forged ids, slugs and codes refused with nothing changed.
#include <gtest/gtest.h>

#include <regex>

#include "server/room_fixture.hpp"
#include "server/web/funcs.hpp"
#include "server/web/web.hpp"
#include "web/console_request.hpp"
#include "store/accounts.hpp"
#include "store/presence.hpp"
#include "store/room_pages.hpp"

namespace kiv::web {
namespace {

// An empty part is found in any text, so a table row that leaves its expected text blank passes
// this check whatever the page says.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Gives the first group of the first match, or an empty string when nothing matches. The pattern
// therefore needs a group around the wanted part, and callers assert that the result is not empty
// before they build on it.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// Puts four sessions around one room: its owner, a member, a viewer, and a stranger who has an
// account but no membership. Tests act through serve() and post(), then check both the page and
// the store behind it.
class AdminPages : public server::RoomFixture {
 protected:
  void SetUp() override {
    // Later tests spell out what follows from this name, such as the address team-room and the
    // title of each tab, so changing it breaks them.
    openConsole("Team Room");
    // A clock that leaps ahead on every look keeps the per-person post bucket full.
    server_->limiter().now = [] {
      // Static, so the time lives on between calls and across the tests of one process: the first
      // look gives 1000100, the next 1000200, and it never runs backwards.
      static double t = 1e6;
      return t += 100;
    };
    // Sessions are made directly in the store, so no test here depends on the sign-in pages.
    owner_ = store::CreateWebSession(*store_, person_.UserID);
    member_ = person("m@example.com", "member");
    viewer_ = person("v@example.com", "viewer");
    // Only userID() is used here, not person(): the account exists, but no membership row ties it
    // to the room.
    stranger_ = store::CreateWebSession(*store_, userID("s@example.com"));
    ann_ = actorID("ann");
  }

  // Can be called again and again for the same email: the insert is ignored when the user exists,
  // and the select finds the id either way. The users table is not part of dump(), so a call
  // between two dumps does not upset the comparison.
  int64_t userID(const std::string& email) {
    return store_->Write([&](store::Tx& tx) {
      tx.exec("INSERT OR IGNORE INTO users(email, created_at) VALUES (?, 1)", email);
      return *tx.one<int64_t>("SELECT id FROM users WHERE email=?", email);
    });
  }
  // A person of the room with the role, signed in.
  store::NewWebSession person(const std::string& email, const std::string& role) {
    // Looked up before the next Write begins, because userID() runs a Write of its own and the two
    // should follow each other, not nest.
    int64_t id = userID(email);
    store_->Write([&](store::Tx& tx) { store::addMember(tx, room_, id, email, role); });
    return store::CreateWebSession(*store_, id);
  }
  // Reads the membership afresh on each call, so a test that changes a role must call it again to
  // see the new one.
  store::Caller callerOf(const std::string& email) {
    return store::RoomForUser(*store_, slug_, userID(email)).first;
  }
  // The result is dereferenced without a check, so the name must already belong to an actor of
  // this room.
  int64_t actorID(const std::string& name) {
    return store_->Read(
        [&](store::Q& q) { return *q.one<int64_t>("SELECT id FROM actors WHERE room_id=? AND name=?", room_, name); });
  }

  // A null session sends the request signed out. No form token is added here, which lets the tests
  // post without one or with the wrong one; post() is the way to send a valid form.
  http::Response serve(const std::string& method, const std::string& target, const std::string& body = "",
                       const store::NewWebSession* session = nullptr) {
    auto r = consoleRequest(method, target, body, session ? session->ID : "");
    return server_->Serve(r);
  }
  // A post of the form with the session's token.
  http::Response post(const std::string& target, const std::string& fields, const store::NewWebSession& session) {
    // The token and the session ID come from the same session, so they match and a refusal must
    // have another cause. Fields "name=bot" give the body "csrf=T&name=bot"; empty fields give
    // just "csrf=T", without a trailing ampersand.
    return serve("POST", target, "csrf=" + session.CSRF + (fields.empty() ? "" : "&" + fields), &session);
  }

  // Every row of the tables these pages change, as text: equal before and after a request
  // means it changed nothing.
  std::string dump() {
    return store_->Read([](store::Q& q) {
      std::string out;
      // A table that a new form writes to must be added here, or its changes go unseen by every
      // before-and-after check. The accounts and web sessions of the fixture are left out.
      for (std::string table : {"rooms", "memberships", "actors", "tokens", "invites", "join_codes", "audit", "reports",
                                "leases", "events"}) {
        // A table name cannot be a bound parameter, so it is joined into the SQL; it comes only
        // from the fixed list above. Ordering by rowid keeps two dumps of the same data equal.
        auto rows = q.query("SELECT * FROM " + table + " ORDER BY rowid");
        out += table + ":";
        while (rows.next()) {
          out += " [";
          // The bar after each value keeps column borders visible: "ab" and "c" give a different
          // text from "a" and "bc".
          for (int c = 0; c < rows.columns(); ++c) out += rows.text(c) + "|";
          out += "]";
        }
        out += "\n";
      }
      return out;
    });
  }

  // Without an argument this is the room's own address, /r/team-room.
  std::string room(const std::string& rest = "") { return "/r/" + slug_ + rest; }

  store::NewWebSession owner_, member_, viewer_, stranger_;
  int64_t ann_ = 0;
};

// The cases share one room and run in table order, each success leaving its change for the next.
// Pause comes before resume, reconnect before revoke, and deletion last, since every later case
// would find no room.
TEST_F(AdminPages, EveryFormNeedsTheTokenAndTheRightRole) {
  std::string invite = store::CreateInvite(*store_, person_, "member", 5, 7);
  // The store hands back the invite's code on creation, while the revoke form names it by id, so
  // the id is read from the list. It is the only invite so far, hence the first entry.
  int64_t invite_id = store::Invites(*store_, room_).at(0).ID;
  int64_t member_id = userID("m@example.com");
  std::string agent = room("/agents/" + std::to_string(ann_));
  std::string member = room("/members/" + std::to_string(member_id));
  struct Case {
    std::string target, fields;
    int viewer_status;           // the viewer's refusal: 200 with the banner, else the error page
    std::string viewer_message;  // the refusal's text
    int owner_status;
    std::string owner_location;  // the redirect, or a text of the page drawn
  } cases[] = {
      {room("/agents/connect"), "name=bot", 200, "viewers cannot connect agents", 200, "Connect bot"},
      {agent + "/pause", "", 403, "only the room&apos;s owner or the agent&apos;s person can do that", 303,
       room("/agents?done=paused")},
      {agent + "/resume", "", 403, "only the room&apos;s owner or the agent&apos;s person can do that", 303,
       room("/agents?done=resumed")},
      {agent + "/reconnect", "", 403, "viewers cannot connect agents", 200, "Connect ann"},
      {room("/invites"), "role=viewer&uses=2&days=3", 200, "only the owner can invite", 200, "Invite link ready"},
      {room("/invites/" + std::to_string(invite_id) + "/revoke"), "", 403, "only the owner can revoke invites", 303,
       room("/people?done=revoked")},
      {member + "/role", "role=viewer", 403, "only the owner can change other people&apos;s roles", 303,
       room("/people?done=role")},
      {member + "/remove", "", 403, "the owner removes others; members can leave; the owner cannot leave", 303,
       room("/people?done=removed")},
      {room("/settings"), "name=Renamed&rules=be+kind", 200, "only the owner can change the room", 303,
       room("/settings?done=saved")},
      {agent + "/revoke", "", 403, "only the room&apos;s owner or the agent&apos;s person can do that", 303,
       room("/agents?done=revoked")},
      {room("/delete"), "confirm=" + slug_, 403, "only the owner can delete the room", 303, "/rooms"},
  };
  // All refusals are tried before the owner's post, so the single snapshot taken at the top serves
  // for each of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string before = dump();
    // No token, a stranger's token, another person's token: refused before anything runs.
    for (const std::string& body : {c.fields, "csrf=" + stranger_.CSRF + "&" + c.fields}) {
      // Sent with the owner's session, so the role cannot be the reason for the refusal; only the
      // missing or foreign token can.
      auto r = serve("POST", c.target, body, &owner_);
      EXPECT_EQ(r.status, 403);
      EXPECT_TRUE(contains(r.body, "this form expired; reload the page and try again"));
    }
    // Signed out: to sign-in, coming back here.
    auto out = serve("POST", c.target, c.fields);
    // This body has no token either, yet the answer is a redirect and not the 403 above: being
    // signed out is noticed before the token is checked.
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.header("Location"), "/login?next=" + queryEscape(c.target));
    // Someone who is not in the room does not even learn that it exists.
    auto stranger = post(c.target, c.fields, stranger_);
    // The token is valid here, so the 404 comes from the missing membership. A 403 would confirm
    // that the room exists.
    EXPECT_EQ(stranger.status, 404);
    EXPECT_TRUE(contains(stranger.body, "no room " + slug_ + " for you"));

    auto viewer = post(c.target, c.fields, viewer_);
    EXPECT_EQ(viewer.status, c.viewer_status);
    // The message is looked for inside the alert banner, in its escaped form, so apostrophes in
    // the table are written as entities.
    EXPECT_TRUE(contains(viewer.body, "role=\"alert\"><span>" + c.viewer_message + "</span>")) << viewer.body;
    // Covers everything sent so far in this round: both bad tokens, the signed-out post, the
    // stranger and the viewer.
    EXPECT_EQ(dump(), before);

    // The same target and fields now go through with the owner's role, which shows that the viewer
    // was refused for the role and not for a faulty form.
    auto owner = post(c.target, c.fields, owner_);
    EXPECT_EQ(owner.status, c.owner_status);
    if (c.owner_status == 303) {
      EXPECT_EQ(owner.header("Location"), c.owner_location);
    } else {
      EXPECT_TRUE(contains(owner.body, c.owner_location)) << owner.body;
      // A refused form can also be drawn with status 200, so the status alone does not prove
      // success; the missing banner does.
      EXPECT_FALSE(contains(owner.body, "role=\"alert\""));
    }
    // Catches a route that answers with success but writes nothing. For this to hold, every case
    // must change at least one row of the dumped tables.
    EXPECT_NE(dump(), before);
  }
  // The room is gone for everyone; the invite with it.
  EXPECT_EQ(serve("GET", room("/agents"), "", &owner_).status, 404);
  EXPECT_EQ(serve("GET", "/invite/" + invite).status, 404);
}

// These forms sit outside any room membership: being signed in is enough, so the stranger can use
// them all. The token is still required.
TEST_F(AdminPages, SignedInFormsNeedTheTokenToo) {
  std::string invite = store::CreateInvite(*store_, person_, "viewer", 1, 1);
  struct Case {
    std::string target, fields, location;
  } cases[] = {
      {"/rooms", "name=Second+Room", "/r/second-room/agents"},
      {"/report", "room=team-room&text=spam+everywhere", "/rooms?done=reported"},
      {"/invite/" + invite, "", "/r/" + slug_},
  };
  // Refusals go first, as an accepted post would change the dump they are compared with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string before = dump();
    EXPECT_EQ(serve("POST", c.target, c.fields, &stranger_).status, 403);
    // The owner's token is a real one but belongs to another session, so it must count for nothing
    // under the stranger's.
    EXPECT_EQ(serve("POST", c.target, "csrf=" + owner_.CSRF + "&" + c.fields, &stranger_).status, 403);
    EXPECT_EQ(dump(), before);
    auto r = post(c.target, c.fields, stranger_);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  // The stranger now owns a room, filed a report and joined this room as a viewer.
  EXPECT_EQ(store::RoomsOf(*store_, userID("s@example.com")).size(), 2u);
  // The role comes from the invite, which was made for a viewer.
  EXPECT_EQ(callerOf("s@example.com").Role, "viewer");
  EXPECT_EQ(store_->Read([](store::Q& q) { return *q.one<std::string>("SELECT text FROM reports"); }),
            "spam everywhere");
}

TEST_F(AdminPages, FailedFormsComeBackWithTheirMessage) {
  // One character over the limit of 60, the smallest length that must fail.
  std::string long_name(61, 'x');
  // The kept text must be on the redrawn page: the value as the form gives it back, or a text
  // showing that the right page was drawn. Bodies are form-encoded, so "+++" is three spaces and
  // counts as blank, and "Bad+Name%21" returns as "bad name!", already in lower case.
  struct Case {
    std::string why, target, fields, message, kept;
  } cases[] = {
      {"room name blank", "/rooms", "name=+++", "a room name has 1 to 60 characters", ""},
      {"room name too long", "/rooms", "name=" + long_name, "a room name has 1 to 60 characters",
       "value=\"" + long_name + "\""},
      {"agent name with capitals inside", room("/agents/connect"), "name=Bad+Name%21",
       "an agent name has lowercase letters, digits and ._- (up to 40)", "value=\"bad name!\""},
      {"agent name taken", room("/agents/connect"), "name=ann", "the name ann is taken in this room",
       "value=\"ann\""},
      {"invite without uses", room("/invites"), "role=member&uses=&days=7", "1 to 100 uses, valid up to 30 days",
       "Invite people"},
      {"invite for 31 days", room("/invites"), "role=member&uses=1&days=31", "1 to 100 uses, valid up to 30 days",
       "Invite people"},
      {"invite with a made-up role", room("/invites"), "role=owner&uses=1&days=1", "role must be member or viewer",
       "Invite people"},
      {"settings name too long", room("/settings"), "name=" + long_name + "&rules=r",
       "a name of 1 to 60 characters and rules of at most 4000", "value=\"" + long_name + "\""},
      {"rules too long", room("/settings"), "name=Team&rules=" + std::string(4001, 'r'),
       "a name of 1 to 60 characters and rules of at most 4000", "Audit log"},
      {"delete confirmed in capitals", room("/delete"), "confirm=TEAM-ROOM",
       "Type the room&apos;s address (team-room) to confirm.", "Delete room"},
      {"delete unconfirmed", room("/delete"), "confirm=", "Type the room&apos;s address (team-room) to confirm.",
       "Delete room"},
      {"report blank", "/report", "room=x&text=+%0A+", "describe the problem in up to 4000 characters",
       "Send report"},
      {"report too long", "/report", "text=" + std::string(4001, 'x'), "describe the problem in up to 4000 characters",
       "Send report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string before = dump();
    // Posted by the owner with a valid token, so only the field values can cause the failure.
    auto r = post(c.target, c.fields, owner_);
    // A rejected value redraws the form with 200, unlike a forged id or a missing right on an
    // action, which end on an error page.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(r.body, "role=\"alert\"><span>" + c.message + "</span>")) << r.body;
    EXPECT_TRUE(contains(r.body, c.kept));
    EXPECT_FALSE(contains(r.body, "Invite link ready"));
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(AdminPages, ForgedIdsActionsAndSlugs) {
  // One snapshot serves the whole loop, because no case here may change anything, not even the one
  // that answers with a redirect.
  std::string before = dump();
  // An empty message means only the status is checked. The ids probe the number parsing: "1e3" is
  // refused although it reads as a number elsewhere, and the one of twenty nines exceeds the
  // largest 64-bit integer, 9223372036854775807. In contrast, -1 parses and simply finds no
  // invite.
  struct Case {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {room("/agents/abc/pause"), 400, "the id must be a number"},
      {room("/agents/1e3/pause"), 400, "the id must be a number"},
      {room("/agents/99999999999999999999/pause"), 400, "the id must be a number"},
      {room("/agents/" + std::to_string(ann_) + "/dance"), 404, "no such action"},
      {room("/agents/999/pause"), 404, "no such agent"},
      {room("/agents/" + std::to_string(person_.ActorID) + "/revoke"), 404, "no such agent"},  // a person
      {room("/members/x/remove"), 400, "the id must be a number"},
      {room("/members/" + std::to_string(person_.UserID) + "/promote"), 404, "no such action"},
      {room("/members/424242/remove"), 404, "no such member"},
      {room("/members/" + std::to_string(person_.UserID) + "/remove"), 403,
       "the owner removes others; members can leave; the owner cannot leave"},
      {room("/members/" + std::to_string(person_.UserID) + "/role"), 403,
       "only the owner can change other people&apos;s roles"},
      {room("/invites/-1/revoke"), 303, ""},  // matches nothing: no error, nothing changes
      {"/r/no-such-room/settings", 404, "no room no-such-room for you"},
      {"/r/..%2F..%2Fetc/settings", 404, "for you"},
      {"/invite/not-a-code", 404, "this invite has expired, was used up or was revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The same body goes to every target, so the role form gets a well-formed role and its 403 is
    // about whose membership it is, not about a missing field.
    auto r = post(c.target, "role=member", owner_);
    EXPECT_EQ(r.status, c.status);
    if (!c.message.empty()) EXPECT_TRUE(contains(r.body, c.message)) << r.body;
    EXPECT_EQ(dump(), before);
  }
  // A room's agent cannot be reached through another room the person owns.
  std::string other = store::CreateRoom(*store_, person_.UserID, "o@example.com", "Other Room");
  // The agent id is real and the person owns both rooms; only the pairing is wrong. The lookup
  // must therefore go by room as well as by id.
  EXPECT_EQ(post("/r/" + other + "/agents/" + std::to_string(ann_) + "/revoke", "", owner_).status, 404);
  // Still one agent in the first room: ann was not revoked by the post through the other one.
  EXPECT_EQ(store::AgentStats(*store_, room_).size(), 1u);
}

TEST_F(AdminPages, RoomsListAndANewRoomLandsOnItsAgentsTab) {
  // Nobody has left anything here: the notice is chosen by the done parameter alone.
  auto list = serve("GET", "/rooms?done=left", "", &owner_);
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(contains(list.body, "<title>Your rooms</title>"));
  EXPECT_TRUE(contains(list.body, "<span>You left the room.</span>"));
  EXPECT_TRUE(contains(list.body, "1 room(s)"));
  EXPECT_TRUE(contains(list.body, "href=\"/r/" + slug_ + "\""));
  EXPECT_TRUE(contains(list.body, "<span class=\"roomname\">Team Room</span>"));
  // The owner, the member and the viewer; the stranger is not counted.
  EXPECT_TRUE(contains(list.body, "<dt>members</dt><dd>3</dd>"));
  EXPECT_TRUE(contains(list.body, "<dt>agent(s)</dt><dd>1</dd>"));  // ann, not connected yet
  EXPECT_FALSE(contains(list.body, "online</span>"));
  EXPECT_TRUE(contains(list.body, "<span class=\"pill hot\">owner</span>"));
  EXPECT_TRUE(contains(serve("GET", "/rooms", "", &viewer_).body, "<span class=\"pill\">viewer</span>"));
  EXPECT_EQ(serve("GET", "/rooms").header("Location"), "/login?next=%2Frooms");

  // The name decodes to "Quoted" & more, quotes included. The address keeps only the words, joined
  // by a hyphen, while the heading shows the full name with its special characters escaped.
  auto made = post("/rooms", "name=%22Quoted%22+%26+more", owner_);
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.header("Location"), "/r/quoted-more/agents");
  auto agents = serve("GET", "/r/quoted-more/agents", "", &owner_);
  EXPECT_EQ(agents.status, 200);
  EXPECT_TRUE(contains(agents.body, ">&quot;Quoted&quot; &amp; more</h1>"));
  EXPECT_TRUE(contains(agents.body, "No agents yet"));
  EXPECT_TRUE(contains(agents.body, "Get the connect line"));
}

// Follows one name from the form to the agent that joins: spaces around it and capitals are
// dropped on the way, and the page quotes the room's name inside a prompt.
TEST_F(AdminPages, TheConnectLineIsLowerCasedTrimmedAndQuoted) {
  // The new name has quotes to test the prompt's escaping. The rename leaves the address alone, so
  // room() still works below.
  store::UpdateRoom(*store_, person_, "Team \"A\"", "");
  auto r = post(room("/agents/connect"), "name=++Claude-Backend+", owner_);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "<title>Connect claude-backend</title>"));
  std::string code = firstMatch(r.body, R"(<span class="pill hot mono">([A-Z0-9]{4}-[A-Z0-9]{4})</span>)");
  // Stops here when no code was found, since the command and the checks below are built from it.
  ASSERT_FALSE(code.empty()) << r.body;
  std::string command = "curl -fsSL http://127.0.0.1:9/install | sh -s -- join " + code;
  EXPECT_TRUE(contains(r.body, "<pre id=\"command\" class=\"wrap\">" + command + "</pre>"));
  // The quotes in the name are escaped twice: first with a backslash, because the prompt puts the
  // name in quotes, then as HTML entities for the page. The quotes around the name get only the
  // second step.
  EXPECT_TRUE(contains(r.body,
                       "<pre id=\"prompt\" class=\"wrap\">Connect to the vorla room &quot;Team \\&quot;A\\&quot;&quot; "
                       "as claude-backend: run `" +
                           command +
                           "`, then run `kiv setup claude` in this project and follow what it prints. After that, read "
                           ".claude/skills/vorla/SKILL.md and run `kiv resume`.</pre>"));
  EXPECT_TRUE(contains(r.body, "href=\"/r/" + slug_ + "\""));  // watch it arrive
  // The code works once, for the name shown; the page is the only place it appears.
  auto joined = store::RedeemJoinCode(*store_, code, "test");
  EXPECT_EQ(joined.Agent, "claude-backend");
  EXPECT_FALSE(contains(serve("GET", room("/agents"), "", &owner_).body, code));
  // The join codes table is part of the dump, so this also shows that no readable copy of the code
  // is left in the store.
  EXPECT_FALSE(contains(dump(), code));
}

TEST_F(AdminPages, AgentsTabShowsFiguresAndButtonsToThoseWhoMayUseThem) {
  // The member's own agent, online with a status; ann (the owner's) never connected.
  auto mine = store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, callerOf("m@example.com"), "mbot"), "c");
  // The token from redeeming the code signs mbot in; Hello then opens the session that SetStatus
  // needs, so these calls must keep their order.
  auto mbot = store::Authenticate(*store_, mine.Token, slug_);
  int64_t session = store::Hello(*store_, mbot, "kiv/1.0 linux");
  store::SetStatus(*store_, mbot, session, "fixing the build");
  // A paused agent is offered resume in place of pause, so the page shows both kinds of button:
  // pause for mbot and resume for ann.
  store::SetAgentPaused(*store_, person_, ann_, true);
  std::string mbot_pause = room("/agents/" + std::to_string(mbot.ActorID) + "/pause");
  std::string ann_resume = room("/agents/" + std::to_string(ann_) + "/resume");

  auto owner = serve("GET", room("/agents?done=paused"), "", &owner_);
  ASSERT_EQ(owner.status, 200);
  EXPECT_TRUE(contains(owner.body, "<title>Agents · Team Room</title>"));
  EXPECT_TRUE(contains(owner.body, "<span>Agent paused.</span>"));
  // Counts ann too, although she never called in: the figure is about agents that belong to the
  // room, not those online now.
  EXPECT_TRUE(contains(owner.body, "2 connected"));
  EXPECT_TRUE(contains(owner.body, "fixing the build"));
  EXPECT_TRUE(contains(owner.body, "never connected yet"));
  EXPECT_TRUE(contains(owner.body, "<span class=\"pill\">paused</span>"));
  EXPECT_TRUE(contains(owner.body, "<span class=\"pill hot\">online</span>"));
  EXPECT_TRUE(contains(owner.body, "connected by m@example.com"));
  EXPECT_TRUE(contains(owner.body, "data-confirm=\"Disconnect mbot for good?\""));
  EXPECT_TRUE(contains(owner.body, "action=\"" + mbot_pause + "\""));
  EXPECT_TRUE(contains(owner.body, "action=\"" + ann_resume + "\""));

  auto member = serve("GET", room("/agents"), "", &member_);
  EXPECT_TRUE(contains(member.body, "action=\"" + mbot_pause + "\""));
  // The member may handle mbot, which joined through their own code, but not ann, who belongs to
  // the owner.
  EXPECT_FALSE(contains(member.body, "action=\"" + ann_resume + "\""));
  EXPECT_TRUE(contains(member.body, "Get the connect line"));

  auto viewer = serve("GET", room("/agents"), "", &viewer_);
  EXPECT_EQ(viewer.status, 200);
  // The closing quote ties the search to the end of a form's address, so other uses of the word on
  // the page do not matter.
  EXPECT_FALSE(contains(viewer.body, "/pause\""));
  EXPECT_FALSE(contains(viewer.body, "/revoke\""));
  EXPECT_FALSE(contains(viewer.body, "Get the connect line"));
  EXPECT_FALSE(contains(viewer.body, "/settings\""));  // the tab is the owner's

  // The member pauses their own agent; the owner's stays out of reach.
  EXPECT_EQ(post(mbot_pause, "", member_).header("Location"), room("/agents?done=paused"));
  // Hiding the button is not enough: the route itself must refuse a post made without it.
  EXPECT_EQ(post(ann_resume, "", member_).status, 403);
}

TEST_F(AdminPages, InviteLinkShownOnceThenAccepted) {
  // The days may be a fraction: 1.5 is accepted, where 31 is refused as over the limit.
  auto made = post(room("/invites"), "role=viewer&uses=2&days=1.5", owner_);
  ASSERT_EQ(made.status, 200);
  EXPECT_TRUE(contains(made.body, "<span>Invite link created.</span>"));
  std::string link = firstMatch(made.body, R"(<pre id="invite" class="wrap">(http://127\.0\.0\.1:9/invite/[a-z0-9]+)</pre>)");
  ASSERT_FALSE(link.empty()) << made.body;
  // Cuts off scheme, host and port, as serve() takes a path. What remains starts with /invite/ and
  // ends in the code.
  std::string path = link.substr(std::string("http://127.0.0.1:9").size());
  EXPECT_TRUE(contains(made.body, "0/2 used"));

  auto again = serve("GET", room("/people"), "", &owner_);
  // The list still shows the invite and its use count, but the link cannot be had again from it.
  EXPECT_FALSE(contains(again.body, path));
  EXPECT_FALSE(contains(again.body, "Invite link ready"));
  EXPECT_TRUE(contains(again.body, "0/2 used"));
  EXPECT_FALSE(contains(serve("GET", room("/people"), "", &member_).body, "0/2 used"));  // the owner's list

  // Signed out: the invite, with sign-up and sign-in that come back to it.
  auto open = serve("GET", path);
  EXPECT_EQ(open.status, 200);
  EXPECT_TRUE(contains(open.body, "<title>Join Team Room</title>"));
  EXPECT_TRUE(contains(open.body, "<strong>viewer</strong>: you can watch everything"));
  // The path travels as a query value, so its slashes must be escaped before it can match the
  // links.
  std::string next = queryEscape(path);
  EXPECT_TRUE(contains(open.body, "href=\"/signup?next=" + next + "\""));
  EXPECT_TRUE(contains(open.body, "href=\"/login?next=" + next + "\""));
  EXPECT_FALSE(contains(open.body, "Join as"));

  auto signed_in = serve("GET", path, "", &stranger_);
  EXPECT_TRUE(contains(signed_in.body, "Join as s@example.com"));
  EXPECT_TRUE(contains(signed_in.body, "action=\"" + path + "\""));
  auto accepted = post(path, "", stranger_);
  // Accepting leads to the room itself, and the count below goes from 0/2 to 1/2.
  EXPECT_EQ(accepted.header("Location"), room());
  EXPECT_EQ(callerOf("s@example.com").Role, "viewer");
  EXPECT_TRUE(contains(serve("GET", room("/people"), "", &owner_).body, "1/2 used"));
}

TEST_F(AdminPages, PeopleTabRolesRemovalAndLeaving) {
  int64_t member_id = userID("m@example.com"), viewer_id = userID("v@example.com");
  auto owner = serve("GET", room("/people"), "", &owner_);
  EXPECT_TRUE(contains(owner.body, "3 member(s)"));
  EXPECT_TRUE(contains(owner.body, "action=\"" + room("/members/" + std::to_string(member_id) + "/role") + "\""));
  EXPECT_TRUE(contains(owner.body, "data-confirm=\"Remove v@example.com? Their agents are disconnected.\""));
  // The owner's own row has no form at all, neither role nor removal; the trailing slash keeps a
  // longer id with the same first digits from matching.
  EXPECT_FALSE(contains(owner.body, "/members/" + std::to_string(person_.UserID) + "/"));
  EXPECT_FALSE(contains(owner.body, "Leave this room?"));
  EXPECT_TRUE(contains(owner.body, "Create invite link"));

  auto member = serve("GET", room("/people"), "", &member_);
  // Leaving is the remove form aimed at one's own membership, so the member sees it only with this
  // wording.
  EXPECT_TRUE(contains(member.body, "data-confirm=\"Leave this room?\""));
  EXPECT_FALSE(contains(member.body, "/role\""));
  EXPECT_FALSE(contains(member.body, "Create invite link"));

  EXPECT_EQ(post(room("/members/" + std::to_string(viewer_id) + "/role"), "role=member", owner_).header("Location"),
            room("/people?done=role"));
  EXPECT_EQ(callerOf("v@example.com").Role, "member");
  // Even the owner cannot hand out the owner role this way; the value itself is rejected, hence
  // 400 and not 403.
  EXPECT_EQ(post(room("/members/" + std::to_string(viewer_id) + "/role"), "role=owner", owner_).status, 400);

  // Leaving lands on the rooms list; the member's agents go with them.
  store::RedeemJoinCode(*store_, store::CreateJoinCode(*store_, callerOf("m@example.com"), "mbot"), "c");
  auto left = post(room("/members/" + std::to_string(member_id) + "/remove"), "", member_);
  EXPECT_EQ(left.header("Location"), "/rooms?done=left");
  // The session is still valid, but with the membership gone the room answers as it does to a
  // stranger.
  EXPECT_EQ(serve("GET", room("/people"), "", &member_).status, 404);
  // mbot went with its person, so only ann remains.
  EXPECT_EQ(store::AgentStats(*store_, room_).size(), 1u);
}

TEST_F(AdminPages, SettingsKeepUnixLineEndsAndShowTheAuditLog) {
  // The rules decode to one, CR LF, two, CR LF, a lone CR, three. Each CR LF pair becomes one LF,
  // while the lone CR is kept, so only true pairs are folded.
  auto saved = post(room("/settings"), "name=Team+Room&rules=one%0D%0Atwo%0D%0A%0Dthree", owner_);
  EXPECT_EQ(saved.header("Location"), room("/settings?done=saved"));
  EXPECT_EQ(store::RoomBySlug(*store_, slug_).Rules, "one\ntwo\n\rthree");
  auto page = serve("GET", room("/settings?done=saved"), "", &owner_);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<title>Settings · Team Room</title>"));
  EXPECT_TRUE(contains(page.body, "<span>Saved.</span>"));
  EXPECT_TRUE(contains(page.body, "one\ntwo\n\rthree</textarea>"));
  // The saved form above wrote this entry, and the creation of the room wrote the next one.
  EXPECT_TRUE(contains(page.body, "<span class=\"action\">room.updated</span>"));
  EXPECT_TRUE(contains(page.body, "<span class=\"action\">room.created</span>"));
  EXPECT_TRUE(contains(page.body, "data-confirm=\"Delete Team Room?\""));
  EXPECT_TRUE(contains(page.body, "0 B</strong> <span class=\"muted\">of 1.0 GB"));
}

// Members and viewers can open the page but get plain values: the checks look for the absence of
// every form, field and button, then for the same facts as text.
TEST_F(AdminPages, SettingsShowValuesNotFormsToThoseWhoCannotChangeThem) {
  store::UpdateRoom(*store_, person_, "Team Room", "be kind\nship small");
  for (const auto* who : {&member_, &viewer_}) {
    // Compares addresses, not contents, to name the role in a failure message.
    SCOPED_TRACE(who == &member_ ? "member" : "viewer");
    auto page = serve("GET", room("/settings"), "", who);
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(contains(page.body, "action=\"" + room("/settings") + "\""));
    EXPECT_FALSE(contains(page.body, "action=\"" + room("/delete") + "\""));
    EXPECT_FALSE(contains(page.body, "name=\"name\""));
    EXPECT_FALSE(contains(page.body, "<textarea"));
    EXPECT_FALSE(contains(page.body, ">Save</button>"));
    EXPECT_TRUE(contains(page.body, "<dd>Team Room</dd>"));
    EXPECT_TRUE(contains(page.body, "be kind\nship small</dd>"));
    // The apostrophe is plain here, unlike in the refusal messages, where it appears as an entity.
    EXPECT_TRUE(contains(page.body, "Only the room's owner can change these."));
    EXPECT_TRUE(contains(page.body, "0 B</strong> <span class=\"muted\">of 1.0 GB"));
    EXPECT_FALSE(contains(page.body, "action=\"" + room("/pickup") + "\""));
    EXPECT_TRUE(contains(page.body, "<strong>10 minutes</strong>"));
  }
  auto owner = serve("GET", room("/settings"), "", &owner_);
  EXPECT_TRUE(contains(owner.body, "action=\"" + room("/settings") + "\""));
  EXPECT_TRUE(contains(owner.body, "action=\"" + room("/delete") + "\""));
  // The owner gets all three forms, which shows that the checks above look for addresses that
  // really occur on the page.
  EXPECT_TRUE(contains(owner.body, "action=\"" + room("/pickup") + "\""));
  EXPECT_FALSE(contains(owner.body, "Only the room's owner can change these."));
  // A refused pick-up time comes back as typed.
  auto refused = post(room("/pickup"), "minutes=0.5", owner_);
  // Half a minute is below the least allowed, one minute.
  EXPECT_TRUE(contains(refused.body, "the pick-up time is 1 minute to 7 days"));
  EXPECT_TRUE(contains(refused.body, "name=\"minutes\" value=\"0.5\""));
}

TEST_F(AdminPages, ReportFormPrefillsTheRoomAndSendsOnce) {
  auto form = serve("GET", "/report?room=team-room", "", &member_);
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "name=\"room\" value=\"team-room\""));
  EXPECT_EQ(serve("GET", "/report").header("Location"), "/login?next=%2Freport");
  // The room field is 80 characters long and is cut to 60 without an error, unlike the report's
  // text, which is refused when too long.
  auto sent = post("/report", "room=" + std::string(80, 'r') + "&text=it+broke", member_);
  EXPECT_EQ(sent.header("Location"), "/rooms?done=reported");
  // Takes a row without any condition, which works because this test files a single report.
  EXPECT_EQ(store_->Read([](store::Q& q) { return *q.one<std::string>("SELECT room_slug FROM reports"); }),
            std::string(60, 'r'));
  EXPECT_TRUE(contains(serve("GET", "/rooms?done=reported", "", &member_).body,
                       "Thanks, the report reached the operator."));
}

}  // namespace
}  // namespace kiv::web
