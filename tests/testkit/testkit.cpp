/*
 * Runs real processes for tests and talks to them: a server child reached by HTTP through libcurl,
 * and one-off programs whose output is collected. A server picks its port and fills its
 * environment once at construction; start, stop and kill then move it between running and not
 * running, with the process id above zero only while there is a child to wait for. Its log file
 * gathers output over restarts and is searched for sanitizer reports when the object goes.
 * Temporary directories hold these files and disappear with their owners.
 */
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace kiv::testkit {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  // The status line and the closing empty line come through here too and are dropped for want of a
  // colon. The split is at the first colon, so a URL in a value stays whole; a name that comes
  // twice keeps its last value.
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[lower(line.substr(0, colon))] = value;
  }
  return size * n;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back; the socket is then
  // closed so that the server can bind it.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

nlohmann::json HttpResult::json() const {
  auto v = nlohmann::json::parse(body, nullptr, false);
  return v.is_discarded() ? nlohmann::json() : v;
}

std::string HttpResult::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string PseudoRandom(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // The + 1 keeps seed 0 off the zero state, which the shifts would never leave. Seed 0 starts at
  // 1, the first round makes it 270369 (0x42021), and its low byte 0x21 is the first byte out.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

HttpResult Http(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers, long timeout_ms) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  if (method == "HEAD") {
    // NOBODY makes curl expect no body; with HEAD as a mere custom method it would wait for the
    // announced length.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // These three methods announce a length of 0 for an empty body. The explicit size lets a body
    // contain zero bytes, and curl reads it from the caller's string, which must outlive the
    // transfer.
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env) : env_(std::move(env)) {
  int port = freePort();
  url_ = "http://127.0.0.1:" + std::to_string(port);
  log_path_ = data_.path() + "/server.log";
  // try_emplace leaves a value the caller gave; the finished map is kept so that a restart runs
  // with the same settings.
  env_.try_emplace("KIV_DATA", data_.path() + "/data");
  env_.try_emplace("KIV_ADDR", "127.0.0.1:" + std::to_string(port));
  env_.try_emplace("KIV_BASE_URL", url_);
  start();
}

void ServerProcess::start() {
  if (pid_ > 0) throw std::logic_error("kiv serve is running already");
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(KIV_BINARY, KIV_BINARY, "serve", nullptr);
    ::_exit(127);
  }
  // Up to 200 tries with 50 ms between them, about 10 seconds when each connection is refused at
  // once. The waitpid notices a child that exits early and also reaps it, so pid_ is reset before
  // the throw.
  for (int i = 0; i < 200; ++i) {
    if (Http("GET", url_ + "/healthz", "", {}, 1000).status == 200) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("kiv serve exited at start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("kiv serve did not answer /healthz: " + log());
}

void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

ServerProcess::~ServerProcess() {
  // Leak reports are written as the process exits, so the server has to end before the log is
  // read. The file still exists here because data_ goes only after this body.
  if (pid_ > 0) stop();
  // Under the sanitizer build, a fault in the server shows only in its log.
  std::string text = log();
  if (text.find("ERROR: AddressSanitizer") != std::string::npos || text.find("ERROR: LeakSanitizer") != std::string::npos ||
      text.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "the server reported a fault:\n" << text;
}

std::string ServerProcess::log() const { return readFile(log_path_); }

int ServerProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

HttpResult ServerProcess::call(const std::string& method, const std::string& path, const std::string& body,
                               const std::vector<std::string>& headers, long timeout_ms) const {
  return Http(method, url_ + path, body, headers, timeout_ms);
}

std::string JoinAgent(const ServerProcess& server, const std::string& slug, const std::string& agent_name) {
  std::string code = SeedJoinCode(server, slug, agent_name);
  auto r = server.call("POST", "/v1/join", nlohmann::json{{"code", code}, {"client", "test"}}.dump());
  if (r.status != 201) throw std::runtime_error("join failed: " + std::to_string(r.status) + " " + r.body);
  return r.json().at("token").get<std::string>();
}

std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

CliResult RunKiv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& stdin_text, int timeout_s, const std::string& cwd) {
  return RunProgram(KIV_BINARY, args, env, stdin_text, timeout_s, cwd);
}

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& stdin_text, int timeout_s,
                     const std::string& cwd) {
  // Files instead of pipes let the child write without waiting for a reader. The directory is also
  // the child's default HOME, so whatever it leaves there is gone on return.
  TempDir io;
  std::string in_path = io.path() + "/in", out_path = io.path() + "/out", err_path = io.path() + "/err";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the fork.
  std::ofstream(in_path, std::ios::binary) << stdin_text;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::clearenv();
    ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    ::setenv("HOME", io.path().c_str(), 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // Exit status 126 means the folder could not be entered, 127 that the program could not be
    // run. A relative program path counts from the new folder.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  CliResult result;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed at the deadline ended by signal 9, which reads as 137 here.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(out_path);
  result.err = readFile(err_path);
  return result;
}

}  // namespace kiv::testkit
