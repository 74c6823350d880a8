// `kiv put` and `kiv get` of one large file, end to end: the real client binary against a real
// `kiv serve` on loopback. The put is shown as a ratio to the local work it cannot avoid, measured
// in the same run on the same bytes: SHA-256 of 8 MiB buffers, and writing, fsyncing and renaming
// 8 MiB files (the server stores every chunk that way). Also: the chunk bytes an unchanged re-upload
// sends (from the server's request log; the target is 0), the get's rate, and the client's peak
// resident memory during the put (target: under 3 chunks, 24 MiB). KIV_BENCH_PUT_MB sets the
// file's size (default 1024); KIV_BENCH_LOG=1 prints the server's log at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "testkit/testkit.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 8 << 20;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
double mbps(double bytes, double secs) { return bytes / 1e6 / secs; }

struct Run {
  int status = -1;
  double secs = 0;
  long peak_kb = 0;  // the child's peak resident set
};

// Runs the client binary with the environment added; output goes to the given file.
Run runKiv(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(KIV_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KIV_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.secs = seconds(start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_kb = usage.ru_maxrss;
  return r;
}

void writeAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Lines of the server's log holding `what`, and `also` when given.
size_t count(const std::string& text, const std::string& what, const std::string& also = "") {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    if (also.empty() || line.find(also) != std::string_view::npos) ++n;
  }
  return n;
}

}  // namespace

int main() {
  using namespace kiv;
  const char* env_mb = std::getenv("KIV_BENCH_PUT_MB");
  size_t mb = env_mb ? std::strtoul(env_mb, nullptr, 10) : 1024;
  size_t chunks = std::max<size_t>(1, mb / 8);
  size_t size = chunks * kChunk;

  testkit::ServerProcess server(
      {{"KIV_ROOM_QUOTA_BYTES", "8589934592"}, {"KIV_MAX_BYTES", "17179869184"}});
  std::string slug = testkit::SeedRoom(server, "Transfer");
  testkit::TempDir work;
  std::string log = work.path() + "/client.log";
  std::vector<std::string> env = {"KIV_CONFIG=" + work.path() + "/config.json", "KIV_CACHE=" + work.path() + "/cache"};
  if (runKiv({"join", testkit::SeedJoinCode(server, slug, "bencher"), "--url", server.url()}, env, log).status != 0) {
    std::fprintf(stderr, "join failed\n");
    return 1;
  }

  // The file, and the baselines over the same bytes, one chunk at a time.
  std::string file = work.path() + "/big.bin";
  std::string baseline_dir = server.dataDir() + "/baseline";
  std::filesystem::create_directories(baseline_dir);
  double sha_secs = 0, write_secs = 0;
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t i = 0; i < chunks; ++i) {
      std::string chunk = testkit::PseudoRandom(kChunk, static_cast<uint32_t>(i + 1));
      writeAll(fd, chunk);
      auto t = Clock::now();
      Sha256Hex(chunk);
      sha_secs += seconds(t);
      t = Clock::now();
      std::string tmp = baseline_dir + "/" + std::to_string(i) + ".tmp";
      int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
      writeAll(out, chunk);
      ::fsync(out);
      ::close(out);
      std::filesystem::rename(tmp, baseline_dir + "/" + std::to_string(i));
      write_secs += seconds(t);
    }
    ::close(fd);
    std::filesystem::remove_all(baseline_dir);
  }
  double sha = mbps(static_cast<double>(size), sha_secs);
  double write = mbps(static_cast<double>(size), write_secs);

  std::string chunk_puts = "PUT /v1/r/" + slug + "/chunks/";
  Run put = runKiv({"put", file, "big.bin"}, env, log);
  size_t sent_first = count(server.log(), chunk_puts);
  size_t refused = count(server.log(), chunk_puts, " 429 ");
  Run again = runKiv({"put", file, "big.bin"}, env, log);
  size_t sent_again = count(server.log(), chunk_puts) - sent_first;
  std::string copy = work.path() + "/copy.bin";
  Run get = runKiv({"get", "big.bin", "-o", copy}, env, log);
  struct stat st {};
  ::stat(copy.c_str(), &st);

  bool ok = put.status == 0 && again.status == 0 && get.status == 0 && static_cast<size_t>(st.st_size) == size;
  double up = mbps(static_cast<double>(size), put.secs);
  double down = mbps(static_cast<double>(size), get.secs);
  std::printf("file: %zu MiB (%zu chunks of 8 MiB)\n", chunks * 8, chunks);
  std::printf("sha256 of 8 MiB buffers:        %8.1f MB/s\n", sha);
  std::printf("write+fsync+rename 8 MiB files: %8.1f MB/s\n", write);
  std::printf("kiv put, end to end:            %8.1f MB/s  (%.2f x sha256, %.2f x write+fsync; target >= 0.5)\n", up,
              up / sha, up / write);
  std::printf("chunks sent: first put %zu, unchanged re-upload %zu (%zu bytes; target 0) in %.2f s\n", sent_first,
              sent_again, sent_again * kChunk, again.secs);
  std::printf("chunk uploads refused by the agent's rate limit during the put: %zu\n", refused);
  std::printf("kiv get, end to end:            %8.1f MB/s  (%.2f x write+fsync)\n", down, down / write);
  std::printf("client peak RSS: put %.1f MiB (target < 24 MiB), re-upload %.1f MiB, get %.1f MiB\n",
              static_cast<double>(put.peak_kb) / 1024, static_cast<double>(again.peak_kb) / 1024,
              static_cast<double>(get.peak_kb) / 1024);
  if (std::getenv("KIV_BENCH_LOG")) std::fputs(server.log().c_str(), stderr);
  if (!ok) {
    std::FILE* f = std::fopen(log.c_str(), "r");
    for (int c; f && (c = std::fgetc(f)) != EOF;) std::fputc(c, stderr);
    if (f) std::fclose(f);
  }
  return ok && sent_again == 0 ? 0 : 1;
}
