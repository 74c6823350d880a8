// Collection and backups: what a purge, the age limits and the file sweep remove and spare,
// with the work in one transaction and in many small ones alike.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "store/content.hpp"
#include "store/gc.hpp"
#include "store/operator.hpp"
#include "store/rooms.hpp"
#include "store/fixture.hpp"

namespace kiv::store {
namespace {

namespace fs = std::filesystem;
using kiv::testing::refusal;
using kiv::testing::StoreFixture;

// Times in these tables are in seconds, so ages in days are multiplied by this.
constexpr double kDay = 86400;

// The two ways of running a collection, which must end alike: one transaction, and batches of
// at most three rows so that every table takes several.
struct Mode {
  const char* name;
  GCPacing pacing;
};
const Mode kModes[] = {
    {"one transaction", GCPacing{true, 20, 1000, 50000}},
    {"batches of three rows", GCPacing{false, 0, 3, 3}},
};

// GoogleTest finds this by argument-dependent lookup and prints the mode's name in messages;
// without it a Mode would appear as raw bytes.
void PrintTo(const Mode& mode, std::ostream* os) { *os << mode.name; }

// Adds shorthand for SQL without bound parameters. Tests paste ids and fixed strings into the text
// themselves.
class OperatorTest : public StoreFixture {
 protected:
  void exec(const std::string& sql) {
    store_->Write([&](Tx& tx) { tx.exec(sql); });
  }

  int64_t number(const std::string& sql) {
    // A query that yields no value counts as 0.
    return store_->Read([&](Q& q) { return q.one<int64_t>(sql).value_or(0); });
  }
};

class GCTest : public OperatorTest, public ::testing::WithParamInterface<Mode> {
 protected:
  // The tests go through this helper so that the pacing of the current parameter is used; a direct
  // call to GC would have to pass it along.
  GCResult collect(double age_s = kDay) { return GC(*store_, age_s, GetParam().pacing); }

  // Every table that can hold a room's rows, and the column through which it does.
  std::vector<std::pair<std::string, std::string>> roomOwnedColumns() {
    // Asks the database for its tables in place of keeping a list here, so a table added to the
    // schema is covered without a change to this function.
    return store_->Read([&](Q& q) {
      std::vector<std::pair<std::string, std::string>> out;
      auto tables = q.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
      while (tables.next()) {
        std::string table = tables.text(0);
        auto cols = q.query("SELECT name FROM pragma_table_info(?)", table);
        while (cols.next()) {
          std::string col = cols.text(0);
          // A table is listed once for each matching column: deliveries has message_id, actor_id
          // and room_id and so gives three entries, each checked separately.
          if (col == "room_id" || col == "actor_id" || col == "message_id" || col == "proposal_id")
            out.emplace_back(table, col);
        }
      }
      return out;
    });
  }

  // The ids of a room's actors, messages and proposals, as SQL lists: the rows that point at
  // them belong to the room. Taken before a purge, since the purge removes the parents too.
  struct Owners {
    int64_t room = 0;
    std::map<std::string, std::string> lists;  // column -> "(1,2,3)"
  };
  Owners ownersOf(int64_t room) {
    Owners o{room, {}};
    for (const auto& [col, table] : std::vector<std::pair<std::string, std::string>>{
             {"actor_id", "actors"}, {"message_id", "messages"}, {"proposal_id", "proposals"}}) {
      // Actors 4 and 5 give "(4,5)". For a room without such rows group_concat is NULL, which
      // makes the whole expression NULL; the fallback "()" is a list that SQLite accepts after IN
      // and that matches nothing.
      std::string list = store_->Read([&](Q& q) {
        return q.one<std::string>("SELECT '(' || group_concat(id) || ')' FROM " + table + " WHERE room_id=?", room)
            .value_or("()");
      });
      o.lists[col] = list;
    }
    return o;
  }

  // Rows of each room-owned table that belong to the room; the key is "table.column".
  std::map<std::string, int64_t> rowsOf(const Owners& owners) {
    std::map<std::string, int64_t> out;
    for (const auto& [table, col] : roomOwnedColumns()) {
      // at() throws for a column without a list, so a column name added to roomOwnedColumns also
      // needs its parent table in ownersOf.
      std::string where = col == "room_id" ? "room_id=" + std::to_string(owners.room) : col + " IN " + owners.lists.at(col);
      out[table + "." + col] = number("SELECT count(*) FROM " + table + " WHERE " + where);
    }
    return out;
  }

  // A room named `slug` with a row in every table a room owns; deleted `deleted_days_ago`
  // days ago unless that is negative.
  int64_t fullRoom(const std::string& slug, double deleted_days_ago) {
    int64_t id = room(slug);
    // room() and actor() commit writes of their own, so they come before the large write below.
    // They also supply the memberships: one for the owner and one for the human.
    Caller agent = actor(id, slug + "-bot");
    Caller human = actor(id, slug + "-ann", "human");
    std::string sha(64, 'a');
    double now = kiv::Now();
    store_->Write([&](Tx& tx) {
      // Hashes and codes carry the slug, so that several full rooms can stand side by side with
      // distinct values. The content sha is deliberately the same in all of them: purging one room
      // must spare the others' rows for it.
      tx.exec("INSERT INTO tokens(actor_id, hash, created_at, expires_at) VALUES (?,?,?,?)", agent.ActorID,
              "h-" + slug, now, now + kDay);
      tx.exec("INSERT INTO sessions(actor_id, client, started_at, last_seen_at) VALUES (?,?,?,?)", agent.ActorID,
              "cli", now, now);
      tx.exec("INSERT INTO cursors(actor_id, seq) VALUES (?, 1)", agent.ActorID);
      tx.exec("INSERT INTO idempotency(actor_id, key, status, body, ts) VALUES (?,?,?,?,?)", agent.ActorID, "k", 200,
              "{}", now);
      tx.exec("INSERT INTO read_marks(actor_id, below) VALUES (?, 1)", agent.ActorID);
      tx.exec("INSERT INTO message_windows(room_id, cut, sent) VALUES (?,?,0)", id, now - kDay);
      // Five messages and five events are more than a batch of three rows, so in the batched mode
      // these tables cannot be emptied in one step.
      for (int i = 0; i < 5; ++i) {
        tx.exec("INSERT INTO messages(room_id, sender, recipients, kind, body, ts) VALUES (?,?,?,?,?,?)", id,
                agent.Name, "[\"" + human.Name + "\"]", "note", "hi", now);
        // Kept in a variable because the inserts that follow would change what lastId() gives, and
        // three of them need the message's id.
        int64_t msg = tx.lastId();
        tx.exec("INSERT INTO message_recipients(room_id, name, message_id) VALUES (?,?,?)", id, human.Name, msg);
        tx.exec("INSERT INTO reads(message_id, actor_id) VALUES (?,?)", msg, human.ActorID);
        tx.exec("INSERT INTO deliveries(message_id, actor_id, room_id, reader, sent_at) VALUES (?,?,?,?,?)", msg,
                human.ActorID, id, human.Name, now);
        tx.Emit(id, agent.Name, "message.posted", "m", {}, {});
      }
      tx.exec("INSERT INTO proposals(room_id, proposer, title, body, options, voters, deadline, state, ts)"
              " VALUES (?,?,?,?,?,?,?,?,?)",
              id, agent.Name, "t", "b", "[\"a\",\"b\"]", "[]", now + kDay, "open", now);
      // lastId() is still the proposal's id here; an insert placed between the two statements
      // would attach the vote to something else.
      tx.exec("INSERT INTO votes(proposal_id, voter, choice, ts) VALUES (?,?,?,?)", tx.lastId(), human.Name, "a",
              now);
      tx.exec("INSERT INTO docs(room_id, path, version, data, actor, ts) VALUES (?,?,?,?,?,?)", id, "d", 1, "{}",
              agent.Name, now);
      tx.exec("INSERT INTO leases(room_id, name, holder, acquired_at, expires_at) VALUES (?,?,?,?,?)", id, "l",
              agent.Name, now, now + kDay);
      // The chunk, blob, file and tag all lead to the same sha, so this content is referenced in
      // full. Only the purge of its room may remove it, not the age limit.
      tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", id, sha, 3, now);
      tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,?,?,?,?,?)", id, sha, 3,
              "[\"" + sha + "\"]", "file", agent.Name, now);
      tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts) VALUES (?,?,?,?,?,?,?)", id, "f", 1,
              sha, 3, agent.Name, now);
      tx.exec("INSERT INTO tags(room_id, tag, sha, actor, ts) VALUES (?,?,?,?,?)", id, "t", sha, agent.Name, now);
      tx.exec("INSERT INTO invites(room_id, code_hash, role, created_by, created_at, expires_at, max_uses)"
              " VALUES (?,?,?,?,?,?,?)",
              id, "i-" + slug, "member", human.UserID, now, now + kDay, 1);
      tx.exec("INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at)"
              " VALUES (?,?,?,?,?,?)",
              id, "j-" + slug, "x", human.UserID, now, now + kDay);
      // A code that connects the agent again.
      tx.exec("INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at, actor_id)"
              " VALUES (?,?,?,?,?,?,?)",
              id, "r-" + slug, agent.Name, human.UserID, now, now + kDay, agent.ActorID);
      tx.exec("INSERT INTO call_prefs(room_id, user_id, off) VALUES (?,?,1)", id, human.UserID);
      tx.Audit(id, human.Name, "room.created", slug);
      if (deleted_days_ago >= 0)
        tx.exec("UPDATE rooms SET deleted_at=? WHERE id=?", now - deleted_days_ago * kDay, id);
    });
    return id;
  }
};

// GoogleTest allows only letters, digits and underscores in these suffixes, so the readable mode
// names, which contain spaces, are mapped to plain words.
INSTANTIATE_TEST_SUITE_P(Pacing, GCTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name).substr(0, 3) == "one" ? "OneTransaction" : "Batches"; });

// Rooms deleted 8 and 6 days ago lie on either side of the week, and a live one stands beside
// them. Only the first may go, and nothing of the other two may change.
TEST_P(GCTest, PurgesRoomsDeletedOverAWeekAgoWithEverythingTheyOwn) {
  int64_t old_room = fullRoom("old", 8);
  int64_t recent = fullRoom("recent", 6);
  int64_t live = fullRoom("live", -1);

  Owners old_owners = ownersOf(old_room);
  // Without this check the zeros expected after the purge would prove nothing for a table that was
  // empty from the start.
  for (const auto& [where, n] : rowsOf(old_owners)) {
    SCOPED_TRACE(where);
    // A table added to the schema must be seeded above, so that its purge is tested.
    EXPECT_GT(n, 0) << "no row of the room was seeded here";
  }
  Owners recent_owners = ownersOf(recent), live_owners = ownersOf(live);
  auto recent_before = rowsOf(recent_owners);
  auto live_before = rowsOf(live_owners);

  GCResult result = collect();
  EXPECT_EQ(result.Rooms, 1);
  EXPECT_EQ(number("SELECT count(*) FROM rooms WHERE id=" + std::to_string(old_room)), 0);
  // Uses the ids saved earlier, so a child row whose actor, message or proposal has gone is still
  // found.
  for (const auto& [where, n] : rowsOf(old_owners)) {
    SCOPED_TRACE(where);
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(rowsOf(recent_owners), recent_before);
  EXPECT_EQ(rowsOf(live_owners), live_before);
  // The purged room's blob, chunk and events are not counted as collected by age.
  EXPECT_EQ(result.Blobs, 0);
  EXPECT_EQ(result.Chunks, 0);
  EXPECT_EQ(result.Events, 0);

  // The slug is free again: a new room of that name takes it as it is.
  int64_t person = user("new-owner@example.com");
  EXPECT_EQ(CreateRoom(*store_, person, "new-owner@example.com", "old"), "old");
  // The room deleted 6 days ago still holds its slug, so the new one gets "recent-" and a suffix.
  // Finding the text at position 0 with rfind is a starts-with test.
  EXPECT_EQ(CreateRoom(*store_, person, "new-owner@example.com", "recent").rfind("recent-", 0), 0u);
}

TEST_P(GCTest, RemovesUnreferencedBlobsAndChunksOlderThanTheAgeLimit) {
  int64_t a = room("a");
  int64_t b = room("b");
  double now = kiv::Now();
  // A made-up sha of 64 equal characters; the rows are inserted directly, so there is no content
  // that it would have to match.
  auto sha = [](char c) { return std::string(64, c); };
  auto chunk = [&](int64_t r, const std::string& s, double age_days) {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", r, s, 1, now - age_days * kDay);
    });
  };
  // A blob lists its chunks as a JSON array of shas. Each chunk here has size 1, so the number of
  // chunks is also the blob's size.
  auto blob = [&](int64_t r, const std::string& s, const std::vector<std::string>& chunks, double age_days) {
    store_->Write([&](Tx& tx) {
      tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,?,?,?,?,?)", r, s,
              static_cast<int64_t>(chunks.size()), toJSON(chunks), "file", "bot", now - age_days * kDay);
    });
  };
  // Room a: an unreferenced blob of two days with its two chunks; a blob named only by an old
  // version of a path whose head is a deletion; a tagged blob; a fresh unreferenced blob; a
  // chunk of an hour that no blob lists yet.
  chunk(a, sha('1'), 2);
  chunk(a, sha('2'), 2);
  // The one blob that must go: it is past the age limit and neither a file version nor a tag names
  // it.
  blob(a, sha('b'), {sha('1'), sha('2')}, 2);
  chunk(a, sha('3'), 2);
  blob(a, sha('c'), {sha('3')}, 2);
  chunk(a, sha('4'), 2);
  blob(a, sha('d'), {sha('4')}, 2);
  chunk(a, sha('5'), 0.5);
  blob(a, sha('e'), {sha('5')}, 0.5);
  chunk(a, sha('6'), 1.0 / 24);
  // Room b holds the same content as a's collected blob, listed by a blob of its own.
  chunk(b, sha('1'), 2);
  // Tagged below, so it stays and keeps room b's chunk '1'. References count within a room: room
  // a's row for the same sha must go all the same.
  blob(b, sha('f'), {sha('1')}, 2);
  store_->Write([&](Tx& tx) {
    tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts) VALUES (?,?,?,?,?,?,?)", a, "p", 1,
            sha('c'), 1, "bot", now - 3 * kDay);
    // Version 2 has a NULL sha, which marks the path as deleted. Version 1 is still in the history
    // and keeps its blob.
    tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts) VALUES (?,?,?,NULL,NULL,?,?)", a, "p", 2,
            "bot", now - kDay);
    tx.exec("INSERT INTO tags(room_id, tag, sha, actor, ts) VALUES (?,?,?,?,?)", a, "v1", sha('d'), "bot", now);
    tx.exec("INSERT INTO tags(room_id, tag, sha, actor, ts) VALUES (?,?,?,?,?)", b, "v1", sha('f'), "bot", now);
  });

  GCResult result = collect();
  // The blob is 'b', and the chunks are '1' and '2' of room a, which lose their last reference in
  // the same collection.
  EXPECT_EQ(result.Blobs, 1);
  EXPECT_EQ(result.Chunks, 2);
  EXPECT_EQ(number("SELECT count(*) FROM blobs WHERE room_id=" + std::to_string(a) + " AND sha='" + sha('b') + "'"), 0);
  for (char c : {'c', 'd', 'e'}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(number("SELECT count(*) FROM blobs WHERE sha='" + sha(c) + "'"), 1);
  }
  for (char c : {'1', '2'}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(number("SELECT count(*) FROM chunks WHERE room_id=" + std::to_string(a) + " AND sha='" + sha(c) + "'"),
              0);
  }
  // Chunks '3' and '4' are held by the blobs that stay, '5' by the fresh blob, and '6' is listed
  // nowhere but is only an hour old.
  for (char c : {'3', '4', '5', '6'}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(number("SELECT count(*) FROM chunks WHERE sha='" + sha(c) + "'"), 1);
  }
  EXPECT_EQ(number("SELECT count(*) FROM chunks WHERE room_id=" + std::to_string(b)), 1);
  // The kept usage totals follow the collected rows.
  EXPECT_EQ(kiv::store::Usage(*store_, a), 4);
  EXPECT_EQ(kiv::store::Usage(*store_, b), 1);
  // Six chunks of size 1 in room a less two collected leave 4, including '6', which no blob lists;
  // with the 1 of room b the total is 5.
  EXPECT_EQ(kiv::store::GlobalUsage(*store_), 5);
}

TEST_P(GCTest, DeletesOldEventsAndExpiredRecordsOnly) {
  int64_t r = room("r");
  Caller bot = actor(r, "bot");
  double now = kiv::Now();
  store_->Write([&](Tx& tx) {
    // The ages alternate across the 60-day limit in sequence order, so a deletion that stopped at
    // the first young event would miss the third.
    for (double days : {61.0, 59.0, 61.0, 1.0}) {
      int64_t seq = tx.Emit(r, "bot", "note", "", {}, {});
      // Emit sets the time itself, so the age is given to the row afterwards.
      tx.exec("UPDATE events SET ts=? WHERE seq=?", now - days * kDay, seq);
    }
    // These two records lie on either side of a limit between 6 and 8 days.
    tx.exec("INSERT INTO idempotency(actor_id, key, status, body, ts) VALUES (?,?,?,?,?)", bot.ActorID, "old", 200,
            "{}", now - 8 * kDay);
    tx.exec("INSERT INTO idempotency(actor_id, key, status, body, ts) VALUES (?,?,?,?,?)", bot.ActorID, "new", 200,
            "{}", now - 6 * kDay);
    // Expired and live records of two agents, interleaved in key order across the batches.
    for (int64_t who : {bot.ActorID, bot.ActorID + 1000})
      for (int i = 0; i < 4; ++i)
        tx.exec("INSERT INTO idempotency(actor_id, key, status, body, ts) VALUES (?,?,?,?,?)", who,
                fmt::format("k{}-{}", i, i % 2 ? "old" : "new"), 200, "{}", now - (i % 2 ? 8 : 6) * kDay);
    tx.exec("INSERT INTO login_codes(email, code_hash, link_hash, ip, created_at, expires_at) VALUES (?,?,?,?,?,?)",
            "a@x.io", "c", "old", "ip", now - 2 * kDay, now - 2 * kDay + 900);
    // Expired 45 minutes ago and still expected to stay: a login code is not collected as soon as
    // it runs out. The other one expired nearly two days ago.
    tx.exec("INSERT INTO login_codes(email, code_hash, link_hash, ip, created_at, expires_at) VALUES (?,?,?,?,?,?)",
            "a@x.io", "c", "new", "ip", now - 3600, now - 2700);
    tx.exec("INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at)"
            " VALUES (?,?,?,?,?,?)",
            r, "old", "x", 1, now - 3 * kDay, now - 2 * kDay);
    // Likewise expired, by half a day, and kept, while the join code above expired two days ago.
    tx.exec("INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at)"
            " VALUES (?,?,?,?,?,?)",
            r, "new", "y", 1, now - 2 * kDay, now - 0.5 * kDay);
    // Web sessions differ from the codes: one second past expiry is enough for this one to go.
    tx.exec("INSERT INTO web_sessions(id_hash, user_id, csrf, created_at, expires_at) VALUES (?,?,?,?,?)", "old", 1,
            "c", now - kDay, now - 1);
    tx.exec("INSERT INTO web_sessions(id_hash, user_id, csrf, created_at, expires_at) VALUES (?,?,?,?,?)", "new", 1,
            "c", now - kDay, now + 3600);
  });
  GCResult result = collect();
  EXPECT_EQ(result.Events, 2);
  EXPECT_EQ(count("events"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM events WHERE ts<" + std::to_string(now - 60 * kDay)), 0);
  for (const char* table : {"idempotency", "login_codes", "join_codes", "web_sessions"}) {
    SCOPED_TRACE(table);
    // Picks the column that holds the "old" or "new" label in this table, so that one loop can
    // check all four.
    std::string key = std::string(table) == "idempotency"   ? "key"
                      : std::string(table) == "login_codes" ? "link_hash"
                      : std::string(table) == "join_codes"  ? "code_hash"
                                                            : "id_hash";
    EXPECT_EQ(number("SELECT count(*) FROM " + std::string(table) + " WHERE " + key + "='old'"), 0);
    EXPECT_EQ(number("SELECT count(*) FROM " + std::string(table) + " WHERE " + key + "='new'"), 1);
  }
  EXPECT_EQ(number("SELECT count(*) FROM idempotency WHERE key LIKE 'k%-old'"), 0);
  // Two agents with k0-new and k2-new each make 4; the odd numbers were the old ones.
  EXPECT_EQ(number("SELECT count(*) FROM idempotency WHERE key LIKE 'k%-new'"), 4);
}

// A file under the chunk folder, modified `age_s` seconds ago.
void chunkFile(const fs::path& path, double age_s) {
  // The folder for a chunk may not exist yet, and the stream would then fail to create the file.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  struct timespec times[2];
  double when = kiv::Now() - age_s;
  // Dropping the fraction can make a file up to a second older than asked, so ages in the tests
  // keep some distance from the limit. The array is not initialised, which is why both nanosecond
  // fields are set too.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_P(GCTest, SweepsChunkFilesThatNoRowNamesAndSparesYoungerFiles) {
  int64_t r = room("r");
  std::string held(64, 'a'), orphan(64, 'b'), young(64, 'c'), young_collected(64, 'd');
  double now = kiv::Now();
  // A chunk row whose blob is gone: its row goes in this collection, and its old file with it.
  store_->Write([&](Tx& tx) {
    // The tag inserted below keeps this chunk and its blob, so its file must stay although it is
    // three days old.
    tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", r, held, 1, now - 3 * kDay);
    tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,?,?,?,?,?)", r, held, 1,
            toJSON(std::vector<std::string>{held}), "file", "bot", now - 3 * kDay);
    tx.exec("INSERT INTO tags(room_id, tag, sha, actor, ts) VALUES (?,?,?,?,?)", r, "keep", held, "bot", now);
    // No blob lists this chunk, so its row is collected, while its file gets a recent time below.
    tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", r, young_collected, 1, now - 3 * kDay);
  });
  // Temporary files are the chunk's path with a random part and ".tmp" added. They are swept by
  // age like the others.
  std::string stale_tmp = ChunkPath(*store_, orphan) + ".k2m4n6p8.tmp";
  std::string fresh_tmp = ChunkPath(*store_, young) + ".a2b3c4d5.tmp";
  chunkFile(ChunkPath(*store_, held), 3 * kDay);
  chunkFile(ChunkPath(*store_, orphan), 3 * kDay);
  chunkFile(stale_tmp, kDay + 5);
  // One minute under the limit, whereas the stale temporary file is five seconds over it.
  chunkFile(ChunkPath(*store_, young), kDay - 60);
  chunkFile(fresh_tmp, 60);
  // Its row goes now, but the file is younger than the limit (content written again lately).
  chunkFile(ChunkPath(*store_, young_collected), 3600);

  GCResult result = collect();
  // Chunks counts rows, here that of young_collected. ChunkFiles counts files, here the orphan and
  // the stale temporary file.
  EXPECT_EQ(result.Chunks, 1);
  EXPECT_EQ(result.ChunkFiles, 2);
  EXPECT_TRUE(fs::exists(ChunkPath(*store_, held)));
  EXPECT_FALSE(fs::exists(ChunkPath(*store_, orphan)));
  EXPECT_FALSE(fs::exists(stale_tmp));
  EXPECT_TRUE(fs::exists(ChunkPath(*store_, young)));
  EXPECT_TRUE(fs::exists(fresh_tmp));
  EXPECT_TRUE(fs::exists(ChunkPath(*store_, young_collected)));

  // With a shorter limit the same young files go.
  result = collect(30);
  // The three are young, fresh_tmp and young_collected, all older than 30 seconds by now. The held
  // file is the oldest left but a row still names it, so a shorter limit does not touch it.
  EXPECT_EQ(result.ChunkFiles, 3);
  EXPECT_FALSE(fs::exists(ChunkPath(*store_, young)));
  EXPECT_FALSE(fs::exists(fresh_tmp));
  EXPECT_FALSE(fs::exists(ChunkPath(*store_, young_collected)));
  EXPECT_TRUE(fs::exists(ChunkPath(*store_, held)));
}

TEST_P(GCTest, ARoomPurgedHalfwayIsFinishedByTheNextCollection) {
  // What an interrupted batched purge leaves: the room row and some of its rows.
  int64_t r = fullRoom("half", 8);
  // Taken before the deletions, so that the final check covers what was left as well as what had
  // already gone.
  Owners owners = ownersOf(r);
  exec("DELETE FROM events WHERE room_id=" + std::to_string(r));
  exec("DELETE FROM tokens");
  // The room row is what leads the next collection back to the rest, so a purge has to remove it
  // after the rows that depend on it.
  EXPECT_EQ(collect().Rooms, 1);
  for (const auto& [where, n] : rowsOf(owners)) {
    SCOPED_TRACE(where);
    EXPECT_EQ(n, 0);
  }
}

TEST_F(OperatorTest, BackupCopiesTheDatabaseConsistentlyAndRefusesAnExistingFile) {
  int64_t r = room("r");
  store_->Write([&](Tx& tx) {
    for (int i = 0; i < 100; ++i) tx.Emit(r, "bot", "note", "", {}, {});
  });
  std::string path = dir_.path() + "/copy.db";
  Backup(*store_, path);
  {
    // Opened directly and not through a Store, so what is checked is the copy as it was written,
    // without a migration in between.
    Db copy(path);
    Q q(copy);
    EXPECT_EQ(q.one<int64_t>("SELECT count(*) FROM events").value_or(-1), 100);
    EXPECT_EQ(q.one<std::string>("PRAGMA integrity_check").value_or(""), "ok");
  }
  auto size = fs::file_size(path);
  Error e = refusal([&] { Backup(*store_, path); });
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.code(), "exists");
  // An unchanged size shows that the refused backup did not truncate or extend the file that was
  // there.
  EXPECT_EQ(fs::file_size(path), size);
}

TEST_F(OperatorTest, BanDeletesOwnedRoomsEndsSessionsAndRevokesTokensUnbanOnlyLiftsTheMark) {
  int64_t ann = user("ann@example.com");
  double now = kiv::Now();
  std::string first = CreateRoom(*store_, ann, "ann@example.com", "first");
  std::string second = CreateRoom(*store_, ann, "ann@example.com", "second");
  int64_t other = room("other");
  Caller bot = actor(other, "ann-bot");
  store_->Write([&](Tx& tx) {
    tx.exec("UPDATE actors SET user_id=? WHERE id=?", ann, bot.ActorID);
    tx.exec("INSERT INTO tokens(actor_id, hash, created_at, expires_at) VALUES (?,?,?,?)", bot.ActorID, "t1", now,
            now + kDay);
    tx.exec("INSERT INTO web_sessions(id_hash, user_id, csrf, created_at, expires_at) VALUES (?,?,?,?,?)", "s", ann,
            "c", now, now + kDay);
  });

  // The capitals differ from the stored address, so the lookup has to fold case to find her.
  SetBanned(*store_, "Ann@Example.com", true);
  EXPECT_GT(number("SELECT banned_at FROM users WHERE id=" + std::to_string(ann)), 0);
  EXPECT_EQ(number("SELECT count(*) FROM rooms WHERE owner_id=" + std::to_string(ann) + " AND deleted_at IS NULL"), 0);
  // One audit line for each of Ann's two rooms, under the operator's name and not hers.
  EXPECT_EQ(number("SELECT count(*) FROM audit WHERE action='room.deleted' AND actor='operator ban'"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM web_sessions"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM tokens WHERE revoked_at IS NULL"), 0);
  // Having an agent in a room does not make it hers: the ban revokes the token and leaves the room
  // alone.
  EXPECT_EQ(number("SELECT count(*) FROM rooms WHERE id=" + std::to_string(other) + " AND deleted_at IS NULL"), 1);

  SetBanned(*store_, "ann@example.com", false);
  EXPECT_EQ(number("SELECT count(*) FROM users WHERE banned_at IS NULL AND id=" + std::to_string(ann)), 1);
  // The rooms stay deleted and, below, the token stays revoked; lifting the ban restores neither.
  EXPECT_EQ(number("SELECT count(*) FROM rooms WHERE owner_id=" + std::to_string(ann) + " AND deleted_at IS NULL"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM tokens WHERE revoked_at IS NULL"), 0);

  Error e = refusal([&] { SetBanned(*store_, "Nobody@example.com", true); });
  EXPECT_EQ(e.status(), 404);
  // The message repeats the address as it was typed, capitals included.
  EXPECT_EQ(std::string(e.what()), "not_found: no user Nobody@example.com");
}

TEST_F(OperatorTest, QuotaOfAnyRoomDeletedOrNotAndRowsAsTheDatabaseHasThem) {
  int64_t r = room("q");
  // Marked as deleted first, so that the quota change must find the room by its slug regardless of
  // that mark.
  exec("UPDATE rooms SET deleted_at=1 WHERE id=" + std::to_string(r));
  // 1.5 GiB, which differs from the 1 GiB that room() sets, so the check below cannot pass on the
  // old value.
  SetQuota(*store_, "q", 1610612736);
  EXPECT_EQ(number("SELECT quota_bytes FROM rooms WHERE slug='q'"), 1610612736);
  Error e = refusal([&] { SetQuota(*store_, "none", 1); });
  EXPECT_EQ(std::string(e.what()), "not_found: no room none");

  // The values are bound to the question marks in order, and each row comes back as an object
  // keyed by column name.
  auto rows = adminRows(*store_, "SELECT ? AS i, ? AS f, ? AS t, NULL AS n", {7, 1.5, "x"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("i"), 7);
  // JSON numbers compare equal across types, so 7.0 would pass the line above; this one checks
  // that the integer stayed an integer.
  EXPECT_TRUE(rows[0].at("i").is_number_integer());
  EXPECT_EQ(rows[0].at("f"), 1.5);
  EXPECT_EQ(rows[0].at("t"), "x");
  EXPECT_TRUE(rows[0].at("n").is_null());
}
}  // namespace
}  // namespace kiv::store
