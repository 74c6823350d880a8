// Sends through one `kiv mcp` session against the same sends as separate `kiv say` runs, on a
// real `kiv serve` on loopback; and the size of the tool list an assistant carries in its
// context (characters / 4 as the token estimate).
//
// The per-agent rate limit (burst 60) would refuse a long run of one agent, so the sends go in
// rounds of 50, each round by fresh agents: one that runs `kiv say`, one that holds an MCP session.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

// Each round times 50 runs of one side and then 50 calls of the other, back to back. Every `kiv
// say` is spawned and waited for before the next, so its time covers a whole process; the session
// is started and introduced before its clock starts, so its time covers only calls and answers.
// Both sides send to the same agent, and the seconds add up over the rounds. A failed send throws
// to main, which prints the reason and returns 1 without any figures.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// More samples should come from more rounds, since a round has to stay under the burst of 60: 4
// rounds of 50 give 200 sends for each side.
constexpr int kRounds = 4;
constexpr int kPerRound = 50;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  // posix_spawn takes no count; it finds the end of argv and envp by this null pointer.
  out.push_back(nullptr);
  return out;
}

// `kiv say` once; true when it ended with status 0.
bool say(const std::vector<std::string>& env, const std::string& text) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto argv = cstrings({KIV_BINARY, "say", "@sink", text});
  auto envp = cstrings(env);
  pid_t pid = 0;
  int status = 0;
  // The && chain waits only if the spawn gave a pid, and a process killed by a signal counts as a
  // failure too.
  bool ok = posix_spawn(&pid, KIV_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0 &&
            ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// A `kiv mcp` process with a line-by-line conversation on its standard input and output.
class Session {
 public:
  explicit Session(const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child must not keep the parent's ends: with its own copy of in[1] open it would never
    // see its input end. For the same reason the parent closes out[1] below, so that a read
    // reports the end when the child exits.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    auto argv = cstrings({KIV_BINARY, "mcp"});
    auto envp = cstrings(env);
    if (posix_spawn(&pid_, KIV_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start kiv mcp");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing the child's input comes before the wait; a child still reading it would otherwise
  // never learn that the conversation is over, and waitpid would block.
  ~Session() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  // Answers are matched by order, not by id: the next line read is taken as the answer, so a
  // message that gets no reply must not go through here. dump() without indentation escapes line
  // breaks inside strings, which keeps a message on one line.
  Json ask(const Json& message) {
    std::string line = message.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    while (true) {
      // The buffer is searched before reading, as one read may bring more than a line; what
      // follows the line break stays for the next call.
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        Json answer = Json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return answer;
      }
      char buf[65536];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("kiv mcp ended");
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

// The environment of a client whose only profile is `token`'s agent.
std::vector<std::string> agentEnv(const kiv::testkit::ServerProcess& server, const kiv::testkit::TempDir& dir,
                                  const std::string& slug, const std::string& name, const std::string& token) {
  // A directory per agent keeps the config and cache of one from serving another.
  std::string home = dir.path() + "/" + name;
  std::filesystem::create_directories(home);
  Json config = {{"profiles", {{"p", {{"url", server.url()}, {"room", slug}, {"agent", name}, {"token", token}}}}},
                 {"default", "p"}};
  std::ofstream(home + "/config.json") << config.dump();
  return {"PATH=/usr/bin:/bin", "HOME=" + home, "KIV_CONFIG=" + home + "/config.json", "KIV_CACHE=" + home + "/cache"};
}

}  // namespace

int main() {
  try {
    kiv::testkit::ServerProcess server;
    std::string slug = kiv::testkit::SeedRoom(server, "mcp");
    kiv::testkit::JoinAgent(server, slug, "sink");
    kiv::testkit::TempDir dir;
    double say_s = 0, mcp_s = 0;
    size_t tool_chars = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::string sayer = "say" + std::to_string(round), caller = "mcp" + std::to_string(round);
      auto say_env = agentEnv(server, dir, slug, sayer, kiv::testkit::JoinAgent(server, slug, sayer));
      auto mcp_env = agentEnv(server, dir, slug, caller, kiv::testkit::JoinAgent(server, slug, caller));
      auto start = Clock::now();
      for (int i = 0; i < kPerRound; ++i)
        if (!say(say_env, "note " + std::to_string(i))) throw std::runtime_error("kiv say failed");
      say_s += seconds(start);

      Session session(mcp_env);
      session.ask({{"jsonrpc", "2.0"},
                   {"id", 0},
                   {"method", "initialize"},
                   {"params",
                    {{"protocolVersion", "2025-06-18"},
                     {"capabilities", Json::object()},
                     {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
      Json tools = session.ask({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
      // Overwritten each round, so the last round's list is the one reported.
      tool_chars = tools["result"]["tools"].dump().size();
      start = Clock::now();
      for (int i = 0; i < kPerRound; ++i) {
        Json arguments = {{"to", Json::array({"@sink"})}, {"body", "note"}};
        Json params = {{"name", "send"}, {"arguments", arguments}};
        // Ids 0 and 1 are taken above, so the sends use 2 to 51.
        Json r = session.ask({{"jsonrpc", "2.0"}, {"id", i + 2}, {"method", "tools/call"}, {"params", params}});
        // A protocol error has no result, while a failed tool call has one with isError true; a
        // missing isError reads as null, which also differs from false and throws.
        if (!r.contains("result") || r["result"]["isError"] != false)
          throw std::runtime_error("send failed: " + r.dump());
      }
      mcp_s += seconds(start);
    }
    int sends = kRounds * kPerRound;
    std::printf("%d sends each, in %d rounds of %d by fresh agents\n", sends, kRounds, kPerRound);
    std::printf("%-36s %10.1f ms total %8.2f ms/send\n", "kiv say, one process per send", say_s * 1e3,
                say_s * 1e3 / sends);
    std::printf("%-36s %10.1f ms total %8.2f ms/send\n", "kiv mcp, one session", mcp_s * 1e3, mcp_s * 1e3 / sends);
    // The target is only printed and does not affect the exit status. For example, 2 s against 0.1
    // s gives 20.0 x.
    std::printf("ratio say / mcp: %.1f x (target >= 10 x)\n", say_s / mcp_s);
    std::printf("tool list: %zu characters, about %zu tokens\n", tool_chars, tool_chars / 4);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
