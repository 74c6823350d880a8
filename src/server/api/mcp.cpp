// The room as MCP tools over MCP's Streamable HTTP transport: POST "/v1/r/{room}/mcp" with
// one JSON-RPC message, as the agent whose bearer token it carries. Stateless: no session id,
// no server-initiated stream (GET answers 405), so nothing is held between requests.
//
// A tool call runs as the agent's own API requests through this server's routes, in process:
// the same authentication, paused rule, rate limit, idempotency and refusals as over the
// network. A request that waits (a long-poll) suspends the MCP request with it, holding no
// thread; its answer then comes as a one-message event stream when the client takes those.
#include <fstream>
#include <memory>

#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/rate.hpp"
#include "base/sha256.hpp"
#include "base/text.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"

namespace kiv::server::api {

namespace {

using nlohmann::json;

// MCP messages here carry at most a file_put's megabyte of text, escaped.
constexpr size_t kMaxMcpBody = 4u << 20;
constexpr size_t kMaxBlobRead = mcp::kMaxTextFile;

http::Response rpc(int status, const json& message) {
  http::Response r = http::Text(status, mcp::Line(message), "application/json");
  return r;
}

// The scheme, host and port of a URL ("http://127.0.0.1:8080/x" gives "http://127.0.0.1:8080").
std::string originOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t end = url.find('/', scheme + 3);
  return url.substr(0, end);
}

class StringReader : public http::BodyReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t read(char* buf, size_t cap) override {
    size_t n = std::min(cap, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf);
    at_ += n;
    return n;
  }
  bool broken() const override { return false; }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

// A body sent from files, read back whole (only small blobs are read this way).
std::string readFiles(const http::FileBody& files) {
  if (files.length > kMaxBlobRead) throw std::runtime_error("the blob is too large to read as text");
  std::string out;
  out.reserve(files.length);
  uint64_t skip = files.offset;
  for (const auto& path : files.paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("a chunk file is missing");
    if (skip > 0) {
      in.seekg(static_cast<std::streamoff>(skip));
      skip = 0;
    }
    char buf[65536];
    while (out.size() < files.length && in.read(buf, sizeof buf).gcount() > 0)
      out.append(buf, std::min<size_t>(static_cast<size_t>(in.gcount()), files.length - out.size()));
  }
  if (out.size() != files.length) throw std::runtime_error("a chunk file is short");
  return out;
}

// One MCP tool call (or inbox read) in progress, across suspensions.
struct Call {
  Server* server;
  http::Request outer;  // the MCP request: its token, key and peer go with every inner one
  std::unique_ptr<mcp::Run> run;
  json id;
  int step = 0;
  bool waited = false;  // some inner request suspended
};

mcp::ApiAnswer answerOf(http::Response r) {
  mcp::ApiAnswer a;
  a.status = r.status;
  for (const auto& h : r.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    a.headers[name] = h.value;
  }
  if (r.files) {
    try {
      a.raw = readFiles(*r.files);
    } catch (const std::exception& e) {
      a.status = 500;
      a.body = {{"error", "internal"}, {"message", e.what()}};
    }
    return a;
  }
  if (r.stream) {
    a.status = 500;
    a.body = {{"error", "internal"}, {"message", "a stream cannot answer a tool"}};
    return a;
  }
  if (r.header("Content-Type").starts_with("application/json")) {
    try {
      a.body = parseJSON(r.body);
      return a;
    } catch (const std::exception&) {
    }
  }
  a.raw = std::move(r.body);
  return a;
}

// The inner request, as the agent would send it over the network.
http::Request innerRequest(Call& call, const mcp::ApiRequest& r) {
  const std::string& slug = call.outer.param("room");
  http::Request in;
  in.method = r.method;
  in.path = "/v1/r/" + slug + "/" + r.path;
  in.segments = {"v1", "r", slug};
  size_t start = 0;
  while (true) {
    size_t slash = r.path.find('/', start);
    in.segments.push_back(r.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  in.target = in.path;
  for (const auto& [k, v] : r.query) in.query.emplace_back(k, v);
  in.headers.push_back({"Authorization", call.outer.header("Authorization")});
  if (r.body) {
    in.body = r.body->dump(-1, ' ', false, json::error_handler_t::replace);
    in.headers.push_back({"Content-Type", "application/json"});
  } else if (r.raw) {
    in.body = *r.raw;
    in.headers.push_back({"Content-Type", "application/octet-stream"});
  }
  // A retried call replays each of its steps; the step's own request is part of its key, so a
  // key reused for another call, or a chain whose steps came out otherwise, never replays a
  // stored answer to a different request.
  std::string key = call.outer.header("Idempotency-Key");
  if (!key.empty()) {
    std::string request = in.method + " " + in.path + "\n" + in.body;
    for (const auto& [k, v] : r.query) request += "\n" + k + "=" + v;
    key += fmt::format(":{}:{}", call.step, Sha256Hex(request).substr(0, 16));
    in.headers.push_back({"Idempotency-Key", key});
  }
  in.peer = call.outer.peer;
  in.started = Now();
  return in;
}

http::Response finish(const std::shared_ptr<Call>& call) {
  json message = mcp::ResultMessage(call->id, call->run->result());
  if (call->waited && call->outer.header("Accept").find("text/event-stream") != std::string::npos)
    return http::Text(200, "event: message\ndata: " + mcp::Line(message) + "\n\n", "text/event-stream");
  return rpc(200, message);
}

http::Response runOn(const std::shared_ptr<Call>& call, std::optional<mcp::ApiAnswer> answer);

// Goes on with an inner answer: a long-poll that waits suspends the MCP request with it, and
// may wait again after waking.
http::Response proceed(const std::shared_ptr<Call>& call, http::Response r) {
  if (!r.suspend) return runOn(call, answerOf(std::move(r)));
  call->waited = true;
  auto inner = r.suspend;
  http::Response wait;
  wait.suspend = std::make_shared<http::Suspend>();
  wait.suspend->signal = inner->signal;
  wait.suspend->deadline = inner->deadline;
  wait.suspend->resume = [call, inner](bool gone) {
    // A client that left reads no answer: the inner wait ends, and no further request starts.
    if (gone) return RunOrErrorResponse([&] { return inner->resume(gone); });
    return RunOrErrorResponse([&] { return proceed(call, inner->resume(gone)); });
  };
  return wait;
}

// Runs the call's requests until it finishes or one of them waits; `answer` is the answer to
// the previous request, if any.
http::Response runOn(const std::shared_ptr<Call>& call, std::optional<mcp::ApiAnswer> answer) {
  Router& router = call->server->router();
  std::optional<mcp::ApiRequest> next = call->run->next(answer ? &*answer : nullptr);
  if (!next) return finish(call);
  ++call->step;
  http::Request in = innerRequest(*call, *next);
  http::Plan plan = router.Route(in);
  if (in.body.size() > plan.body_limit) {
    in.body.clear();
    in.body_over_limit = true;
  } else if (plan.streams_body) {
    in.body_reader = std::make_shared<StringReader>(std::move(in.body));
    in.body.clear();
  }
  return proceed(call, RunOrErrorResponse([&] { return router.Serve(in); }));
}

// One JSON-RPC message posted by an agent.
http::Response serveMessage(Server* s, http::Request& request) {
  std::string origin = request.header("Origin");
  if (!origin.empty() && origin != originOf(s->config().BaseURL))
    return rpc(403, mcp::ErrorMessage(nullptr, mcp::kInvalidRequest, "requests from other sites are refused"));
  store::Caller caller;
  try {
    caller = agent(*s, request);
  } catch (const std::exception& e) {
    return ErrorResponse(e);
  }
  std::string version = request.header("MCP-Protocol-Version");
  if (!version.empty()) {
    const auto& known = mcp::ProtocolVersions();
    if (std::find(known.begin(), known.end(), version) == known.end())
      return rpc(400, mcp::ErrorMessage(nullptr, mcp::kInvalidRequest,
                                        fmt::format("unsupported MCP-Protocol-Version {}", quote(version))));
  }
  mcp::ServerOptions server_options;
  mcp::Incoming in = mcp::Classify(request.body, server_options);
  bool runs = in.kind == mcp::Incoming::kTool || in.kind == mcp::Incoming::kReadInbox;
  // A tool's own API requests count against the agent's rate; anything else counts here.
  if (!runs &&
      !s->limiter().Allow("agent:" + std::to_string(caller.ActorID), kAgentRequests.per_second, kAgentRequests.burst)) {
    auto r = ErrorResponse(Fail(429, "rate_limited", "too many requests; slow down"));
    r.set("Retry-After", "2");
    return r;
  }
  switch (in.kind) {
    case mcp::Incoming::kReply:
      return rpc(in.reply.contains("error") && in.id.is_null() ? 400 : 200, in.reply);
    case mcp::Incoming::kNothing:
    case mcp::Incoming::kInitialized:
    case mcp::Incoming::kSubscribe:
    case mcp::Incoming::kUnsubscribe:
      return http::Text(202, "");
    case mcp::Incoming::kTool:
    case mcp::Incoming::kReadInbox:
      break;
  }
  auto call = std::make_shared<Call>();
  call->server = s;
  call->outer = request;
  call->outer.body.clear();
  call->id = in.id;
  if (in.kind == mcp::Incoming::kReadInbox) {
    call->run = mcp::ReadInbox();
  } else if (mcp::LocalPath(in.name, in.arguments)) {
    return rpc(200, mcp::ResultMessage(in.id, mcp::ToolError("local_only",
                                                             "local_path works only with kiv mcp on the agent's "
                                                             "machine; send the text as content instead")));
  } else {
    mcp::RunContext context;  // no session: a wait starts after the agent's resume cursor
    call->run = mcp::StartTool(in.name, in.arguments, context);
  }
  return runOn(call, std::nullopt);
}

}  // namespace

void InstallMcp(Server& server) {
  Server* s = &server;
  RouteOptions options;
  options.body_limit = kMaxMcpBody;
  options.refuse_body = [](http::Request&) {
    return rpc(413, mcp::ErrorMessage(nullptr, mcp::kInvalidRequest,
                                      fmt::format("the message is over {} bytes", kMaxMcpBody)));
  };
  server.router().Handle(
      "POST /v1/r/{room}/mcp", [s](http::Request& request) { return serveMessage(s, request); }, options);

  server.router().Handle("GET /v1/r/{room}/mcp", [](http::Request&) {
    http::Response r = http::Text(405, "this endpoint offers no event stream of its own; POST messages\n");
    r.set("Allow", "POST");
    return r;
  });
}

}  // namespace kiv::server::api
