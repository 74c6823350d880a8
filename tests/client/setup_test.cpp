// Registering kiv mcp with Codex, Claude Code and any MCP client: the merges into files other
// tools own keep what is there, change nothing on a second run, and leave an unreadable file
// alone; and the three setup commands against a scripted server.
#include "client/setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scripted.hpp"

namespace kiv::client {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Built with the function under test, so the merge cases check where the section goes. Its exact
// text is pinned in EscapesTomlStrings.
const std::string kSection = codexSection("/opt/kiv", "me@lab");

// The expected texts are complete files, so a lost comment or blank line outside our table fails.
// Text without a final newline gets one, plus a blank line, before the section. The old env
// sub-table goes with its parent, since the new section sets env inline. TOML allows spaces and
// quotes in a header, so the spaced form names the same table.
TEST(CodexConfig, MergesOnlyItsOwnTable) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"empty file", "", kSection},
      {"other settings without a final newline", "model = \"o3\"", "model = \"o3\"\n\n" + kSection},
      {"other servers kept, our old table and its sub-table replaced in place",
       "# mine\n[mcp_servers.other]\ncommand = \"x\" # keep\n\n[mcp_servers.kiv]\ncommand = \"/old/kiv\"\n"
       "[mcp_servers.kiv.env]\nKIV_PROFILE = \"old\"\n\n[profiles.fast]\nmodel = \"mini\"\n",
       "# mine\n[mcp_servers.other]\ncommand = \"x\" # keep\n\n" + kSection + "\n[profiles.fast]\nmodel = \"mini\"\n"},
      {"quoted and spaced header counts as ours", "[ mcp_servers . \"kiv\" ]\ncommand = \"old\"\n", kSection},
      {"a header-like line inside a multi-line string is text", "notes = \"\"\"\n[mcp_servers.kiv]\n\"\"\"\n",
       "notes = \"\"\"\n[mcp_servers.kiv]\n\"\"\"\n\n" + kSection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string merged = mergeCodexConfig(c.before, kSection);
    EXPECT_EQ(merged, c.after);
    // Setup may be run many times on one project. Merging the result again must not append a
    // second section or add blank lines.
    EXPECT_EQ(mergeCodexConfig(merged, kSection), merged) << "a second run changes nothing";
  }
}

// Dotted keys and inline tables define the same entry without a [mcp_servers.kiv] header.
// Appending the section next to them would define that table twice, which TOML forbids, so the
// merge throws and leaves the choice to the user.
TEST(CodexConfig, RefusesForeignFormsOfItsEntry) {
  for (std::string text : {"mcp_servers.kiv.command = \"x\"\n", "[mcp_servers]\nkiv = { command = \"x\" }\n",
                           "[mcp_servers]\nkiv.command = \"x\"\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(mergeCodexConfig(text, kSection), std::runtime_error);
  }
}

TEST(CodexConfig, EscapesTomlStrings) {
  EXPECT_EQ(
      codexSection("C:\\k \"x\"", "a\nb"),
      "[mcp_servers.kiv]\ncommand = \"C:\\\\k \\\"x\\\"\"\nargs = [\"mcp\"]\nenv = { KIV_PROFILE = \"a\\u000Ab\" }\n");
}

TEST(AgentsGuide, ReplacesOnlyItsSection) {
  // The markers belong to the block and are written back on each merge. Without them the next run
  // could not find the section it has to replace.
  std::string block = std::string(kGuideBegin) + "\nG\n" + kGuideEnd + "\n";
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  // An append puts one blank line between the project's text and the block. A replacement takes
  // the old text from marker to marker, so "after" follows directly, as it did before.
  const std::vector<Case> cases = {
      {"new file", "", block},
      {"appended after the project's own text", "# Project\nRun make.", "# Project\nRun make.\n\n" + block},
      {"old section replaced, text around it kept",
       "# P\n\n" + std::string(kGuideBegin) + "\nold\nlines\n" + kGuideEnd + "\nafter\n",
       "# P\n\n" + block + "after\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string merged = mergeGuide(c.before, "G\n");
    EXPECT_EQ(merged, c.after);
    EXPECT_EQ(mergeGuide(merged, "G\n"), merged);
  }
  // With a begin marker that has no end, or an end before the begin, the extent of the section is
  // unknown. Guessing could delete the project's own text, so the merge throws.
  for (std::string broken :
       {std::string("x\n") + kGuideBegin + "\n", std::string(kGuideEnd) + "\n" + kGuideBegin + "\n"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(mergeGuide(broken, "G\n"), std::runtime_error);
  }
  // The front matter goes, and so does the blank line after it. A guide that has none comes back
  // unchanged.
  EXPECT_EQ(guideBody("---\nname: vorla\n---\n\n# Room\n"), "# Room\n");
  EXPECT_EQ(guideBody("# Room\n"), "# Room\n");
}

TEST(McpJson, KeepsOtherServersAndKeysInOrder) {
  // ordered_json keeps keys as they were inserted, while plain json sorts them. "z" stands before
  // "a" here so that a switch to the sorted type would show in the dump.
  Ordered doc = Ordered::parse(R"({"z": 1, "mcpServers": {"other": {"command": "o"}}, "a": [1]})");
  // The last argument adds "--channel" to the arguments, as the expected text below shows.
  Ordered entry = mcpEntry("/opt/kiv", "me@lab", true);
  // The result says whether the document changed. The second merge of the same entry returns
  // false.
  EXPECT_TRUE(mergeMcpJson(doc, entry));
  EXPECT_EQ(
      doc.dump(),
      R"({"z":1,"mcpServers":{"other":{"command":"o"},"kiv":{"command":"/opt/kiv","args":["mcp","--channel"],"env":{"KIV_PROFILE":"me@lab"}}},"a":[1]})");
  EXPECT_FALSE(mergeMcpJson(doc, entry));
  // An array cannot take a named server. Replacing it would discard the user's data, so it is
  // refused.
  Ordered bad = Ordered::parse(R"({"mcpServers": []})");
  EXPECT_THROW(mergeMcpJson(bad, entry), std::runtime_error);
}

// Binary mode keeps line endings as they are, which the byte-for-byte comparisons need. A missing
// file reads as "".
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SetupMcp : public Commands {
 protected:
  // The base SetUp comes first because serve() relies on the environment it prepares. The guide
  // has front matter on purpose, so that the Codex test can check that it stays out of AGENTS.md.
  void SetUp() override {
    Commands::SetUp();
    serve({{"GET /v1/r/lab/guide", [](const Recorded&) {
              return Reply{200, "---\nname: vorla\n---\n\n# Room lab\n", {{"Content-Type", "text/markdown"}}};
            }}});
    fs::create_directories(project());
  }
  std::string project() const { return dir_ + "/project"; }
  void put(const std::string& rel, const std::string& text) {
    // Files such as .codex/config.toml sit in a folder a fresh project lacks, and opening the
    // stream would fail without it.
    fs::create_directories(fs::path(project() + "/" + rel).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the command runs.
    std::ofstream(project() + "/" + rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) { return slurp(project() + "/" + rel); }
};

TEST_F(SetupMcp, CodexOnFreshAndExistingProjects) {
  struct Case {
    std::string name;
    std::string config;  // "" for none
    std::string agents;
  };
  const std::vector<Case> cases = {
      {"fresh project", "", ""},
      {"project with its own configuration", "model = \"o3\"\n[mcp_servers.docs]\ncommand = \"docs\"\n",
       "# Build\nmake\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one path. Without this, the second would start with the files the first one
    // wrote.
    fs::remove_all(project());
    fs::create_directories(project());
    if (!c.config.empty()) put(".codex/config.toml", c.config);
    if (!c.agents.empty()) put("AGENTS.md", c.agents);
    auto first = run({"setup", "codex", "--dir", project()});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string config = read(".codex/config.toml");
    std::string agents = read("AGENTS.md");
    // The old text must be an untouched prefix: the new table is appended and the docs server
    // stays. For the fresh project the prefix is empty, so this holds trivially and the two
    // searches below do the work.
    EXPECT_TRUE(config.starts_with(c.config)) << config;
    EXPECT_NE(config.find("[mcp_servers.kiv]\ncommand = "), std::string::npos);
    EXPECT_NE(config.find("args = [\"mcp\"]\nenv = { KIV_PROFILE = \"p\" }\n"), std::string::npos);
    EXPECT_TRUE(agents.starts_with(c.agents));
    EXPECT_NE(agents.find("# Room lab\n"), std::string::npos);
    EXPECT_EQ(agents.find("name: vorla"), std::string::npos) << "the skill's front matter stays out";
    auto second = run({"setup", "codex", "--dir", project()});
    ASSERT_EQ(second.status, 0) << second.err;
    // The second run is compared with the whole files of the first, and must also tell the user
    // that it kept them.
    EXPECT_EQ(read(".codex/config.toml"), config);
    EXPECT_EQ(read("AGENTS.md"), agents);
    EXPECT_NE(second.out.find("kept"), std::string::npos) << second.out;
  }
}

// The command touches two files, and each is broken in turn. The good one must not appear either
// way round, so both merges have to succeed before the first write.
TEST_F(SetupMcp, CodexLeavesBrokenFilesAlone) {
  put(".codex/config.toml", "mcp_servers.kiv.command = \"mine\"\n");
  auto r = run({"setup", "codex", "--dir", project()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("config.toml: it sets mcp_servers.kiv outside"), std::string::npos) << r.err;
  EXPECT_EQ(read(".codex/config.toml"), "mcp_servers.kiv.command = \"mine\"\n");
  EXPECT_FALSE(fs::exists(project() + "/AGENTS.md"));

  // The first fault is removed so that the second run can fail just because of AGENTS.md.
  fs::remove(project() + "/.codex/config.toml");
  put("AGENTS.md", std::string(kGuideBegin) + "\nhalf\n");
  r = run({"setup", "codex", "--dir", project()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiv section is broken"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(project() + "/.codex/config.toml")) << "nothing half done";
}

TEST_F(SetupMcp, ClaudeWithMcpMergesMcpJson) {
  struct Case {
    std::string name;
    std::string before;  // "" for no file
    int status;
  };
  const std::vector<Case> cases = {
      {"no file", "", 0},
      {"other servers", "{\n  \"mcpServers\": {\"gh\": {\"command\": \"gh-mcp\"}},\n  \"x\": true\n}\n", 0},
      {"not JSON", "{ nope", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project());
    fs::create_directories(project());
    if (!c.before.empty()) put(".mcp.json", c.before);
    auto r = run({"setup", "claude", "--mcp", "--dir", project()});
    ASSERT_EQ(r.status, c.status) << r.err;
    // For a file that does not parse, success means the error names it and its bytes are
    // unchanged. The checks after this need valid JSON, so the loop moves on.
    if (c.status != 0) {
      EXPECT_EQ(read(".mcp.json"), c.before);
      EXPECT_NE(r.err.find(".mcp.json is not valid JSON"), std::string::npos) << r.err;
      continue;
    }
    Json doc = Json::parse(read(".mcp.json"));
    // Claude's entry gets "--channel", unlike the Codex section and the generic entry printed by
    // setup mcp.
    EXPECT_EQ(doc["mcpServers"]["kiv"]["args"], Json::parse(R"(["mcp","--channel"])"));
    EXPECT_EQ(doc["mcpServers"]["kiv"]["env"]["KIV_PROFILE"], "p");
    if (!c.before.empty()) {
      EXPECT_EQ(doc["mcpServers"]["gh"]["command"], "gh-mcp");
      EXPECT_EQ(doc["x"], true);
    }
    EXPECT_TRUE(fs::exists(project() + "/.claude/settings.local.json")) << "the hooks as before";
    std::string written = read(".mcp.json");
    auto again = run({"setup", "claude", "--mcp", "--dir", project()});
    ASSERT_EQ(again.status, 0) << again.err;
    // Compares text and not parsed JSON, so a second run that merely reformats the file fails too.
    EXPECT_EQ(read(".mcp.json"), written);
  }
}

// Prints two ways to connect: a stdio entry that starts kiv with the profile in its environment,
// and an http entry with the room's URL. Both come from the local profile, so the server started
// in SetUp must see no request.
TEST_F(SetupMcp, PrintsTheEntryForAnyClient) {
  auto r = run({"setup", "mcp", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json out = Json::parse(r.out);
  EXPECT_EQ(out["stdio"]["mcpServers"]["kiv"]["args"], Json::parse(R"(["mcp"])"));
  EXPECT_EQ(out["stdio"]["mcpServers"]["kiv"]["env"]["KIV_PROFILE"], "p");
  EXPECT_EQ(out["http"]["mcpServers"]["kiv"]["url"], server_->url() + "/v1/r/lab/mcp");
  // This output is likely to be pasted into other files, so the whole text is searched for the
  // token and not just one field.
  EXPECT_EQ(r.out.find("kiv_secrettoken"), std::string::npos) << "the token only when asked for";
  auto shown = run({"setup", "mcp", "--show-token"});
  EXPECT_NE(shown.out.find("Authorization: Bearer kiv_secrettoken"), std::string::npos) << shown.out;
  EXPECT_TRUE(requests().empty()) << "printing needs no server";
}

}  // namespace
}  // namespace kiv::client
