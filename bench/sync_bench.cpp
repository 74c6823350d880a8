// `kiv sync` of a folder of many small files where nothing changed, end to end: the real client
// binary against a real `kiv serve` on loopback. The re-sync is shown as a ratio to `find` listing
// the same folder in the same run (the walk that no sync can avoid), with the number of listing
// requests it made (target: one), and beside `kiv ls` of the prefix: one listing request through
// the same client, which every sync makes. Files whose size and time match the manifest are not read; the
// client's unit tests prove that part. KIV_BENCH_SYNC_FILES sets the number of files (default
// 10000).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs the client, or another program given by its path, and gives the exit status and time.
std::pair<int, double> timed(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
  auto start = Clock::now();
  kiv::testkit::CliResult r = program.empty() ? kiv::testkit::RunKiv(args, env, "", 3600)
                                              : kiv::testkit::RunProgram(program, args, env, "", 3600);
  if (r.status != 0) std::fprintf(stderr, "%s", r.err.c_str());
  return {r.status, seconds(start)};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace kiv;
  const char* env_files = std::getenv("KIV_BENCH_SYNC_FILES");
  int files = env_files ? std::atoi(env_files) : 10000;
  testkit::ServerProcess server;
  std::string slug = testkit::SeedRoom(server, "Sync");
  testkit::TempDir work;
  std::map<std::string, std::string> env = {{"KIV_CONFIG", work.path() + "/config.json"},
                                            {"KIV_CACHE", work.path() + "/cache"}};
  if (timed("", {"join", testkit::SeedJoinCode(server, slug, "bencher"), "--url", server.url()}, env).first != 0) {
    std::fprintf(stderr, "join failed\n");
    return 1;
  }
  // 100 folders of small files, each last changed an hour ago.
  std::string folder = work.path() + "/folder";
  struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (int i = 0; i < files; ++i) {
    std::string dir = folder + "/d" + std::to_string(i % 100);
    if (i < 100) std::filesystem::create_directories(dir);
    std::string path = dir + "/f" + std::to_string(i) + ".txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string content = "file " + std::to_string(i) + "\n";
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 1;
    ::close(fd);
    ::utimensat(AT_FDCWD, path.c_str(), old, 0);
  }
  auto first = timed("", {"sync", folder, "--remote", "bench"}, env);
  if (first.first != 0) {
    std::fprintf(stderr, "first sync failed\n");
    return 1;
  }
  std::printf("first sync of %d files: %.1f s\n", files, first.second);

  std::string listing = "GET /v1/r/" + slug + "/files";
  auto listings = [&] { return count(server.log(), listing) - count(server.log(), listing + "/"); };
  size_t listed_before = listings();
  size_t requests_before = count(server.log(), "/v1/r/" + slug + "/");
  std::vector<double> sync_secs, find_secs, ls_secs;
  constexpr int kRounds = 5;
  for (int i = 0; i < kRounds; ++i) {
    auto again = timed("", {"sync", folder}, env);
    if (again.first != 0) {
      std::fprintf(stderr, "re-sync failed\n");
      return 1;
    }
    sync_secs.push_back(again.second);
    find_secs.push_back(timed("/usr/bin/find", {folder, "-type", "f"}, {}).second);
    ls_secs.push_back(timed("", {"ls", "bench/", "--json"}, env).second);
  }
  size_t listed = listings() - listed_before - kRounds;  // less the ls runs
  size_t requests = count(server.log(), "/v1/r/" + slug + "/") - requests_before - kRounds;
  double s = median(sync_secs), f = median(find_secs);
  std::printf("unchanged re-sync of %d files: %.3f s (median of %d); find: %.3f s; ratio %.1fx\n", files, s, kRounds,
              f, s / f);
  double l = median(ls_secs);
  std::printf("kiv ls of the same %d files (one listing request): %.3f s; sync / ls %.1fx\n", files, l, s / l);
  std::printf("requests per re-sync: %.1f (listings %.1f; target 1)\n", double(requests) / kRounds,
              double(listed) / kRounds);
  return 0;
}
