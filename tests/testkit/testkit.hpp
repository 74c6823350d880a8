#pragma once
// Helpers for integration tests: a real `kiv serve` process on a free loopback port with a
// temporary data directory, plain HTTP calls against it, and runs of the real client binary.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::testkit {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct HttpResult {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  nlohmann::json json() const;                 // the body parsed; null when it is no JSON
  std::string header(const std::string& name) const;
};

// `size` bytes that look random and differ with the seed: content whose blocks never repeat,
// so a reordered, repeated or missing block shows.
std::string PseudoRandom(size_t size, uint32_t seed);

// Sends one request; headers are "Name: value" lines. A status of 0 means no answer.
HttpResult Http(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {}, long timeout_ms = 70000);

// Starts `kiv serve` with KIV_DATA in a temporary directory, KIV_ADDR on a free loopback
// port and the given extra environment; waits until /healthz answers.
class ServerProcess {
 public:
  explicit ServerProcess(std::map<std::string, std::string> env = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
  const std::string& dataDir() const { return data_.path(); }
  // The server's KIV_DATA: dataDir() + "/data" unless the environment named another.
  const std::string& storeDir() const { return env_.at("KIV_DATA"); }
  int pid() const { return pid_; }
  // Everything the server wrote to standard error so far.
  std::string log() const;
  // Sends SIGTERM and waits; gives the exit status (or 128 + signal).
  int stop();
  // Sends SIGKILL and waits, as a crash or a power cut would end the server.
  void kill();
  // Starts the server again with the same data, port and environment, once it was stopped or
  // killed; waits until /healthz answers.
  void start();

  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::vector<std::string>& headers = {}, long timeout_ms = 70000) const;

 private:
  TempDir data_;
  std::map<std::string, std::string> env_;
  std::string url_;
  std::string log_path_;
  int pid_ = -1;
};

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real kiv binary with the arguments, the given environment added to a minimal one
// (PATH, HOME), and the text on standard input; in the folder `cwd` when it is not empty.
CliResult RunKiv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 const std::string& stdin_text = "", int timeout_s = 120, const std::string& cwd = "");
// The same for any program, given by its path; PATH and HOME may be replaced through `env`.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, const std::string& stdin_text = "",
                     int timeout_s = 120, const std::string& cwd = "");

}  // namespace kiv::testkit

namespace kiv::testkit {
// Seeding through the store, on the running server's database (as the operator's tools do):
// a person with this e-mail (created when missing) owning a room made from the name; gives the slug.
std::string SeedRoom(const ServerProcess& server, const std::string& room_name,
                     const std::string& owner_email = "owner@example.com");
// A fresh join code (in clear) for an agent of that name in the room with this slug.
std::string SeedJoinCode(const ServerProcess& server, const std::string& slug, const std::string& agent_name);
// Sets the room's rules as its owner does (the name stays).
void SetRoomRules(const ServerProcess& server, const std::string& slug, const std::string& rules);
// Seeds a join code and redeems it over POST /v1/join; gives the agent's token.
std::string JoinAgent(const ServerProcess& server, const std::string& slug, const std::string& agent_name);
// The number of rows in a table of the running server's database.
int64_t CountRows(const ServerProcess& server, const std::string& table);
// Appends events to the room's log straight through the store, as another process would.
void AppendEvents(const ServerProcess& server, const std::string& slug, const std::string& actor,
                  const std::string& kind, const std::vector<std::string>& subjects);
// "Authorization: Bearer <token>", for the header lists of `call`.
std::string Bearer(const std::string& token);
}  // namespace kiv::testkit
