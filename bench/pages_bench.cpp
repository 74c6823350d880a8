// Render time of the console's threads and docs pages in a room with a long history (200,000
// events, 50,000 messages in threads of ten, 1,000 docs) against the same pages in a room of
// 100 events, each page served through the server's routes in this process (no network), so
// that only the handler, its store reads and the drawing are timed. Both rooms fill the
// threads page (50 threads) and the first page of docs (50 docs), so the pages show the same
// amount and only the history behind them differs.
//
// Requests alternate between the rooms in rounds; each figure is the median of a round's
// requests and the ratio is the median of the per-round ratios.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "setup.hpp"
#include "stats.hpp"
#include "server/server.hpp"
#include "server/web/web.hpp"
#include "store/accounts.hpp"
#include "store/rooms.hpp"
#include "testkit/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBigEvents = 200000;
constexpr int kBigMessages = 50000;
constexpr int kBigDocs = 1000;
constexpr int kThreadLength = 10;
constexpr int kSmallMessages = 50;
constexpr int kSmallDocs = 50;
constexpr int kSmallEvents = 100;
constexpr int kPerTx = 20000;
constexpr int kRounds = 11;
constexpr int kPerRound = 40;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Room {
  std::string slug;
  int64_t id = 0;
};

// Messages in threads of `thread_length` (each answering the one before), one "msg.new" event
// each, then docs with one "doc.updated" event each, then other events up to `events`; all
// written straight into the tables in large transactions, dated over the past day.
void seed(kiv::store::Store& store, const Room& room, int messages, int thread_length, int docs, int events) {
  double now = kiv::Now();
  int written = 0;
  auto ts = [&](int i, int total) { return now - 86400.0 + 86000.0 * i / std::max(total, 1); };
  for (int done = 0; done < messages; done += kPerTx)
    store.Write([&](kiv::store::Tx& tx) {
      int64_t thread = 0, previous = 0;
      for (int i = done; i < std::min(messages, done + kPerTx); ++i) {
        bool opens = i % thread_length == 0 || thread == 0;
        std::string sender = "agent" + std::to_string(i % 7);
        std::string body = "status " + std::to_string(i) + ": the parser passes its tests; next is the review";
        if (opens) {
          tx.exec("INSERT INTO messages(room_id, sender, recipients, kind, body, ts) VALUES (?,?,?,?,?,?)", room.id,
                  sender, "[\"*\"]", "note", body, ts(i, messages));
          thread = tx.lastId();
          tx.exec("UPDATE messages SET thread_id=? WHERE id=?", thread, thread);
        } else {
          tx.exec("INSERT INTO messages(room_id, thread_id, sender, recipients, kind, body, reply_to, ts) "
                  "VALUES (?,?,?,?,?,?,?,?)",
                  room.id, thread, sender, "[\"*\"]", "answer", body, previous, ts(i, messages));
        }
        previous = tx.lastId();
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
                room.id, ts(i, messages), sender, "msg.new", std::to_string(previous), "[\"*\"]",
                R"({"body":"status"})");
      }
    });
  written += messages;
  store.Write([&](kiv::store::Tx& tx) {
    for (int i = 0; i < docs; ++i) {
      std::string path = "notes/topic-" + std::to_string(i);
      tx.exec("INSERT INTO docs(room_id, path, version, data, actor, ts) VALUES (?,?,?,?,?,?)", room.id, path, 1,
              R"({"summary":"what was decided","owner":"agent1","open":["a","b"]})", "agent1", ts(i, docs));
      tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
              room.id, ts(i, docs), "agent1", "doc.updated", path, "[\"*\"]", R"({"version":1})");
    }
  });
  written += docs;
  for (int done = written; done < events; done += kPerTx)
    store.Write([&](kiv::store::Tx& tx) {
      for (int i = done; i < std::min(events, done + kPerTx); ++i)
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
                room.id, ts(i, events), "agent2", "status.set", "", "[\"*\"]", R"({"status":"testing"})");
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
  return r;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    kiv::testkit::TempDir data;
    kiv::bench::Seeder seeder(data.path() + "/data");
    auto& store = seeder.store();
    Room big{seeder.room("Long history")}, small{seeder.room("Fresh room")};
    for (Room* r : {&big, &small}) r->id = kiv::store::RoomBySlug(store, r->slug).ID;
    auto t0 = Clock::now();
    seed(store, big, kBigMessages, kThreadLength, kBigDocs, kBigEvents);
    std::printf("seeded %d events, %d messages and %d docs in %.1f s\n", kBigEvents, kBigMessages, kBigDocs,
                seconds(Clock::now() - t0));
    // 50 one-message threads and 50 docs: 100 events, and the same 50 rows on either page.
    seed(store, small, kSmallMessages, 1, kSmallDocs, kSmallEvents);

    int64_t user = store.Read([](kiv::store::Q& q) { return *q.one<int64_t>("SELECT id FROM users LIMIT 1"); });
    std::string session = kiv::store::CreateWebSession(store, user).ID;
    kiv::server::Config config;
    config.BaseURL = "http://127.0.0.1:9";
    auto server = kiv::server::Server::New(store, config);

    struct Series {
      const char* page;
      std::vector<double> big, small, ratio;
    } series[] = {{"threads"}, {"docs"}};
    auto time = [&](const std::string& path) {
      auto request = get(path, session);
      auto start = Clock::now();
      auto answer = server->Serve(request);
      double took = seconds(Clock::now() - start);
      if (answer.status != 200) throw std::runtime_error("GET " + path + ": status " + std::to_string(answer.status));
      return took;
    };
    for (auto& s : series) {  // warm the caches and check that both rooms answer
      for (int i = 0; i < 5; ++i) time("/r/" + big.slug + "/" + s.page), time("/r/" + small.slug + "/" + s.page);
    }
    for (int round = 0; round < kRounds; ++round) {
      for (auto& s : series) {
        std::vector<double> b, m;
        for (int i = 0; i < kPerRound; ++i) {
          b.push_back(time("/r/" + big.slug + "/" + s.page));
          m.push_back(time("/r/" + small.slug + "/" + s.page));
        }
        double mb = kiv::bench::median(b), ms = kiv::bench::median(m);
        s.big.push_back(mb);
        s.small.push_back(ms);
        s.ratio.push_back(mb / ms);
        std::printf("round %d %-8s big %.3f ms  small %.3f ms  ratio %.2f\n", round + 1, s.page, mb * 1e3, ms * 1e3,
                    mb / ms);
      }
    }
    std::printf("\nmedians over %d rounds of %d requests per room (target: ratio <= 2)\n", kRounds, kPerRound);
    std::printf("%-8s %12s %12s %8s\n", "page", "big room", "small room", "ratio");
    for (auto& s : series)
      std::printf("%-8s %9.3f ms %9.3f ms %8.2f\n", s.page, kiv::bench::median(s.big) * 1e3,
                  kiv::bench::median(s.small) * 1e3, kiv::bench::median(s.ratio));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pages_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
