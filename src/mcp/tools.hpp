#pragma once
// The room as MCP tools, in one place for both transports (the stdio server of `kiv mcp` and
// the server's HTTP endpoint): the tool table (names, descriptions, input schemas), the check
// of a call's arguments against its schema, and each call as a short run of agent API
// requests whose answers become the tool's result.
//
// A run never talks to the network itself: it asks for one API request at a time and is given
// the answer, so the stdio server sends the requests through the client's Client and the HTTP
// endpoint through the server's own routes, and either may wait for a long-poll in its own way.
// A refusal of the API (a stale version, a held lock, a secret, a paused agent, a quota) becomes
// a tool result with isError true carrying the API's "error" code and "message", never a
// protocol error.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace kiv::mcp {

// A room-relative agent API request (the path as in "docs/plans/api", unescaped).
struct ApiRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::optional<nlohmann::json> body;  // sent as JSON
  std::optional<std::string> raw;      // sent as bytes (a chunk)
  double wait = 0;                     // seconds a long-poll may hold the answer
};

// The answer to an ApiRequest. Status 0: the server was not reached (code "unreachable").
struct ApiAnswer {
  int status = 0;
  nlohmann::json body;                         // the decoded JSON body, or null
  std::string raw;                             // the body's bytes when it is no JSON (a blob)
  std::map<std::string, std::string> headers;  // names in lower case
  bool ok() const { return status >= 200 && status < 400; }
};

// A refusal of a call's arguments or name: the JSON-RPC error -32602 with this message.
class InvalidParams : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest text a file_put takes or a file_get gives back as text.
inline constexpr size_t kMaxTextFile = 1048576;
// Longest a wait or an answer's wait may hold one call: MCP clients give up on a request
// after about a minute.
inline constexpr double kMaxWaitSeconds = 55;

// The tools as "tools/list" gives them: name, title, description, inputSchema each.
const nlohmann::json& ToolList();

// Throws InvalidParams when the tool is unknown or the arguments do not fit its schema
// (missing required members, members it does not name, wrong types, values out of bounds).
void CheckArguments(const std::string& tool, const nlohmann::json& arguments);

// What a run needs from the session it runs in.
struct RunContext {
  // The "since" of a wait that names none: the event after which the agent last looked.
  std::string since = "cursor";
  // Told the position reached by every wait, so the next one starts after it.
  std::function<void(int64_t)> remember;
};

// One tool call in progress.
class Run {
 public:
  virtual ~Run() = default;
  // The first request, or after `answer` to the previous one the next; nullopt once the
  // result is ready.
  virtual std::optional<ApiRequest> next(const ApiAnswer* answer) = 0;
  // The "tools/call" result (content, structuredContent, isError) once next gave nullopt.
  virtual nlohmann::json result() = 0;
};

// Starts a checked call (CheckArguments first). Tools that read or write local files
// (file_put with local_path, file_get with local_path) are not run here: `LocalPath` tells
// which calls those are.
std::unique_ptr<Run> StartTool(const std::string& tool, const nlohmann::json& arguments, RunContext context);
bool LocalPath(const std::string& tool, const nlohmann::json& arguments);

// The inbox resource.
inline constexpr const char* kInboxURI = "kiv://inbox";
const nlohmann::json& ResourceList();
// A run whose result is the "resources/read" result of the inbox (peeking, nothing marked).
std::unique_ptr<Run> ReadInbox();

// Tool results built the way every tool's are.
nlohmann::json ToolResult(nlohmann::json structured, const std::string& text);
nlohmann::json ToolError(const std::string& code, const std::string& message, nlohmann::json extra = nullptr);
// The refusal an answer carries as a tool error.
nlohmann::json ToolError(const ApiAnswer& answer);

}  // namespace kiv::mcp
