/*
 * Prepares and inspects rooms by calling the store directly on a server's data directory, past the
 * HTTP interface. Each helper the tests call opens a store of its own and lets it go on return, so
 * nothing is held between calls. Work that needs the owner's rights first turns the slug into a
 * room, then the room's owner into a store caller.
 */
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "store/access.hpp"
#include "store/rooms.hpp"
#include "store/store.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace kiv::testkit {

namespace {

// The running server's store, opened a second time as the operator's tools do; SQLite's busy
// wait lets both processes share the database.
std::unique_ptr<store::Store> openStore(const ServerProcess& server) {
  return store::Store::Open(server.storeDir(), int64_t{1} << 30, store::Limits{});
}

int64_t personID(store::Store& s, const std::string& email) {
  return s.Write([&](store::Tx& tx) {
    // The insert does nothing for an address already there, so the SELECT, not the insert, gives
    // the id in both cases.
    tx.exec("INSERT OR IGNORE INTO users(email, created_at) VALUES (?, ?)", email, kiv::Now());
    return *tx.one<int64_t>("SELECT id FROM users WHERE email=?", email);
  });
}

}  // namespace

int64_t CountRows(const ServerProcess& server, const std::string& table) {
  auto s = openStore(server);
  // SQL takes no bound parameter for a table name, so it is joined into the text.
  return s->Read([&](store::Q& q) { return *q.one<int64_t>("SELECT count(*) FROM " + table); });
}

void AppendEvents(const ServerProcess& server, const std::string& slug, const std::string& actor,
                  const std::string& kind, const std::vector<std::string>& subjects) {
  auto s = openStore(server);
  int64_t room_id = store::RoomBySlug(*s, slug).ID;
  // One Write covers the whole list, and the events are logged in the order of the subjects.
  s->Write([&](store::Tx& tx) {
    for (const auto& subject : subjects) tx.Emit(room_id, actor, kind, subject);
  });
}

std::string SeedRoom(const ServerProcess& server, const std::string& room_name, const std::string& owner_email) {
  auto s = openStore(server);
  int64_t owner = personID(*s, owner_email);
  return store::CreateRoom(*s, owner, owner_email, room_name);
}

namespace {

// The room's owner as the store's caller, with the room as the owner sees it.
std::pair<store::Caller, store::Room> asOwner(store::Store& s, const std::string& slug) {
  int64_t room_id = store::RoomBySlug(s, slug).ID;
  int64_t owner = s.Read([&](store::Q& q) { return *q.one<int64_t>("SELECT owner_id FROM rooms WHERE id=?", room_id); });
  return store::RoomForUser(s, slug, owner);
}

}  // namespace

std::string SeedJoinCode(const ServerProcess& server, const std::string& slug, const std::string& agent_name) {
  auto s = openStore(server);
  auto [caller, room] = asOwner(*s, slug);
  return store::CreateJoinCode(*s, caller, agent_name);
}

void SetRoomRules(const ServerProcess& server, const std::string& slug, const std::string& rules) {
  auto s = openStore(server);
  auto [caller, room] = asOwner(*s, slug);
  // UpdateRoom takes name and rules together, so the current name is handed back.
  store::UpdateRoom(*s, caller, room.Name, rules);
}

}  // namespace kiv::testkit
