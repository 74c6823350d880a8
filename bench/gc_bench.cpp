// How long API writes wait while the operator's maintenance runs beside a live server.
//
// A real `kiv serve` holds a store of KIV_BENCH_GC_EVENTS events (a quarter of them older than the
// events' age limit), KIV_BENCH_GC_CHUNKS chunk rows (half of them, with their blobs and files,
// unreferenced and two days old) and a room deleted eight days ago that owns KIV_BENCH_GC_PURGED
// rows. Ten agents post messages over HTTP, one every 10 ms, and each post's time to its
// answer is recorded:
//   (a) with nothing else running: the baseline;
//   (b) while `kiv admin maintain` runs (collection in short transactions, then the backup);
//   (c) while a collection of the same garbage runs as one write transaction, the other way
//       the collection can run, in a process of its own.
// Target: no post waits more than 250 ms during (b).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "http_client.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "store/gc.hpp"
#include "store/rooms.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::bench::Agent;
using kiv::bench::Answer;
using kiv::bench::Client;
using kiv::bench::Clock;
namespace fs = std::filesystem;

constexpr double kDay = 86400;
constexpr auto kWriteEvery = 10ms;
constexpr double kTargetMs = 250;

int64_t envSize(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string sha(const std::string& seed) { return kiv::store::Sha256Hex(seed); }

// Adds garbage for one collection: a room deleted 8 days ago owning `purged` rows, `old_events`
// events 61 days old in the live room, and `chunks` chunk rows of the live room, half of them
// (with the blobs that list them) unreferenced and two days old, the other half listed by blobs
// that file versions name. Every chunk gets a file; the unreferenced ones' files are old.
void seedGarbage(kiv::store::Store& store, const std::string& data, int64_t live, const std::string& tag,
                 int64_t purged, int64_t old_events, int64_t chunks) {
  double now = kiv::Now();
  constexpr int64_t kPerTx = 50000;
  // The purged room: half events, a fifth messages with as many recipient rows, a tenth reads.
  int64_t owner = store.Read([&](kiv::store::Q& q) { return *q.one<int64_t>("SELECT id FROM users LIMIT 1"); });
  int64_t gone = store.Write([&](kiv::store::Tx& tx) {
    tx.exec("INSERT INTO rooms(slug, name, owner_id, quota_bytes, created_at, deleted_at) VALUES (?,?,?,?,?,?)",
            "gone-" + tag, "gone", owner, int64_t{1} << 30, now - 30 * kDay, now - 8 * kDay);
    int64_t id = tx.lastId();
    tx.exec("INSERT INTO actors(room_id, name, kind, created_at) VALUES (?,?,?,?)", id, "bot", "agent", now);
    return id;
  });
  int64_t actor = store.Read([&](kiv::store::Q& q) {
    return *q.one<int64_t>("SELECT id FROM actors WHERE room_id=?", gone);
  });
  int64_t events = purged / 2, messages = purged / 5, reads = purged / 10;
  for (int64_t done = 0; done < events; done += kPerTx)
    store.Write([&](kiv::store::Tx& tx) {
      for (int64_t i = done; i < std::min(events, done + kPerTx); ++i)
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
                gone, now - 9 * kDay, "bot", "message.posted", "msg", "[\"*\"]", R"({"body":"an old message"})");
    });
  for (int64_t done = 0; done < messages; done += kPerTx)
    store.Write([&](kiv::store::Tx& tx) {
      for (int64_t i = done; i < std::min(messages, done + kPerTx); ++i) {
        tx.exec("INSERT INTO messages(room_id, sender, recipients, kind, body, ts) VALUES (?,?,?,?,?,?)", gone, "bot",
                "[\"ann\"]", "note", "an old message", now - 9 * kDay);
        int64_t msg = tx.lastId();
        tx.exec("INSERT INTO message_recipients(room_id, name, message_id) VALUES (?,?,?)", gone, "ann", msg);
        if (i < reads) tx.exec("INSERT INTO reads(message_id, actor_id) VALUES (?,?)", msg, actor);
      }
    });
  for (int64_t done = 0; done < old_events; done += kPerTx)
    store.Write([&](kiv::store::Tx& tx) {
      for (int64_t i = done; i < std::min(old_events, done + kPerTx); ++i)
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
                live, now - 61 * kDay, "w0", "message.posted", "msg", "[\"*\"]", R"({"body":"an old message"})");
    });
  // Blobs of ten chunks; even blobs are named by a file version, odd ones by nothing.
  constexpr int64_t kChunksPerBlob = 10;
  for (int64_t done = 0; done < chunks; done += kPerTx)
    store.Write([&](kiv::store::Tx& tx) {
      std::vector<std::string> list;
      for (int64_t i = done; i < std::min(chunks, done + kPerTx); ++i) {
        int64_t blob = i / kChunksPerBlob;
        bool garbage = blob % 2 == 1;
        double ts = garbage ? now - 2 * kDay : now;
        std::string c = sha(tag + "-chunk-" + std::to_string(i));
        tx.exec("INSERT INTO chunks(room_id, sha, size, ts) VALUES (?,?,?,?)", live, c, 1000, ts);
        list.push_back(c);
        std::string path = data + "/chunks/" + c.substr(0, 2);
        fs::create_directories(path);
        path += "/" + c;
        std::ofstream(path) << 'x';
        if (garbage) {
          struct timespec times[2] = {{static_cast<time_t>(ts), 0}, {static_cast<time_t>(ts), 0}};
          ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        if (list.size() == kChunksPerBlob) {
          std::string b = sha(tag + "-blob-" + std::to_string(blob));
          tx.exec("INSERT INTO blobs(room_id, sha, size, chunks, kind, actor, ts) VALUES (?,?,?,?,?,?,?)", live, b,
                  1000 * kChunksPerBlob, kiv::store::toJSON(list), "file", "w0", ts);
          if (!garbage)
            tx.exec("INSERT INTO files(room_id, path, version, sha, size, actor, ts) VALUES (?,?,?,?,?,?,?)", live,
                    tag + "/" + std::to_string(blob), 1, b, 1000 * kChunksPerBlob, "w0", ts);
          list.clear();
        }
      }
    });
}

// Fresh events of the live room, as its history.
void seedEvents(kiv::store::Store& store, int64_t live, int64_t count) {
  double now = kiv::Now();
  for (int64_t done = 0; done < count; done += 50000)
    store.Write([&](kiv::store::Tx& tx) {
      for (int64_t i = done; i < std::min(count, done + 50000); ++i)
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
                live, now - 30 * kDay, "w0", "message.posted", "msg", "[\"*\"]", R"({"body":"a message"})");
    });
}

struct Waits {
  std::vector<double> ms;
  int failed = 0;
};

// Posts a message every kWriteEvery, round robin over the agents, until `stop`; one
// connection per agent, one post in flight at a time.
class Writer {
 public:
  Writer(int port, std::string slug, std::vector<Agent> agents)
      : port_(port), slug_(std::move(slug)), agents_(std::move(agents)) {}

  Waits run(const std::atomic<bool>& stop) {
    Client client(port_);
    std::vector<int> conns;
    for (size_t i = 0; i < agents_.size(); ++i) conns.push_back(client.open());
    Waits waits;
    auto next = Clock::now();
    for (size_t n = 0; !stop.load(); ++n) {
      std::this_thread::sleep_until(next);
      next += kWriteEvery;
      size_t i = n % agents_.size();
      std::string body = R"({"to":["all"],"body":"status )" + std::to_string(n) + R"("})";
      bool done = false;
      Answer answer;
      auto start = Clock::now();
      client.send(conns[i], kiv::bench::Post("/v1/r/" + slug_ + "/messages", agents_[i].token, body),
                  [&](const Answer& a) {
                    answer = a;
                    done = true;
                  });
      client.run([&] { return done; }, Clock::now() + 30s);
      if (!done || answer.status / 100 != 2) {
        ++waits.failed;
        if (waits.failed <= 3) fmt::print(stderr, "post failed: {} {}\n", answer.status, answer.body.substr(0, 200));
        continue;
      }
      waits.ms.push_back(ms(answer.at - start));
      if (Clock::now() > next) next = Clock::now();
    }
    return waits;
  }

 private:
  int port_;
  std::string slug_;
  std::vector<Agent> agents_;
};

void report(const char* what, const Waits& w, double seconds) {
  int over = 0;
  for (double v : w.ms)
    if (v > kTargetMs) ++over;
  fmt::print("{:<44} {:>6} posts in {:>6.1f} s  p50 {:>6.2f} ms  p99 {:>7.2f} ms  max {:>7.1f} ms  >{:.0f} ms: {}  failed: {}\n",
             what, w.ms.size(), seconds, kiv::bench::median(w.ms), kiv::bench::quantile(w.ms, 0.99),
             kiv::bench::quantile(w.ms, 1.0), kTargetMs, over, w.failed);
  std::fflush(stdout);
}

// Runs the command with the writer posting beside it; prints each output line with the time it
// appeared. Gives the writer's waits and the command's duration.
std::pair<Waits, double> besideWriter(Writer& writer, const std::string& command) {
  std::atomic<bool> stop{false};
  Waits waits;
  std::thread posting([&] { waits = writer.run(stop); });
  std::this_thread::sleep_for(500ms);
  auto start = Clock::now();
  FILE* out = ::popen(command.c_str(), "r");
  char line[4096];
  while (out && std::fgets(line, sizeof line, out)) {
    fmt::print("    {:>7.2f} s  {}", ms(Clock::now() - start) / 1000, line);
    std::fflush(stdout);
  }
  int status = out ? ::pclose(out) : -1;
  double seconds = ms(Clock::now() - start) / 1000;
  if (status != 0) fmt::print("    command exited with status {}\n", status);
  std::this_thread::sleep_for(500ms);
  stop = true;
  posting.join();
  return {waits, seconds};
}

int collectInOneTransaction(const std::string& data) {
  auto store = kiv::store::Store::Open(data, int64_t{1} << 40, kiv::bench::Seeder::roomy());
  auto r = kiv::store::GC(*store, kDay, kiv::store::GCPacing{true});
  std::printf("gc: {Rooms:%lld Blobs:%lld Chunks:%lld Events:%lld ChunkFiles:%lld}\n", static_cast<long long>(r.Rooms),
              static_cast<long long>(r.Blobs), static_cast<long long>(r.Chunks), static_cast<long long>(r.Events),
              static_cast<long long>(r.ChunkFiles));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one-transaction") return collectInOneTransaction(argv[2]);

  int64_t events = envSize("KIV_BENCH_GC_EVENTS", 1000000);
  int64_t chunks = envSize("KIV_BENCH_GC_CHUNKS", 100000);
  int64_t purged = envSize("KIV_BENCH_GC_PURGED", 200000);
  double idle_s = static_cast<double>(envSize("KIV_BENCH_GC_IDLE_S", 5));
  fmt::print("store: {} events ({} older than 60 days), {} chunk rows (half unreferenced), a purged room of {} rows\n",
             events, events / 4, chunks, purged);

  kiv::bench::raiseFileLimit();
  kiv::testkit::ServerProcess server(std::map<std::string, std::string>{{"KIV_MESSAGES_PER_DAY", "100000000"}});
  std::string data = server.dataDir() + "/data";
  std::string slug;
  std::vector<Agent> agents;
  auto seed_start = Clock::now();
  {
    kiv::bench::Seeder seeder(data);
    slug = seeder.room("live");
    agents = seeder.agents(slug, "w", 10);
    int64_t live = kiv::store::RoomBySlug(seeder.store(), slug).ID;
    seedEvents(seeder.store(), live, events - events / 4);
    seedGarbage(seeder.store(), data, live, "a", purged, events / 4, chunks);
  }
  fmt::print("seeded in {:.1f} s\n", ms(Clock::now() - seed_start) / 1000);

  Writer writer(kiv::bench::portOf(server), slug, agents);
  {
    std::atomic<bool> stop{false};
    Waits waits;
    std::thread posting([&] { waits = writer.run(stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
    stop = true;
    posting.join();
    report("(a) nothing else running", waits, idle_s);
  }

  fmt::print("(b) kiv admin maintain:\n");
  ::setenv("KIV_DATA", data.c_str(), 1);
  auto [maintain_waits, maintain_s] = besideWriter(writer, std::string(KIV_BINARY) + " admin maintain 1");
  report("(b) during kiv admin maintain (batches)", maintain_waits, maintain_s);

  seed_start = Clock::now();
  {
    kiv::bench::Seeder seeder(data);
    int64_t live = kiv::store::RoomBySlug(seeder.store(), slug).ID;
    seedGarbage(seeder.store(), data, live, "b", purged, events / 4, chunks);
  }
  fmt::print("garbage seeded again in {:.1f} s\n(c) one write transaction:\n", ms(Clock::now() - seed_start) / 1000);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  auto [one_waits, one_s] = besideWriter(writer, std::string(self) + " --one-transaction " + data);
  report("(c) during a collection in one transaction", one_waits, one_s);

  double batched_max = kiv::bench::quantile(maintain_waits.ms, 1.0);
  double one_max = kiv::bench::quantile(one_waits.ms, 1.0);
  fmt::print("longest wait: batches {:.1f} ms ({}), one transaction {:.1f} ms; ratio one/batches {:.1f}\n", batched_max,
             batched_max <= kTargetMs ? "within 250 ms" : "OVER 250 ms", one_max,
             batched_max > 0 ? one_max / batched_max : 0);
  return 0;
}
