// Read rates over 64 keep-alive connections against a real `kiv serve` on loopback: GET
// inbox?mark=0, GET unread, GET events?since=(head-10) and GET resume?peek=1 (the digest of the
// 20 events after the caller's cursor) in a room of 50,000 messages and as many events, each
// beside GET whoami in the same run and beside the same request in rooms of 100 messages. Every caller has exactly ten unread messages in either kind of room, each
// addressed to the same ten callers, so the answers are alike and only the room's size differs.
//
// The agents' rate limit (20 requests per second, burst 60) must never refuse: requests
// rotate over thousands of agents, and a round that met a 429 is reported and left out of the
// medians. Every loop is bounded in count and in time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "store/messages.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::bench::Agent;
using kiv::bench::Answer;
using kiv::bench::Client;
using kiv::bench::Clock;
using kiv::bench::roundTrip;

constexpr int kBigMessages = 50000;
constexpr int kBigCallers = 2000;
constexpr int kBystanders = 20;
constexpr int kUnreadEach = 10;
constexpr int kGroup = 10;  // callers addressed together
constexpr int kSmallRooms = 200;
constexpr int kSmallMessages = 100;
constexpr int kEventsBack = 10;
constexpr int kResumeNew = 20;  // events after every caller's resume cursor
constexpr int kConnections = 64;
constexpr int kRounds = 5;
constexpr auto kPhase = 1500ms;
constexpr auto kWarmPhase = 1000ms;
constexpr auto kDrain = 60s;  // the longest wait for the answers still due when a phase ends
constexpr double kAgentRate = 20;  // requests per second that one agent may make

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A body of some 100 to 200 bytes that differs from message to message.
std::string body(int n) {
  std::string text = "status " + std::to_string(n) + ": the build of the parser passed; the next step is ";
  static const char* const kSteps[] = {"the lexer tests", "a review of the error messages",
                                       "the benchmark of the read path under load", "docs"};
  text += kSteps[n % 4];
  if (n % 3 == 0) text += ", and after that the release notes for the next version need a careful look";
  return text;
}

std::string kindOf(int n) { return n % 7 == 0 ? "question" : "note"; }

// Whom a measurement calls as, and where.
struct Reader {
  std::string slug;
  Agent agent;
  int64_t head = 0;  // the room's newest event
};

struct Seeded {
  std::vector<Reader> big;    // the big room's callers
  std::vector<Reader> small;  // the small rooms' callers
};

// Callers come in groups of ten; each of a group's ten messages is addressed to the whole
// group, so that a room holds few messages to callers beside many between other agents.
std::vector<std::string> group(const std::vector<Agent>& callers, int g) {
  std::vector<std::string> names;
  for (int i = 0; i < kGroup; ++i) names.push_back(callers[g * kGroup + i].name);
  return names;
}

// The big room: bystanders who write to each other, then callers to whom bystanders write.
// Sending looks up all of the room's actors, so the callers join only when their messages are
// due.
void seedBig(kiv::bench::Seeder& seeder, Seeded& out) {
  std::string slug = seeder.room("read big");
  auto bystanders = seeder.agents(slug, "b", kBystanders);
  std::vector<kiv::store::Caller> senders;
  for (const auto& b : bystanders) senders.push_back(seeder.caller(b, slug));
  const int64_t room = senders.front().RoomID;
  const int groups = kBigCallers / kGroup;
  const int between = kBigMessages - groups * kUnreadEach;
  bool aged = true;
  for (int i = 0; i < between; ++i) {
    kiv::store::Send(seeder.store(), senders[i % kBystanders], {bystanders[(i + 1) % kBystanders].name}, body(i),
                     kindOf(i), std::nullopt);
    if (i % 1000 == 999 && aged) aged = seeder.ageMessages(room);
  }
  auto callers = seeder.agents(slug, "c", kBigCallers);
  for (int i = 0; i < groups * kUnreadEach; ++i)
    kiv::store::Send(seeder.store(), senders[i % kBystanders], group(callers, i % groups), body(i), kindOf(i),
                     std::nullopt);
  if (!aged) std::printf("note: the seeded messages could not be dated back; seeding took longer\n");
  for (const auto& c : callers) out.big.push_back({slug, c});
}

// Rooms of 100 messages: one sender writes ten messages to a group of ten callers and the
// others to one more agent.
void seedSmall(kiv::bench::Seeder& seeder, Seeded& out) {
  for (int r = 0; r < kSmallRooms; ++r) {
    std::string slug = seeder.room("read small " + std::to_string(r));
    auto others = seeder.agents(slug, "s", 2);
    auto sender = seeder.caller(others[0], slug);
    auto callers = seeder.agents(slug, "c", kGroup);
    for (int i = 0; i < kSmallMessages; ++i) {
      bool to_callers = i % (kSmallMessages / kUnreadEach) == kSmallMessages / kUnreadEach - 1;
      std::vector<std::string> to = to_callers ? group(callers, 0) : std::vector<std::string>{others[1].name};
      kiv::store::Send(seeder.store(), sender, to, body(i), kindOf(i), std::nullopt);
    }
    for (const auto& c : callers) out.small.push_back({slug, c});
  }
}

// Every caller of the rooms looked at the room just before its last kResumeNew events, all of
// them messages by others.
void placeCursors(kiv::bench::Seeder& seeder, const Seeded& seeded) {
  std::set<std::string> slugs;
  for (const auto* readers : {&seeded.big, &seeded.small})
    for (const auto& r : *readers) slugs.insert(r.slug);
  seeder.store().Write([&](kiv::store::Tx& tx) {
    for (const auto& slug : slugs)
      tx.exec(
          "INSERT OR REPLACE INTO cursors(actor_id, seq) SELECT a.id, (SELECT max(seq) FROM events e WHERE "
          "e.room_id=a.room_id) - ? FROM actors a JOIN rooms r ON r.id=a.room_id WHERE r.slug=?",
          kResumeNew, slug);
  });
}

nlohmann::json parsed(const Answer& a) {
  auto json = nlohmann::json::parse(a.body, nullptr, false);
  return json.is_discarded() ? nlohmann::json() : json;
}

// One kind of request for every reader, built once.
struct Endpoint {
  std::string name;
  std::function<std::string(const Reader&)> request;
  // Gives what is wrong with a reader's answer, or nothing when it is as seeded.
  std::function<std::string(const nlohmann::json&)> check;
};

std::vector<Endpoint> endpoints() {
  auto get = [](const std::string& path) {
    return [path](const Reader& r) { return kiv::bench::Get("/v1/r/" + r.slug + "/" + path, r.agent.token); };
  };
  auto count = [](const char* key, const char* what) {
    return [key, what](const nlohmann::json& j) -> std::string {
      const auto& v = j.is_object() && j.contains(key) ? j[key] : nlohmann::json();
      size_t n = v.is_array() ? v.size() : v.is_number_integer() ? v.get<size_t>() : size_t{0};
      return n == kUnreadEach ? "" : std::string(what) + " " + std::to_string(n) + " instead of 10";
    };
  };
  return {
      {"whoami", get("whoami"),
       [](const nlohmann::json& j) -> std::string { return j.contains("name") ? "" : "no name"; }},
      {"inbox?mark=0", get("inbox?mark=0"),
       [count](const nlohmann::json& j) {
         std::string wrong = count("messages", "messages")(j);
         return wrong.empty() ? count("unread", "unread")(j) : wrong;
       }},
      {"unread", get("unread"),
       [count](const nlohmann::json& j) {
         std::string wrong = count("ids", "ids")(j);
         return wrong.empty() ? count("unread", "unread")(j) : wrong;
       }},
      {"events?since=head-10",
       [](const Reader& r) {
         return kiv::bench::Get("/v1/r/" + r.slug + "/events?since=" + std::to_string(r.head - kEventsBack),
                                r.agent.token);
       },
       count("events", "events")},
      // The digest of the last kResumeNew events (the cursors were set just before them);
      // peeking, so that every round reads the same digest.
      {"resume?peek=1", get("resume?peek=1"),
       [count](const nlohmann::json& j) -> std::string {
         int64_t events = j.is_object() ? j.value("events", int64_t{0}) : 0;
         if (events != kResumeNew) return "events " + std::to_string(events) + " instead of 20";
         std::string wrong = count("messages", "messages")(j);
         return wrong.empty() ? count("unread", "unread")(j) : wrong;
       }},
  };
}

struct Phase {
  double rate = 0;  // answers of 200 per second
  int ok = 0;
  int refused = 0;  // 429
  std::map<int, int> others;
  bool drained = true;
};

// Keeps every connection busy with the requests in turn for the span, then waits for the
// answers still due; the rate counts from the first request to the last answer.
Phase drive(Client& client, const std::vector<int>& conns, const std::vector<std::string>& requests,
            Clock::duration span) {
  Phase phase;
  int in_flight = 0;
  size_t next = 0;
  auto start = Clock::now();
  auto end = start + span;
  auto last = start;
  std::function<void(int)> issue = [&](int conn) {
    ++in_flight;
    client.send(conn, requests[next++ % requests.size()], [&, conn](const Answer& a) {
      --in_flight;
      last = a.at;
      if (a.status == 200) ++phase.ok;
      else if (a.status == 429) ++phase.refused;
      else ++phase.others[a.status];
      if (a.at < end && a.status != 0) issue(conn);
    });
  };
  for (int c : conns) issue(c);
  phase.drained = client.run([&] { return in_flight == 0; }, end + kDrain);
  phase.rate = phase.ok / std::max(seconds(last - start), 1e-9);
  return phase;
}

// One measured request kind in one kind of room.
struct Series {
  std::string label;
  const Endpoint* endpoint;
  std::vector<std::string> requests;
  size_t readers = 0;
  std::vector<double> rates;  // valid rounds only
  double peak_per_agent = 0;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when the output goes to a file
  kiv::bench::raiseFileLimit();
  try {
    kiv::testkit::TempDir data;
    const std::string dir = data.path() + "/data";
    Seeded seeded;
    auto t0 = Clock::now();
    {
      kiv::bench::Seeder seeder(dir);
      seedBig(seeder, seeded);
      auto t1 = Clock::now();
      std::printf("seeded a room of %d messages (%d callers with %d unread each, %d bystanders) in %.1f s\n",
                  kBigMessages, kBigCallers, kUnreadEach, kBystanders, seconds(t1 - t0));
      seedSmall(seeder, seeded);
      std::printf("seeded %d rooms of %d messages (%d callers each) in %.1f s\n", kSmallRooms, kSmallMessages,
                  kGroup, seconds(Clock::now() - t1));
      placeCursors(seeder, seeded);
    }
    kiv::testkit::ServerProcess server(std::map<std::string, std::string>{
        {"KIV_DATA", dir}, {"KIV_AGENTS_PER_ROOM", "100000"}, {"KIV_MESSAGES_PER_DAY", "100000000"}});
    Client client(kiv::bench::portOf(server));
    int control = client.open();

    // Every room's head, asked the way a client asks it; then one check per kind of request
    // and kind of room that the answers are what was seeded.
    std::map<std::string, int64_t> heads;
    for (auto* readers : {&seeded.big, &seeded.small})
      for (auto& r : *readers) {
        auto [it, fresh] = heads.try_emplace(r.slug, 0);
        if (fresh) {
          auto json = parsed(roundTrip(client, control, kiv::bench::Get("/v1/r/" + r.slug + "/events", r.agent.token)));
          it->second = json.value("last_seq", int64_t{0});
        }
        r.head = it->second;
      }
    const auto kinds = endpoints();
    bool as_seeded = true;
    for (const auto& e : kinds)
      for (const auto* readers : {&seeded.big, &seeded.small}) {
        const Reader& r = readers->front();
        Answer a = roundTrip(client, control, e.request(r));
        std::string wrong = a.status == 200 ? e.check(parsed(a)) : "status " + std::to_string(a.status);
        if (!wrong.empty()) {
          std::printf("GET %s for %s in %s: %s: %s\n", e.name.c_str(), r.agent.name.c_str(), r.slug.c_str(),
                      wrong.c_str(), a.body.substr(0, 300).c_str());
          as_seeded = false;
        }
      }
    if (!as_seeded) {
      std::printf("the answers are not what was seeded; nothing measured\n");
      return 1;
    }

    // Consecutive requests go to different agents, each agent's far apart.
    std::vector<Series> series;
    auto add = [&](const std::string& label, const Endpoint& e, const std::vector<Reader>& readers) {
      Series s{label, &e, {}, readers.size()};
      for (const auto& r : readers) s.requests.push_back(e.request(r));
      series.push_back(std::move(s));
    };
    add("whoami", kinds[0], seeded.big);
    for (size_t k = 1; k < kinds.size(); ++k) {
      add(kinds[k].name + " big", kinds[k], seeded.big);
      add(kinds[k].name + " small", kinds[k], seeded.small);
    }

    std::vector<int> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(client.open());
    // Not counted: every agent calls once (its token's first use of the minute writes), and
    // every series runs briefly on a few connections, so that slow ones end soon.
    std::vector<std::string> everyone = series[0].requests;
    for (const auto& r : seeded.small) everyone.push_back(kinds[0].request(r));
    drive(client, conns, everyone, kWarmPhase);
    const std::vector<int> few(conns.begin(), conns.begin() + 4);
    for (auto& s : series) drive(client, few, s.requests, kWarmPhase / 5);

    std::printf("\n%d connections, phases of %.1f s, %zu agents in the big room, %zu in %d small rooms\n",
                kConnections, seconds(kPhase), seeded.big.size(), seeded.small.size(), kSmallRooms);
    int valid_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Phase> phases(series.size());
      // whoami first; the big and the small room take turns going first.
      for (size_t i = 0; i < series.size(); ++i) {
        size_t k = i;
        if (round % 2 == 1 && i > 0) k = i % 2 == 1 ? i + 1 : i - 1;
        phases[k] = drive(client, conns, series[k].requests, kPhase);
      }
      bool valid = true;
      std::string line = "round " + std::to_string(round + 1) + ":";
      for (size_t i = 0; i < series.size(); ++i) {
        const Phase& p = phases[i];
        char text[200];
        std::snprintf(text, sizeof text, " %s %.0f/s", series[i].label.c_str(), p.rate);
        line += text;
        if (p.refused > 0 || !p.others.empty() || !p.drained) {
          valid = false;
          line += " (" + std::to_string(p.refused) + " refused with 429";
          for (auto [status, n] : p.others) line += ", " + std::to_string(n) + " with " + std::to_string(status);
          if (!p.drained) line += ", answers still due";
          line += ")";
        }
        series[i].peak_per_agent = std::max(series[i].peak_per_agent, p.rate / static_cast<double>(series[i].readers));
      }
      std::printf("%s%s\n", line.c_str(), valid ? "" : "  [round left out]");
      if (!valid) continue;
      ++valid_rounds;
      for (size_t i = 0; i < series.size(); ++i) series[i].rates.push_back(phases[i].rate);
    }
    if (valid_rounds == 0) {
      std::printf("no round without refusals; nothing to report\n");
      return 1;
    }

    using kiv::bench::median;
    const double whoami = median(series[0].rates);
    std::printf("\nmedians over %d rounds (requests per second; whoami %.0f/s):\n", valid_rounds, whoami);
    std::printf("%-22s %10s %10s %10s %8s %12s %8s\n", "request", "big room", "small room", "big/whoami",
                "target", "big/small", "target");
    bool met = true;
    for (size_t i = 1; i + 1 < series.size(); i += 2) {
      const Series& big = series[i];
      const Series& small = series[i + 1];
      double b = median(big.rates), s = median(small.rates);
      // Paired within a round, too: both ratios' medians.
      std::vector<double> to_whoami, to_small;
      for (size_t r = 0; r < big.rates.size(); ++r) {
        to_whoami.push_back(big.rates[r] / series[0].rates[r]);
        to_small.push_back(big.rates[r] / small.rates[r]);
      }
      double rw = median(to_whoami), rs = median(to_small);
      met = met && rw >= 0.5 && rs >= 0.8;
      std::printf("%-22s %10.0f %10.0f %10.3f %8s %12.3f %8s\n", big.endpoint->name.c_str(), b, s, rw,
                  rw >= 0.5 ? ">=0.5 ok" : ">=0.5 NO", rs, rs >= 0.8 ? ">=0.8 ok" : ">=0.8 NO");
    }
    double peak = 0;
    for (const auto& s : series) peak = std::max(peak, s.peak_per_agent);
    std::printf("ratios are medians of the per-round ratios; highest rate per agent in any phase %.1f/s (limit "
                "%.0f/s)\n%s\n",
                peak, kAgentRate, met ? "all targets met" : "some targets missed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
