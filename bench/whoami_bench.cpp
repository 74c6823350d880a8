// GET whoami over 64 keep-alive connections against a minimal static server (nginx, one
// worker, a fixed JSON answer), both driven by the same load tool (wrk, two threads) with the
// same script in the same run, rounds alternating. The script rotates the Authorization
// header over thousands of agents, so that no agent's rate limit (20 per second, burst 60)
// refuses; any answer other than 200 makes a round invalid. nginx and wrk come from
// scripts/install-bench-deps; when either is missing or does not start, the comparison is
// skipped with a message.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "setup.hpp"
#include "stats.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAgents = 3000;
constexpr int kRounds = 5;
constexpr const char* kSpan = "5s";
constexpr const char* kThreads = "2";
constexpr const char* kConnections = "64";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The full path of an executable found in PATH or in the system's sbin folders; empty when none.
std::string findProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Starts the program with its output in the file; gives the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx with one worker answering every request with {"ok":true}, on a loopback port, with
// its configuration, pid file and logs in its own temporary folder.
class Nginx {
 public:
  explicit Nginx(const std::string& binary) : port_(kiv::bench::freeLoopbackPort()) {
    const std::string& d = dir_.path();
    ::chmod(d.c_str(), 0755);  // the worker may run as another user
    std::ofstream conf(d + "/nginx.conf");
    if (::geteuid() == 0) conf << "user nobody nogroup;\n";
    conf << "worker_processes 1;\ndaemon off;\nmaster_process on;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 100000000;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    location / { default_type application/json; return 200 '{\"ok\":true}'; }\n  }\n}\n";
    conf.close();
    pid_ = spawn({binary, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"}, d + "/out.log");
    for (int i = 0; i < 100 && !accepts(port_); ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0 && accepts(port_); }
  int port() const { return port_; }
  std::string log() const { return readFile(dir_.path() + "/out.log") + readFile(dir_.path() + "/error.log"); }

 private:
  kiv::testkit::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

// A wrk script that sends GET path with the tokens in turn; each thread starts at another
// place in the list.
std::string script(const std::string& path, const std::vector<kiv::bench::Agent>& agents) {
  std::string s = "local tokens = {\n";
  for (const auto& a : agents) s += "  \"" + a.token + "\",\n";
  s += "}\n";
  s += "local threads = 0\n"
       "function setup(thread)\n"
       "  thread:set(\"offset\", threads)\n"
       "  threads = threads + 1\n"
       "end\n"
       "local requests = {}\n"
       "local position = 0\n"
       "function init(args)\n"
       "  for i, token in ipairs(tokens) do\n"
       "    requests[i] = wrk.format(\"GET\", \"" + path + "\", { [\"Authorization\"] = \"Bearer \" .. token })\n"
       "  end\n"
       "  position = (offset or 0) * math.floor(#tokens / 2)\n"
       "end\n"
       "function request()\n"
       "  position = position % #requests + 1\n"
       "  return requests[position]\n"
       "end\n";
  return s;
}

struct Run {
  double rate = 0;
  long long failed = 0;  // answers other than 2xx or 3xx, and socket errors
  std::string complaint;
};

long long numberAfter(const std::string& text, const std::string& label, size_t from = 0) {
  size_t at = text.find(label, from);
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + label.size());
}

Run wrk(const std::string& binary, const std::string& script_path, int port, const std::string& span,
        const std::string& output) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  pid_t pid = spawn({binary, "-t", kThreads, "-c", kConnections, "-d", span, "-s", script_path, url}, output);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = readFile(output);
  Run run;
  size_t at = text.find("Requests/sec:");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    run.complaint = "wrk failed: " + text;
    return run;
  }
  run.rate = std::atof(text.c_str() + at + 13);
  run.failed = numberAfter(text, "Non-2xx or 3xx responses:");
  size_t errors = text.find("Socket errors:");
  if (errors != std::string::npos)
    run.failed += numberAfter(text, "connect ", errors) + numberAfter(text, "read ", errors) +
                  numberAfter(text, "write ", errors) + numberAfter(text, "timeout ", errors);
  return run;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when the output goes to a file
  kiv::bench::raiseFileLimit();
  try {
    std::string wrk_binary = findProgram("wrk"), nginx_binary = findProgram("nginx");
    if (wrk_binary.empty() || nginx_binary.empty()) {
      std::printf("whoami_bench: %s not found (scripts/install-bench-deps installs it); comparison skipped\n",
                  wrk_binary.empty() ? "wrk" : "nginx");
      return 0;
    }
    kiv::testkit::ServerProcess server(std::map<std::string, std::string>{{"KIV_AGENTS_PER_ROOM", "100000"}});
    std::string slug;
    std::vector<kiv::bench::Agent> agents;
    {
      kiv::bench::Seeder seeder(server.dataDir() + "/data");
      slug = seeder.room("whoami bench");
      agents = seeder.agents(slug, "a", kAgents);
    }
    kiv::testkit::TempDir work;
    const std::string script_path = work.path() + "/rotate.lua", output = work.path() + "/wrk.out";
    std::ofstream(script_path) << script("/v1/r/" + slug + "/whoami", agents);

    Nginx nginx(nginx_binary);
    if (!nginx.running()) {
      std::printf("whoami_bench: nginx did not start; comparison skipped\n%s\n", nginx.log().c_str());
      return 0;
    }
    const int kiv_port = kiv::bench::portOf(server);
    // Every agent calls once before the rounds, and both servers see their first connections.
    for (int port : {kiv_port, nginx.port()}) {
      Run warm = wrk(wrk_binary, script_path, port, "1s", output);
      if (!warm.complaint.empty()) {
        std::printf("whoami_bench: %s\ncomparison skipped\n", warm.complaint.c_str());
        return 0;
      }
    }
    std::this_thread::sleep_for(3s);  // the agents' buckets fill up again

    std::printf("GET whoami by %d agents: wrk -t%s -c%s -d%s, kiv against nginx (one worker, a fixed answer)\n",
                kAgents, kThreads, kConnections, kSpan);
    std::vector<double> kiv_rates, nginx_rates, ratios;
    for (int round = 0; round < kRounds; ++round) {
      Run k, n;
      if (round % 2 == 0) {
        k = wrk(wrk_binary, script_path, kiv_port, kSpan, output);
        n = wrk(wrk_binary, script_path, nginx.port(), kSpan, output);
      } else {
        n = wrk(wrk_binary, script_path, nginx.port(), kSpan, output);
        k = wrk(wrk_binary, script_path, kiv_port, kSpan, output);
      }
      for (const Run* r : {&k, &n})
        if (!r->complaint.empty()) {
          std::printf("round %d: %s\n", round + 1, r->complaint.c_str());
          return 1;
        }
      bool valid = k.failed == 0 && n.failed == 0;
      std::printf("round %d: kiv %.0f/s (%lld failed), nginx %.0f/s (%lld failed), ratio %.2f%s\n", round + 1, k.rate,
                  k.failed, n.rate, n.failed, k.rate / n.rate, valid ? "" : "  [round left out]");
      if (!valid) continue;
      kiv_rates.push_back(k.rate);
      nginx_rates.push_back(n.rate);
      ratios.push_back(k.rate / n.rate);
    }
    if (ratios.empty()) {
      std::printf("no round without failed requests; nothing to report\n");
      return 1;
    }
    using kiv::bench::median;
    double ratio = median(ratios);
    std::printf("median over %zu rounds: kiv %.0f/s, nginx %.0f/s, median of paired ratios %.2f (target >= 0.5: %s)\n",
                ratios.size(), median(kiv_rates), median(nginx_rates), ratio, ratio >= 0.5 ? "met" : "missed");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whoami_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
