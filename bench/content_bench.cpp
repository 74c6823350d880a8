// Chunk uploads and a blob download through a real `kiv serve`, each as a ratio to the local
// work it cannot avoid, measured in the same run: uploads (8 MiB chunks, 4 at once) against
// SHA-256 of 8 MiB buffers and against writing, fsyncing and renaming 8 MiB files; the
// download against reading the chunk files. Also the server's peak resident memory (VmHWM)
// while idle, after the uploads and after the download, and the round trips of a small API GET
// while idle and while the uploads run (the uploads go on past the blob's chunks, with more
// chunks of new content, until the probe has enough samples for a p99). KIV_BENCH_BLOB_MB sets
// the blob's size (default 1024); KIV_BENCH_UPLOADERS_ANYWHERE lets the uploading threads run
// on any core (see standElsewhere).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/background.hpp"
#include "base/sha256.hpp"
#include "setup.hpp"
#include "stats.hpp"
#include "store/content.hpp"
#include "store/operator.hpp"
#include "store/util.hpp"
#include "testkit/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 8 << 20;
constexpr int kUploaders = 4;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double mbps(double bytes, double secs) { return bytes / 1e6 / secs; }

// The probe: small API GETs, one at a time on a new connection each, with a pause between;
// the same in both phases. Its agents share its requests within their rate limits.
constexpr int kProbeAgents = 24;
constexpr auto kProbeGap = std::chrono::milliseconds(2);
constexpr size_t kProbeSamples = 1000;  // per phase: enough for the p99 to be no single sample
// The uploads go on with chunks of new content (a blob's chunk with its last bytes replaced)
// until the probe has its samples, for at most this many times the blob's chunks.
constexpr size_t kMostRounds = 8;
// The uploading threads stand for clients on other machines: they run at the lowest priority,
// so that they take the cores from the server and the probe only when those leave them idle.
constexpr int kUploaderNice = 19;

// Moves the calling uploader out of the probe's and the server's way, as far as one machine
// allows: at the lowest priority, and on the server's background cores unless
// KIV_BENCH_UPLOADERS_ANYWHERE is set. A low priority alone leaves them the kernel's part of
// their sends, long copies that a kernel without preemption finishes before a thread that
// wakes on the same core runs; a client elsewhere does that work on its own machine.
void standElsewhere() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kUploaderNice);
  if (!std::getenv("KIV_BENCH_UPLOADERS_ANYWHERE")) kiv::KeepToBackgroundCores();
}

// Small API GETs until `stop` or `most` of them, counting them in `taken`: milliseconds per
// round trip.
std::vector<double> probe(const kiv::testkit::ServerProcess& server, const std::string& slug,
                          const std::vector<kiv::bench::Agent>& agents, const std::atomic<bool>& stop, size_t most,
                          std::atomic<size_t>& taken) {
  std::vector<double> ms;
  ms.reserve(most == SIZE_MAX ? 8 * kProbeSamples : most);
  for (size_t i = 0; i < most && !stop; ++i) {
    auto t0 = Clock::now();
    auto r = server.call("GET", "/v1/r/" + slug + "/whoami", "",
                         {kiv::testkit::Bearer(agents[i % agents.size()].token)});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++taken;
    if (r.status != 200) std::fprintf(stderr, "probe: %ld %s\n", r.status, r.body.c_str());
    std::this_thread::sleep_for(kProbeGap);
  }
  return ms;
}

// How late a thread that sleeps 1 ms at a time wakes, until `stop`: milliseconds per wake-up.
// Not a target: it shows what the machine itself (other processes, the disk's writes in a
// virtual machine) adds to any round trip in the same moments as the probe.
std::vector<double> oversleep(const std::atomic<bool>& stop) {
  std::vector<double> ms;
  ms.reserve(1 << 16);
  while (!stop) {
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - 1);
  }
  return ms;
}

// Content of upload `n`: the blob's chunk n for the first round, then that chunk with its last
// 8 bytes set to the round, so that every upload stores new content.
constexpr size_t kTagBytes = 8;
void variant(const std::string& chunk, uint64_t round, std::string& out) {
  out.assign(chunk);
  if (round > 0) std::memcpy(out.data() + out.size() - kTagBytes, &round, kTagBytes);
}

// A line of /proc/<pid>/status in kB ("VmHWM", "VmRSS").
long statusKB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

double shaBaseline(const std::vector<std::string>& chunks) {
  auto start = Clock::now();
  size_t bytes = 0;
  for (const auto& c : chunks) {
    kiv::store::Sha256Hex(c);
    bytes += c.size();
  }
  return mbps(bytes, seconds(start));
}

double writeBaseline(const std::vector<std::string>& chunks, const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto start = Clock::now();
  size_t bytes = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string tmp = dir + "/" + std::to_string(i) + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    for (size_t off = 0; off < chunks[i].size();) {
      ssize_t n = ::write(fd, chunks[i].data() + off, chunks[i].size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    std::filesystem::rename(tmp, dir + "/" + std::to_string(i));
    bytes += chunks[i].size();
  }
  double rate = mbps(bytes, seconds(start));
  std::filesystem::remove_all(dir);
  return rate;
}

// Reads a GET answer off a plain socket, counting the body without keeping it.
size_t download(int port, const std::string& path, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                    token + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  size_t head = std::string::npos;
  std::string start;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head == std::string::npos) {
      start.append(buf.data(), static_cast<size_t>(n));
      head = start.find("\r\n\r\n");
      if (head != std::string::npos) total = start.size() - head - 4;
    } else {
      total += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace

int main() {
  using namespace kiv;
  size_t blob_mb = std::getenv("KIV_BENCH_BLOB_MB") ? std::strtoul(std::getenv("KIV_BENCH_BLOB_MB"), nullptr, 10) : 1024;
  size_t count = std::max<size_t>(1, blob_mb / 8);
  size_t most_uploads = count * kMostRounds;
  testkit::ServerProcess server({{"KIV_MAX_BYTES", std::to_string(2 * most_uploads * kChunk)}});
  // The room, its agents and a quota for all the uploads, seeded as the operator's tools do.
  bench::Seeder seeder(server.storeDir());
  std::string slug = seeder.room("Bench");
  store::SetQuota(seeder.store(), slug, static_cast<int64_t>(most_uploads * kChunk));
  std::vector<bench::Agent> uploaders_as = seeder.agents(slug, "up", kUploaders);
  std::vector<bench::Agent> probers = seeder.agents(slug, "probe", kProbeAgents);
  int port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
  std::atomic<bool> stop_probe{false};
  std::atomic<size_t> probed{0};
  std::atomic<bool> stop_sleeper{false};
  std::vector<double> idle_late;
  std::thread sleeper([&] { idle_late = oversleep(stop_sleeper); });
  std::vector<double> idle_ms = probe(server, slug, probers, stop_probe, kProbeSamples, probed);
  stop_sleeper = true;
  sleeper.join();
  stop_sleeper = false;
  long idle = statusKB(server.pid(), "VmHWM");

  // Chunks are made once; the baselines and the uploads use the same bytes.
  std::vector<std::string> chunks;
  for (size_t i = 0; i < count; ++i) chunks.push_back(testkit::PseudoRandom(kChunk, static_cast<uint32_t>(i + 1)));
  double sha = shaBaseline(chunks);
  double write = writeBaseline(chunks, server.dataDir() + "/baseline");
  // The addresses are known before the uploads, so that the client's hashing does not take
  // the cores from the server while it is measured. Those of later rounds share the hash of
  // all but the last bytes with the chunk they come from.
  std::vector<std::string> addresses(most_uploads);
  for (size_t i = 0; i < count; ++i) {
    Sha256 head;
    head.update(chunks[i].data(), kChunk - kTagBytes);
    for (uint64_t round = 0; round < kMostRounds; ++round) {
      Sha256 h = head;
      if (round == 0) h.update(chunks[i].data() + kChunk - kTagBytes, kTagBytes);
      else h.update(reinterpret_cast<const char*>(&round), kTagBytes);
      addresses[round * count + i] = h.hex();
    }
  }

  std::atomic<size_t> next{0};
  std::atomic<size_t> uploaded{0};
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<double> busy_ms;
  std::atomic<size_t> busy_probed{0};
  std::thread prober([&] { busy_ms = probe(server, slug, probers, stop_probe, SIZE_MAX, busy_probed); });
  std::vector<double> busy_late;
  sleeper = std::thread([&] { busy_late = oversleep(stop_probe); });
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kUploaders; ++t)
    uploaders.emplace_back([&, t] {
      standElsewhere();
      std::string body;
      for (size_t n; (n = next++) < most_uploads && (n < count || busy_probed < kProbeSamples);) {
        variant(chunks[n % count], n / count, body);
        auto r = server.call("PUT", "/v1/r/" + slug + "/chunks/" + addresses[n], body,
                             {testkit::Bearer(uploaders_as[t].token)});
        if (r.status != 200) {
          std::fprintf(stderr, "upload: %ld %s\n", r.status, r.body.c_str());
          ++failures;
        }
        ++uploaded;
      }
    });
  for (auto& u : uploaders) u.join();
  stop_probe = true;
  prober.join();
  sleeper.join();
  double upload = mbps(static_cast<double>(uploaded * kChunk), seconds(start));
  long after_upload = statusKB(server.pid(), "VmHWM");

  nlohmann::json list = nlohmann::json::array();
  std::string whole_sha;
  {
    Sha256 whole;
    for (size_t i = 0; i < count; ++i) {
      list.push_back(addresses[i]);
      whole.update(chunks[i]);
    }
    whole_sha = whole.hex();
  }
  std::vector<std::string> paths;
  for (const auto& sha_hex : list) {
    std::string s = sha_hex.get<std::string>();
    paths.push_back(server.dataDir() + "/data/chunks/" + s.substr(0, 2) + "/" + s);
  }
  chunks.clear();
  chunks.shrink_to_fit();
  nlohmann::json body = {{"sha", whole_sha}, {"size", count * kChunk}, {"chunks", list}, {"kind", "file"}};
  auto committed =
      server.call("POST", "/v1/r/" + slug + "/blobs", body.dump(), {testkit::Bearer(uploaders_as[0].token)}, 600000);
  if (committed.status != 201) {
    std::fprintf(stderr, "commit: %ld %s\n", committed.status, committed.body.c_str());
    return 1;
  }

  // Reading the chunk files, as the download must (the page cache is as warm for both).
  start = Clock::now();
  std::vector<char> buf(256 << 10);
  size_t read_bytes = 0;
  for (const auto& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) read_bytes += static_cast<size_t>(n);
    ::close(fd);
  }
  double file_read = mbps(static_cast<double>(read_bytes), seconds(start));

  start = Clock::now();
  size_t got = download(port, "/v1/r/" + slug + "/blobs/" + whole_sha, uploaders_as[0].token);
  double down = mbps(static_cast<double>(got), seconds(start));
  long after_download = statusKB(server.pid(), "VmHWM");
  if (got != count * kChunk) std::fprintf(stderr, "download: %zu of %zu bytes\n", got, count * kChunk);

  std::printf("blob: %zu chunks of 8 MiB (%zu MiB), %d uploads at once, upload failures: %d\n", count, count * 8,
              kUploaders, failures.load());
  std::printf("uploads: %zu chunks of 8 MiB (the blob's and more of new content while the probe ran), the uploading"
              " threads at nice %d, %s\n",
              uploaded.load(), kUploaderNice,
              std::getenv("KIV_BENCH_UPLOADERS_ANYWHERE") ? "on any core" : "on the server's background cores");
  std::printf("sha256 of 8 MiB buffers:        %8.1f MB/s\n", sha);
  std::printf("write+fsync+rename 8 MiB files: %8.1f MB/s\n", write);
  std::printf("chunk uploads through server:   %8.1f MB/s  (%.2f x sha256, %.2f x write+fsync+rename)\n", upload,
              upload / sha, upload / write);
  double idle_p99 = bench::quantile(idle_ms, 0.99), busy_p99 = bench::quantile(busy_ms, 0.99);
  std::printf("GET whoami during uploads:      p50 %.2f ms, p99 %.2f ms (%zu); idle p50 %.2f ms, p99 %.2f ms (%zu);"
              " p99 ratio %.2f (target <= 2); a new connection each, %lld ms apart\n",
              bench::median(busy_ms), busy_p99, busy_ms.size(), bench::median(idle_ms), idle_p99, idle_ms.size(),
              busy_p99 / idle_p99, static_cast<long long>(kProbeGap.count()));
  std::printf("1 ms sleeps in the bench, late by: p99 %.2f ms during uploads, %.2f ms idle (the machine's own delay;"
              " no target)\n",
              bench::quantile(busy_late, 0.99), bench::quantile(idle_late, 0.99));
  std::printf("reading the chunk files:        %8.1f MB/s\n", file_read);
  std::printf("blob download through server:   %8.1f MB/s  (%.2f x reading the files)\n", down, down / file_read);
  std::printf("server peak RSS (VmHWM): idle %ld kB, after uploads %ld kB, after download %ld kB\n", idle,
              after_upload, after_download);
  if (std::getenv("KIV_BENCH_LOG")) std::fputs(server.log().c_str(), stderr);
  return failures.load() == 0 && got == count * kChunk ? 0 : 1;
}
