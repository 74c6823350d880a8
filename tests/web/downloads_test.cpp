// What the console says about getting kiv onto a machine: the help page and the Agents tab
// name and link only the builds this server offers, and the connect page gives a line for
// each kind of assistant.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "server/download.hpp"
#include "server/room_fixture.hpp"
#include "server/web/web.hpp"
#include "store/accounts.hpp"
#include "web/console_request.hpp"

namespace kiv::web {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every download link of a page, in order.
std::vector<std::string> links(const std::string& html) {
  std::vector<std::string> out;
  std::regex link(R"re(href="/dl/([^"]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

class DownloadPages : public server::RoomFixture {
 protected:
  void SetUp() override { openRoom("Team Room"); }

  // A server whose download folder is `dist` ("" for none), and the owner signed in.
  void start(const std::string& dist) {
    server::Config config;
    config.BaseURL = "http://127.0.0.1:9";
    config.DistDir = dist;
    server_ = server::Server::New(*store_, config);
    server_->limiter().now = [] {
      static double t = 1e6;
      return t += 100;
    };
    owner_ = store::CreateWebSession(*store_, person_.UserID);
  }

  http::Response get(const std::string& target) {
    auto r = consoleRequest("GET", target, "", owner_.ID);
    return server_->Serve(r);
  }
  http::Response connect(const std::string& name) {
    auto r = consoleRequest("POST", "/r/" + slug_ + "/agents/connect", "csrf=" + owner_.CSRF + "&name=" + name, owner_.ID);
    return server_->Serve(r);
  }

  store::NewWebSession owner_;
};

TEST_F(DownloadPages, PagesLinkOnlyTheBuildsOnOffer) {
  testkit::TempDir folder, empty;
  for (const char* name : {"kiv-windows-amd64.exe", "kiv-darwin-arm64", "SHA256SUMS"})
    std::ofstream(folder.path() + "/" + name) << name;
  const std::string own = server::SelfBuildName();
  if (own.empty()) GTEST_SKIP() << "no build name for this platform";
  const std::string wsl = "Use WSL (the Windows Subsystem for Linux)";
  const std::string none = "This server offers no download of <code>kiv</code> yet";
  struct Case {
    const char* what;
    std::string dist;
    std::vector<std::string> help_links, agents_links;
    std::string by_hand;  // the build the help page's command fetches; "" for no command
    bool wsl, windows, none;
  } cases[] = {
      {"no folder: the server's own program", "", {own, "SHA256SUMS"}, {own}, own, true, false, false},
      {"a folder of other systems' builds",
       folder.path(),
       {"kiv-darwin-arm64", "kiv-windows-amd64.exe", "SHA256SUMS"},
       {"kiv-darwin-arm64", "kiv-windows-amd64.exe"},
       "kiv-darwin-arm64",
       false,
       true,
       false},
      {"an empty folder", empty.path(), {}, {}, "", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.dist);
    http::Response help = get("/help");
    ASSERT_EQ(help.status, 200);
    std::vector<std::string> help_links = links(help.body);
    // The Windows paragraph links the Windows build a second time.
    if (c.windows) help_links.pop_back();
    EXPECT_EQ(help_links, c.help_links);
    EXPECT_EQ(contains(help.body, "curl -fsSL http://127.0.0.1:9/dl/"), !c.by_hand.empty());
    if (!c.by_hand.empty()) EXPECT_TRUE(contains(help.body, "curl -fsSL http://127.0.0.1:9/dl/" + c.by_hand + " -o kiv"));
    EXPECT_EQ(contains(help.body, wsl), c.wsl);
    EXPECT_EQ(contains(help.body, "save it as <code>kiv.exe</code>"), c.windows);
    EXPECT_EQ(contains(help.body, "This server offers no build that runs on Windows."), !c.wsl && !c.windows);
    EXPECT_EQ(contains(help.body, none), c.none);

    http::Response agents = get("/r/" + slug_ + "/agents");
    ASSERT_EQ(agents.status, 200);
    EXPECT_EQ(links(agents.body), c.agents_links);
    EXPECT_EQ(contains(agents.body, none), c.none);

    http::Response page = connect("bot-" + std::to_string(&c - cases));
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(contains(page.body, wsl), c.wsl);
    EXPECT_EQ(contains(page.body, "<a href=\"/dl/kiv-windows-amd64.exe\">kiv-windows-amd64.exe</a>, save it as"),
              c.windows);
    EXPECT_EQ(contains(page.body, "This server offers no download of <code>kiv</code> yet"), c.none);
  }
}

// One line per assistant under its own heading, the first open: every one of them works with
// the page's code, whether or not the browser runs the script.
TEST_F(DownloadPages, TheConnectPageOffersALineForEachAssistant) {
  start("");
  http::Response page = connect("codex-bot");
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"(<span class="pill hot mono">([A-Z0-9]{4}-[A-Z0-9]{4})</span>)")));
  const std::string code = m[1].str();
  const std::string command = "curl -fsSL http://127.0.0.1:9/install | sh -s -- join " + code;
  struct Case {
    const char* assistant;
    std::string id, text;
  } cases[] = {
      {"Claude Code", "prompt",
       "Connect to the vorla room &quot;Team Room&quot; as codex-bot: run `" + command +
           "`, then run `kiv setup claude` in this project and follow what it prints. After that, read "
           ".claude/skills/vorla/SKILL.md and run `kiv resume`."},
      {"Claude Code", "lines-claude", command + "\nkiv setup claude"},
      {"Codex", "prompt-codex",
       "Connect to the vorla room &quot;Team Room&quot; as codex-bot: run `" + command +
           "`, then run `kiv setup codex` in this project and follow what it prints. After that, run `kiv guide` to "
           "read the room&apos;s rules and commands, and run `kiv resume`."},
      {"Codex", "lines-codex", command + "\nkiv setup codex"},
      {"Another MCP client", "lines-mcp", command + "\nkiv setup mcp"},
      {"A shell", "command", command},
  };
  size_t last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string box = "<pre id=\"" + c.id + "\" class=\"wrap\">" + c.text + "</pre>";
    size_t at = page.body.find(box);
    ASSERT_NE(at, std::string::npos) << page.body;
    EXPECT_GE(at, last);  // in the order of the picker
    last = at;
    // Under its assistant's heading, with a copy button of its own.
    size_t heading = page.body.rfind("<summary>", at);
    ASSERT_NE(heading, std::string::npos);
    EXPECT_EQ(page.body.compare(heading, std::string("<summary>").size() + std::string(c.assistant).size(),
                                std::string("<summary>") + c.assistant),
              0);
    EXPECT_TRUE(contains(page.body, "data-copy=\"" + c.id + "\""));
  }
  EXPECT_TRUE(contains(page.body, "<details name=\"assistant\" class=\"pick\" open>\n      <summary>Claude Code</summary>"));
  int open = 0;
  for (size_t at = 0; (at = page.body.find("class=\"pick\" open", at)) != std::string::npos; ++at) ++open;
  EXPECT_EQ(open, 1);
}

}  // namespace
}  // namespace kiv::web
