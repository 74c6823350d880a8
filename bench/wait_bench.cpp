// End-to-end measurements against a real `kiv serve` on loopback:
//  (a) memory per idle long-poll with 5,000 waiting in one room, and the time until all of
//      them have their answer after one message to everyone;
//  (b) wake-up latency of one waiting long-poll, beside plain GET round trips, in series of
//      rounds whose p99s give the median, and beside the machine's own floor for a round's
//      wake-ups of sleeping threads;
//  (c) messages sent per second over 64 keep-alive connections by 1,000 agents, against plain
//      SQLite writing the same rows in the same run, and with a fresh Idempotency-Key on every
//      send against without one.
// Every loop is bounded in count and in time.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "raw_sqlite.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::bench::Agent;
using kiv::bench::Answer;
using kiv::bench::Client;
using kiv::bench::Clock;
using kiv::bench::roundTrip;
using kiv::bench::portOf;
using kiv::bench::Seeder;
using kiv::testkit::ServerProcess;

constexpr int kWaiters = 5000;
constexpr int kWaitAgents = 125;  // 40 long-polls each per round, under the burst of 60
constexpr int kFanoutRounds = 3;
constexpr int kWakeRounds = 1000;
constexpr int kWakeSeries = 5;  // of kWakeRounds each: the figures are the series' medians
constexpr int kSendConnections = 64;
constexpr int kSendRooms = 50;
constexpr int kAgentsPerSendRoom = 20;  // the default agent limit of a room
constexpr int kSendRounds = 6;  // each order of the three runs once
constexpr auto kSendSpan = 2s;
constexpr auto kRawSpan = 1500ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// VmRSS of the process in KiB.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// User plus system CPU time of this process, in seconds.
double ownCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User plus system CPU time of the process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int64_t lastSeq(const Answer& a) {
  auto json = nlohmann::json::parse(a.body, nullptr, false);
  if (json.is_discarded() || !json.contains("last_seq")) return -1;
  return json["last_seq"].get<int64_t>();
}

// Waits until the server has used no CPU for 300 ms (every request it was sent is parked),
// at most 30 s.
void settle(int pid, Client& client) {
  auto limit = Clock::now() + 30s;
  double last = cpuSeconds(pid);
  int quiet = 0;
  while (quiet < 3 && Clock::now() < limit) {
    client.runFor(100ms);
    double now = cpuSeconds(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

// A server with one room of waiting agents and one more agent that sends to everyone.
struct WaitRoom {
  ServerProcess server;
  std::string slug;
  std::vector<Agent> waiters;
  Agent firer;

  WaitRoom() {
    Seeder seeder(server.dataDir() + "/data");
    slug = seeder.room("wait bench");
    waiters = seeder.agents(slug, "w", kWaitAgents);
    firer = seeder.agents(slug, "fire", 1).front();
  }
  std::string events() const { return "/v1/r/" + slug + "/events"; }
  std::string messages() const { return "/v1/r/" + slug + "/messages"; }
};

// With KIV_BENCH_PERF set to a file name, `perf record -g` samples the server while a
// measurement runs; the profile is left in that file name plus the measurement's suffix.
class Profile {
 public:
  Profile(int pid, const std::string& suffix) {
    const char* out = std::getenv("KIV_BENCH_PERF");
    if (!out || !*out) return;
    std::string file = out + suffix;
    std::string target = std::to_string(pid);
    perf_ = ::fork();
    if (perf_ == 0) {
      ::execlp("perf", "perf", "record", "-q", "-g", "-o", file.c_str(), "-p", target.c_str(), nullptr);
      ::_exit(127);
    }
    std::this_thread::sleep_for(300ms);  // perf attaches
  }
  ~Profile() {
    if (perf_ <= 0) return;
    ::kill(perf_, SIGINT);
    int status = 0;
    ::waitpid(perf_, &status, 0);
  }

 private:
  pid_t perf_ = -1;
};

struct FanOutFigures {
  double kib_per_waiter = 0;
  double fan_out_ms = 0;
  double post_ms = 0;
};

// (a), one round on a fresh server, so that memory the allocator kept from an earlier round
// cannot hide the waiters' cost.
std::optional<FanOutFigures> fanOutRound(int round) {
  WaitRoom room;
  const int pid = room.server.pid();
  Client client(portOf(room.server));
  int control = client.open();
  // Warm up every path the measurement uses, so that one-off allocations are not counted.
  for (const auto& a : room.waiters) roundTrip(client, control, kiv::bench::Get(room.events() + "?wait=0", a.token), 10s);
  roundTrip(client, control, kiv::bench::Post(room.messages(), room.firer.token, R"({"to":["all"],"body":"warm up"})"), 10s);
  int64_t head = lastSeq(roundTrip(client, control, kiv::bench::Get(room.events() + "?wait=0", room.firer.token), 10s));
  std::this_thread::sleep_for(3s);  // the agents' buckets fill up again

  settle(pid, client);
  long idle = rssKiB(pid);
  std::vector<int> conns;
  for (int i = 0; i < kWaiters; ++i) {
    conns.push_back(client.open());
    if (i % 250 == 249) client.runFor(2ms);  // let the server accept as they come
  }
  settle(pid, client);
  long connected = rssKiB(pid);

  int answered = 0, matched = 0, failed = 0;
  Clock::time_point last_answer;
  for (int i = 0; i < kWaiters; ++i) {
    const Agent& a = room.waiters[i % room.waiters.size()];
    std::string target = room.events() + "?since=" + std::to_string(head) + "&wait=55&on=" + (i % 2 ? "msg" : "@me");
    client.send(conns[i], kiv::bench::Get(target, a.token), [&](const Answer& answer) {
      ++answered;
      if (answer.status != 200) ++failed;
      else if (answer.body.find("\"msg.new\"") != std::string::npos) ++matched;
      last_answer = answer.at;
    });
    if (i % 250 == 249) client.runFor(2ms);
  }
  settle(pid, client);
  long waiting = rssKiB(pid);
  int early = answered;

  Answer post;
  bool posted = false;
  double cpu0 = 0, own0 = 0;
  Clock::time_point start;
  bool complete = false;
  {
    Profile profile(pid, ".fanout" + std::to_string(round + 1));
    cpu0 = cpuSeconds(pid);
    own0 = ownCpuSeconds();
    start = Clock::now();
    client.send(control, kiv::bench::Post(room.messages(), room.firer.token, R"({"to":["all"],"body":"fan-out"})"),
                [&](const Answer& a) {
                  post = a;
                  posted = true;
                });
    complete = client.run([&] { return posted && answered == kWaiters; }, Clock::now() + 20s);
  }
  if (!complete) {
    std::printf("round %d: only %d of %d answered within 20 s (POST %d)\n", round + 1, answered, kWaiters, post.status);
    return std::nullopt;  // the client goes with its pending callbacks
  }
  double fan_cpu = cpuSeconds(pid) - cpu0, own_cpu = ownCpuSeconds() - own0;
  FanOutFigures f;
  f.kib_per_waiter = static_cast<double>(waiting - idle) / kWaiters;
  f.fan_out_ms = ms(last_answer - start);
  f.post_ms = ms(post.at - start);
  std::printf("round %d: RSS idle %ld KiB, %d connections open %ld KiB (%.2f KiB each), all waiting %ld KiB: "
              "%.2f KiB per waiter; POST %d answered in %.2f ms; all %d answered in %.1f ms (%d with the message, "
              "%d failed, %d before it); CPU during the fan-out: server %.0f ms, this client %.0f ms\n",
              round + 1, idle, kWaiters, connected, static_cast<double>(connected - idle) / kWaiters, waiting,
              f.kib_per_waiter, post.status, f.post_ms, answered, f.fan_out_ms, matched, failed, early, fan_cpu * 1000,
              own_cpu * 1000);
  return f;
}

void fanOut() {
  std::printf("\n(a) %d idle long-polls in one room, woken by one message to everyone\n", kWaiters);
  std::vector<double> kib, fan, post;
  for (int round = 0; round < kFanoutRounds; ++round) {
    auto f = fanOutRound(round);
    if (!f) return;
    kib.push_back(f->kib_per_waiter);
    fan.push_back(f->fan_out_ms);
    post.push_back(f->post_ms);
  }
  using kiv::bench::median;
  std::printf("median: %.2f KiB per waiter (target <= 4), fan-out %.1f ms (target <= 200), POST answered in %.2f ms\n",
              median(kib), median(fan), median(post));
}

// The machine's own floor for (b): two threads that take turns, each waking the other, with a
// pause before each turn as between the steps of a round; both on one core, or each on a core
// of its own. A round wakes a sleeping thread four times or more (the server's io thread, a
// worker, the io thread again, the client), and on a virtual machine a wake-up that has to
// bring an idle core back may take a millisecond or more. Returns each turn's time in ms, or
// nothing when the process has one core only.
std::vector<double> wakeFloor(bool across, int turns) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cores.push_back(c);
  if (cores.size() < 2) return {};
  auto pin = [](int core) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  };
  std::mutex mu;
  std::condition_variable cv;
  int ball = 0;  // odd: the other thread's turn
  std::vector<double> times;
  std::thread other([&] {
    pin(cores[across ? 1 : 0]);
    for (int i = 0; i < turns; ++i) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ball % 2 == 1; });
      ++ball;
      lock.unlock();
      cv.notify_all();
    }
  });
  std::thread self([&] {
    pin(cores[0]);
    for (int i = 0; i < turns; ++i) {
      std::this_thread::sleep_for(1ms);
      auto start = Clock::now();
      {
        std::lock_guard lock(mu);
        ++ball;
      }
      cv.notify_all();
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ball % 2 == 0; });
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  });
  self.join();
  other.join();
  return times;
}

// The samples in ms, each after a space.
std::string listed(const std::vector<double>& samples) {
  std::string out;
  for (double v : samples) out += fmt::format(" {:.3f}", v);
  return out;
}

double shareOver(const std::vector<double>& samples, double limit) {
  if (samples.empty()) return 0;
  auto over = std::count_if(samples.begin(), samples.end(), [limit](double v) { return v > limit; });
  return 100.0 * static_cast<double>(over) / static_cast<double>(samples.size());
}

// (b) Wake-up latency: one waiter, another agent posts to it; beside plain GET round trips.
void wakeUp() {
  WaitRoom room;
  const ServerProcess& server = room.server;
  const std::string& slug = room.slug;
  const std::vector<Agent>& agents = room.waiters;
  std::printf("\n(b) wake-up latency, %d series of %d rounds\n", kWakeSeries, kWakeRounds);
  Client client(portOf(server));
  int waiter_conn = client.open(), sender_conn = client.open(), base_conn = client.open();
  const std::string events = "/v1/r/" + slug + "/events";
  const std::string messages = "/v1/r/" + slug + "/messages";
  int64_t position = lastSeq(roundTrip(client, base_conn, kiv::bench::Get(events + "?wait=0", agents[0].token), 10s));
  std::vector<double> wake, post_rtt, after_post, healthz, whoami;
  std::vector<double> series_wake_p99, series_post_p99, series_floor_p99;  // one per series
  std::vector<double> floor_turns;
  int early = 0, missed = 0;
  auto limit = Clock::now() + 120s;
  const size_t n = agents.size();
  size_t series_start = 0;
  for (int i = 0; i < kWakeSeries * kWakeRounds && Clock::now() < limit; ++i) {
    if (i % kWakeRounds == 0) {
      auto floor = wakeFloor(true, kWakeRounds);
      if (!floor.empty()) series_floor_p99.push_back(kiv::bench::quantile(floor, 0.99));
      floor_turns.insert(floor_turns.end(), floor.begin(), floor.end());
    }
    const Agent& waiter = agents[i % n];
    const Agent& sender = agents[(i + n / 2) % n];
    auto t = Clock::now();
    Answer h = roundTrip(client, base_conn, kiv::bench::Get("/healthz"), 10s);
    if (h.status == 200) healthz.push_back(ms(h.at - t));
    t = Clock::now();
    Answer w = roundTrip(client, base_conn, kiv::bench::Get("/v1/r/" + slug + "/whoami", agents[(i + 7) % n].token), 10s);
    if (w.status == 200) whoami.push_back(ms(w.at - t));

    Answer woke, sent;
    bool woke_done = false, sent_done = false;
    client.send(waiter_conn,
                kiv::bench::Get(events + "?since=" + std::to_string(position) + "&wait=10&on=@me", waiter.token),
                [&](const Answer& a) {
                  woke = a;
                  woke_done = true;
                });
    // Give the server time to park the long-poll before the message goes out.
    client.run([&] { return woke_done; }, Clock::now() + 2ms);
    if (woke_done) ++early;
    std::string body = R"({"to":[")" + waiter.name + R"("],"body":"ping )" + std::to_string(i) + R"("})";
    auto start = Clock::now();
    client.send(sender_conn, kiv::bench::Post(messages, sender.token, body), [&](const Answer& a) {
      sent = a;
      sent_done = true;
    });
    client.run([&] { return woke_done && sent_done; }, Clock::now() + 15s);
    int64_t seq = lastSeq(woke);
    if (woke.status != 200 || woke.body.find("\"msg.new\"") == std::string::npos || sent.status != 201) {
      ++missed;
      if (missed <= 3) std::printf("round %d: waiter %d %s; sender %d %s\n", i, woke.status, woke.body.c_str(),
                                   sent.status, sent.body.c_str());
    } else {
      wake.push_back(ms(woke.at - start));
      post_rtt.push_back(ms(sent.at - start));
      after_post.push_back(ms(woke.at - sent.at));
    }
    if (seq > position) position = seq;
    if ((i + 1) % kWakeRounds == 0 && wake.size() > series_start) {
      std::vector<double> w(wake.begin() + series_start, wake.end()), p(post_rtt.begin() + series_start, post_rtt.end());
      series_wake_p99.push_back(kiv::bench::quantile(w, 0.99));
      series_post_p99.push_back(kiv::bench::quantile(p, 0.99));
      series_start = wake.size();
    }
  }
  using kiv::bench::median;
  using kiv::bench::quantile;
  double base = median(healthz), base_who = median(whoami);
  std::printf("GET /healthz round trip: median %.3f ms, p99 %.3f ms (%zu)\n", base, quantile(healthz, 0.99),
              healthz.size());
  std::printf("GET whoami round trip:   median %.3f ms, p99 %.3f ms (%zu)\n", base_who, quantile(whoami, 0.99),
              whoami.size());
  std::printf("POST messages answered:  median %.3f ms, p99 %.3f ms\n", median(post_rtt), quantile(post_rtt, 0.99));
  std::printf("wake-up (POST start -> waiter answered): median %.3f ms, p99 %.3f ms, max %.3f ms over all %zu rounds;"
              " %d answered before the POST, %d failed\n",
              median(wake), quantile(wake, 0.99), quantile(wake, 1.0), wake.size(), early, missed);
  std::printf("wake-up p99 of each series of %d rounds (ms):%s; median %.3f ms (target <= 1 ms); POST answered p99,"
              " median of the series: %.3f ms\n",
              kWakeRounds, listed(series_wake_p99).c_str(), median(series_wake_p99), median(series_post_p99));
  std::printf("waiter answered after the POST's own answer by: median %.3f ms, p99 %.3f ms; rounds over 1 ms: %.2f%%\n",
              median(after_post), quantile(after_post, 0.99), shareOver(wake, 1.0));
  std::printf("ratio wake-up / healthz: median %.1f, p99 %.1f; wake-up / whoami: median %.1f\n", median(wake) / base,
              quantile(wake, 0.99) / quantile(healthz, 0.99), median(wake) / base_who);
  if (!series_floor_p99.empty()) {
    auto one_core = wakeFloor(false, kWakeRounds);
    std::printf("machine floor, two threads waking each other across two cores before each series, p99 (ms):%s;"
                " median %.3f ms; turns over 0.5 ms: %.2f%%; on one core: p99 %.3f ms\n",
                listed(series_floor_p99).c_str(), median(series_floor_p99), shareOver(floor_turns, 0.5), quantile(one_core, 0.99));
  }
}

// (c) Messages per second over 64 connections, against plain SQLite writing the same rows,
// and sends that carry a fresh Idempotency-Key against sends without one.
void sendRate() {
  std::printf("\n(c) messages sent over %d keep-alive connections by %d agents in %d rooms\n", kSendConnections,
              kSendRooms * kAgentsPerSendRoom, kSendRooms);
  // The rooms' daily message limit must not refuse what the rounds send.
  ServerProcess server(std::map<std::string, std::string>{{"KIV_MESSAGES_PER_DAY", "100000000"}});
  struct Sender {
    std::string slug;
    Agent agent;
    std::string to;
  };
  std::vector<Sender> senders;
  {
    Seeder seeder(server.dataDir() + "/data");
    for (int r = 0; r < kSendRooms; ++r) {
      std::string slug = seeder.room("send " + std::to_string(r));
      auto agents = seeder.agents(slug, "s", kAgentsPerSendRoom);
      for (int i = 0; i < kAgentsPerSendRoom; ++i)
        senders.push_back({slug, agents[i], agents[(i + 1) % kAgentsPerSendRoom].name});
    }
  }
  // Spread each room's agents over time, so that one agent's requests are far apart.
  std::vector<Sender> order;
  for (int i = 0; i < kAgentsPerSendRoom; ++i)
    for (int r = 0; r < kSendRooms; ++r) order.push_back(senders[r * kAgentsPerSendRoom + i]);

  kiv::testkit::TempDir raw_dir;
  kiv::bench::RawDb raw(raw_dir.path() + "/raw.db");
  const std::string raw_payload =
      R"({"id":1,"kind":"note","preview":"status: the build of the parser passed","reply_to":null,"thread":1})";

  Client client(portOf(server));
  std::vector<int> conns;
  for (int i = 0; i < kSendConnections; ++i) conns.push_back(client.open());

  // One round's bookkeeping; it outlives the rounds, since answers arrive through callbacks.
  struct SendState {
    int in_flight = 0;
    int sent_ok = 0;
    bool keyed = false;
    std::map<int, int> statuses;
    Clock::time_point start, end, last;
  } state;
  size_t next = 0;
  // Sends the next agent's message on the connection; each answer before the round's end
  // sends the next one. A keyed round gives every request a key never used before.
  std::function<void(int)> issue = [&](int conn) {
    const Sender& s = order[next++ % order.size()];
    std::string body = R"({"to":[")" + s.to + R"("],"body":"status )" + std::to_string(next) +
                       R"(: the build of the parser passed"})";
    std::string key = state.keyed ? "Idempotency-Key: send-" + std::to_string(next) + "\r\n" : "";
    ++state.in_flight;
    client.send(conn, kiv::bench::Post("/v1/r/" + s.slug + "/messages", s.agent.token, body, key),
                [&, conn](const Answer& a) {
                  --state.in_flight;
                  ++state.statuses[a.status];
                  if (a.status == 201) ++state.sent_ok;
                  state.last = a.at;
                  if (a.at < state.end && a.status != 0) issue(conn);
                });
  };
  auto rawRound = [&] {
    int64_t n = 0;
    auto start = Clock::now(), end = start + kRawSpan;
    while (Clock::now() < end) {
      raw.messageTx(1 + n % kSendRooms, "s1", R"(["s2"])", "status " + std::to_string(n) + ": the build passed",
                    raw_payload);
      ++n;
    }
    return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::vector<double> cpu_per_msg, cpu_per_keyed;
  // Gives messages per second, or -1 when sends stayed unanswered.
  std::map<bool, int> profiled;  // rounds run of each kind
  auto serverRound = [&](bool keyed) {
    Profile profile(server.pid(), (keyed ? ".keyed" : ".plain") + std::to_string(++profiled[keyed]));
    state = SendState{};
    state.keyed = keyed;
    double cpu0 = cpuSeconds(server.pid());
    state.start = Clock::now();
    state.end = state.start + kSendSpan;
    state.last = state.start;
    for (int c : conns) issue(c);
    if (!client.run([&] { return state.in_flight == 0; }, state.end + 10s)) return -1.0;
    double seconds = std::chrono::duration<double>(state.last - state.start).count();
    (keyed ? cpu_per_keyed : cpu_per_msg).push_back((cpuSeconds(server.pid()) - cpu0) / state.sent_ok * 1e6);
    return state.sent_ok / seconds;
  };
  auto codes = [&] {
    std::string out;
    for (auto [status, count] : state.statuses) out += fmt::format(" {}x{}", status, count);
    return out;
  };

  std::vector<double> plain_rates, keyed_rates, raw_rates, raw_ratios, key_ratios;
  for (int round = 0; round < kSendRounds; ++round) {
    // Each round runs the three in another order, so that none always meets another's
    // checkpoint or always finds the database bigger than another did.
    static constexpr int kOrders[6][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}, {2, 0, 1}, {1, 0, 2}};
    double plain = 0, keyed = 0, r = 0;
    std::string plain_codes, keyed_codes;
    for (int k = 0; k < 3; ++k) {
      switch (kOrders[round % 6][k]) {
        case 0:
          r = rawRound();
          break;
        case 1:
          plain = serverRound(false);
          plain_codes = codes();
          break;
        case 2:
          keyed = serverRound(true);
          keyed_codes = codes();
          break;
      }
      if (plain < 0 || keyed < 0) {
        std::printf("round %d: %d sends still unanswered 10 s after the end; stopping\n", round + 1, state.in_flight);
        return;
      }
    }
    plain_rates.push_back(plain);
    keyed_rates.push_back(keyed);
    raw_rates.push_back(r);
    raw_ratios.push_back(plain / r);
    key_ratios.push_back(keyed / plain);
    std::printf("round %d: server %.0f msg/s (answers:%s; CPU %.0f us per message), with a key %.0f msg/s "
                "(answers:%s; CPU %.0f us), raw SQLite %.0f txn/s; server/raw %.2f, keyed/plain %.2f\n",
                round + 1, plain, plain_codes.c_str(), cpu_per_msg.back(), keyed, keyed_codes.c_str(),
                cpu_per_keyed.back(), r, plain / r, keyed / plain);
  }
  using kiv::bench::median;
  std::printf("median: server %.0f msg/s, raw %.0f txn/s, ratio of medians %.2f, median of paired ratios %.2f "
              "(target >= 0.6); server CPU %.0f us per message\n",
              median(plain_rates), median(raw_rates), median(plain_rates) / median(raw_rates), median(raw_ratios),
              median(cpu_per_msg));
  std::printf("median: with an Idempotency-Key %.0f msg/s, without %.0f msg/s, ratio of medians %.2f, median of "
              "paired ratios %.2f (target >= 0.9); server CPU %.0f us per keyed message\n",
              median(keyed_rates), median(plain_rates), median(keyed_rates) / median(plain_rates), median(key_ratios),
              median(cpu_per_keyed));
}

}  // namespace

int main(int argc, char** argv) {
  kiv::bench::raiseFileLimit();  // the server inherits the limit
  std::string only = argc > 1 ? argv[1] : "";
  try {
    if (only.empty() || only == "a") fanOut();
    if (only.empty() || only == "b") wakeUp();
    if (only.empty() || only == "c") sendRate();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wait_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
