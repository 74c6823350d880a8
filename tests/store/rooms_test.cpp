// Rooms and memberships: slugs, the per-person room limit, people's actor names, who may
// change what, and the room lookups with their counts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "store/access_fixture.hpp"
#include "store/util.hpp"

namespace kiv::store {
namespace {

using testing::AccessFixture;
using testing::expectRefusal;

TEST(SlugBase, DerivedFromTheName) {
  struct Case {
    std::string name, slug;
  };
  for (const auto& c : std::vector<Case>{
           {"Team Alpha!!", "team-alpha"},
           {"Команда", "room"},  // no Latin letters at all
           {"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", "abcdefghijklmnopqrstuvwxyzabcd"},
           {"abcdefghijklmnopqrstuvwxyzabc!def", "abcdefghijklmnopqrstuvwxyzabc"},  // cut, then "-" trimmed again
           {"Café del Mar", "caf-del-mar"},
           {"A/B", "a-b"},
           {"__9__", "room"},
           {"42", "42"},
       })
    EXPECT_EQ(slugBase(c.name), c.slug) << c.name;
}

TEST(PersonNameBase, DerivedFromTheAddress) {
  struct Case {
    std::string email, name;
  };
  for (const auto& c : std::vector<Case>{
           {"Ann.Lee@example.com", "ann-lee"},
           {"ann_lee@example.org", "ann-lee"},
           {"all@example.com", "member"},
           {"ALL@example.com", "member"},
           {"+++@example.com", "member"},
           {"a.b@c@example.com", "a-b"},
           {std::string(30, 'a') + "@example.com", std::string(24, 'a')},
       })
    EXPECT_EQ(personNameBase(c.email), c.name) << c.email;
}

class Rooms : public AccessFixture {};

TEST_F(Rooms, CreateRoomTakesAFreeSlugAndMakesTheOwner) {
  int64_t ann = user("ann@example.com");
  std::string first = CreateRoom(*store_, ann, "ann@example.com", "  Team Alpha!! ");
  EXPECT_EQ(first, "team-alpha");
  std::string second = CreateRoom(*store_, user("bob@example.com"), "bob@example.com", "Team Alpha");
  EXPECT_TRUE(std::regex_match(second, std::regex("team-alpha-[a-km-np-z2-9]{4}"))) << second;

  auto [owner, room] = RoomForUser(*store_, first, ann);
  EXPECT_EQ(room.Name, "Team Alpha!!");
  EXPECT_EQ(room.QuotaBytes, Limits{}.RoomQuotaBytes);
  EXPECT_EQ(owner.Role, "owner");
  EXPECT_EQ(owner.Kind, "human");
  EXPECT_EQ(owner.Name, "ann");
  EXPECT_EQ(count("events"), 0);
  EXPECT_EQ(wakes_, 0);
  auto audit = store_->Read([&](Q& q) {
    return *q.one<std::string>("SELECT actor || ' ' || action || ' ' || detail FROM audit WHERE room_id=?",
                               owner.RoomID);
  });
  EXPECT_EQ(audit, "ann@example.com room.created Team Alpha!!");
}

TEST_F(Rooms, CreateRoomRefusesBadNames) {
  int64_t ann = user("ann@example.com");
  const std::string bad_name = "a room name has 1 to 60 characters";
  struct Case {
    std::string name, code, message;
  };
  for (const auto& c : std::vector<Case>{
           {"", "bad_name", bad_name},
           {" \t ", "bad_name", bad_name},
           {std::string(61, 'x'), "bad_name", bad_name},
           {"é" + std::string(59, 'x'), "bad_name", bad_name},  // 61 bytes, 60 characters
           {"keys AKIAIOSFODNN7EXAMPLE", "looks_secret", ""},
       })
    expectRefusedQuietly([&] { CreateRoom(*store_, ann, "ann@example.com", c.name); }, 400, c.code, c.message);
  EXPECT_NO_THROW(CreateRoom(*store_, ann, "ann@example.com", std::string(60, 'x')));
}

TEST_F(Rooms, RoomLimitCountsLiveRoomsAndDeletionFreesAPlace) {
  int64_t ann = user("ann@example.com");
  for (int i = 0; i < 5; ++i) CreateRoom(*store_, ann, "ann@example.com", "Room " + std::to_string(i));
  expectRefusedQuietly([&] { CreateRoom(*store_, ann, "ann@example.com", "Sixth"); }, 403, "room_limit",
                       "you can own at most 5 rooms");

  auto [owner, room] = RoomForUser(*store_, "room-0", ann);
  DeleteRoom(*store_, owner);
  EXPECT_EQ(CreateRoom(*store_, ann, "ann@example.com", "Sixth"), "sixth");

  // The deleted room is gone from every lookup, but its slug stays taken.
  EXPECT_EQ(RoomsOf(*store_, ann).size(), 5u);
  for (const auto& r : RoomsOf(*store_, ann)) EXPECT_NE(r.Slug, "room-0");
  expectRefusal([&] { RoomForUser(*store_, "room-0", ann); }, 404, "not_found", "no room room-0 for you");
  expectRefusal([&] { RoomBySlug(*store_, "room-0"); }, 404, "not_found", "no room room-0");
  int64_t bob = user("bob@example.com");
  EXPECT_NE(CreateRoom(*store_, bob, "bob@example.com", "Room 0"), "room-0");
}

TEST_F(Rooms, DeletingARoomRevokesItsTokensOnce) {
  Caller owner = ownRoom("ann@example.com");
  Joined agent = connect(owner, "bot");
  expectRefusal([&] { DeleteRoom(*store_, join(owner, "bob@example.com")); }, 403, "forbidden",
                "only the owner can delete the room");
  DeleteRoom(*store_, owner);
  expectRefusal([&] { Authenticate(*store_, agent.Token, owner.Room); }, 401, "unauthorized");
  EXPECT_EQ(store_->Read([](Q& q) { return *q.one<int64_t>("SELECT count(*) FROM tokens WHERE revoked_at IS NULL"); }),
            0);

  // A second deletion (say, an operator ban after the owner deleted it) keeps the first date.
  std::string before = dump();
  store_->Write([&](Tx& tx) { deleteRoom(tx, owner.RoomID, "operator ban"); });
  EXPECT_EQ(dump(), before);
}

TEST_F(Rooms, PeopleGetUniqueActorNames) {
  Caller owner = ownRoom("owner@example.com");
  EXPECT_EQ(join(owner, "Ann.Lee@example.com").Name, "ann-lee");
  EXPECT_EQ(join(owner, "ann_lee@example.org").Name, "ann-lee-2");
  EXPECT_EQ(join(owner, "ann-lee@example.net").Name, "ann-lee-3");
  EXPECT_EQ(join(owner, "all@example.com").Name, "member");
  EXPECT_EQ(join(owner, "member@example.com").Name, "member-2");

  // An agent's name counts too, and a person who leaves and comes back keeps the old name.
  connect(owner, "bob");
  Caller bob = join(owner, "bob@example.com");
  EXPECT_EQ(bob.Name, "bob-2");
  RemoveMember(*store_, bob, bob.UserID);
  EXPECT_EQ(join(owner, "bob@example.com", "viewer").Name, "bob-2");
}

TEST_F(Rooms, OnlyTheOwnerChangesOtherPeoplesRoles) {
  Caller owner = ownRoom("owner@example.com");
  Caller ann = join(owner, "ann@example.com");
  Caller vic = join(owner, "vic@example.com", "viewer");
  const std::string forbidden = "only the owner can change other people's roles";
  const std::string bad_role = "role must be member or viewer";
  struct Case {
    const Caller* caller;
    int64_t user;
    std::string role;
    int status;
    std::string code, message;
  };
  for (const auto& c : std::vector<Case>{
           {&owner, owner.UserID, "member", 403, "forbidden", forbidden},
           {&ann, vic.UserID, "member", 403, "forbidden", forbidden},
           {&vic, ann.UserID, "viewer", 403, "forbidden", forbidden},
           {&owner, ann.UserID, "owner", 400, "bad_role", bad_role},
           {&owner, ann.UserID, "admin", 400, "bad_role", bad_role},
           {&owner, 9999, "viewer", 404, "not_found", "no such member"},
       })
    expectRefusedQuietly([&] { SetRole(*store_, *c.caller, c.user, c.role); }, c.status, c.code, c.message);

  SetRole(*store_, owner, ann.UserID, "viewer");
  EXPECT_EQ(RoomForUser(*store_, owner.Room, ann.UserID).first.Role, "viewer");
  auto detail = store_->Read(
      [](Q& q) { return *q.one<std::string>("SELECT detail FROM audit WHERE action='member.role'"); });
  EXPECT_EQ(detail, "user " + std::to_string(ann.UserID) + " -> viewer");
}

TEST_F(Rooms, OwnerRemovesOthersMembersLeaveOwnerStays) {
  Caller owner = ownRoom("owner@example.com");
  Caller ann = join(owner, "ann@example.com");
  Caller bob = join(owner, "bob@example.com");
  const std::string forbidden = "the owner removes others; members can leave; the owner cannot leave";
  expectRefusedQuietly([&] { RemoveMember(*store_, owner, owner.UserID); }, 403, "forbidden", forbidden);
  expectRefusedQuietly([&] { RemoveMember(*store_, ann, bob.UserID); }, 403, "forbidden", forbidden);
  expectRefusedQuietly([&] { RemoveMember(*store_, owner, 9999); }, 404, "not_found", "no such member");

  // Leaving revokes the person's agents, and only theirs.
  Joined anns = connect(ann, "anns-bot");
  Joined bobs = connect(bob, "bobs-bot");
  RemoveMember(*store_, ann, ann.UserID);
  expectRefusal([&] { Authenticate(*store_, anns.Token, owner.Room); }, 401, "unauthorized");
  EXPECT_NO_THROW(Authenticate(*store_, bobs.Token, owner.Room));
  expectRefusal([&] { RoomForUser(*store_, owner.Room, ann.UserID); }, 404, "not_found");

  RemoveMember(*store_, owner, bob.UserID);
  EXPECT_EQ(Members(*store_, owner.RoomID).size(), 1u);
  // The human actors stay, so that old messages keep their sender.
  EXPECT_EQ(store_->Read([&](Q& q) {
              return *q.one<int64_t>("SELECT count(*) FROM actors WHERE kind='human' AND room_id=?", owner.RoomID);
            }),
            3);
}

TEST_F(Rooms, UpdateRoomByTheOwner) {
  Caller owner = ownRoom("owner@example.com", "Old");
  Caller ann = join(owner, "ann@example.com");
  const std::string bad_value = "a name of 1 to 60 characters and rules of at most 4000";
  expectRefusedQuietly([&] { UpdateRoom(*store_, ann, "New", ""); }, 403, "forbidden",
                       "only the owner can change the room");
  struct Case {
    std::string name, rules, code, message;
  };
  for (const auto& c : std::vector<Case>{
           {"  ", "", "bad_value", bad_value},
           {std::string(61, 'n'), "", "bad_value", bad_value},
           {"New", std::string(4001, 'r'), "bad_value", bad_value},
           {"New", "token AKIAIOSFODNN7EXAMPLE", "looks_secret", ""},
       })
    expectRefusedQuietly([&] { UpdateRoom(*store_, owner, c.name, c.rules); }, 400, c.code, c.message);

  UpdateRoom(*store_, owner, " New name ", std::string(4000, 'r'));
  Room room = RoomBySlug(*store_, owner.Room);
  EXPECT_EQ(room.Name, "New name");
  EXPECT_EQ(room.Rules.size(), 4000u);
  EXPECT_EQ(room.Slug, "old");
  auto event = store_->Read([](Q& q) {
    return *q.one<std::string>("SELECT actor || ' ' || kind || ' ' || subject || ' ' || recipients || ' ' || payload"
                               " FROM events");
  });
  EXPECT_EQ(event, "owner room.updated old [\"*\"] {\"name\":\"New name\"}");
  EXPECT_EQ(wakes_, 1);
}

TEST_F(Rooms, RoomsOfCountsAndOrders) {
  Caller quiet = ownRoom("owner@example.com", "Quiet");
  Caller busy = ownRoom("owner@example.com", "Busy");
  join(busy, "ann@example.com");
  connect(busy, "live");
  connect(busy, "idle");
  connect(busy, "gone");
  double now = Now();
  store_->Write([&](Tx& tx) {
    auto id = [&](const std::string& name) {
      return *tx.one<int64_t>("SELECT id FROM actors WHERE room_id=? AND name=?", busy.RoomID, name);
    };
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", id("live"), "c", now,
            now);
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", id("live"), "c", now,
            now);
    tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", id("idle"), "c",
            now - 1000, now - 901);
    tx.exec("UPDATE actors SET revoked_at=? WHERE id=?", now, id("gone"));
    tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?), (?,?,?,?)", busy.RoomID, "a", int64_t{3000000000},
            now, busy.RoomID, "b", 5, now);
  });
  // The older room had the latest event, so it comes first.
  store_->Write([&](Tx& tx) { tx.Emit(quiet.RoomID, "owner", "test.event", ""); });

  auto rooms = RoomsOf(*store_, quiet.UserID);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].Slug, "quiet");
  EXPECT_EQ(rooms[1].Slug, "busy");
  const Room& r = rooms[1];
  EXPECT_EQ(r.Role, "owner");
  EXPECT_EQ(r.Members, 2);
  EXPECT_EQ(r.Agents, 2);
  EXPECT_EQ(r.Online, 1);
  EXPECT_EQ(r.UsedBytes, 3000000005LL);
  EXPECT_EQ(rooms[0].Agents, 0);
  EXPECT_EQ(rooms[0].UsedBytes, 0);
  EXPECT_EQ(RoomForUser(*store_, "busy", busy.UserID).second.UsedBytes, 3000000005LL);
}

TEST_F(Rooms, MembersListsRoleTextDescendingThenName) {
  Caller owner = ownRoom("zed@example.com");
  join(owner, "bob@example.com");
  join(owner, "amy@example.com");
  join(owner, "vic@example.com", "viewer");
  std::vector<std::string> order;
  for (const auto& m : Members(*store_, owner.RoomID)) order.push_back(m.Role + " " + m.Name + " " + m.Email);
  EXPECT_EQ(order, (std::vector<std::string>{"viewer vic vic@example.com", "owner zed zed@example.com",
                                             "member amy amy@example.com", "member bob bob@example.com"}));
}

TEST_F(Rooms, ReportsNeedAShortNonBlankText) {
  int64_t ann = user("ann@example.com");
  const std::string bad_value = "describe the problem in up to 4000 characters";
  for (const auto& text : {std::string(""), std::string(" \n "), std::string(4001, 'x')})
    expectRefusedQuietly([&] { Report(*store_, ann, "room", text); }, 400, "bad_value", bad_value);
  Report(*store_, ann, std::string(70, 's'), " spam \n");
  auto row = store_->Read([](Q& q) { return *q.one<std::string>("SELECT room_slug || '|' || text FROM reports"); });
  EXPECT_EQ(row, std::string(60, 's') + "| spam \n");
}

}  // namespace
}  // namespace kiv::store
