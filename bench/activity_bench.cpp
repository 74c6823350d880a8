// The room console's activity page and live stream through a real `kiv serve` on loopback:
//  (a) the page's render time in a room with 200,000 events, 50,000 messages and 1,000 docs,
//      as a ratio to the same page in a room with 100 events (medians, measured alternately);
//      also filtered by actor or by kind and on an older page, each against the small room's page;
//  (b) the time from an agent's message POST to its row in each of 50 open live streams
//      (p50 and p99 over every stream and round; also the slowest stream of each round).
// The big room is filled with plain SQL in one transaction, its history spread over 200 days.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "store/accounts.hpp"
#include "store/events.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::bench::Clock;
using kiv::bench::Seeder;
using kiv::testkit::ServerProcess;

constexpr int kBigEvents = 200000;
constexpr int kBigMessages = 50000;  // each with its msg.new event, among the events
constexpr int kBigDocs = 1000;
constexpr int kSmallEvents = 100;
constexpr double kHistorySpan = 200 * 86400.0;
constexpr int kPageRounds = 40;
constexpr int kStreams = 50;
constexpr int kLiveRounds = 200;
constexpr auto kLiveGap = 60ms;  // under the agent's send rate

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Fills the room's log and tables directly: `events` events over the last `span` seconds,
// the first `messages` of them messages and the next `docs` doc versions.
void fill(Seeder& seeder, int64_t room, int events, int messages, int docs, double span) {
  seeder.store().Write([&](kiv::store::Tx& tx) {
    double now = kiv::Now();
    static const char* kOther[] = {"lease.acquired", "lease.released", "file.updated", "blob.tagged",
                                   "session.hello",  "session.status", "proposal.vote"};
    for (int i = 0; i < events; ++i) {
      double ts = now - span + span * i / events;
      std::string actor = "agent" + std::to_string(i % 20);
      if (i < messages) {
        tx.exec("INSERT INTO messages(room_id, thread_id, sender, recipients, kind, body, ts) VALUES (?,?,?,?,?,?,?)",
                room, i / 5 + 1, actor, R"(["*"])", "note", "message number " + std::to_string(i), ts);
        int64_t id = tx.lastId();
        nlohmann::json payload = {{"id", id}, {"thread", i / 5 + 1}, {"kind", "note"},
                                  {"preview", "message number " + std::to_string(i)}};
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, recipients, payload) VALUES (?,?,?,?,?,?,?)",
                room, ts, actor, "msg.new", "", R"(["*"])", kiv::store::toJSON(payload));
      } else if (i < messages + docs) {
        std::string path = "notes/doc-" + std::to_string(i - messages);
        tx.exec("INSERT INTO docs(room_id, path, version, data, actor, ts) VALUES (?,?,?,?,?,?)", room, path, 1,
                R"({"text":"a doc"})", actor, ts);
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, payload) VALUES (?,?,?,?,?,?)", room, ts,
                actor, "doc.updated", path, R"({"version":1})");
      } else {
        tx.exec("INSERT INTO events(room_id, ts, actor, kind, subject, payload) VALUES (?,?,?,?,?,?)", room, ts, actor,
                kOther[i % 7], "task:" + std::to_string(i % 97), R"({"version":2,"note":"working","size":4096})");
      }
    }
  });
}

std::string page(const std::string& target, const std::string& cookie) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kiv_session=" + cookie + "\r\n\r\n";
}

// Median milliseconds of each target's page, measured in turns so that drift hits all alike.
std::vector<double> renderTimes(kiv::bench::Client& client, int conn, const std::vector<std::string>& targets,
                                const std::string& cookie) {
  std::vector<std::vector<double>> samples(targets.size());
  for (int round = 0; round < kPageRounds + 3; ++round) {
    for (size_t t = 0; t < targets.size(); ++t) {
      auto t0 = Clock::now();
      auto answer = kiv::bench::roundTrip(client, conn, page(targets[t], cookie));
      if (answer.status != 200) {
        std::fprintf(stderr, "GET %s: %d\n", targets[t].c_str(), answer.status);
        continue;
      }
      if (round >= 3) samples[t].push_back(ms(Clock::now() - t0));  // the first rounds warm up
    }
  }
  std::vector<double> out;
  for (const auto& s : samples) out.push_back(kiv::bench::median(s));
  return out;
}

// An open live stream: a loopback socket whose bytes are searched for each round's marker.
struct LiveConn {
  int fd = -1;
  std::string seen;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  return fd;
}

// Reads from every stream until each has shown `marker` or the deadline passed; gives the
// time each one showed it (or nothing for one that did not).
std::vector<std::optional<Clock::time_point>> awaitMarker(std::vector<LiveConn>& conns, const std::string& marker,
                                                          Clock::time_point deadline) {
  std::vector<std::optional<Clock::time_point>> at(conns.size());
  size_t left = conns.size();
  std::vector<pollfd> fds(conns.size());
  char buf[65536];
  while (left > 0 && Clock::now() < deadline) {
    for (size_t i = 0; i < conns.size(); ++i) fds[i] = {at[i] ? -1 : conns[i].fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    auto now = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(conns[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        at[i] = std::nullopt;
        --left;
        fds[i].fd = -1;
        continue;
      }
      conns[i].seen.append(buf, static_cast<size_t>(n));
      size_t hit = conns[i].seen.find(marker);
      if (hit != std::string::npos) {
        at[i] = now;
        --left;
        conns[i].seen.erase(0, hit + marker.size());
      } else if (conns[i].seen.size() > marker.size()) {
        conns[i].seen.erase(0, conns[i].seen.size() - marker.size());
      }
    }
  }
  return at;
}

}  // namespace

int main() {
  kiv::bench::raiseFileLimit();
  ServerProcess server;
  int port = kiv::bench::portOf(server);
  Seeder seeder(server.dataDir() + "/data");
  std::string big = seeder.room("big activity room");
  std::string small = seeder.room("small activity room");
  auto& store = seeder.store();
  int64_t user = store.Read([](kiv::store::Q& q) {
    return *q.one<int64_t>("SELECT id FROM users WHERE email='bench@example.com'");
  });
  auto roomID = [&](const std::string& slug) { return kiv::store::RoomForUser(store, slug, user).second.ID; };
  auto agent = seeder.agents(small, "poster", 1).front();
  auto t0 = Clock::now();
  fill(seeder, roomID(big), kBigEvents, kBigMessages, kBigDocs, kHistorySpan);
  fill(seeder, roomID(small), kSmallEvents, kSmallEvents / 2, 10, 3600);
  std::printf("seeded %d events in %.1f s\n", kBigEvents + kSmallEvents, ms(Clock::now() - t0) / 1000);
  std::string cookie = kiv::store::CreateWebSession(store, user).ID;

  // (a) render times.
  {
    kiv::bench::Client client(port);
    int conn = client.open();
    auto older = kiv::store::RecentEvents(store, roomID(big), {}, 1000).back().Seq;
    std::vector<std::string> targets = {
        "/r/" + small,
        "/r/" + big,
        "/r/" + big + "?actor=agent3",
        "/r/" + big + "?kind=doc",
        "/r/" + big + "?before=" + std::to_string(older),
    };
    auto times = renderTimes(client, conn, targets, cookie);
    std::printf("\nactivity page render (median of %d, ms)\n", kPageRounds);
    std::printf("  100 events:                 %7.2f\n", times[0]);
    std::printf("  200,000 events:             %7.2f   ratio %.2f (target <= 2)\n", times[1], times[1] / times[0]);
    // Each of these shows a full page of 60 rows, as the small room's page does.
    std::printf("  actor filter, 200,000:      %7.2f   ratio %.2f\n", times[2], times[2] / times[0]);
    std::printf("  kind filter (docs), 200,000:%7.2f   ratio %.2f\n", times[3], times[3] / times[0]);
    std::printf("  older page, 200,000:        %7.2f   ratio %.2f\n", times[4], times[4] / times[0]);
  }

  // (b) message to row in 50 live streams.
  {
    std::vector<LiveConn> conns(kStreams);
    std::string request = "GET /r/" + small + "/live HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                          "Cookie: kiv_session=" + cookie + "\r\n\r\n";
    for (auto& c : conns) {
      c.fd = connectTo(port);
      if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send");
    }
    int connected = 0;
    for (const auto& t : awaitMarker(conns, ": connected", Clock::now() + 10s)) connected += t ? 1 : 0;
    if (connected != kStreams) std::fprintf(stderr, "only %d of %d streams connected\n", connected, kStreams);
    kiv::bench::Client client(port);
    int conn = client.open();
    std::vector<double> each, slowest;
    int missed = 0;
    for (int round = 0; round < kLiveRounds; ++round) {
      std::string marker = fmt::format("live-{}-mark", round);
      std::string body = nlohmann::json{{"to", {"all"}}, {"body", marker}}.dump();
      auto sent = Clock::now();
      auto answer = kiv::bench::roundTrip(client, conn, kiv::bench::Post("/v1/r/" + small + "/messages", agent.token, body));
      if (answer.status != 201) std::fprintf(stderr, "POST: %d %s\n", answer.status, answer.body.c_str());
      auto at = awaitMarker(conns, marker, Clock::now() + 10s);
      double worst = 0;
      for (const auto& t : at) {
        if (!t) {
          ++missed;
          continue;
        }
        double d = ms(*t - sent);
        each.push_back(d);
        worst = std::max(worst, d);
      }
      slowest.push_back(worst);
      std::this_thread::sleep_for(kLiveGap);
    }
    for (auto& c : conns) ::close(c.fd);
    std::printf("\nmessage POST to its row in %d live streams (%d rounds, ms)\n", kStreams, kLiveRounds);
    std::printf("  each stream:    p50 %7.2f   p99 %7.2f\n", kiv::bench::median(each), kiv::bench::quantile(each, 0.99));
    std::printf("  slowest of 50:  p50 %7.2f   p99 %7.2f\n", kiv::bench::median(slowest),
                kiv::bench::quantile(slowest, 0.99));
    std::printf("  POST round trip alone is part of these; rows missed: %d\n", missed);
  }
  return 0;
}
