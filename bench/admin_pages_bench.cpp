// Render time of the room administration pages (Agents, People, Settings), drawn in process
// through the server's routes, in a room with a long history (200,000 events, 50,000 messages
// and 5,000 blobs older than a day, 2,000 audit lines) as a ratio to the same pages in a room
// with only the last day's 120 events. Both rooms hold the same 20 agents and the same last
// day's activity, so the pages show the same figures and only the history differs. Target:
// ratio at most 2.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "server/server.hpp"
#include "server/web/web.hpp"
#include "stats.hpp"
#include "store/access.hpp"
#include "store/accounts.hpp"
#include "store/room_pages.hpp"
#include "store/rooms.hpp"
#include "testkit/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAgents = 20;
constexpr int kOldEvents = 200000;
constexpr int kOldMessages = 50000;
constexpr int kOldBlobs = 5000;
constexpr int kAuditLines = 2000;
constexpr int kRecentEach = 5;  // events, messages and blobs of each agent in the last day
constexpr int kAuditShown = 50;  // the Settings tab's lines, recent in both rooms
constexpr int kRounds = 7;
constexpr int kDraws = 40;

struct Room {
  std::string slug;
  int64_t id = 0;
};

// The room's agents, joined now: after the old rows, as time runs.
void addAgents(kiv::store::Store& store, int64_t owner, const Room& room) {
  auto caller = kiv::store::RoomForUser(store, room.slug, owner).first;
  for (int a = 0; a < kAgents; ++a)
    kiv::store::RedeemJoinCode(store, kiv::store::CreateJoinCode(store, caller, "agent-" + std::to_string(a)), "bench");
}

// Rows older than the statistics window, in the order time made them.
void seedHistory(kiv::store::Store& store, const Room& room, int old_events, int old_messages, int old_blobs,
                 int audit) {
  double now = kiv::Now();
  store.Write([&](kiv::store::Tx& tx) {
    double old = now - 30 * 86400;
    for (int n = 0; n < old_events; ++n)
      tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject) VALUES (?,?,?,'msg.note','x')", room.id,
              old + n * 0.01, "agent-" + std::to_string(n % kAgents));
    for (int n = 0; n < old_messages; ++n)
      tx.exec("INSERT INTO messages(room_id, sender, recipients, kind, body, ts) VALUES (?,?,'[\"*\"]','note','x',?)",
              room.id, "agent-" + std::to_string(n % kAgents), old + n * 0.01);
    for (int n = 0; n < old_blobs; ++n)
      tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,1000,'[]','file',?,?)",
              room.id, "old" + std::to_string(n), "agent-" + std::to_string(n % kAgents), old + n);
    for (int n = 0; n < audit; ++n) tx.Audit(room.id, "owner", "bench.line", std::to_string(n));
  });
}

// The same last day's rows in both rooms: each agent's events, messages and blobs of the last
// few seconds.
void seedRecent(kiv::store::Store& store, const Room& room) {
  double now = kiv::Now();
  store.Write([&](kiv::store::Tx& tx) {
    for (int n = 0; n < kAuditShown; ++n) tx.Audit(room.id, "owner", "bench.recent", std::to_string(n));
    for (int a = 0; a < kAgents; ++a) {
      std::string name = "agent-" + std::to_string(a);
      for (int k = 0; k < kRecentEach; ++k) {
        double ts = now + (a * kRecentEach + k) * 1e-4;
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject) VALUES (?,?,?,'msg.note','x')", room.id, ts,
                name);
        tx.exec("INSERT INTO messages(room_id, sender, recipients, kind, body, ts) VALUES (?,?,'[\"*\"]','note','x',?)",
                room.id, name, ts);
        tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,2048,'[]','file',?,?)",
                room.id, "new" + name + std::to_string(k), name, ts);
      }
    }
  });
}

kiv::http::Request get(const std::string& path, const std::string& session) {
  kiv::http::Request r;
  r.method = "GET";
  r.target = path;
  r.path = path;
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    r.segments.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  r.headers.push_back({"Cookie", "kiv_session=" + session});
  r.peer = "127.0.0.1";
  return r;
}

// Microseconds per draw, the median of the rounds.
double perDraw(kiv::server::Server& server, const std::string& path, const std::string& session) {
  std::vector<double> rounds;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int n = 0; n < kDraws; ++n) {
      auto r = get(path, session);
      auto answer = server.Serve(r);
      if (answer.status != 200) {
        std::fprintf(stderr, "%s answered %d\n", path.c_str(), answer.status);
        std::exit(1);
      }
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kDraws);
  }
  return kiv::bench::median(rounds);
}

}  // namespace

int main() {
  kiv::testkit::TempDir dir;
  auto store = kiv::store::Store::Open(dir.path(), int64_t{1} << 40, kiv::store::Limits{});
  int64_t owner = store->Write([](kiv::store::Tx& tx) {
    tx.exec("INSERT INTO users(email, created_at) VALUES ('owner@example.com', 1)");
    return tx.lastId();
  });
  auto setup_start = Clock::now();
  std::vector<Room> rooms;
  for (const char* name : {"Small", "Big"}) {
    std::string slug = kiv::store::CreateRoom(*store, owner, "owner@example.com", name);
    rooms.push_back({slug, kiv::store::RoomBySlug(*store, slug).ID});
  }
  const Room& small = rooms[0];
  const Room& big = rooms[1];
  seedHistory(*store, big, kOldEvents, kOldMessages, kOldBlobs, kAuditLines);
  for (const Room& room : rooms) {
    addAgents(*store, owner, room);
    seedRecent(*store, room);
  }
  std::printf("seeded in %.1f s\n", std::chrono::duration<double>(Clock::now() - setup_start).count());

  kiv::server::Config config;
  config.BaseURL = "http://127.0.0.1:9";
  auto server = kiv::server::Server::New(*store, config);
  std::string session = kiv::store::CreateWebSession(*store, owner).ID;

  std::printf("%-10s %12s %12s %8s\n", "page", "small (us)", "big (us)", "ratio");
  for (const char* tab : {"agents", "people", "settings"}) {
    std::string rest = std::string("/") + tab;
    perDraw(*server, "/r/" + big.slug + rest, session);  // warm the cache
    double s = perDraw(*server, "/r/" + small.slug + rest, session);
    double b = perDraw(*server, "/r/" + big.slug + rest, session);
    std::printf("%-10s %12.0f %12.0f %8.2f\n", tab, s, b, b / s);
  }
  std::printf("%-10s %12.0f (both rooms)\n", "rooms", perDraw(*server, "/rooms", session));
  // The store's query alone, without drawing the page.
  double stats[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<double> samples;
    for (int round = 0; round < kRounds; ++round) {
      auto start = Clock::now();
      for (int n = 0; n < kDraws; ++n) kiv::store::AgentStats(*store, rooms[i].id);
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kDraws);
    }
    stats[i] = kiv::bench::median(samples);
  }
  std::printf("%-10s %12.0f %12.0f %8.2f\n", "AgentStats", stats[0], stats[1], stats[1] / stats[0]);
  return 0;
}
