// Wall time of the Claude Code hooks as the assistant meets them: a fresh process each time,
// against a real `kiv serve` on loopback. Beside `kiv version` in the same run (the cost of
// starting the program at all): the inbox hook between checks (it reads one cache file), the
// inbox hook that asks the server (GET unread), and the session-start hook (hello and resume).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stats.hpp"
#include "testkit/testkit.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 40;

struct Run {
  double wall_ms = -1;  // negative when the run did not end with status 0
  double cpu_ms = 0;    // user and system time of the process
};

// Runs the program once with its output dropped. The processor time does not depend on what
// else the machine runs; the wall time does.
Run timed(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(KIV_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  bool ok = posix_spawn(&pid, KIV_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0 &&
            ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  Run run;
  run.wall_ms = ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  run.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

struct Series {
  std::string label;
  std::vector<std::string> args;
  std::vector<double> wall;
  std::vector<double> cpu;
};

}  // namespace

int main() {
  try {
    kiv::testkit::ServerProcess server;
    std::string slug = kiv::testkit::SeedRoom(server, "hooks");
    std::string token = kiv::testkit::JoinAgent(server, slug, "bob");
    std::string ann = kiv::testkit::JoinAgent(server, slug, "ann");
    // Three unread messages for bob, one of them a question.
    for (const char* kind : {"note", "note", "question"}) {
      nlohmann::json body = {{"to", {"bob"}}, {"body", "hello"}, {"kind", kind}};
      server.call("POST", "/v1/r/" + slug + "/messages", body.dump(),
                  {kiv::testkit::Bearer(ann), "Content-Type: application/json"});
    }
    kiv::testkit::TempDir dir;
    nlohmann::json config = {
        {"profiles", {{"p", {{"url", server.url()}, {"room", slug}, {"agent", "bob"}, {"token", token}}}}},
        {"default", "p"}};
    std::ofstream(dir.path() + "/config.json") << config.dump();
    std::string input = dir.path() + "/input.json";
    std::ofstream(input) << R"({"session_id":"s","hook_event_name":"PostToolUse","tool_name":"Bash"})";
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(),
                                    "KIV_CONFIG=" + dir.path() + "/config.json", "KIV_CACHE=" + dir.path() + "/cache"};

    std::vector<Series> series = {
        {"kiv version (start-up)", {"version"}, {}},
        {"hook inbox, between checks", {"hook", "inbox"}, {}},
        {"hook inbox, asking the server", {"hook", "inbox", "--every", "0"}, {}},
        {"hook session-start", {"hook", "session-start"}, {}},
    };
    // The first inbox run records its check, so that later plain runs fall between checks.
    if (timed({"hook", "inbox"}, env, input).wall_ms < 0) throw std::runtime_error("the inbox hook failed");
    for (int i = 0; i < kRuns; ++i)
      for (auto& s : series) {
        Run run = timed(s.args, env, input);
        if (run.wall_ms < 0) throw std::runtime_error(s.label + " did not end with status 0");
        s.wall.push_back(run.wall_ms);
        s.cpu.push_back(run.cpu_ms);
      }
    using kiv::bench::median;
    using kiv::bench::quantile;
    std::printf("%d runs each, interleaved; one whole process each, in ms\n", kRuns);
    std::printf("%-32s %10s %10s %10s %10s %10s\n", "", "wall p50", "wall p90", "wall max", "cpu p50", "/start-up");
    double base = median(series[0].wall);
    for (const auto& s : series) {
      double med = median(s.wall);
      std::printf("%-32s %10.2f %10.2f %10.2f %10.2f %10.2f\n", s.label.c_str(), med, quantile(s.wall, 0.9),
                  quantile(s.wall, 1.0), median(s.cpu), med / base);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hook_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
