#pragma once
// What the operator does to a store from the admin command: reads for the listings, bans and
// quotas.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

// One result row: column name to value (an integer, a floating-point number, text or null).
using AdminRow = std::map<std::string, nlohmann::json>;

// Runs one read query with positional arguments (integers, numbers, text or null) in one
// read transaction; gives every row. A blob value is given as text.
std::vector<AdminRow> adminRows(Store& store, std::string_view sql, const std::vector<nlohmann::json>& args = {});

// The accounts that are not deleted, by id: id, email, created_at, last_login_at, banned_at,
// rooms (the live rooms the person owns).
std::vector<AdminRow> AdminUsers(Store& store);
// Every room, deleted ones included, by id: id, slug, owner (e-mail address), created_at,
// deleted_at, members, agents (not revoked), bytes (the room's usage).
std::vector<AdminRow> AdminRooms(Store& store);
// The reports not yet closed, by id: id, ts, reporter (e-mail address, empty without a
// person), room_slug, text.
std::vector<AdminRow> AdminReports(Store& store);

// Banning (ban true), in one write transaction: marks the person banned, ends every web
// session, deletes every live room the person owns (audit actor "operator ban") and revokes
// every token of the person's actors in any room. Lifting a ban clears the mark only. The
// address is matched in lower case, deleted accounts included; 404 "not_found" "no user %s"
// (the address as given).
void SetBanned(Store& store, const std::string& email, bool ban);

// Sets the quota of the room with this slug (a deleted room included); it applies from the
// next chunk upload. 404 "not_found" "no room %s".
void SetQuota(Store& store, const std::string& slug, int64_t bytes);

}  // namespace kiv::store
