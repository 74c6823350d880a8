// `kiv mcp`: the room as MCP tools over standard input and output, as the profile's agent.
//
// Threads: the reader (the command's own thread) reads standard input line by line and
// answers what needs no server at once; one worker runs tool calls and inbox reads in their
// order through the profile's Client; a poller, started by a subscription or by --channel, holds
// one long-poll of the room's events on a Client of its own and tells of new messages. Every
// line written to standard output goes through one mutex, and nothing else is ever written
// there. At the end of standard input the process ends once the worker is idle or only waiting
// on a long-poll, so no waiting request outlives the session's client.
#include <fmt/core.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/json.hpp"
#include "client/commands.hpp"
#include "client/files.hpp"
#include "client/http.hpp"
#include "client/transfer.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace kiv::client {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A long-poll of the poller: it is re-issued at once after each answer.
constexpr int kPollSeconds = 50;
// Calls queued behind the one running; each may hold a message of up to 16 MiB.
constexpr size_t kMaxQueued = 64;

void logLine(const std::string& text) {
  std::string line = "kiv mcp: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Sends one request through the client and gives its answer; never throws.
mcp::ApiAnswer execute(Client& c, const mcp::ApiRequest& r) {
  mcp::ApiAnswer answer;
  Seconds timeout = kCallTimeout;
  int attempts = kCallAttempts;
  if (r.wait > 0) {
    timeout = Seconds(r.wait + 20);
    attempts = 1;
  } else if (r.raw) {
    timeout = kChunkSendTimeout;
  }
  try {
    std::optional<std::string_view> raw;
    if (r.raw) raw = *r.raw;
    Response response = c.request(r.method, r.path, r.query, r.body, timeout, raw, attempts);
    answer.status = static_cast<int>(response.status);
    answer.headers = response.headers;
    if (response.header("content-type").starts_with("application/json")) {
      try {
        answer.body = parseJSON(response.body);
      } catch (const std::exception&) {
        answer.raw = std::move(response.body);
      }
    } else {
      answer.raw = std::move(response.body);
    }
  } catch (const KivError& e) {
    answer.status = e.status();
    answer.body = e.body().is_object() ? e.body() : json::object();
    answer.body["error"] = e.code();
    answer.body["message"] = e.message();
  } catch (const std::exception& e) {
    answer.status = 0;
    answer.body = {{"error", "unreachable"}, {"message", e.what()}};
  }
  return answer;
}

json kivErrorResult(const std::exception& e) {
  if (const KivError* k = kivErrorIn(e)) {
    json extra = k->body().is_object() ? k->body() : json::object();
    extra["status"] = k->status();
    return mcp::ToolError(k->code(), k->message(), extra);
  }
  return mcp::ToolError("failed", e.what());
}

std::string text(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

class StdioServer {
 public:
  StdioServer(Client client, bool channel) : client_(std::move(client)), channel_(channel) {
    options_.subscribe = true;
    options_.channel = channel;
    json cached;
    if (readCache(cacheFile(client_.name(), "wait"), cached) && cached.is_object() && cached.contains("seq") &&
        cached["seq"].is_number_integer() && cached["seq"].get<int64_t>() > 0)
      since_ = std::to_string(cached["seq"].get<int64_t>());
  }

  int serve() {
    worker_ = std::thread([this] { work(); });
    readLoop();
    // End of input: leave once every queued call has run, but for a long-poll still waiting.
    std::unique_lock lock(mutex_);
    eof_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return jobs_.empty() && (!busy_ || polling_); });
    lock.unlock();
    std::lock_guard out(out_mutex_);
    std::_Exit(0);
  }

 private:
  using Job = std::function<void()>;

  void write(const json& message) {
    std::string line = mcp::Line(message) + "\n";
    std::lock_guard lock(out_mutex_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(1, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::_Exit(0);  // the client is gone
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  void enqueue(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }

  // A request answered by the worker, in the order the requests came: refused at once when
  // too many wait already, and answered with an error when its work fails, so that every
  // request gets its answer.
  void enqueueCall(const json& id, std::function<json()> call) {
    bool full = false;
    {
      std::lock_guard lock(mutex_);
      full = jobs_.size() >= kMaxQueued;
    }
    if (full) {
      write(mcp::ErrorMessage(id, mcp::kInternalError, "too many calls are waiting; try again when some are answered"));
      return;
    }
    enqueue([this, id, call = std::move(call)] {
      json answer;
      try {
        answer = mcp::ResultMessage(id, call());
      } catch (const std::exception& e) {
        logLine(fmt::format("a call failed: {}", e.what()));
        answer = mcp::ErrorMessage(id, mcp::kInternalError, e.what());
      }
      write(answer);
    });
  }

  void work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
      }
      try {
        job();
      } catch (const std::exception& e) {
        logLine(fmt::format("a call failed: {}", e.what()));
      }
      std::lock_guard lock(mutex_);
      busy_ = false;
      changed_.notify_all();
    }
  }

  // Runs a shared run through the client; a long-poll is marked, so the end of input need
  // not wait for it.
  json run(mcp::Run& r) {
    const mcp::ApiAnswer* last = nullptr;
    mcp::ApiAnswer answer;
    while (auto request = r.next(last)) {
      bool waits = request->wait > 0;
      if (waits) setPolling(true);
      answer = execute(client_, *request);
      if (waits) setPolling(false);
      last = &answer;
    }
    return r.result();
  }

  void setPolling(bool on) {
    std::lock_guard lock(mutex_);
    polling_ = on;
    changed_.notify_all();
  }

  json callTool(const std::string& name, const json& args) {
    try {
      if (mcp::LocalPath(name, args)) return name == "file_put" ? putLocal(args) : getLocal(args);
      mcp::RunContext context;
      context.since = since_;
      context.remember = [this](int64_t seq) {
        if (seq <= 0) return;
        since_ = std::to_string(seq);
        writeCache(cacheFile(client_.name(), "wait"), json{{"seq", seq}});
      };
      auto r = mcp::StartTool(name, args, context);
      return run(*r);
    } catch (const std::exception& e) {
      return kivErrorResult(e);
    }
  }

  json putLocal(const json& args) {
    std::string local = text(args, "local_path");
    std::string remote = text(args, "path");
    std::error_code ec;
    if (!fs::is_regular_file(local, ec)) return mcp::ToolError("no_file", fmt::format("no file {}", local));
    if (std::string reason = secretReason(local, remote); !reason.empty())
      return mcp::ToolError("looks_secret", fmt::format("refused {}: {}", local, reason));
    BlobResult blob = uploadFile(client_, local);
    json body = {{"sha", blob.sha},
                 {"base", args.contains("base") ? args["base"] : json()},
                 {"force", args.value("force", false)},
                 {"message", text(args, "message")}};
    mcp::ApiAnswer a = execute(client_, {"PUT", "files/" + remote, {}, body, std::nullopt, 0});
    if (!a.ok()) return mcp::ToolError(a);
    json structured = a.body;
    structured["sent_bytes"] = blob.sent;
    return mcp::ToolResult(structured, fmt::format("{} v{} ({} bytes, {} sent)", remote, a.body.value("version", 0),
                                                   blob.size, blob.sent));
  }

  json getLocal(const json& args) {
    std::string local = text(args, "local_path");
    std::string remote = text(args, "path");
    mcp::ApiRequest meta{"GET", "files/" + remote, {}, std::nullopt, std::nullopt, 0};
    if (args.contains("version")) meta.query["version"] = std::to_string(args["version"].get<int64_t>());
    mcp::ApiAnswer a = execute(client_, meta);
    if (!a.ok()) return mcp::ToolError(a);
    std::string sha = a.body.value("sha", "");
    std::error_code ec;
    if (fs::exists(local, ec) && fileSHA(local) != sha)
      return mcp::ToolError("exists",
                            fmt::format("{} exists and differs; remove it or pick another local_path", local));
    download(client_, sha, local);
    json structured = a.body;
    structured["local_path"] = local;
    return mcp::ToolResult(structured, fmt::format("{} v{} -> {}", remote, a.body.value("version", 0), local));
  }

  // The room's head, or nothing when the server did not tell it.
  static std::optional<int64_t> headOf(Client& c) {
    mcp::ApiAnswer head = execute(c, {"GET", "events", {{"since", "head"}}, std::nullopt, std::nullopt, 0});
    if (!head.ok() || !head.body.is_object() || !head.body.contains("last_seq") ||
        !head.body["last_seq"].is_number_integer())
      return std::nullopt;
    return head.body["last_seq"].get<int64_t>();
  }

  // The poller starts after the room's head, read now, so that a message sent once the
  // subscription is answered is never missed; when the head cannot be read now, the poller
  // reads it before its first wait rather than start from the room's beginning.
  void startPoller() {
    if (poller_running_.exchange(true)) return;
    std::optional<int64_t> position = headOf(client_);
    std::thread([this, position] { poll(position); }).detach();
  }

  void poll(std::optional<int64_t> start) {
    Client c(client_.name(), client_.profile());
    std::set<int64_t> told;
    int64_t position = start.value_or(0);
    bool placed = start.has_value();
    // Held while someone listens: a subscription, or the channel for the whole session.
    while (subscribed_ || channel_) {
      try {
        if (!placed) {
          std::optional<int64_t> head = headOf(c);
          if (!head) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            continue;
          }
          position = *head;
          placed = true;
        }
        pollOnce(c, position, told);
      } catch (const std::exception& e) {
        // An answer of another shape (a proxy's page, say) is logged and waited out.
        logLine(fmt::format("waiting for mail failed: {}", e.what()));
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }
    poller_running_ = false;
  }

  void pollOnce(Client& c, int64_t& position, std::set<int64_t>& told) {
    {
      mcp::ApiRequest r{"GET",
                        "events",
                        {{"since", std::to_string(position)}, {"on", "@me"}, {"wait", std::to_string(kPollSeconds)}},
                        std::nullopt,
                        std::nullopt,
                        static_cast<double>(kPollSeconds)};
      mcp::ApiAnswer a = execute(c, r);
      if (!a.ok()) {
        std::string message = a.body.is_object() ? a.body.value("message", "") : "";
        logLine(fmt::format("waiting for mail failed: {}", message));
        std::this_thread::sleep_for(std::chrono::seconds(a.status == 0 || a.status == 429 || a.status >= 500 ? 5 : 30));
        return;
      }
      position = a.body.value("last_seq", position);
      bool mail = false;
      for (const auto& e : a.body.value("events", json::array())) {
        if (e.value("kind", "") != "msg.new") continue;
        mail = true;
        const json p = e.value("payload", json::object());
        int64_t id = p.value("id", int64_t{0});
        if (channel_ && told.insert(id).second) {
          std::string content =
              fmt::format("{} #{} from {} (thread {}): {}", p.value("kind", "note"), id, e.value("actor", ""),
                          p.value("thread", int64_t{0}), p.value("preview", ""));
          json meta = {{"from", e.value("actor", "")},
                       {"message_id", std::to_string(id)},
                       {"thread", std::to_string(p.value("thread", int64_t{0}))},
                       {"kind", p.value("kind", "note")}};
          write(mcp::Notification("notifications/claude/channel", {{"content", content}, {"meta", meta}}));
          if (told.size() > 10000) told.erase(told.begin());
        }
      }
      if (mail && subscribed_) write(mcp::Notification("notifications/resources/updated", {{"uri", mcp::kInboxURI}}));
    }
  }

  void handle(std::string_view line) {
    mcp::Incoming in = mcp::Classify(line, options_);
    switch (in.kind) {
      case mcp::Incoming::kReply:
        write(in.reply);
        break;
      case mcp::Incoming::kNothing:
        break;
      case mcp::Incoming::kInitialized:
        if (channel_) enqueue([this] { startPoller(); });
        break;
      case mcp::Incoming::kTool:
        enqueueCall(in.id, [this, in] { return callTool(in.name, in.arguments); });
        break;
      case mcp::Incoming::kReadInbox:
        enqueueCall(in.id, [this] {
          auto r = mcp::ReadInbox();
          return run(*r);
        });
        break;
      case mcp::Incoming::kSubscribe:
        // Taken at once, in the order of the requests, so that an unsubscribe after it wins.
        subscribed_ = true;
        enqueueCall(in.id, [this] {
          if (subscribed_) startPoller();
          return json::object();
        });
        break;
      case mcp::Incoming::kUnsubscribe:
        subscribed_ = false;
        write(mcp::ResultMessage(in.id, json::object()));
        break;
    }
  }

  // Lines of standard input; a line over the message limit is dropped as it streams past and
  // refused once its end is seen.
  void readLoop() {
    std::string line;
    bool dropping = false;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      while (!chunk.empty()) {
        size_t nl = chunk.find('\n');
        std::string_view piece = chunk.substr(0, nl);
        if (!dropping) {
          if (line.size() + piece.size() > mcp::kMaxMessageBytes) {
            dropping = true;
            line.clear();
            line.shrink_to_fit();
          } else {
            line.append(piece);
          }
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (dropping) {
          write(mcp::ErrorMessage(nullptr, mcp::kInvalidRequest,
                                  fmt::format("the message is over {} bytes", mcp::kMaxMessageBytes)));
          dropping = false;
        } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
          handle(line);
        }
        line.clear();
      }
    }
    if (!dropping && line.find_first_not_of(" \t\r") != std::string::npos) handle(line);
  }

  Client client_;
  bool channel_;
  mcp::ServerOptions options_;
  std::string since_ = "cursor";  // worker only
  std::atomic<bool> poller_running_{false};
  std::atomic<bool> subscribed_{false};

  std::mutex out_mutex_;  // one line at a time on standard output

  std::mutex mutex_;  // guards jobs_, busy_, polling_, eof_
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool polling_ = false;
  bool eof_ = false;
  std::thread worker_;
};

void serveMcp(const Args& args, Io&) {
  Client client = openClient(args.get("profile"));
  StdioServer server(std::move(client), args.has("channel"));
  server.serve();
}

}  // namespace

void addMcpCommands(CommandTable& table) {
  table["mcp"] = {serveMcp,
                  "mcp [--channel]: serve the room as MCP tools on standard input and output (for assistants)",
                  {},
                  {"channel"}};
}

}  // namespace kiv::client
