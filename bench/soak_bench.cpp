// A soak: a real `kiv serve` under a steady mixed load for a set number of minutes
// (KIV_SOAK_MINUTES, default 3). Agents send messages, read their inbox, write documents,
// take and give back leases, upload chunks and hold event long-polls; browsers fetch the
// sign-in pages, the help page and static files. Every minute it prints the answers, the
// failures, the p99 latency and what the server holds (resident memory, open descriptors);
// at the end it sets the first minute after the warm-up against the last. A server that
// serves the same load for longer must not hold more, beyond the store's page caches filling
// with a database that grows: the target is flat.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "store/util.hpp"
#include "testkit/proc.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using kiv::bench::Answer;
using kiv::bench::Client;
using kiv::bench::Clock;
using nlohmann::json;

constexpr int kAgents = 24;           // one keep-alive connection each
constexpr int kPollers = 8;           // agents holding event long-polls
constexpr int kBrowsers = 8;          // connections fetching console pages
constexpr auto kAgentPause = 100ms;   // between an answer and an agent's next request: ~10/s, half its rate limit
constexpr auto kBrowserPause = 50ms;
constexpr size_t kChunkBytes = 8 * 1024;
constexpr auto kWindow = 60s;         // one line of figures

const char* const kPages[] = {"/login", "/signup", "/forgot", "/login/email", "/help",
                              "/static/style.css", "/static/app.js", "/favicon.ico"};

std::string request(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body, const std::string& type) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
  if (!body.empty() || method != "GET") {
    r += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

struct Window {
  std::vector<double> latency_ms;  // answers of everything but the long-polls
  std::map<std::string, std::vector<double>> by_kind;
  long answers = 0;
  long failures = 0;  // no answer, or a status of 500 and above, or an unexpected refusal
  long polls = 0;
  long rss_kib = 0;
  int descriptors = 0;
  long database_kib = 0;  // the database with its write-ahead log: what the page caches may hold
};

long fileKiB(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size / 1024) : 0;
}

class Soak {
 public:
  Soak(kiv::testkit::ServerProcess& server, Client& client, std::string slug, std::vector<kiv::bench::Agent> agents)
      : server_(server), client_(client), slug_(std::move(slug)), agents_(std::move(agents)) {}

  void run(Clock::duration span) {
    int index = 0;
    for (int i = 0; i < kAgents; ++i) schedule(Clock::now(), client_.open(), [this, i](int conn) { agent(conn, i); });
    for (int i = 0; i < kPollers; ++i)
      schedule(Clock::now(), client_.open(), [this, i](int conn) { poll(conn, kAgents + i); });
    for (int i = 0; i < kBrowsers; ++i)
      schedule(Clock::now(), client_.open(), [this, index = index++](int conn) mutable { browse(conn, index); });
    auto end = Clock::now() + span;
    auto window_end = Clock::now() + kWindow;
    windows_.emplace_back();
    client_.run(
        [&] {
          auto now = Clock::now();
          while (!due_.empty() && due_.top().at <= now) {
            auto next = due_.top();
            due_.pop();
            next.step(next.conn);
          }
          if (now >= window_end) {
            closeWindow();
            window_end += kWindow;
            if (now < end) windows_.emplace_back();
          }
          return now >= end;
        },
        end + 10s);
  }

  const std::vector<Window>& windows() const { return windows_; }

 private:
  struct Due {
    Clock::time_point at;
    int conn;
    std::function<void(int)> step;
    bool operator<(const Due& other) const { return at > other.at; }
  };

  void schedule(Clock::time_point at, int conn, std::function<void(int)> step) { due_.push({at, conn, std::move(step)}); }

  // Sends and, once answered, counts the answer and schedules `then` after `pause`.
  void send(int conn, const char* kind, std::string req, bool timed, std::function<bool(int)> ok,
            Clock::duration pause, std::function<void(int)> then) {
    auto sent = Clock::now();
    client_.send(conn, std::move(req), [this, conn, kind, sent, timed, ok, pause, then](const Answer& a) {
      Window& w = windows_.back();
      ++w.answers;
      if (a.status == 0 || !ok(a.status)) {
        ++w.failures;
        if (failures_shown_++ < 10) std::fprintf(stderr, "failed: %d %s\n", a.status, a.body.substr(0, 200).c_str());
      }
      double ms = std::chrono::duration<double, std::milli>(a.at - sent).count();
      if (timed) w.latency_ms.push_back(ms);
      else ++w.polls;
      w.by_kind[kind].push_back(ms);
      schedule(Clock::now() + pause, conn, then);
    });
  }

  std::string room(const std::string& path) const { return "/v1/r/" + slug_ + "/" + path; }

  // One agent's round of work, one request at a time.
  void agent(int conn, int i) {
    const auto& me = agents_[i];
    long turn = turns_[i]++;
    std::string req;
    const char* kind = "";
    auto good = [](int status) { return status >= 200 && status < 300; };
    switch (turn % 7) {
      case 0: {
        kind = "message";
        const auto& to = agents_[(i + 1 + turn % (kAgents - 1)) % kAgents].name;
        req = request("POST", room("messages"), me.token, json{{"to", {to}}, {"body", "soak " + std::to_string(turn)}}.dump(),
                      "application/json");
        break;
      }
      case 1:
        kind = "inbox";
        req = request("GET", room("inbox"), me.token, "", "");
        break;
      case 2:
        kind = "doc put";
        req = request("PUT", room("docs/soak/" + std::to_string(turn % 40)), me.token,
                      json{{"data", {{"by", me.name}, {"turn", turn}}}, {"force", true}}.dump(), "application/json");
        break;
      case 3:
        kind = "lease";
        req = request("POST", room("leases"), me.token,
                      json{{"name", "soak-" + me.name}, {"note", "soaking"}, {"ttl_s", 60}}.dump(), "application/json");
        break;
      case 4:
        kind = "release";
        req = request("DELETE", room("leases/soak-" + me.name), me.token, "", "application/json");
        break;
      case 5: {
        kind = "chunk";
        std::string chunk = kiv::testkit::PseudoRandom(kChunkBytes, static_cast<uint32_t>(i * 1000003 + turn));
        req = request("PUT", room("chunks/" + kiv::store::Sha256Hex(chunk)), me.token, chunk,
                      "application/octet-stream");
        break;
      }
      default:
        req = request("GET", room("docs/soak/" + std::to_string(turn % 40)), me.token, "", "");
        // A document not written yet is an expected answer.
        send(conn, "doc get", req, true, [](int s) { return (s >= 200 && s < 300) || s == 404; }, kAgentPause,
             [this, i](int c) { agent(c, i); });
        return;
    }
    send(conn, kind, req, true, good, kAgentPause, [this, i](int c) { agent(c, i); });
  }

  void poll(int conn, int i) {
    std::string req = request("GET", room("events?since=head&wait=2&on=doc"), agents_[i].token, "", "");
    send(conn, "long-poll", req, false, [](int s) { return s == 200; }, 0ms, [this, i](int c) { poll(c, i); });
  }

  void browse(int conn, int i) {
    const char* page = kPages[(turns_[kAgents + kPollers + i]++) % std::size(kPages)];
    std::string req = std::string("GET ") + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
    send(conn, "page", req, true, [](int s) { return s == 200; }, kBrowserPause, [this, i](int c) { browse(c, i); });
  }

  void closeWindow() {
    Window& w = windows_.back();
    w.rss_kib = kiv::testkit::ResidentKiB(server_.pid());
    w.descriptors = kiv::testkit::OpenDescriptors(server_.pid());
    std::string db = server_.dataDir() + "/data/kiv.db";
    w.database_kib = fileKiB(db) + fileKiB(db + "-wal");
    std::printf("minute %2zu: %7ld answers (%ld long-polls), %ld failed, p50 %6.2f ms, p99 %7.2f ms, rss %6ld KiB, %d fds, database %ld KiB\n",
                windows_.size(), w.answers, w.polls, w.failures, kiv::bench::median(w.latency_ms),
                kiv::bench::quantile(w.latency_ms, 0.99), w.rss_kib, w.descriptors, w.database_kib);
    std::fflush(stdout);
  }

  kiv::testkit::ServerProcess& server_;
  Client& client_;
  std::string slug_;
  std::vector<kiv::bench::Agent> agents_;
  std::priority_queue<Due> due_;
  std::map<int, long> turns_;
  std::vector<Window> windows_;
  int failures_shown_ = 0;
};

}  // namespace

int main() {
  const char* env = std::getenv("KIV_SOAK_MINUTES");
  double minutes = env ? std::strtod(env, nullptr) : 3;
  if (minutes < 3) minutes = 3;  // a warm-up minute, then at least two to compare
  kiv::testkit::ServerProcess server({{"KIV_MESSAGES_PER_DAY", "100000000"},
                                      {"KIV_ROOM_QUOTA_BYTES", "17179869184"},
                                      {"KIV_MAX_BYTES", "17179869184"},
                                      {"KIV_AGENTS_PER_ROOM", "100"}});
  std::string slug;
  std::vector<kiv::bench::Agent> agents;
  {
    kiv::bench::Seeder seeder(server.dataDir() + "/data");
    slug = seeder.room("Soak");
    agents = seeder.agents(slug, "soak", kAgents + kPollers);
  }
  long idle_rss = kiv::testkit::ResidentKiB(server.pid());
  int idle_fds = kiv::testkit::OpenDescriptors(server.pid());
  std::printf("soak: %.0f minutes, %d agents (%d holding long-polls), %d browsers; idle: rss %ld KiB, %d fds\n",
              minutes, kAgents + kPollers, kPollers, kBrowsers, idle_rss, idle_fds);
  Client client(kiv::bench::portOf(server));
  Soak soak(server, client, slug, agents);
  soak.run(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60)));

  // The first minute warms the caches; the second is where the server should stay.
  const auto& w = soak.windows();
  size_t whole = w.size();
  while (whole > 0 && w[whole - 1].rss_kib == 0) --whole;  // a last window cut short
  if (whole < 3) {
    std::printf("too short to compare\n");
    return 1;
  }
  const Window& first = w[1];
  const Window& last = w[whole - 1];
  long failures = 0;
  for (const auto& x : w) failures += x.failures;
  double p99_first = kiv::bench::quantile(first.latency_ms, 0.99);
  double p99_last = kiv::bench::quantile(last.latency_ms, 0.99);
  std::printf("minute 2 -> minute %zu: rss %ld -> %ld KiB (%+ld) while the database grew %+ld KiB, fds %d -> %d, p99 %.2f -> %.2f ms (x%.2f); "
              "%ld failed answers in all\n",
              whole, first.rss_kib, last.rss_kib, last.rss_kib - first.rss_kib, last.database_kib - first.database_kib,
              first.descriptors, last.descriptors,
              p99_first, p99_last, p99_first > 0 ? p99_last / p99_first : 0.0, failures);
  for (const auto& [kind, samples] : last.by_kind) {
    auto before = first.by_kind.find(kind);
    if (before == first.by_kind.end()) continue;
    std::printf("  %-9s p50 %7.2f -> %7.2f ms, p99 %7.2f -> %7.2f ms\n", kind.c_str(),
                kiv::bench::median(before->second), kiv::bench::median(samples),
                kiv::bench::quantile(before->second, 0.99), kiv::bench::quantile(samples, 0.99));
  }
  std::printf("target: flat (memory grows no more than the database, whose pages the store's caches keep up to "
              "their size; the same descriptors; p99 within 2x on a quiet machine), no failures\n");
  return 0;
}
