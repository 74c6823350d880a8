// Invites, join codes and agent tokens: who may make them, how long they live, how often they
// count, and what a token proves.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "store/access_fixture.hpp"
#include "store/operator.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using testing::AccessFixture;
using testing::expectRefusal;

// Runs invites, join codes and agent tokens against a real store and checks both the answer and
// the rows, events and audit entries behind it. Each test starts with the room Team, slug "team",
// owned by owner_, and adds people with join and agents with connect. Most refusals of a change go
// through expectRefusedQuietly, which also demands unchanged tables and no wake-up. Expiry is
// tested by editing times in the rows instead of waiting. The later tests follow a token that
// Authenticate has already accepted through pausing, revoking, reconnecting and rotating.
class Access : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    owner_ = ownRoom("owner@example.com", "Team");
  }

  // A missing value becomes -1, which no count or id in these tests can be.
  int64_t scalar(const std::string& sql) {
    return store_->Read([&](Q& q) { return q.one<int64_t>(sql).value_or(-1); });
  }
  std::string text(const std::string& sql) {
    return store_->Read([&](Q& q) { return q.one<std::string>(sql).value_or("<none>"); });
  }
  // Goes around the access operations but still through Write, so a test can age or alter a row in
  // a way that no operation offers.
  void sql(const std::string& statement) {
    store_->Write([&](Tx& tx) { tx.exec(statement); });
  }
  // Searches by name across rooms, so it fits only while a single room has an actor of that name.
  // Tests that make a "bot" in several rooms take the id from Authenticate instead.
  int64_t agentID(const std::string& name) {
    return scalar("SELECT id FROM actors WHERE name='" + name + "'");
  }

  Caller owner_;
};

// One text serves expired, used up, revoked and unknown invites and those of a deleted room, so
// the answer does not tell which it was.
const std::string kBadInvite = "this invite has expired, was used up or was revoked";
const std::string kBadCode = "this join code has expired or was used; create a new one on the room's Agents page";
// Only for a token that matches nothing the store has given out; a token that once worked gets one
// of the more exact reasons below.
const std::string kBadToken = "invalid, expired or revoked token";
// Covers both ways to a new token, rotation by the agent and reconnection by a person.
const std::string kReplaced = "this token was replaced by a new one";
const std::string kExpired = "this token has expired; the room's owner can reconnect the agent on the Agents page";
// Also the reason given when the agent's person was removed from the room, since that revokes the
// agent.
std::string revokedMessage(const std::string& agent) {
  return "agent " + agent + " was revoked; the room's owner can reconnect it on the Agents page";
}

TEST_F(Access, CreateInviteChecksOwnerRoleUsesAndDays) {
  Caller ann = join(owner_, "ann@example.com");
  const std::string bad_value = "1 to 100 uses, valid up to 30 days";
  struct Case {
    // Points at ann or owner_, which both outlive the table.
    const Caller* caller;
    std::string role;
    int64_t uses;
    // A double can be NaN, which compares false with every bound: a check that only looked for
    // values too small or too large would let it through.
    double days;
    int status;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {&ann, "member", 1, 1, 403, "forbidden", "only the owner can invite"},
           {&owner_, "owner", 1, 1, 400, "bad_role", "role must be member or viewer"},
           {&owner_, "member", 0, 1, 400, "bad_value", bad_value},
           {&owner_, "member", 101, 1, 400, "bad_value", bad_value},
           {&owner_, "member", 1, 0, 400, "bad_value", bad_value},
           {&owner_, "member", 1, 31, 400, "bad_value", bad_value},
           {&owner_, "member", 1, std::nan(""), 400, "bad_value", bad_value},
       })
    expectRefusedQuietly([&] { CreateInvite(*store_, *c.caller, c.role, c.uses, c.days); }, c.status, c.code,
                         c.message);

  // Sits exactly on both upper limits, so 100 uses and 30 days are still allowed while 101 and 31
  // above are not.
  std::string code = CreateInvite(*store_, owner_, "viewer", 100, 30);
  // The alphabet leaves out l, o, 0 and 1, which are easily misread.
  EXPECT_TRUE(std::regex_match(code, std::regex("[a-km-np-z2-9]{20}"))) << code;
  // The row holds the hash of the code, so InviteRoom and AcceptInvite have to hash what they are
  // given to find it.
  EXPECT_EQ(text("SELECT code_hash FROM invites"), HashSecret(code));
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='invite.created'"), "viewer, 100 uses");
  auto target = InviteRoom(*store_, code);
  EXPECT_EQ(target.RoomName, "Team");
  EXPECT_EQ(target.Role, "viewer");
}

// The invite has two uses. Ann's second acceptance gives the slug again but takes no use, so bob
// still gets in with the second one and cat finds the invite used up.
TEST_F(Access, AcceptingAnInviteTwiceCountsOnce) {
  std::string code = CreateInvite(*store_, owner_, "member", 2, 1);
  int64_t ann = user("Ann@example.com");
  EXPECT_EQ(AcceptInvite(*store_, code, ann, "Ann@example.com"), "team");
  EXPECT_EQ(AcceptInvite(*store_, code, ann, "Ann@example.com"), "team");
  EXPECT_EQ(scalar("SELECT uses FROM invites"), 1);
  // Joins the whole events table into one text, so a second member.joined event would show as a
  // further item.
  EXPECT_EQ(text("SELECT group_concat(actor || ' ' || kind || ' ' || subject || ' ' || recipients || ' ' || payload)"
                 " FROM events"),
            "kiv member.joined Ann@example.com [\"*\"] {\"role\":\"member\"}");
  EXPECT_EQ(text("SELECT actor || ' ' || detail FROM audit WHERE action='member.joined'"), "Ann@example.com member");
  EXPECT_EQ(RoomForUser(*store_, "team", ann).first.Name, "ann");
  ASSERT_EQ(Invites(*store_, owner_.RoomID).size(), 1u);

  // The second person uses it up.
  AcceptInvite(*store_, code, user("bob@example.com"), "bob@example.com");
  // The list holds live invites only, so one with uses 2 of 2 is gone from it.
  EXPECT_TRUE(Invites(*store_, owner_.RoomID).empty());
  int64_t cat = user("cat@example.com");
  expectRefusedQuietly([&] { AcceptInvite(*store_, code, cat, "cat@example.com"); }, 404, "bad_invite", kBadInvite);
  expectRefusal([&] { InviteRoom(*store_, code); }, 404, "bad_invite", kBadInvite);
}

TEST_F(Access, DeadInvitesLeadNowhere) {
  std::string expired = CreateInvite(*store_, owner_, "member", 5, 1);
  // Has no WHERE, so it has to run while the first invite is the only one; those made later keep
  // their own dates.
  sql("UPDATE invites SET expires_at=1");
  std::string revoked = CreateInvite(*store_, owner_, "member", 5, 1);
  int64_t revoked_id = scalar("SELECT max(id) FROM invites");
  std::string live = CreateInvite(*store_, owner_, "viewer", 5, 1);
  Caller ann = join(owner_, "ann@example.com");
  expectRefusedQuietly([&] { RevokeInvite(*store_, ann, 1); }, 403, "forbidden", "only the owner can revoke invites");
  RevokeInvite(*store_, owner_, revoked_id);
  // Revoking an id that does not exist is no error and changes nothing that the checks below look
  // at.
  EXPECT_NO_THROW(RevokeInvite(*store_, owner_, 9999));

  auto invites = Invites(*store_, owner_.RoomID);
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].Role, "viewer");
  int64_t bob = user("bob@example.com");
  for (const auto& code : {expired, revoked, std::string("not-a-code")})
    expectRefusedQuietly([&] { AcceptInvite(*store_, code, bob, "bob@example.com"); }, 404, "bad_invite", kBadInvite);

  // The third invite is neither expired nor used up, so the refusal after this can come only from
  // the deleted room.
  DeleteRoom(*store_, owner_);
  expectRefusedQuietly([&] { AcceptInvite(*store_, live, bob, "bob@example.com"); }, 404, "bad_invite", kBadInvite);
}

TEST_F(Access, JoinCodeNamesAndLimits) {
  const std::string bad_name = "an agent name has lowercase letters, digits and ._- (up to 40)";
  // "all" and "kiv" fit the pattern but are reserved; kiv is the actor on member.joined events.
  // The others break the pattern by length (41), a leading - or ., an upper-case letter,
  // emptiness, a slash or a space.
  for (const std::string& name :
       std::vector<std::string>{"all", "kiv", std::string(41, 'a'), "-bot", ".bot", "Bot", "", "bot/1", "b ot"})
    expectRefusedQuietly([&] { CreateJoinCode(*store_, owner_, name); }, 400, "bad_name", bad_name);
  EXPECT_NO_THROW(CreateJoinCode(*store_, owner_, "a.b-c_d"));
  // 40 characters is the longest name allowed, one less than the refused name above.
  EXPECT_NO_THROW(CreateJoinCode(*store_, owner_, std::string(40, 'a')));

  Caller vic = join(owner_, "vic@example.com", "viewer");
  expectRefusedQuietly([&] { CreateJoinCode(*store_, vic, "bot"); }, 403, "forbidden", "viewers cannot connect agents");
  // Any actor's name is taken: a person's, or a revoked agent's.
  expectRefusedQuietly([&] { CreateJoinCode(*store_, owner_, "vic"); }, 409, "taken", "the name vic is taken in this room");
  connect(owner_, "old");
  RevokeAgent(*store_, owner_, agentID("old"));
  expectRefusedQuietly([&] { CreateJoinCode(*store_, owner_, "old"); }, 409, "taken", "the name old is taken in this room");
}

// A join code does not hold a place. With a limit of 2, "third" has a code but no agent yet, so
// "one" and "two" still connect, and a further code is refused only then.
TEST_F(Access, AgentLimitCountsLiveAgentsAtCreationOnly) {
  Limits limits;
  limits.AgentsPerRoom = 2;
  // Opens the same directory again, so owner_ still names an existing room and user.
  reopen(limits);
  std::string early = CreateJoinCode(*store_, owner_, "third");
  connect(owner_, "one");
  connect(owner_, "two");
  expectRefusedQuietly([&] { CreateJoinCode(*store_, owner_, "four"); }, 403, "agent_limit",
                       "a room holds at most 2 agents");
  // A code made before the limit was reached still works.
  EXPECT_NO_THROW(RedeemJoinCode(*store_, early, "c"));
  // Three agents are live by now. Revoking one would leave 2, still at the limit, so both have to
  // go before a new code is allowed.
  RevokeAgent(*store_, owner_, agentID("one"));
  RevokeAgent(*store_, owner_, agentID("two"));
  EXPECT_NO_THROW(CreateJoinCode(*store_, owner_, "four"));
}

TEST_F(Access, RedeemingAJoinCode) {
  std::string code = CreateJoinCode(*store_, owner_, "bot");
  // Upper-case letters and digits without I, O, 0 and 1, in two groups of four.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) << code;
  // The hash covers the code as shown, in upper case and with its dash, so typed input has to be
  // brought into that form before it is looked up.
  EXPECT_EQ(text("SELECT code_hash FROM join_codes"), HashSecret(code));
  // Making a code appends no event, so the single event found below is the redemption's.
  EXPECT_EQ(count("events"), 0);

  // A client description of 119 ASCII bytes and a two-byte character is cut before the character.
  std::string client = std::string(119, 'c') + "é";
  // Spaces in front, a line break behind and lower case stand for a code copied or typed
  // carelessly; it must still be accepted.
  std::string typed = "  " + code + "\n";
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  double before = Now();
  Joined joined = RedeemJoinCode(*store_, typed, client);
  EXPECT_EQ(joined.Room, "team");
  EXPECT_EQ(joined.RoomName, "Team");
  EXPECT_EQ(joined.Agent, "bot");
  EXPECT_TRUE(std::regex_match(joined.Token, std::regex("kiv_[A-Za-z0-9_-]{43}"))) << joined.Token;
  // 7776000 seconds are 90 days of 86400; the 5 allows for the time that passes between Now and
  // the redemption.
  EXPECT_NEAR(joined.ExpiresAt, before + 7776000, 5);
  EXPECT_EQ(text("SELECT hash FROM tokens"), HashSecret(joined.Token));
  EXPECT_EQ(text("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients FROM events"),
            "bot agent.joined bot [\"*\"]");
  // The whole text is 121 bytes, and a cut after 120 would leave half of a UTF-8 character, so 119
  // remain.
  EXPECT_EQ(text("SELECT json_extract(payload, '$.client') FROM events"), std::string(119, 'c'));
  EXPECT_EQ(text("SELECT detail FROM audit WHERE action='agent.joined'"), std::string(119, 'c'));
  // Listening began before the room was made, so this also shows that creating the room and the
  // code woke nobody.
  EXPECT_EQ(wakes_, 1);
  // The agent belongs to the person who made the code, whoever typed it in.
  EXPECT_EQ(scalar("SELECT user_id FROM actors WHERE name='bot'"), owner_.UserID);

  expectRefusedQuietly([&] { RedeemJoinCode(*store_, code, "again"); }, 404, "bad_code", kBadCode);
}

// Goes through the ways a redemption can fail: expiry, an unknown code, a maker who lost the
// right, a name taken meanwhile, a maker who left and a deleted room. A refusal must not use the
// code up, which the unchanged tables show and the restored role confirms.
TEST_F(Access, RefusedRedemptionsLeaveTheCodeUnused) {
  Caller ann = join(owner_, "ann@example.com");
  std::string expired = CreateJoinCode(*store_, ann, "late");
  // Only one code exists here, so the update needs no WHERE; a second in the past is enough to
  // expire it.
  sql("UPDATE join_codes SET expires_at=" + std::to_string(Now() - 1));
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, expired, "c"); }, 404, "bad_code", kBadCode);
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, "ABCD-EFGH", "c"); }, 404, "bad_code", kBadCode);

  // The maker became a viewer: refused, and the code works again once the role is back.
  std::string code = CreateJoinCode(*store_, ann, "bot");
  SetRole(*store_, owner_, ann.UserID, "viewer");
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, code, "c"); }, 403, "forbidden",
                       "the person who created this code is no longer a member");
  SetRole(*store_, owner_, ann.UserID, "member");
  EXPECT_NO_THROW(RedeemJoinCode(*store_, code, "c"));

  // The name was taken after the code was made.
  std::string twin = CreateJoinCode(*store_, ann, "twin");
  // Makes and redeems a second code for the same name. Several codes for one name may be open at
  // once, and the first to be redeemed gets the name.
  connect(owner_, "twin");
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, twin, "c"); }, 409, "taken", "the name twin was taken meanwhile");

  // The maker left the room.
  std::string orphan = CreateJoinCode(*store_, ann, "orphan");
  // Ann removes herself, so the refusal is the 403 about the maker, while the deleted room below
  // gives the same 404 as an unknown code.
  RemoveMember(*store_, ann, ann.UserID);
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, orphan, "c"); }, 403, "forbidden");

  // The room was deleted.
  std::string last = CreateJoinCode(*store_, owner_, "last");
  DeleteRoom(*store_, owner_);
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, last, "c"); }, 404, "bad_code", kBadCode);
}

// Two threads race for one code in each of five rounds. Looking the code up and marking it used
// must be one step in the store, or both threads could get a token.
TEST_F(Access, AJoinCodeRedeemedTwiceAtOnceGivesOneToken) {
  for (int round = 0; round < 5; ++round) {
    std::string name = "bot" + std::to_string(round);
    std::string code = CreateJoinCode(*store_, owner_, name);
    // An error with any other code is counted in neither, so refused reaching 1 also proves the
    // reason.
    std::atomic<int> ok{0}, refused{0};
    auto redeem = [&] {
      // The refusal has to be caught in the thread itself, since an exception that leaves a
      // std::thread's function ends the program.
      try {
        RedeemJoinCode(*store_, code, "c");
        ++ok;
      } catch (const Error& e) {
        if (e.code() == "bad_code") ++refused;
      }
    };
    std::thread a(redeem), b(redeem);
    a.join();
    b.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 1);
  }
  // One token for each of the five rounds: the losing thread left none behind.
  EXPECT_EQ(count("tokens"), 5);
}

TEST_F(Access, AuthenticateProvesTheAgentInItsRoomOnly) {
  Caller ann = join(owner_, "ann@example.com");
  Joined bot = connect(ann, "bot");
  Caller caller = Authenticate(*store_, bot.Token, "team");
  EXPECT_EQ(caller.Kind, "agent");
  EXPECT_EQ(caller.Role, "agent");
  EXPECT_EQ(caller.Name, "bot");
  // The agent carries the user id of ann, who connected it, and not that of the room's owner.
  EXPECT_EQ(caller.UserID, ann.UserID);
  EXPECT_EQ(caller.RoomID, owner_.RoomID);
  EXPECT_EQ(caller.Room, "team");
  EXPECT_EQ(caller.ActorID, agentID("bot"));
  EXPECT_FALSE(caller.Paused);

  // The second room has the same owner, and the token is still refused there: it counts for one
  // room and not for all of its owner's.
  ownRoom("owner@example.com", "Other");
  expectRefusal([&] { Authenticate(*store_, bot.Token, "other"); }, 403, "wrong_room", "this token belongs to room team");
  // The last of these is a real token with one character added, so a matching beginning is not
  // enough.
  for (const std::string& token : {std::string(""), std::string("kiv_nothing"), bot.Token + "x"})
    expectRefusal([&] { Authenticate(*store_, token, "team"); }, 401, "unauthorized", kBadToken);

  sql("UPDATE tokens SET expires_at=" + std::to_string(Now() - 1));
  expectRefusal([&] { Authenticate(*store_, bot.Token, "team"); }, 401, "unauthorized", kExpired);
}

// A touch records activity on the token and on one session, the agent's newest open one. The test
// sets rows an hour back to see which of them move.
TEST_F(Access, AuthenticateTouchesAtMostOnceAMinute) {
  Joined bot = connect(owner_, "bot");
  int64_t id = agentID("bot");
  double old = Now() - 3600;
  store_->Write([&](Tx& tx) {
    // "older" and "newest" have equal times, so the later row has to win. "ended" comes after both
    // but has an ended_at, so it must be passed over.
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", id, "older", old, old);
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", id, "newest", old, old);
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at, ended_at) VALUES (?,?,?,?,?)", id,
            "ended", old, old, old);
  });
  auto seen = [&](const std::string& client) {
    return store_->Read(
        [&](Q& q) { return *q.one<double>("SELECT last_seen_at FROM sessions WHERE client=?", client); });
  };
  // Gives no value while last_used_at is null, that is until the token's first accepted use.
  auto lastUse = [&] { return store_->Read([](Q& q) { return q.one<double>("SELECT last_used_at FROM tokens"); }); };

  EXPECT_FALSE(lastUse());
  expectRefusal([&] { Authenticate(*store_, bot.Token, "other"); }, 403, "wrong_room", "this token belongs to room team");
  EXPECT_FALSE(lastUse()) << "a token refused by another room is no sign of the agent's activity";
  EXPECT_EQ(seen("newest"), old);
  Authenticate(*store_, bot.Token, "team");
  // Falls back to 0, which is below old, so a missing touch fails the next check instead of
  // reading an empty optional.
  double first = lastUse().value_or(0);
  EXPECT_GT(first, old);
  EXPECT_GT(seen("newest"), old);
  EXPECT_EQ(seen("older"), old);
  EXPECT_EQ(seen("ended"), old);

  Authenticate(*store_, bot.Token, "team");
  // Exactly equal, because a second use within the minute writes nothing.
  EXPECT_EQ(lastUse().value_or(0), first);

  // 61 seconds is just past the minute, so the next use has to write again.
  sql("UPDATE tokens SET last_used_at=" + std::to_string(Now() - 61));
  // Read just after the update, so it lies slightly above the stored time. A real touch lands
  // about 61 seconds later, and asking for 30 tells it clearly from an untouched row.
  double moved = Now() - 61;
  Authenticate(*store_, bot.Token, "team");
  EXPECT_GT(lastUse().value_or(0), moved + 30);
  EXPECT_EQ(wakes_, 1);  // only the agent's joining; a touch wakes nobody
}

// Follows one agent through pause, resume and revocation. The room's owner and the person who
// connected it may do these; another member may not.
TEST_F(Access, PausingAndRevokingAgents) {
  Caller ann = join(owner_, "ann@example.com");
  Caller bob = join(owner_, "bob@example.com");
  Joined bot = connect(ann, "bot");
  int64_t id = agentID("bot");
  const std::string forbidden = "only the room's owner or the agent's person can do that";
  expectRefusedQuietly([&] { SetAgentPaused(*store_, bob, id, true); }, 403, "forbidden", forbidden);
  expectRefusedQuietly([&] { RevokeAgent(*store_, bob, id); }, 403, "forbidden", forbidden);
  // 9999 is no actor at all, and bob's actor is a person and not an agent; both get the same
  // not_found.
  for (int64_t other : {int64_t{9999}, bob.ActorID})
    expectRefusedQuietly([&] { SetAgentPaused(*store_, owner_, other, true); }, 404, "not_found", "no such agent");
  // The bot is ann's, but this Caller acts in another room, and an agent id from outside that room
  // is treated as unknown.
  Caller elsewhere = ownRoom("ann@example.com", "Elsewhere");
  expectRefusedQuietly([&] { RevokeAgent(*store_, elsewhere, id); }, 404, "not_found", "no such agent");

  // The agent's person pauses it: it still authenticates, now as paused.
  SetAgentPaused(*store_, ann, id, true);
  EXPECT_TRUE(Authenticate(*store_, bot.Token, "team").Paused);
  EXPECT_EQ(text("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients || ' ' || payload FROM events"
                 " ORDER BY seq DESC LIMIT 1"),
            "ann agent.paused bot [\"bot\"] {}");
  SetAgentPaused(*store_, owner_, id, false);
  EXPECT_FALSE(Authenticate(*store_, bot.Token, "team").Paused);
  EXPECT_EQ(text("SELECT kind FROM events ORDER BY seq DESC LIMIT 1"), "agent.resumed");

  // Revoked by the owner: the token fails, the leases go, the name stays taken.
  sql("INSERT INTO leases(room_id, name, holder, acquired_at, expires_at) VALUES (" + std::to_string(owner_.RoomID) +
      ", 'build', 'bot', 0, 1e12)");
  RevokeAgent(*store_, owner_, id);
  expectRefusal([&] { Authenticate(*store_, bot.Token, "team"); }, 401, "unauthorized", revokedMessage("bot"));
  EXPECT_EQ(count("leases"), 0);
  EXPECT_EQ(text("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients FROM events"
                 " ORDER BY seq DESC LIMIT 1"),
            "owner agent.revoked bot [\"*\"]");
  EXPECT_EQ(text("SELECT group_concat(action) FROM audit WHERE detail='bot'"), "agent.paused,agent.resumed,agent.revoked");
  // A revoked agent counts as no agent here, so revoking twice is a not_found and adds no second
  // event.
  expectRefusedQuietly([&] { RevokeAgent(*store_, owner_, id); }, 404, "not_found", "no such agent");
}

// Authenticate answers a token it answered lately from memory. Every change to what it answers
// must show at the very next call: made through this store, through a second store opened on
// the same directory (as the admin command does from its own process), or as a plain row
// update; a change that rolls back changes nothing.
TEST_F(Access, AuthenticateSeesEveryChangeAtTheNextCall) {
  // What a change may act on. It is built anew for each case, so a deleted room or a banned owner
  // does not reach the next one.
  struct Setup {
    Caller owner, ann;
    int64_t agent = 0;
    std::string token, slug, owner_email;
  };
  struct Case {
    std::string name;
    std::function<void(const Setup&)> change;
    int status = 0;  // 0: accepted
    bool paused = false;
    std::string room_name;
  };
  // Opened at most once and then shared by the cases. The lambdas in the table refer to it through
  // second, so it has to outlive them.
  std::unique_ptr<Store> other;  // the admin command's store, opened when a case asks
  auto second = [&]() -> Store& {
    if (!other) other = Store::Open(dir_.path(), 1 << 30, Limits{});
    return *other;
  };
  const std::vector<Case> cases = {
      {"agent revoked", [&](const Setup& s) { RevokeAgent(*store_, s.owner, s.agent); }, 401},
      {"agent paused", [&](const Setup& s) { SetAgentPaused(*store_, s.ann, s.agent, true); }, 0, true},
      {"agent resumed",
       [&](const Setup& s) {
         // The check between the two changes makes the paused answer the remembered one, so
         // resuming has to displace that and not just the first answer.
         SetAgentPaused(*store_, s.owner, s.agent, true);
         EXPECT_TRUE(Authenticate(*store_, s.token, s.slug).Paused);
         SetAgentPaused(*store_, s.owner, s.agent, false);
       }},
      {"token revoked by a row update",
       [&](const Setup& s) { sql("UPDATE tokens SET revoked_at=1 WHERE actor_id=" + std::to_string(s.agent)); }, 401},
      {"token expired by a row update",
       [&](const Setup& s) {
         sql("UPDATE tokens SET expires_at=" + std::to_string(Now() - 1) + " WHERE actor_id=" + std::to_string(s.agent));
       },
       401},
      {"room deleted", [&](const Setup& s) { DeleteRoom(*store_, s.owner); }, 401},
      {"room renamed", [&](const Setup& s) { UpdateRoom(*store_, s.owner, "Renamed", ""); }, 0, false, "Renamed"},
      {"agent's person removed", [&](const Setup& s) { RemoveMember(*store_, s.owner, s.ann.UserID); }, 401},
      {"owner banned from a second store", [&](const Setup& s) { SetBanned(second(), s.owner_email, true); }, 401},
      {"agent paused from a second store",
       [&](const Setup& s) { SetAgentPaused(second(), s.owner, s.agent, true); }, 0, true},
      {"revocation rolled back",
       [&](const Setup& s) {
         // Write rolls back and lets the exception through. It is swallowed here so that the case
         // goes on and finds the token still accepted.
         try {
           store_->Write([&](Tx& tx) {
             tx.exec("UPDATE tokens SET revoked_at=1 WHERE actor_id=?", s.agent);
             throw std::runtime_error("changed my mind");
           });
         } catch (const std::runtime_error&) {
         }
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Setup s;
    // The number gives each case its own owner, which keeps a ban or the limit on rooms from
    // reaching the next case.
    s.owner_email = "owner" + std::to_string(++n) + "@example.com";
    s.owner = ownRoom(s.owner_email, "Room " + std::to_string(n));
    s.slug = s.owner.Room;
    s.ann = join(s.owner, "ann" + std::to_string(n) + "@example.com");
    s.token = connect(s.ann, "bot").Token;
    s.agent = Authenticate(*store_, s.token, s.slug).ActorID;
    // The second call is on purpose: the token has just been answered, so the change below meets
    // an answer held in memory.
    Caller remembered = Authenticate(*store_, s.token, s.slug);
    EXPECT_EQ(remembered.ActorID, s.agent);
    EXPECT_EQ(remembered.RoomName, "Room " + std::to_string(n));
    // A remembered token must not open another room either, so the room is compared on this path
    // too.
    expectRefusal([&] { Authenticate(*store_, s.token, "team"); }, 403, "wrong_room",
                  "this token belongs to room " + s.slug);

    c.change(s);
    if (c.status != 0) {
      // The reason of each refusal is checked in AuthenticateTellsATokenThatWorkedOnceWhy.
      expectRefusal([&] { Authenticate(*store_, s.token, s.slug); }, c.status, "unauthorized");
      continue;
    }
    // The first call after the change, with nothing between them, so a stale answer would show
    // here.
    Caller now = Authenticate(*store_, s.token, s.slug);
    EXPECT_EQ(now.ActorID, s.agent);
    EXPECT_EQ(now.Paused, c.paused);
    EXPECT_EQ(now.RoomName, c.room_name.empty() ? "Room " + std::to_string(n) : c.room_name);
  }
}

// The touch writes the token's row but changes no answer: it must not make every remembered
// token be read again.
TEST_F(Access, TheTouchLeavesTheAccessGenerationAlone) {
  Joined bot = connect(owner_, "bot");
  auto before = store_->AccessGeneration();
  // The generation is optional, and two missing values would compare equal; this check keeps the
  // comparison below meaningful.
  ASSERT_TRUE(before.has_value());
  Authenticate(*store_, bot.Token, "team");
  // Shows that the touch did happen, without which an unchanged generation would prove nothing.
  EXPECT_TRUE(store_->Read([](Q& q) { return q.one<double>("SELECT last_used_at FROM tokens"); }).has_value());
  EXPECT_EQ(store_->AccessGeneration(), before);
  // The opposite check: a pause changes what Authenticate answers, so the generation has to move.
  SetAgentPaused(*store_, owner_, agentID("bot"), true);
  EXPECT_NE(store_->AccessGeneration(), before);
}

// A token that worked once is refused with the reason its agent can act on; a token nobody
// has gets the generic refusal. The same reason reaches a reader whose request is open
// (CheckToken), from memory or from the rows.
TEST_F(Access, AuthenticateTellsATokenThatWorkedOnceWhy) {
  struct Case {
    std::string name;
    std::function<void(const Caller& owner, int64_t agent)> change;
    std::string message;  // "{slug}" stands for the room's slug
  };
  const std::vector<Case> cases = {
      {"revoked", [&](const Caller& o, int64_t a) { RevokeAgent(*store_, o, a); }, revokedMessage("bot")},
      {"reconnected", [&](const Caller& o, int64_t a) { ReconnectAgent(*store_, o, a); }, kReplaced},
      {"expired",
       [&](const Caller&, int64_t a) {
         sql("UPDATE tokens SET expires_at=" + std::to_string(Now() - 1) + " WHERE actor_id=" + std::to_string(a));
       },
       kExpired},
      {"room deleted", [&](const Caller& o, int64_t) { DeleteRoom(*store_, o); }, "the room {slug} was deleted"},
      {"person removed",
       [&](const Caller& o, int64_t a) {
         // The agent's user_id is the person who connected it, here that case's ann. Removing her
         // revokes the agent, hence the same message as a direct revocation.
         int64_t person = scalar("SELECT user_id FROM actors WHERE id=" + std::to_string(a));
         RemoveMember(*store_, o, person);
       },
       revokedMessage("bot")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Caller owner = ownRoom("owner@example.com", "Case " + std::to_string(++n));
    Caller ann = join(owner, "ann" + std::to_string(n) + "@example.com");
    Joined bot = connect(ann, "bot");
    Authenticate(*store_, bot.Token, owner.Room);  // remembered
    // Both functions accept the token before the change, so the refusals that follow come from the
    // change alone.
    CheckToken(*store_, HashSecret(bot.Token), owner.Room, false);
    // The id is fetched before change runs, as arguments are evaluated first; afterwards
    // Authenticate would throw.
    c.change(owner, Authenticate(*store_, bot.Token, owner.Room).ActorID);
    std::string message = c.message;
    // 6 is the length of "{slug}", so exactly the placeholder is replaced.
    if (auto at = message.find("{slug}"); at != std::string::npos) message.replace(at, 6, owner.Room);
    expectRefusal([&] { Authenticate(*store_, bot.Token, owner.Room); }, 401, "unauthorized", message);
    // Both values of the last argument have to give the same reason, so a reader hears it
    // whichever way its token is checked.
    for (bool fresh : {false, true})
      expectRefusal([&] { CheckToken(*store_, HashSecret(bot.Token), owner.Room, fresh); }, 401, "unauthorized",
                    message);
    // Deleting the owner's rooms one by one keeps each case within the room limit.
    if (c.name != "room deleted") DeleteRoom(*store_, owner);
  }
  expectRefusal([&] { CheckToken(*store_, HashSecret("kiv_nothing"), "team", true); }, 401, "unauthorized", kBadToken);
}

// An owner connects a revoked agent again: a one-time code for its name, which gives back the
// same actor (its messages, cursor and sessions stay its own) with a new token.
TEST_F(Access, AReconnectedAgentGetsItsNameAndHistoryBack) {
  Caller ann = join(owner_, "ann@example.com");
  Joined bot = connect(ann, "bot");
  int64_t id = agentID("bot");
  RevokeAgent(*store_, ann, id);
  // The name stays with the revoked actor, so an ordinary join code cannot bring it back;
  // ReconnectAgent is the way to do it.
  expectRefusal([&] { CreateJoinCode(*store_, owner_, "bot"); }, 409, "taken", "the name bot is taken in this room");

  AgentCode again = ReconnectAgent(*store_, owner_, id);
  EXPECT_EQ(again.Agent, "bot");
  EXPECT_TRUE(std::regex_match(again.Code, std::regex("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}"))) << again.Code;
  EXPECT_EQ(text("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients FROM events"
                 " ORDER BY seq DESC LIMIT 1"),
            "owner agent.reconnecting bot [\"bot\"]");
  EXPECT_EQ(text("SELECT actor || ' ' || action || ' ' || detail FROM audit ORDER BY id DESC LIMIT 1"),
            "owner agent.reconnect bot");
  // Still revoked until the code is redeemed.
  expectRefusal([&] { Authenticate(*store_, bot.Token, "team"); }, 401, "unauthorized", revokedMessage("bot"));

  Joined back = RedeemJoinCode(*store_, again.Code, "new machine");
  EXPECT_EQ(back.Agent, "bot");
  // The old secret does not come back to life; the same actor gets a new one.
  EXPECT_NE(back.Token, bot.Token);
  Caller caller = Authenticate(*store_, back.Token, "team");
  EXPECT_EQ(caller.ActorID, id);
  EXPECT_EQ(caller.UserID, owner_.UserID) << "the person who reconnected it answers for it now";
  EXPECT_EQ(scalar("SELECT count(*) FROM actors WHERE name='bot'"), 1);
  // The old token's row stays, marked as revoked, which is how its holder can still be told why it
  // fails.
  EXPECT_EQ(scalar("SELECT count(*) FROM tokens WHERE revoked_at IS NULL"), 1);
  // The same old token was refused as revoked before the redemption and is now refused as
  // replaced, since the agent is live again.
  expectRefusal([&] { Authenticate(*store_, bot.Token, "team"); }, 401, "unauthorized", kReplaced);
  EXPECT_EQ(text("SELECT kind FROM events ORDER BY seq DESC LIMIT 1"), "agent.joined");
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, again.Code, "again"); }, 404, "bad_code", kBadCode);
  EXPECT_TRUE(RevokedAgents(*store_, owner_.RoomID).empty());
}

// Reconnecting a live agent ends its token at once; a newer code voids an older one, and a
// revocation voids both.
TEST_F(Access, ReconnectingALiveAgentEndsItsTokenAtOnce) {
  Joined bot = connect(owner_, "bot");
  int64_t id = agentID("bot");
  AgentCode first = ReconnectAgent(*store_, owner_, id);
  // No redemption is needed for this: making the code already ends the token, so the agent is cut
  // off until the code is used.
  expectRefusal([&] { Authenticate(*store_, bot.Token, "team"); }, 401, "unauthorized", kReplaced);
  // Voids the first code, so at most one reconnect code for an agent works at a time.
  AgentCode second = ReconnectAgent(*store_, owner_, id);
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, first.Code, "old"); }, 404, "bad_code", kBadCode);
  Joined back = RedeemJoinCode(*store_, second.Code, "new");
  EXPECT_EQ(Authenticate(*store_, back.Token, "team").ActorID, id);

  AgentCode third = ReconnectAgent(*store_, owner_, id);
  // Revoking voids the open code as well, or its holder could undo the revocation.
  RevokeAgent(*store_, owner_, id);
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, third.Code, "late"); }, 404, "bad_code", kBadCode);
  auto revoked = RevokedAgents(*store_, owner_.RoomID);
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Name, "bot");
  EXPECT_EQ(revoked[0].ID, id);
  EXPECT_EQ(revoked[0].OwnerEmail, "owner@example.com");
}

// Checks the people who may ask, then the room's limit. Bringing back a revoked agent takes a
// place, so the limit is checked when the code is made and again when it is redeemed.
TEST_F(Access, WhoMayReconnectAnAgent) {
  Caller ann = join(owner_, "ann@example.com");
  Caller bob = join(owner_, "bob@example.com");
  Caller viewer = join(owner_, "vic@example.com", "viewer");
  connect(ann, "bot");
  int64_t id = agentID("bot");
  const std::string forbidden = "only the room's owner or the agent's person can do that";
  expectRefusedQuietly([&] { ReconnectAgent(*store_, bob, id); }, 403, "forbidden", forbidden);
  // The viewer is told about the role and bob about ownership, so the two refusals stay distinct.
  expectRefusedQuietly([&] { ReconnectAgent(*store_, viewer, id); }, 403, "forbidden", "viewers cannot connect agents");
  for (int64_t other : {int64_t{9999}, bob.ActorID})
    expectRefusedQuietly([&] { ReconnectAgent(*store_, owner_, other); }, 404, "not_found", "no such agent");
  Caller elsewhere = ownRoom("ann@example.com", "Elsewhere");
  expectRefusedQuietly([&] { ReconnectAgent(*store_, elsewhere, id); }, 404, "not_found", "no such agent");
  // Ann is neither owner of the room nor a viewer; she may do it because the bot is hers.
  EXPECT_EQ(ReconnectAgent(*store_, ann, id).Agent, "bot");

  // A revoked agent comes back only while the room has a place for it.
  RevokeAgent(*store_, owner_, id);
  // The limit falls to 1 only now, and "other" takes the one place, so the revoked bot finds none.
  reopen(Limits{.AgentsPerRoom = 1});
  connect(owner_, "other");
  expectRefusedQuietly([&] { ReconnectAgent(*store_, owner_, id); }, 403, "agent_limit", "a room holds at most 1 agents");

  // Nor does a code made while there was a place bring it back once the place is taken.
  RevokeAgent(*store_, owner_, agentID("other"));
  // The place is free at this moment, so the code is made; "third" then takes it. An ordinary join
  // code is still redeemed over the limit, as AgentLimitCountsLiveAgentsAtCreationOnly shows, but
  // a reconnect code is not.
  AgentCode code = ReconnectAgent(*store_, owner_, id);
  connect(owner_, "third");
  expectRefusedQuietly([&] { RedeemJoinCode(*store_, code.Code, "late"); }, 403, "agent_limit",
                       "a room holds at most 1 agents");
}

// The agent replaces its own token: the old one fails at once, the new one works for 90 days.
TEST_F(Access, RotatingAToken) {
  Joined bot = connect(owner_, "bot");
  // Kept for the second rotation below, where this Caller is still well formed but the token
  // behind it has been replaced.
  Caller caller = Authenticate(*store_, bot.Token, "team");
  double before = Now();
  Joined rotated = RotateToken(*store_, caller, bot.Token);
  EXPECT_EQ(rotated.Agent, "bot");
  EXPECT_EQ(rotated.Room, "team");
  EXPECT_EQ(rotated.RoomName, "Team");
  EXPECT_TRUE(std::regex_match(rotated.Token, std::regex("kiv_[A-Za-z0-9_-]{43}"))) << rotated.Token;
  EXPECT_NEAR(rotated.ExpiresAt, before + 7776000, 5);
  expectRefusal([&] { Authenticate(*store_, bot.Token, "team"); }, 401, "unauthorized", kReplaced);
  EXPECT_EQ(Authenticate(*store_, rotated.Token, "team").ActorID, caller.ActorID);
  EXPECT_EQ(text("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients FROM events"
                 " ORDER BY seq DESC LIMIT 1"),
            "bot agent.rotated bot [\"bot\"]");
  EXPECT_EQ(text("SELECT actor || ' ' || action || ' ' || detail FROM audit ORDER BY id DESC LIMIT 1"),
            "bot agent.rotated bot");
  // Holds only if the old row was marked as revoked, since the statement looks at live tokens.
  EXPECT_EQ(text("SELECT hash FROM tokens WHERE revoked_at IS NULL"), HashSecret(rotated.Token));
  // The old token cannot rotate again, even with a caller made before it was replaced.
  expectRefusedQuietly([&] { RotateToken(*store_, caller, bot.Token); }, 401, "unauthorized", kReplaced);
}

// room.deleted ends access for every agent, so its subject need not be "bot". The agent events end
// it only when their subject is the agent itself, and a pause never does, because a paused agent
// still authenticates.
TEST_F(Access, EventsThatEndAReadersAccess) {
  struct Case {
    std::string kind, subject;
    bool ends;
  };
  for (const auto& c : std::vector<Case>{
           {"room.deleted", "team", true},
           {"agent.revoked", "bot", true},
           {"agent.rotated", "bot", true},
           {"agent.reconnecting", "bot", true},
           {"agent.revoked", "other", false},
           {"agent.paused", "bot", false},
           {"agent.joined", "bot", false},
           {"msg.new", "msg:1", false},
       }) {
    SCOPED_TRACE(c.kind + " " + c.subject);
    Event e;
    e.Kind = c.kind;
    e.Subject = c.subject;
    EXPECT_EQ(EndsAccess(e, "bot"), c.ends);
  }
}

// Every way an agent loses its room leaves an event in the room's log, which is how the
// room's open readers learn it.
TEST_F(Access, LosingTheRoomIsInTheLog) {
  Caller ann = join(owner_, "ann@example.com");
  // Two agents, because removing their person has to log a revocation for each one and not a
  // single event for the person.
  connect(ann, "a1");
  connect(ann, "a2");
  // The owner does the removing, so the events carry owner as their actor and not ann.
  RemoveMember(*store_, owner_, ann.UserID);
  EXPECT_EQ(text("SELECT group_concat(actor || ' ' || kind || ' ' || subject, ', ') FROM events"
                 " WHERE kind='agent.revoked'"),
            "owner agent.revoked a1, owner agent.revoked a2");
  DeleteRoom(*store_, owner_);
  // The event can still be read after the room is deleted, and it is addressed to everyone, so
  // open readers can find it.
  EXPECT_EQ(text("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients FROM events"
                 " ORDER BY seq DESC LIMIT 1"),
            "owner room.deleted team [\"*\"]");
}

}  // namespace
}  // namespace kiv::store
