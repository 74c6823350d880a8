/*
 * Adds a kiv entry to configuration files that hold other content too, by reading the whole file,
 * building the new text in memory and writing it back only when it differs or the file is new. The
 * merge functions work on text or JSON alone and throw messages without a file name; setupCodex
 * and setupClaudeMcp do the reading and writing around them and put the path in front. setupCodex
 * has both merged texts ready before its first write, so a refused merge leaves both files
 * untouched. printMcpSetup writes no file and only shows the entries.
 */
#include "client/setup.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "base/text.hpp"
#include "client/assistant.hpp"
#include "client/config.hpp"
#include "client/guide.hpp"

namespace kiv::client {
namespace {

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// A TOML basic string.
std::string tomlString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Each piece keeps its newline, so joining the pieces gives back the exact input: "a\nb" gives
// "a\n" and "b", and an empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

// The key path of a table header line ("[ mcp_servers . \"kiv\" ]" gives mcp_servers.kiv),
// or nothing when the line is no header.
std::optional<std::string> headerKey(const std::string& line) {
  std::string_view t = trimSpace(line);
  if (!t.starts_with("[")) return std::nullopt;
  // An array header "[[x]]" gives the same key as "[x]". The key ends at the first ']', so a
  // comment after the header does not matter.
  bool array = t.starts_with("[[");
  t.remove_prefix(array ? 2 : 1);
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string key;
  for (char c : t.substr(0, close))
    if (c != ' ' && c != '\t' && c != '"' && c != '\'') key += c;
  return key;
}

// The final dot in the prefix takes in sub-tables such as mcp_servers.kiv.env but not a neighbour
// such as mcp_servers.kiv2.
bool ours(const std::string& key) { return key == "mcp_servers.kiv" || key.starts_with("mcp_servers.kiv."); }

// Whether the line leaves a multi-line string open or closed again (an odd count of its
// delimiters toggles).
bool togglesMultiline(const std::string& line) {
  size_t count = 0;
  for (const char* d : {"\"\"\"", "'''"})
    for (size_t at = line.find(d); at != std::string::npos; at = line.find(d, at + 3)) ++count;
  return count % 2 == 1;
}

// readIfThere gives "" both for a missing and for an empty file, so `existed` has to be passed
// along to make sure a missing file is created.
void writeIfChanged(const fs::path& path, const std::string& before, const std::string& after, bool existed) {
  if (existed && before == after) return;
  writeReplacing(path.string(), after, 0644, 0755);
}

std::string readIfThere(const fs::path& path, bool& existed) {
  std::error_code ec;
  existed = fs::exists(path, ec);
  return existed ? readFile(path.string()) : "";
}

}  // namespace

std::string codexSection(const std::string& program, const std::string& profile) {
  // tomlString brings its own quotes, so the placeholders have none; the doubled braces are fmt's
  // way to print one brace.
  return fmt::format("[mcp_servers.kiv]\ncommand = {}\nargs = [\"mcp\"]\nenv = {{ KIV_PROFILE = {} }}\n",
                     tomlString(program), tomlString(profile));
}

std::string mergeCodexConfig(const std::string& existing, const std::string& section) {
  std::vector<std::string> lines = splitLines(existing);
  std::string out;
  bool in_string = false;
  bool skipping = false;
  bool placed = false;
  std::string table;  // the key of the table the line is in ("" before the first header)
  // Lines are copied unless they belong to our table. With [a], [mcp_servers.kiv] and [b] in the
  // file, [a] is copied, the section takes the place of the old table, and copying starts again at
  // [b].
  for (const auto& line : lines) {
    // Inside a multi-line string a line such as "[x]" is text, and taking it for a header would
    // end or start a table in the wrong place.
    std::optional<std::string> key = in_string ? std::nullopt : headerKey(line);
    if (key) {
      table = *key;
      if (ours(*key)) {
        // Only the first of our headers is replaced by the section; later ones, such as
        // [mcp_servers.kiv.env], are just dropped with their lines.
        if (!placed) {
          if (!out.empty() && !out.ends_with("\n")) out += "\n";
          out += section;
          placed = true;
        }
        skipping = true;
        continue;
      }
      // The blank line that followed the old table was dropped with it, so one is put back here.
      // This gives the same text on a second run.
      if (skipping && !out.ends_with("\n\n")) out += "\n";
      skipping = false;
    }
    if (!in_string && !key && !skipping) {
      // mcp_servers.kiv set by dotted keys or an inline table is not ours to rewrite.
      std::string compact;
      for (char c : line)
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') compact += c;
      // The table's key goes in front, so `kiv.command = "x"` under [mcp_servers] is seen as
      // mcp_servers.kiv.command=x and refused. Adding our table beside it would define the same
      // key twice, which TOML forbids.
      std::string full = table.empty() ? compact : table + "." + compact;
      if ((full.starts_with("mcp_servers.kiv.") || full.starts_with("mcp_servers.kiv=") ||
           (table == "mcp_servers" && (compact.starts_with("kiv=") || compact.starts_with("kiv.")))))
        throw std::runtime_error("it sets mcp_servers.kiv outside a [mcp_servers.kiv] table; edit that by hand");
    }
    // This runs for skipped lines too, so a string inside the dropped table keeps the state right.
    // It comes after the checks above because the line that opens a string still begins as an
    // ordinary key line.
    if (togglesMultiline(line)) in_string = !in_string;
    if (!skipping) out += line;
  }
  if (!placed) {
    // The first step ends an unfinished last line and the second adds a blank line: "a = 1"
    // becomes "a = 1\n\n" before the section. An empty file gets the section alone.
    if (!out.empty() && !out.ends_with("\n")) out += "\n";
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    out += section;
  }
  return out;
}

std::string guideBody(const std::string& guide) {
  if (!guide.starts_with("---\n")) return guide;
  // The search starts at the newline of the opening line, so empty front matter is found too:
  // "---\n---\nText" gives "Text". Without a closing line the guide is returned whole.
  size_t end = guide.find("\n---\n", 3);
  if (end == std::string::npos) return guide;
  std::string body = guide.substr(end + 5);
  size_t first = body.find_first_not_of('\n');
  return first == std::string::npos ? "" : body.substr(first);
}

std::string mergeGuide(const std::string& existing, const std::string& guide) {
  std::string block = std::string(kGuideBegin) + "\n" + guide;
  if (!block.ends_with("\n")) block += "\n";
  block += std::string(kGuideEnd) + "\n";
  size_t begin = existing.find(kGuideBegin);
  size_t end = existing.find(kGuideEnd);
  if (begin == std::string::npos && end == std::string::npos) {
    std::string out = existing;
    if (!out.empty() && !out.ends_with("\n")) out += "\n";
    if (!out.empty() && !out.ends_with("\n\n")) out += "\n";
    return out + block;
  }
  if (begin == std::string::npos || end == std::string::npos || end < begin)
    throw std::runtime_error(
        fmt::format("its kiv section is broken (one of the lines {} and {} is missing or out of order); fix it first",
                    kGuideBegin, kGuideEnd));
  size_t after = end + std::string_view(kGuideEnd).size();
  // The block ends with its own newline, so the one after the old end marker is taken out with it;
  // otherwise each run would add an empty line.
  if (after < existing.size() && existing[after] == '\n') ++after;
  return existing.substr(0, begin) + block + existing.substr(after);
}

ordered mcpEntry(const std::string& program, const std::string& profile, bool channel) {
  ordered args = ordered::array({"mcp"});
  if (channel) args.push_back("--channel");
  return ordered{{"command", program}, {"args", args}, {"env", ordered{{"KIV_PROFILE", profile}}}};
}

bool mergeMcpJson(ordered& doc, const ordered& entry) {
  if (!doc.is_object()) throw std::runtime_error("it must be one JSON object");
  if (!doc.contains("mcpServers")) doc["mcpServers"] = ordered::object();
  ordered& servers = doc["mcpServers"];
  if (!servers.is_object()) throw std::runtime_error("its mcpServers must be a JSON object");
  if (servers.contains("kiv") && servers["kiv"] == entry) return false;
  // The whole kiv entry is replaced, so keys added to it by hand are lost, while the other servers
  // keep theirs.
  servers["kiv"] = entry;
  return true;
}

void setupCodex(Client& client, const std::string& project, Io& io) {
  fs::path root(project);
  std::string program = selfPath();
  fs::path config = root / ".codex" / "config.toml";
  bool existed = false;
  std::string before = readIfThere(config, existed);
  std::string after;
  try {
    after = mergeCodexConfig(before, codexSection(program, client.name()));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}; left it as it was", config.string(), e.what()));
  }
  // The guide is fetched before anything is written, so a failed call leaves the project as it
  // was.
  std::string guide = guideBody(fetchGuide(client));
  fs::path agents = root / "AGENTS.md";
  bool agents_existed = false;
  std::string agents_before = readIfThere(agents, agents_existed);
  std::string agents_after;
  try {
    agents_after = mergeGuide(agents_before, guide);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}; left it as it was", agents.string(), e.what()));
  }
  writeIfChanged(config, before, after, existed);
  writeIfChanged(agents, agents_before, agents_after, agents_existed);
  io.out << fmt::format("{} {}: kiv mcp as the server kiv (KIV_PROFILE={})\n",
                        existed && before == after ? "kept" : "wrote", config.string(), client.name());
  io.out << fmt::format("{} {}: the room's rules and tools between the kiv markers\n",
                        agents_existed && agents_before == agents_after ? "kept" : "wrote", agents.string());
  io.out << "start Codex in this project; the room's tools are listed by /mcp\n";
}

void setupClaudeMcp(Client& client, const std::string& project, Io& io) {
  fs::path path = fs::path(project) / ".mcp.json";
  bool existed = false;
  std::string before = readIfThere(path, existed);
  // A missing file goes through the same merge as an empty object. A file that exists but is empty
  // is not valid JSON and is refused.
  ordered doc = ordered::object();
  if (existed) {
    try {
      doc = ordered::parse(before);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("{} is not valid JSON; fix it first: {}", path.string(), e.what()));
    }
  }
  bool changed = false;
  try {
    changed = mergeMcpJson(doc, mcpEntry(selfPath(), client.name(), true));
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}; left it as it was", path.string(), e.what()));
  }
  // A write lays out the whole file anew with two spaces, so an unchanged file is left in its own
  // layout. Bytes in the program path or profile that are not UTF-8 are replaced, where dump would
  // otherwise throw.
  if (changed || !existed)
    writeReplacing(path.string(), doc.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n", 0644, 0755);
  io.out << fmt::format("{} kiv mcp in {}\n", changed || !existed ? "added" : "kept", path.string());
}

void printMcpSetup(const Args& args, Client& client, Io& io) {
  const Profile& p = client.profile();
  std::string url = p.url + "/v1/r/" + escapeSegment(p.room) + "/mcp";
  // This one string goes into both the JSON and the plain text, so the choice made here holds for
  // both forms of output.
  std::string token = args.has("show-token") ? p.token : "<the token of profile " + client.name() + ">";
  ordered stdio = {{"mcpServers", {{"kiv", mcpEntry(selfPath(), client.name(), false)}}}};
  ordered http = {
      {"mcpServers", {{"kiv", {{"type", "http"}, {"url", url}, {"headers", {{"Authorization", "Bearer " + token}}}}}}}};
  emit(args, io, ordered{{"stdio", stdio}, {"http", http}}, [&] {
    io.out << "For an MCP client on this machine (it runs kiv mcp):\n"
           << stdio.dump(2, ' ', false, ordered::error_handler_t::replace) << "\n"
           << "For a client that speaks HTTP (no local program):\n"
           << "  URL:    " << url << "\n"
           << "  header: Authorization: Bearer " << token << "\n"
           << http.dump(2, ' ', false, ordered::error_handler_t::replace) << "\n";
    if (!args.has("show-token")) io.out << "(add --show-token to print the token itself; keep it secret)\n";
  });
}

}  // namespace kiv::client
