/*
 * Describes the room's tools, checks their arguments and carries them out as sequences of API
 * requests. One table feeds both ToolList, which publishes the schemas, and CheckArguments, which
 * enforces them. StartTool checks the arguments and builds a Chain; its next() hands out one
 * request at a time and passes the answer to the stored step, which either asks for another
 * request or finishes. Nothing is sent from here: the caller performs each request, feeds the
 * answer back, and reads result() once next() returns nothing. Refusals by the server become tool
 * results with isError set, while wrong arguments throw InvalidParams.
 */
#include "mcp/tools.hpp"

#include <fmt/core.h>

#include <cmath>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/sha256.hpp"
#include "guard/guard.hpp"

namespace kiv::mcp {

using nlohmann::json;

namespace {

// ---- Schemas ---------------------------------------------------------------------------

json text(const std::string& description, size_t max_length, size_t min_length = 0) {
  // The length limits are counted in characters, not bytes, as checkValue measures them with
  // codePoints. A minimum of 0 is left out of the schema, since it would forbid nothing.
  json s = {{"type", "string"}, {"description", description}, {"maxLength", max_length}};
  if (min_length > 0) s["minLength"] = min_length;
  return s;
}

json whole(const std::string& description, int64_t minimum, int64_t maximum) {
  // Both bounds have to be present in every numeric schema: checkValue reads them without first
  // asking whether they exist.
  return {{"type", "integer"}, {"description", description}, {"minimum", minimum}, {"maximum", maximum}};
}

json number(const std::string& description, double minimum, double maximum) {
  return {{"type", "number"}, {"description", description}, {"minimum", minimum}, {"maximum", maximum}};
}

json flag(const std::string& description) { return {{"type", "boolean"}, {"description", description}}; }

json texts(const std::string& description, size_t max_items, size_t max_length, size_t min_items = 0) {
  // maxItems is read unconditionally by checkValue and so is always written, while minItems is
  // optional. The items schema refuses empty strings in the list.
  json s = {{"type", "array"},
            {"description", description},
            {"items", {{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}}},
            {"maxItems", max_items}};
  if (min_items > 0) s["minItems"] = min_items;
  return s;
}

json choice(const std::string& description, std::vector<std::string> values) {
  return {{"type", "string"}, {"description", description}, {"enum", values}};
}

// The missing "type" is what lets every JSON value through, because checkValue returns at once
// without it. The size of such values is limited separately in CheckArguments.
json anyValue(const std::string& description) { return {{"description", description}}; }

constexpr int64_t kMaxID = 9007199254740991;  // the largest integer every JSON reader keeps exact
constexpr size_t kMaxPath = 1024;
// Applies to the data and patch arguments, measured on their compact JSON form; 262144 is 256 KiB.
constexpr size_t kMaxDocBytes = 262144;

json path(const std::string& description) { return text(description, kMaxPath, 1); }
json id(const std::string& description) { return whole(description, 0, kMaxID); }

// One row of the tool table. The keys of properties are the only argument names accepted, so each
// name in required must also be a key there or the tool could not be called at all.
struct Tool {
  std::string name;
  std::string title;
  std::string description;
  json properties;
  std::vector<std::string> required;
};

// The table is built on the first call and never changes afterwards, so references and pointers
// into it stay valid. A new row also needs a branch in StartTool; without one its calls pass the
// argument check and end at the throw at the bottom of that function.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = [] {
    json recipients = texts("names like \"@bob\", or \"@all\"", 50, 200, 1);
    json kinds = choice("default note", {"note", "question", "answer", "handoff"});
    // Shared by doc_set, doc_patch and file_put. It is optional in all three; baseOf sends null
    // when it was not given.
    json base = id("the version you read; a newer one refuses the write");
    return std::vector<Tool>{
        {"whoami", "Who am I", "Your agent name and room. Use when unsure which room you are in.", json::object(), {}},
        {"who",
         "Who is here",
         "People and agents of the room, online or not, with their status lines.",
         json::object(),
         {}},
        {"send",
         "Send a message",
         "Message people or agents. kind question asks; wait_for_answer waits that many seconds for the reply.",
         {{"to", recipients},
          {"body", text("the message, at most 4096 bytes", 4096, 1)},
          {"kind", kinds},
          {"thread", id("id of a message to answer: the new one joins its thread")},
          {"wait_for_answer", number("seconds to wait for an answer", 0, kMaxWaitSeconds)}},
         {"to", "body"}},
        {"inbox",
         "Read the inbox",
         "Unread messages for you, oldest first; marks them read unless peek.",
         {{"limit", whole("at most this many, default 10", 1, 50)}, {"peek", flag("leave them unread")}},
         {}},
        {"thread",
         "Read a thread",
         "Every message of a thread, by the id of its first message.",
         {{"id", id("thread id")}},
         {"id"}},
        {"reply",
         "Reply to a message",
         "Answer a message in its thread, to its sender; a question gets an answer.",
         {{"id", id("the message you answer")}, {"body", text("the reply", 4096, 1)}, {"kind", kinds}},
         {"id", "body"}},
        {"wait",
         "Wait for the room",
         "Sleep at no cost until an event concerning you arrives (default filter @me) or the time is up. "
         "Use when idle.",
         {{"filter", text("comma-separated terms: @me, msg, from:name, doc:glob, file:glob, lease ...", 1000)},
          {"timeout_seconds", number("default 55", 0, kMaxWaitSeconds)},
          {"since", id("event number to start after; default where you last looked")}},
         {}},
        {"resume",
         "What changed",
         "Digest of what changed since you last looked: unread mail, votes, docs, files, locks. Use at start.",
         {{"peek", flag("do not move your cursor")}},
         {}},
        {"propose",
         "Open a proposal",
         "Ask voters to decide between options before a deadline.",
         {{"title", text("the question", 500, 1)},
          {"body", text("details", 4096)},
          {"options", texts("default accept, reject", 20, 100)},
          {"voters", texts("default everyone", 50, 200)},
          {"deadline_seconds", number("default 7200", 1, 2592000)},
          {"doc", path("doc path that receives the decision")},
          {"default", text("option taken when nobody votes", 100)}},
         {"title"}},
        {"vote",
         "Vote",
         "Vote on an open proposal.",
         {{"id", id("proposal id")}, {"choice", text("one of its options", 100, 1)}, {"comment", text("why", 1000)}},
         {"id", "choice"}},
        {"proposals",
         "List proposals",
         "Proposals of the room.",
         {{"state", choice("default open", {"open", "closed", "all"})}},
         {}},
        {"doc_get",
         "Read a doc",
         "A shared JSON doc and its version (pass that version as base to write).",
         {{"path", path("doc path")}, {"version", whole("an older version", 1, kMaxID)}},
         {"path"}},
        {"doc_set",
         "Write a doc",
         "Replace a doc's JSON value. Give base (the version you read) unless new.",
         {{"path", path("doc path")},
          {"data", anyValue("any JSON value, at most 256 KiB")},
          {"base", base},
          {"force", flag("overwrite whatever version is there")}},
         {"path", "data"}},
        {"doc_patch",
         "Patch a doc",
         "Merge a JSON merge patch into a doc (null removes a member).",
         {{"path", path("doc path")}, {"patch", anyValue("JSON merge patch")}, {"base", base}},
         {"path", "patch"}},
        {"doc_list",
         "List docs",
         "Docs whose path begins with the prefix.",
         {{"prefix", text("path prefix", kMaxPath)}},
         {}},
        {"doc_history",
         "Doc history",
         "Versions of a doc, newest first.",
         {{"path", path("doc path")}, {"limit", whole("default 20", 1, 200)}},
         {"path"}},
        {"lock",
         "Take a lock",
         "Claim a piece of work so nobody duplicates it; renew by locking again. Refused while someone else holds it.",
         {{"name", text("lock name", 200, 1)},
          {"ttl_seconds", number("default 3600", 1, 604800)},
          {"note", text("what you do", 500)}},
         {"name"}},
        {"unlock", "Release a lock", "Give back a lock you hold.", {{"name", text("lock name", 200, 1)}}, {"name"}},
        {"locks", "List locks", "Live locks and their holders.", {{"prefix", text("name prefix", 200)}}, {}},
        {"file_put",
         "Write a file",
         "Store a shared file version from text content or a local file (local_path, kiv mcp only).",
         {{"path", path("room path")},
          {"content", text("the file's text, at most 1 MiB", kMaxTextFile)},
          {"local_path", text("file on this machine to upload", 4096, 1)},
          {"base", base},
          {"force", flag("overwrite whatever version is there")},
          {"message", text("what changed", 500)}},
         {"path"}},
        {"file_get",
         "Read a file",
         "A shared file as text, or saved to local_path (kiv mcp only).",
         {{"path", path("room path")},
          {"version", whole("an older version", 1, kMaxID)},
          {"local_path", text("where to save it on this machine", 4096, 1)}},
         {"path"}},
        {"file_list",
         "List files",
         "Shared files whose path begins with the prefix.",
         {{"prefix", text("path prefix", kMaxPath)}},
         {}},
    };
  }();
  return table;
}

// The pointer refers to the static table and need not be freed; null means that no tool has this
// exact name.
const Tool* findTool(const std::string& name) {
  for (const auto& t : tools())
    if (t.name == name) return &t;
  return nullptr;
}

json schemaOf(const Tool& t) {
  // additionalProperties is false because CheckArguments refuses unknown names, so a client that
  // validates against the schema reaches the same verdict. The required list is written only when
  // it has entries.
  json schema = {{"type", "object"}, {"properties", t.properties}, {"additionalProperties", false}};
  if (!t.required.empty()) schema["required"] = t.required;
  return schema;
}

// ---- Argument checks --------------------------------------------------------------------

size_t codePoints(const std::string& s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (binary 10xxxxxx). "né" is the three
  // bytes 6E C3 A9; A9 is skipped, so the count is 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Puts the place before the complaint, as in "to[1] must be text". Because it never returns,
// checkValue can use a value as the tested type right after the test.
[[noreturn]] void invalid(const std::string& where, const std::string& what) {
  throw InvalidParams(fmt::format("{} {}", where, what));
}

// Enforces the part of JSON Schema that the builders above produce and throws at the first
// violation. A keyword added to a builder has no effect on checking until it is handled here. Null
// gets no special treatment, so an optional argument with a type must be left out rather than sent
// as null.
void checkValue(const json& value, const json& schema, const std::string& where) {
  auto type = schema.find("type");
  if (type == schema.end()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "string") {
    if (!value.is_string()) invalid(where, "must be text");
    const auto& s = value.get_ref<const std::string&>();
    size_t n = codePoints(s);
    if (schema.contains("maxLength") && n > schema["maxLength"].get<size_t>())
      invalid(where, fmt::format("is longer than {} characters", schema["maxLength"].get<size_t>()));
    // The wording fits because the table uses no minimum length other than 1.
    if (schema.contains("minLength") && n < schema["minLength"].get<size_t>()) invalid(where, "must not be empty");
    if (schema.contains("enum")) {
      bool found = false;
      for (const auto& e : schema["enum"]) found = found || e == value;
      if (!found) invalid(where, fmt::format("must be one of {}", schema["enum"].dump()));
    }
  } else if (t == "integer" || t == "number") {
    if (!value.is_number()) invalid(where, t == "integer" ? "must be a whole number" : "must be a number");
    double d = value.get<double>();
    // A float with a whole value is accepted as an integer: 10.0 passes, 10.5 does not. argInt
    // later reads it through a double, so 10.0 arrives as 10.
    if (t == "integer" && value.is_number_float() && d != std::trunc(d)) invalid(where, "must be a whole number");
    // Both bounds are inclusive. NaN needs its own test because every comparison with it is false,
    // which would let it pass the range check.
    if (std::isnan(d) || d < schema["minimum"].get<double>() || d > schema["maximum"].get<double>())
      invalid(where, fmt::format("must be from {} to {}", schema["minimum"].dump(), schema["maximum"].dump()));
  } else if (t == "boolean") {
    if (!value.is_boolean()) invalid(where, "must be true or false");
  } else if (t == "array") {
    if (!value.is_array()) invalid(where, "must be a list");
    if (value.size() > schema["maxItems"].get<size_t>())
      invalid(where, fmt::format("holds more than {} items", schema["maxItems"].get<size_t>()));
    if (schema.contains("minItems") && value.size() < schema["minItems"].get<size_t>())
      invalid(where, "must not be empty");
    // Each element is checked against the shared items schema, with its index added to the place,
    // so a bad third recipient is reported as "to[2]".
    for (size_t i = 0; i < value.size(); ++i) checkValue(value[i], schema["items"], fmt::format("{}[{}]", where, i));
  }
}

// ---- Results -------------------------------------------------------------------------------

std::string str(const json& j, const char* key) {
  // Answers of the server are read through str, num and list, which return an empty value when the
  // key is missing or has another type. An unexpected answer thus gives a thinner text instead of
  // an exception.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t num(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  // A fractional number loses its fraction: 3.7 is read as 3.
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

const json& list(const json& j, const char* key) {
  // Static, because the function returns a reference and needs something that outlives the call.
  // When the key is found the reference points into j, so j has to live as long as the result is
  // used.
  static const json kEmpty = json::array();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

// The first characters of a text on one line.
std::string preview(const std::string& s, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  bool space = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // A run of white space is only noted here and written as one space when the next character
      // arrives. Leading and trailing white space therefore vanishes: " a \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if ((c & 0xC0) != 0x80) {
      if (chars == max_chars) return out + "…";
      if (space) out += ' ', ++chars;
      space = false;
      ++chars;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string joined(const json& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    // Strings are added without quotes and other values as JSON, so ["a", 1] joined with "|" gives
    // "a|1".
    out += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return out;
}

std::string messageLine(const json& m) {
  // The bracket opened here is closed in the return, which leaves room for the optional reply
  // part: "#12 answer from @ann to @bob (thread 9, reply to #9): yes".
  std::string line = fmt::format("#{} {} from {} to {} (thread {}", num(m, "id"), str(m, "kind"), str(m, "from"),
                                 joined(list(m, "to"), ","), num(m, "thread"));
  if (m.contains("reply_to") && m["reply_to"].is_number()) line += fmt::format(", reply to #{}", num(m, "reply_to"));
  return line + "): " + preview(str(m, "body"), 4096);
}

std::string messageLines(const json& messages) {
  std::string out;
  for (const auto& m : messages) out += messageLine(m) + "\n";
  return out;
}

std::string eventLine(const json& e) {
  // The conditional yields a temporary, so p is a copy of the payload whose life is extended by
  // the reference. Without a payload it is an empty object, and the fields read from it come out
  // empty or 0.
  const json& p = e.contains("payload") ? e["payload"] : json::object();
  std::string line =
      fmt::format("#{} {} by {} on {}", num(e, "seq"), str(e, "kind"), str(e, "actor"), str(e, "subject"));
  // A new message gets a line of its own with two numbers: the first is the event's, usable as
  // since, the second the message's, usable with reply. The message's kind, id and thread come
  // from the payload, not from the event.
  if (str(e, "kind") == "msg.new")
    line = fmt::format("#{} {} #{} from {} (thread {}): {}", num(e, "seq"), str(p, "kind"), num(p, "id"),
                       str(e, "actor"), num(p, "thread"), preview(str(p, "preview"), 160));
  return line;
}

// Structured content must be an object.
json objectOf(json value, const char* key) {
  // An object passes unchanged and key is not used; anything else is wrapped, so [1, 2] with key
  // "result" becomes {"result": [1, 2]}.
  if (value.is_object()) return value;
  return {{key, std::move(value)}};
}

using Render = std::function<std::string(const json&)>;

// ---- Runs ----------------------------------------------------------------------------------

// A run as a chain of requests, each with what to do with its answer.
class Chain : public Run {
 public:
  using Then = std::function<void(Chain&, const ApiAnswer&)>;

  // Only stores the request and the step that takes its answer; next() hands the request out. One
  // request can be pending at a time, so a second ask before that replaces the first.
  void ask(ApiRequest request, Then then) {
    request_ = std::move(request);
    then_ = std::move(then);
  }
  // Stores the result but does not clear a pending step. The run ends because next() has already
  // emptied then_ when a step calls this, or because ask was never called, as in filePut's
  // refusal.
  void finish(json result) { result_ = std::move(result); }

  // The first call passes null and gets the first request; each later call passes the answer to
  // the request handed out before. Passing null again while a step is pending returns the same
  // request once more.
  std::optional<ApiRequest> next(const ApiAnswer* answer) override {
    if (answer && then_) {
      // The step is moved out before it runs because it may call ask, which assigns then_ and
      // would otherwise destroy the function being executed. The explicit null is needed since a
      // moved-from std::function is left in an unspecified state.
      Then then = std::move(then_);
      then_ = nullptr;
      then(*this, *answer);
    }
    // No new step means the run is over, whether or not finish was called; a step that does
    // neither leaves a null result.
    if (!then_) return std::nullopt;
    return request_;
  }
  json result() override { return result_; }

 private:
  ApiRequest request_;
  Then then_;
  json result_;
};

ApiRequest get(std::string path, std::map<std::string, std::string> query = {}) {
  return {"GET", std::move(path), std::move(query), std::nullopt, std::nullopt, 0};
}

ApiRequest with(std::string method, std::string path, json body) {
  // The values are matched to ApiRequest's fields by position: the JSON body goes in the fourth
  // place, raw content, as filePut uses it, in the fifth.
  return {std::move(method), std::move(path), {}, std::move(body), std::nullopt, 0};
}

// One request; its answer rendered, or its refusal as the tool's error.
std::unique_ptr<Run> single(ApiRequest request, Render render, const char* list_key = "result") {
  // The step runs long after this function has returned, so it holds render by copy. Of list_key
  // it holds only the pointer, which therefore has to be a string literal or something else that
  // outlives the run.
  auto chain = std::make_unique<Chain>();
  chain->ask(std::move(request), [render, list_key](Chain& c, const ApiAnswer& a) {
    if (!a.ok()) return c.finish(ToolError(a));
    c.finish(ToolResult(objectOf(a.body, list_key), render(a.body)));
  });
  return chain;
}

std::string argText(const json& args, const char* key, std::string fallback = "") {
  auto it = args.find(key);
  // The fallback stands in for a missing argument only; an empty string that was given stays
  // empty.
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<int64_t> argInt(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  // Reading through a double accepts 5.0 as well as 5 and loses nothing, because the schemas allow
  // no id or version above kMaxID, which a double holds exactly. A missing argument is nullopt and
  // so stays distinct from a given 0.
  return static_cast<int64_t>(it->get<double>());
}

std::optional<double> argNumber(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool argFlag(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

json argValue(const json& args, const char* key) {
  auto it = args.find(key);
  // A missing argument becomes JSON null, so the request body carries the key with null instead of
  // leaving it out.
  return it == args.end() ? json() : *it;
}

json baseOf(const json& args) {
  auto b = argInt(args, "base");
  return b ? json(*b) : json();
}

// Waits for the answer to a sent question: the first new message addressed to the sender that
// replies to it or joins its thread.
void awaitAnswer(Chain& c, json sent, int64_t since, double deadline) {
  // The deadline is a fixed point on the Now() clock, so each round waits only for what is left.
  // With 30 seconds allowed and 12.4 gone, left is 17.6 and the next poll asks for 18.
  double left = deadline - Now();
  if (left <= 0) {
    // Running out of time is a normal result with a null answer, because the message itself has
    // been sent; the text tells where to look for the answer later.
    return c.finish(ToolResult({{"sent", sent}, {"answer", nullptr}},
                               fmt::format("sent #{} (thread {}); no answer yet: read it later with thread {}",
                                           num(sent, "id"), num(sent, "thread"), num(sent, "thread"))));
  }
  ApiRequest poll =
      get("events", {{"since", std::to_string(since)}, {"on", "@me"}, {"wait", fmt::format("{}", std::ceil(left))}});
  // Rounded up so that a remainder such as 0.3 seconds becomes a poll of 1 second and not of 0.
  poll.wait = std::ceil(left);
  c.ask(poll, [sent, deadline](Chain& c, const ApiAnswer& a) {
    if (!a.ok()) {
      // A failed poll is not reported as a tool error either: that would hide that the question
      // was sent, and its id and thread with it.
      json r = ToolResult({{"sent", sent}, {"answer", nullptr}},
                          fmt::format("sent #{} (thread {}); waiting for the answer failed: {}: {}", num(sent, "id"),
                                      num(sent, "thread"), str(a.body, "error"), str(a.body, "message")));
      return c.finish(r);
    }
    for (const auto& e : list(a.body, "events")) {
      if (str(e, "kind") != "msg.new" || !e.contains("payload")) continue;
      const json& p = e["payload"];
      // Either sign is enough: the event's reply_to names the question, or the event is in the
      // question's thread. An answer given in the thread to some later message is thus found too.
      bool answers =
          (p.contains("reply_to") && p["reply_to"] == sent.value("id", json())) ||
          p.value("thread", json()) == sent.value("thread", json());
      if (!answers) continue;
      // The event does not supply the full message, so it is fetched by its id. Returning here
      // makes the first match the answer, and later events of the same batch are not looked at.
      return c.ask(get(fmt::format("messages/{}", num(p, "id"))), [sent](Chain& c, const ApiAnswer& m) {
        if (!m.ok()) return c.finish(ToolError(m));
        c.finish(ToolResult({{"sent", sent}, {"answer", m.body}},
                            fmt::format("sent #{}; answer:\n{}", num(sent, "id"), messageLine(m.body))));
      });
    }
    // Nothing matched, so the next round starts after the last event of this one. The call only
    // stores the next request in the chain and returns, so repeated rounds do not deepen the
    // stack.
    awaitAnswer(c, sent, num(a.body, "last_seq"), deadline);
  });
}

std::unique_ptr<Run> send(const json& args) {
  // The tool's thread argument goes out as reply_to, since it may name any message of the thread
  // and not just the first. It is null for a message that starts a new thread.
  json body = {{"to", argValue(args, "to")},
               {"body", argText(args, "body")},
               {"kind", argText(args, "kind", "note")},
               {"reply_to", argValue(args, "thread")}};
  double wait = argNumber(args, "wait_for_answer").value_or(0);
  auto chain = std::make_unique<Chain>();
  chain->ask(with("POST", "messages", body), [wait](Chain& c, const ApiAnswer& a) {
    if (!a.ok()) return c.finish(ToolError(a));
    if (wait <= 0)
      return c.finish(
          ToolResult(a.body, fmt::format("sent #{} (thread {})", num(a.body, "id"), num(a.body, "thread"))));
    // Polling starts from the sent message's own event number, so an answer that arrives between
    // the two requests is still found. The time allowed is counted from the moment the send was
    // confirmed.
    awaitAnswer(c, a.body, num(a.body, "seq"), Now() + wait);
  });
  return chain;
}

std::unique_ptr<Run> reply(const json& args) {
  // The dereference relies on StartTool having run CheckArguments, which guarantees that the
  // required id is present and numeric.
  int64_t to = *argInt(args, "id");
  std::string body = argText(args, "body");
  std::string kind = argText(args, "kind");
  auto chain = std::make_unique<Chain>();
  // The original message has to be fetched first, because its sender is the recipient of the reply
  // and its kind may decide the kind of the reply.
  chain->ask(get(fmt::format("messages/{}", to)), [to, body, kind](Chain& c, const ApiAnswer& m) {
    if (!m.ok()) return c.finish(ToolError(m));
    // A kind given by the caller wins. Otherwise a question gets "answer" and any other message
    // gets "note".
    std::string k = !kind.empty() ? kind : str(m.body, "kind") == "question" ? "answer" : "note";
    json request = {{"to", {str(m.body, "from")}}, {"body", body}, {"kind", k}, {"reply_to", to}};
    c.ask(with("POST", "messages", request), [](Chain& c, const ApiAnswer& a) {
      if (!a.ok()) return c.finish(ToolError(a));
      c.finish(ToolResult(a.body, fmt::format("sent #{} (thread {})", num(a.body, "id"), num(a.body, "thread"))));
    });
  });
  return chain;
}

std::unique_ptr<Run> wait(const json& args, const RunContext& context) {
  double seconds = argNumber(args, "timeout_seconds").value_or(kMaxWaitSeconds);
  std::string filter = argText(args, "filter", "@me");
  auto since = argInt(args, "since");
  // Without a since argument the position comes from the context, which the transport keeps up to
  // date through remember.
  ApiRequest poll = get("events", {{"since", since ? std::to_string(*since) : context.since},
                                   {"on", filter.empty() ? "@me" : filter},
                                   {"wait", fmt::format("{}", seconds)}});
  // The time is given twice: in the query for the server, and on the request for the code that
  // performs it.
  poll.wait = seconds;
  auto remember = context.remember;
  auto chain = std::make_unique<Chain>();
  chain->ask(poll, [remember, seconds](Chain& c, const ApiAnswer& a) {
    if (!a.ok()) return c.finish(ToolError(a));
    // remember is optional. It gets the last event number even when no event matched, so that the
    // next wait need not go over the same events again.
    if (remember) remember(num(a.body, "last_seq"));
    std::string lines;
    for (const auto& e : list(a.body, "events")) lines += eventLine(e) + "\n";
    // Hearing nothing is a success, not an error; the text still ends with the number to continue
    // from.
    if (lines.empty()) lines = fmt::format("nothing matched within {} s\n", seconds);
    lines += fmt::format("next wait: since {}", num(a.body, "last_seq"));
    c.finish(ToolResult(a.body, lines));
  });
  return chain;
}

std::string digestText(const json& d) {
  std::string out = fmt::format("{} events since #{}, head #{}; {} unread", num(d, "events"), num(d, "since"),
                                num(d, "head"), num(d, "unread"));
  // Collects only the parts that have something to tell, so a quiet room gives a short line, for
  // example "5 events since #40, head #45; 2 unread; 1 docs changed". The unread messages follow
  // below it, one per line.
  std::vector<std::string> parts;
  if (!list(d, "votes_needed").empty()) parts.push_back(fmt::format("{} votes needed", list(d, "votes_needed").size()));
  if (num(d, "docs_total") > 0) parts.push_back(fmt::format("{} docs changed", num(d, "docs_total")));
  if (num(d, "files_total") > 0) parts.push_back(fmt::format("{} files changed", num(d, "files_total")));
  if (!list(d, "leases_mine").empty()) parts.push_back(fmt::format("{} locks yours", list(d, "leases_mine").size()));
  if (!list(d, "expired").empty()) parts.push_back(fmt::format("expired: {}", joined(list(d, "expired"), ", ")));
  for (const auto& p : parts) out += "; " + p;
  out += "\n" + messageLines(list(d, "messages"));
  return out;
}

std::string docPath(const json& args) { return "docs/" + argText(args, "path"); }
std::string filePath(const json& args) { return "files/" + argText(args, "path"); }

std::string versionText(const json& body) { return fmt::format("{} v{}", str(body, "path"), num(body, "version")); }

std::unique_ptr<Run> filePut(const json& args) {
  // Stores the text in up to four requests: look for the chunk, upload it if missing, commit the
  // blob, then bind the path to it. The steps are defined from last to first because each one
  // captures the step that follows it. All captures are copies, since the steps run after this
  // function has returned.
  std::string path = argText(args, "path");
  std::string content = argText(args, "content");
  auto chain = std::make_unique<Chain>();
  // Both checks run before any request is asked for. A refusal finishes the chain without a step,
  // so the first next() returns nothing and the content does not leave the process. The path is
  // checked first, so its reason is the one given when both would refuse.
  std::string reason = guard::PathReason(path);
  if (reason.empty()) reason = guard::ContentReason(content);
  if (!reason.empty()) {
    chain->finish(ToolError("looks_secret", fmt::format("refused {}: {}", path, reason)));
    return chain;
  }
  // The content goes up as a single chunk, so one hash names the chunk, the blob and the file's
  // content.
  std::string sha = Sha256Hex(content);
  json put = {
      {"sha", sha}, {"base", baseOf(args)}, {"force", argFlag(args, "force")}, {"message", argText(args, "message")}};
  json commit = {{"sha", sha}, {"size", content.size()}, {"chunks", {sha}}, {"kind", "file"}, {"tag", ""}};
  auto bind = [path, put](Chain& c) {
    c.ask(with("PUT", "files/" + path, put), [](Chain& c, const ApiAnswer& a) {
      if (!a.ok()) return c.finish(ToolError(a));
      c.finish(ToolResult(a.body, versionText(a.body)));
    });
  };
  // The blob is committed before the path is bound to its hash; a refused commit therefore leaves
  // the file's current version alone.
  auto commitThenBind = [commit, bind](Chain& c) {
    c.ask(with("POST", "blobs", commit), [bind](Chain& c, const ApiAnswer& a) {
      if (!a.ok()) return c.finish(ToolError(a));
      bind(c);
    });
  };
  // Asks first whether the server already holds these bytes, which saves the upload when content
  // is stored again.
  chain->ask({"HEAD", "chunks/" + sha, {}, std::nullopt, std::nullopt, 0}, [sha, content, commitThenBind](
                                                                               Chain& c, const ApiAnswer& a) {
    if (a.ok()) return commitThenBind(c);
    // Only 404 means that the chunk is missing. Any other failure, such as a refusal or an
    // unreachable server, ends the run instead of starting an upload.
    if (a.status != 404) return c.finish(ToolError(a));
    c.ask({"PUT", "chunks/" + sha, {}, std::nullopt, content, 0}, [commitThenBind](Chain& c, const ApiAnswer& a) {
      if (!a.ok()) return c.finish(ToolError(a));
      commitThenBind(c);
    });
  });
  return chain;
}

bool utf8Text(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A zero byte is valid UTF-8, but it is taken as a sign of binary content.
    if (c == 0) return false;
    // The top bits of the first byte give the length: C3 >> 5 is 6, so 2 bytes; E2 >> 4 is 14, so
    // 3; F0 >> 3 is 30, so 4. A stray continuation byte such as 80 matches none and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The second test refuses a character cut off by the end of the text and keeps the loop below
    // within the string.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::unique_ptr<Run> fileGet(const json& args) {
  // Reads a file in two requests: the record of the wanted version, then the blob its sha names.
  // Without a version the query stays empty and the choice is left to the server.
  std::map<std::string, std::string> query;
  if (auto v = argInt(args, "version")) query["version"] = std::to_string(*v);
  auto chain = std::make_unique<Chain>();
  chain->ask(get(filePath(args), query), [](Chain& c, const ApiAnswer& meta) {
    if (!meta.ok()) return c.finish(ToolError(meta));
    // The size is taken from the record, so a file that is too large is refused before any of its
    // content is downloaded.
    if (num(meta.body, "size") > static_cast<int64_t>(kMaxTextFile))
      return c.finish(ToolError("too_large", fmt::format("{} is {} bytes; read it with local_path (kiv mcp) or kiv get",
                                                         str(meta.body, "path"), num(meta.body, "size"))));
    // A copy, because the answer it comes from belongs to this step only, while the next step
    // needs the path, sha and version.
    json record = meta.body;
    c.ask(get("blobs/" + str(meta.body, "sha")), [record](Chain& c, const ApiAnswer& blob) {
      if (!blob.ok()) return c.finish(ToolError(blob));
      std::string content = blob.raw;
      // Hashing what arrived and comparing it with the record catches a truncated or damaged
      // download before it is shown as the file.
      if (Sha256Hex(content) != str(record, "sha"))
        return c.finish(ToolError("bad_download", "the download did not match its sha256"));
      // The content is returned inside JSON strings, which cannot carry arbitrary bytes, so
      // anything that is not text is turned away here.
      if (!utf8Text(content))
        return c.finish(ToolError(
            "not_text",
            fmt::format("{} is not text; save it with local_path (kiv mcp) or kiv get", str(record, "path"))));
      json structured = record;
      structured["content"] = content;
      c.finish(ToolResult(structured, fmt::format("# {} v{} by {}\n{}", str(record, "path"), num(record, "version"),
                                                  str(record, "actor"), content)));
    });
  });
  return chain;
}

std::string leaseLine(const json& l) {
  // The expiry is printed as a plain number without decimals, and as 0 when the answer has none.
  // The same line serves a lock just taken and the list of locks.
  std::string line = fmt::format(
      "{} held by {} until {:.0f}", str(l, "name"), str(l, "holder"),
      l.is_object() && l.contains("expires_at") && l["expires_at"].is_number() ? l["expires_at"].get<double>() : 0.0);
  if (!str(l, "note").empty()) line += ": " + preview(str(l, "note"), 80);
  return line;
}

std::string lines(const json& items, const std::function<std::string(const json&)>& line, const char* none) {
  std::string out;
  for (const auto& item : items) out += line(item) + "\n";
  // The none text replaces an empty list only; otherwise each item ends with a line break, the
  // last one included.
  return out.empty() ? none : out;
}

}  // namespace

// ---- Public -------------------------------------------------------------------------------

const json& ToolList() {
  // Built once from the table. The inputSchema holds the same properties that CheckArguments
  // tests, so what is published and what is enforced cannot drift apart.
  static const json list = [] {
    json out = json::array();
    for (const auto& t : tools())
      out.push_back(
          {{"name", t.name}, {"title", t.title}, {"description", t.description}, {"inputSchema", schemaOf(t)}});
    return out;
  }();
  return list;
}

void CheckArguments(const std::string& name, const json& arguments) {
  // Throws InvalidParams at the first problem and returns normally when the call is acceptable.
  // Unknown names and wrong types are found before missing arguments, and limits that concern a
  // particular argument or tool come last.
  const Tool* t = findTool(name);
  if (!t) throw InvalidParams(fmt::format("no tool named {}", json(name).dump()));
  if (!arguments.is_object()) throw InvalidParams("arguments must be an object");
  for (const auto& [key, value] : arguments.items()) {
    if (!t->properties.contains(key)) invalid(key, fmt::format("is no argument of {}", name));
    checkValue(value, t->properties[key], key);
  }
  // A null in a required argument counts as missing. This matters for data and patch, whose
  // schemas have no type and so let null pass checkValue; a null in a typed argument has been
  // refused by then.
  for (const auto& key : t->required)
    if (!arguments.contains(key) || arguments[key].is_null()) invalid(key, "is required");
  // No tool name is needed here: a tool without these arguments has already refused them as
  // unknown. The size is that of the compact JSON, so spaces and indentation in the caller's text
  // do not count.
  for (const char* key : {"data", "patch"}) {
    if (arguments.contains(key) &&
        arguments[key].dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxDocBytes)
      invalid(key, fmt::format("is over {} bytes as JSON", kMaxDocBytes));
  }
  // Comparing the two answers covers both mistakes at once: they are equal when both arguments are
  // given and when neither is.
  if (name == "file_put" && arguments.contains("content") == arguments.contains("local_path"))
    throw InvalidParams("give either content or local_path");
}

bool LocalPath(const std::string& tool, const json& arguments) {
  // The runs built by StartTool do not read local_path, so this test lets the caller pick out the
  // calls that involve a file on its own machine.
  return (tool == "file_put" || tool == "file_get") && arguments.is_object() && arguments.contains("local_path");
}

std::unique_ptr<Run> StartTool(const std::string& name, const json& args, RunContext context) {
  // Repeated here even if the caller has checked already, because the branches below dereference
  // required numbers and count on the types being right.
  CheckArguments(name, args);
  if (name == "whoami")
    return single(get("whoami"), [](const json& b) {
      // Turning the room's name into JSON puts it in quotes and escapes line breaks, which keeps
      // it apart from the words around it.
      return fmt::format("{} in room {} ({}){}", str(b, "name"), json(str(b, "room_name")).dump(), str(b, "room"),
                         b.value("paused", false) ? " (paused by the room: read-only)" : "");
    });
  if (name == "who")
    return single(get("who"), [](const json& b) {
      return lines(
          list(b, "actors"),
          [](const json& a) {
            std::string line = fmt::format("{} ({}) {}", str(a, "name"), str(a, "kind"),
                                           a.value("online", false) ? "online" : "offline");
            if (!str(a, "status").empty()) line += ": " + preview(str(a, "status"), 80);
            return line;
          },
          "nobody");
    });
  if (name == "send") return send(args);
  if (name == "inbox") {
    std::map<std::string, std::string> q;
    if (auto l = argInt(args, "limit")) q["limit"] = std::to_string(*l);
    // The tool's peek is the server's mark=0. Without it the parameter is left out and the
    // server's default applies.
    if (argFlag(args, "peek")) q["mark"] = "0";
    return single(get("inbox", q), [](const json& b) {
      std::string out = list(b, "messages").empty() ? "no unread messages\n" : messageLines(list(b, "messages"));
      if (num(b, "unread") > 0) out += fmt::format("({} more unread)", num(b, "unread"));
      return out;
    });
  }
  if (name == "thread")
    return single(get(fmt::format("threads/{}", *argInt(args, "id"))),
                  [](const json& b) { return messageLines(list(b, "messages")); });
  if (name == "reply") return reply(args);
  if (name == "wait") return wait(args, context);
  if (name == "resume") {
    std::map<std::string, std::string> q;
    if (argFlag(args, "peek")) q["peek"] = "1";
    auto remember = context.remember;
    auto chain = std::make_unique<Chain>();
    chain->ask(get("resume", q), [remember](Chain& c, const ApiAnswer& a) {
      if (!a.ok()) return c.finish(ToolError(a));
      // num gives 0 when the answer has no head, and such an answer must not throw the remembered
      // position back to the start.
      if (remember && num(a.body, "head") > 0) remember(num(a.body, "head"));
      c.finish(ToolResult(a.body, digestText(a.body)));
    });
    return chain;
  }
  if (name == "propose") {
    // The deadline is renamed to deadline_s on the way out and defaults to the 7200 seconds the
    // schema announces. Options and voters that were not given go out as null, while a missing
    // body, doc or default goes out as an empty string.
    json body = {{"title", argText(args, "title")},
                 {"body", argText(args, "body")},
                 {"options", argValue(args, "options")},
                 {"voters", argValue(args, "voters")},
                 {"deadline_s", argNumber(args, "deadline_seconds").value_or(7200)},
                 {"doc", argText(args, "doc")},
                 {"default", argText(args, "default")}};
    return single(with("POST", "proposals", body), [](const json& b) {
      return fmt::format("proposal #{} {}: options {}; voters {}", num(b, "id"), json(str(b, "title")).dump(),
                         joined(list(b, "options"), "|"), joined(list(b, "voters"), ", "));
    });
  }
  if (name == "vote")
    return single(
        with("POST", fmt::format("proposals/{}/vote", *argInt(args, "id")),
             {{"choice", argText(args, "choice")}, {"comment", argText(args, "comment")}}),
        [](const json& b) { return fmt::format("voted on proposal #{} ({})", num(b, "id"), str(b, "state")); });
  if (name == "proposals")
    return single(get("proposals", {{"state", argText(args, "state", "open")}}), [](const json& b) {
      return lines(
          list(b, "proposals"),
          [](const json& p) {
            return fmt::format("#{} {} by {} ({}): options {}", num(p, "id"), json(str(p, "title")).dump(),
                               str(p, "proposer"), str(p, "state"), joined(list(p, "options"), "|"));
          },
          "no proposals");
    });
  if (name == "doc_get") {
    std::map<std::string, std::string> q;
    if (auto v = argInt(args, "version")) q["version"] = std::to_string(*v);
    return single(get(docPath(args), q), [](const json& b) {
      return fmt::format("# {} v{} by {}\n{}", str(b, "path"), num(b, "version"), str(b, "actor"),
                         b.contains("data") ? b["data"].dump(1) : "null");
    });
  }
  if (name == "doc_set") {
    // The path is kept from the arguments because the text returned to the agent takes only the
    // version from the server's answer.
    std::string p = argText(args, "path");
    return single(with("PUT", docPath(args),
                       {{"data", argValue(args, "data")}, {"base", baseOf(args)}, {"force", argFlag(args, "force")}}),
                  [p](const json& b) { return fmt::format("{} v{}", p, num(b, "version")); });
  }
  if (name == "doc_patch") {
    std::string p = argText(args, "path");
    return single(with("PATCH", docPath(args), {{"patch", argValue(args, "patch")}, {"base", baseOf(args)}}),
                  [p](const json& b) { return fmt::format("{} v{}", p, num(b, "version")); });
  }
  if (name == "doc_list")
    return single(get("docs", {{"prefix", argText(args, "prefix")}}), [](const json& b) {
      return lines(
          list(b, "docs"),
          [](const json& d) {
            return fmt::format("{} v{} by {} ({} bytes)", str(d, "path"), num(d, "version"), str(d, "actor"),
                               num(d, "bytes"));
          },
          "no docs");
    });
  if (name == "doc_history") {
    // The path is the same as for doc_get; the history parameter is what asks for the list of
    // versions instead of the value.
    std::map<std::string, std::string> q = {{"history", "1"}};
    if (auto l = argInt(args, "limit")) q["limit"] = std::to_string(*l);
    return single(get(docPath(args), q), [](const json& b) {
      return lines(
          list(b, "history"),
          [](const json& d) {
            return fmt::format("v{} by {}{}", num(d, "version"), str(d, "actor"),
                               d.value("deleted", false) ? " deleted" : "");
          },
          "no versions");
    });
  }
  // Taking and renewing a lock are the same request. The server's renewed flag decides only how
  // the text begins, and ttl_seconds goes out as ttl_s.
  if (name == "lock")
    return single(with("POST", "leases",
                       {{"name", argText(args, "name")},
                        {"ttl_s", argNumber(args, "ttl_seconds").value_or(3600)},
                        {"note", argText(args, "note")}}),
                  [](const json& b) { return (b.value("renewed", false) ? "renewed " : "locked ") + leaseLine(b); });
  if (name == "unlock")
    return single({"DELETE", "leases/" + argText(args, "name"), {}, std::nullopt, std::nullopt, 0},
                  [](const json& b) { return "unlocked " + str(b, "released"); });
  if (name == "locks")
    return single(get("leases", {{"prefix", argText(args, "prefix")}}),
                  [](const json& b) { return lines(list(b, "leases"), leaseLine, "no locks"); });
  if (name == "file_put") return filePut(args);
  if (name == "file_get") return fileGet(args);
  if (name == "file_list")
    return single(get("files", {{"prefix", argText(args, "prefix")}}), [](const json& b) {
      return lines(
          list(b, "files"),
          [](const json& f) {
            return fmt::format("{} v{} by {} ({} bytes)", str(f, "path"), num(f, "version"), str(f, "actor"),
                               num(f, "size"));
          },
          "no files");
    });
  // CheckArguments has already refused unknown names, so this is reached only by a tool that is in
  // the table but has no branch above.
  throw InvalidParams(fmt::format("no tool named {}", json(name).dump()));
}

const json& ResourceList() {
  // The address is the same constant that resource requests are compared with, so the one resource
  // listed is also the one that can be read.
  static const json list = json::array({{{"uri", kInboxURI},
                                         {"name", "inbox"},
                                         {"title", "Your inbox"},
                                         {"description", "Unread messages for you (read without marking them)."},
                                         {"mimeType", "application/json"}}});
  return list;
}

std::unique_ptr<Run> ReadInbox() {
  auto chain = std::make_unique<Chain>();
  // mark=0 keeps the messages unread, as the resource's description promises. The limit of 50 is
  // the most the inbox tool allows too.
  chain->ask(get("inbox", {{"mark", "0"}, {"limit", "50"}}), [](Chain& c, const ApiAnswer& a) {
    if (!a.ok()) {
      // The result built here has only contents and no isError field, so a refusal is passed on as
      // plain text in place of the JSON.
      json e = ToolError(a);
      return c.finish(
          {{"contents",
            json::array({{{"uri", kInboxURI}, {"mimeType", "text/plain"}, {"text", e["content"][0]["text"]}}})}});
    }
    c.finish({{"contents", json::array({{{"uri", kInboxURI},
                                         {"mimeType", "application/json"},
                                         {"text", a.body.dump(-1, ' ', false, json::error_handler_t::replace)}}})}});
  });
  return chain;
}

json ToolResult(json structured, const std::string& text) {
  // The same outcome is given twice, as text to read and as structured data. The latter has to be
  // an object, so a list or a single value is wrapped under "result".
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})},
          {"structuredContent", objectOf(std::move(structured), "result")},
          {"isError", false}};
}

json ToolError(const std::string& code, const std::string& message, json extra) {
  // Starts from the extra fields and then sets error and message, so the given code and message
  // replace any of the same name while other details from the server survive.
  json structured = extra.is_object() ? extra : json::object();
  structured["error"] = code;
  structured["message"] = message;
  return {{"content", json::array({{{"type", "text"}, {"text", code + ": " + message}}})},
          {"structuredContent", structured},
          {"isError", true}};
}

json ToolError(const ApiAnswer& answer) {
  json extra = answer.body.is_object() ? answer.body : json::object();
  extra["status"] = answer.status;
  std::string code = str(answer.body, "error");
  std::string message = str(answer.body, "message");
  // Used when the answer names no error of its own: status 0 becomes "unreachable", and 503
  // becomes "http_503".
  if (code.empty()) code = answer.status == 0 ? "unreachable" : fmt::format("http_{}", answer.status);
  // Without a message the raw answer is shown on one line, or "status 503" when there is no raw
  // answer either.
  if (message.empty())
    message = answer.raw.empty() ? fmt::format("status {}", answer.status) : preview(answer.raw, 300);
  return ToolError(code, message, extra);
}

}  // namespace kiv::mcp
