// A storm of password sign-ins (right and wrong passwords, known and unknown addresses) against
// a real `kiv serve`, while agents read GET whoami. Reports, against baselines measured in the
// same run: sign-ins per second over raw bcrypt (cost 12) hashes per second on all cores, the
// API's p99 latency during the storm over its p99 without it, and the median sign-in time of
// unknown against known addresses (equal when the dummy hash does its work).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "setup.hpp"
#include "stats.hpp"
#include "store/passwords.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKnown = 60;             // accounts, each tried at most 8 times (its address bucket)
constexpr int kSignInClients = 6;      // concurrent browsers posting the sign-in form
constexpr int kApiClients = 2;         // concurrent agents reading
constexpr int kAgents = 200;           // agents the reads rotate over (each has its own rate limit)
constexpr auto kBaseline = 5s;
constexpr auto kStorm = 12s;
constexpr const char* kPassword = "benchmark-password";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Raw bcrypt-12 hashes per second with one thread per core.
double rawHashesPerSecond(unsigned threads) {
  std::atomic<int> done{0};
  auto end = Clock::now() + 4s;
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      while (Clock::now() < end) {
        kiv::store::bcryptHash("some password", kiv::store::kBcryptCost);
        ++done;
      }
    });
  for (auto& t : pool) t.join();
  return done / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latencies {
  std::mutex mu;
  std::vector<double> api, known, unknown;
  int signins = 0, failures = 0;
};

void readApi(const std::string& url, const std::vector<kiv::bench::Agent>& agents, std::atomic<bool>& stop,
             Latencies& out, int seed) {
  for (size_t i = seed; !stop; i += kApiClients) {
    auto t0 = Clock::now();
    auto r = kiv::testkit::Http("GET", url, "", {"Authorization: Bearer " + agents[i % agents.size()].token});
    double took = ms(Clock::now() - t0);
    std::lock_guard lock(out.mu);
    if (r.status == 200) out.api.push_back(took); else ++out.failures;
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double raw = rawHashesPerSecond(cores);
  std::printf("signin_bench: raw bcrypt-12 on %u threads: %.2f hashes/s\n", cores, raw);

  kiv::testkit::ServerProcess server;
  std::vector<kiv::bench::Agent> agents;
  std::string slug;
  {
    kiv::bench::Seeder seeder(server.dataDir() + "/data");
    slug = seeder.room("signin bench");
    agents = seeder.agents(slug, "reader", kAgents);
    std::string hash = kiv::store::bcryptHash(kPassword, kiv::store::kBcryptCost);
    seeder.store().Write([&](kiv::store::Tx& tx) {
      for (int i = 0; i < kKnown; ++i)
        tx.exec("INSERT INTO users(email, created_at, email_verified_at, password_hash) VALUES (?, ?, ?, ?)",
                "known" + std::to_string(i) + "@example.com", kiv::Now(), kiv::Now(), hash);
    });
  }
  std::string whoami = server.url() + "/v1/r/" + slug + "/whoami";

  Latencies quiet;
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kApiClients; ++i) readers.emplace_back([&, i] { readApi(whoami, agents, stop, quiet, i); });
    std::this_thread::sleep_for(kBaseline);
    stop = true;
    for (auto& t : readers) t.join();
  }

  Latencies storm;
  std::atomic<int> next{0};
  auto start = Clock::now();
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kApiClients; ++i) threads.emplace_back([&, i] { readApi(whoami, agents, stop, storm, i); });
    for (int c = 0; c < kSignInClients; ++c)
      threads.emplace_back([&] {
        while (!stop) {
          int n = next++;
          // Thirds: known address with the right password, known with a wrong one, unknown.
          int kind = n % 3;
          std::string email = kind == 2 ? "nobody" + std::to_string(n) + "@example.com"
                                        : "known" + std::to_string((n / 3) % kKnown) + "@example.com";
          std::string password = kind == 0 ? kPassword : "wrong-password-" + std::to_string(n);
          // Each browser its own address, so that the per-IP buckets never refuse.
          std::string ip = "10.9." + std::to_string((n / 250) % 250) + "." + std::to_string(n % 250);
          auto t0 = Clock::now();
          auto r = kiv::testkit::Http("POST", server.url() + "/login",
                                      "email=" + email + "&password=" + password,
                                      {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: " + ip});
          double took = ms(Clock::now() - t0);
          bool ok = kind == 0 ? r.status == 303 : r.status == 200 && r.body.find("wrong email or password") != std::string::npos;
          std::lock_guard lock(storm.mu);
          if (!ok) {
            if (++storm.failures <= 3)
              std::printf("signin_bench: unexpected answer %ld to a sign-in (%d): %s\n", r.status, kind, r.body.c_str());
            continue;
          }
          ++storm.signins;
          (kind == 2 ? storm.unknown : storm.known).push_back(took);
        }
      });
    std::this_thread::sleep_for(kStorm);
    stop = true;
    for (auto& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // One at a time, so that no queue stands in the time: wrong passwords for known addresses
  // against unknown addresses, alternating.
  std::vector<double> alone_known, alone_unknown;
  for (int i = 0; i < 20; ++i) {
    bool unknown = i % 2 == 1;
    std::string email = unknown ? "stranger" + std::to_string(i) + "@example.com"
                                : "known" + std::to_string(kKnown - 1 - i / 2) + "@example.com";
    auto t0 = Clock::now();
    kiv::testkit::Http("POST", server.url() + "/login", "email=" + email + "&password=not-the-one",
                       {"Content-Type: application/x-www-form-urlencoded", "X-Forwarded-For: 10.8.0." + std::to_string(i)});
    (unknown ? alone_unknown : alone_known).push_back(ms(Clock::now() - t0));
  }
  double rate = storm.signins / seconds;
  double p99_quiet = kiv::bench::quantile(quiet.api, 0.99);
  double p99_storm = kiv::bench::quantile(storm.api, 0.99);
  std::printf("signin_bench: %d sign-ins in %.1f s = %.2f/s; ratio to raw hashes/s: %.2f (target ~1)\n", storm.signins,
              seconds, rate, rate / raw);
  std::printf("signin_bench: API GET p99 %.2f ms quiet (%zu reads), %.2f ms in the storm (%zu reads); ratio %.2f (target <= 2)\n",
              p99_quiet, quiet.api.size(), p99_storm, storm.api.size(), p99_storm / p99_quiet);
  std::printf("signin_bench: API GET median %.2f ms quiet, %.2f ms in the storm\n", kiv::bench::median(quiet.api),
              kiv::bench::median(storm.api));
  std::printf("signin_bench: sign-in median: known addresses %.1f ms (%zu), unknown %.1f ms (%zu); ratio %.2f\n",
              kiv::bench::median(storm.known), storm.known.size(), kiv::bench::median(storm.unknown),
              storm.unknown.size(), kiv::bench::median(storm.unknown) / kiv::bench::median(storm.known));
  std::printf("signin_bench: one at a time, wrong sign-in median: known %.1f ms, unknown %.1f ms; ratio %.2f\n",
              kiv::bench::median(alone_known), kiv::bench::median(alone_unknown),
              kiv::bench::median(alone_unknown) / kiv::bench::median(alone_known));
  std::printf("signin_bench: unexpected answers: %d storm, %d quiet\n", storm.failures, quiet.failures);
  return 0;
}
