#pragma once
// The JSON-RPC 2.0 side of the MCP server, shared by the stdio and HTTP transports: every
// incoming message is checked and either answered at once (initialize, ping, the lists, any
// refusal) or handed to the transport as a tool call or an inbox read to run. Malformed
// messages get the JSON-RPC error with the right code and never end the session.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

// The largest message taken; a longer one is refused without being read whole.
inline constexpr size_t kMaxMessageBytes = 16u << 20;

// The protocol revisions spoken, newest first.
const std::vector<std::string>& ProtocolVersions();

struct ServerOptions {
  bool subscribe = false;  // resources/subscribe is offered (stdio only)
  bool channel = false;    // Claude Code's channel notifications are declared
};

// What one incoming message asks of the transport.
struct Incoming {
  enum Kind {
    kReply,        // send `reply` (a result or an error) now
    kNothing,      // a notification or a response: nothing to send
    kInitialized,  // notifications/initialized
    kTool,         // run tool `name` with `arguments`, then answer `id` with its result
    kReadInbox,    // read the inbox resource, then answer `id`
    kSubscribe,    // start telling of inbox changes, answer `id` with {}
    kUnsubscribe,  // stop, answer `id` with {}
  };
  Kind kind = kNothing;
  nlohmann::json id;
  nlohmann::json reply;
  std::string name;
  nlohmann::json arguments;
};

// Checks one message (its text, without the line break) and says what to do. Never throws.
Incoming Classify(std::string_view text, const ServerOptions& options);
// The same for a message already parsed.
Incoming ClassifyValue(const nlohmann::json& message, const ServerOptions& options);

nlohmann::json ResultMessage(const nlohmann::json& id, nlohmann::json result);
nlohmann::json ErrorMessage(const nlohmann::json& id, int code, const std::string& message);
nlohmann::json Notification(const std::string& method, nlohmann::json params);

// A message as one line of compact JSON (invalid UTF-8 replaced), without the line break.
std::string Line(const nlohmann::json& message);

}  // namespace kiv::mcp
