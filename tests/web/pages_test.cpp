// Building the page set from templates: layout, partials, escaping and the refusals that
// stop the server from starting.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "server/web/funcs.hpp"
#include "server/web/pages.hpp"

namespace kiv::web {
namespace {

using Files = std::map<std::string, std::string>;

// The smallest set that builds: a layout, one partial and the page p. The square brackets show in
// the expected text where the page's content begins and ends. Words before the first partial
// marker are dropped, and a partial keeps its final newline, which is why the expected output has
// a line break after each bold element.
Files files(const std::string& page, const std::string& partials = "") {
  return {{"base.html", "<title>{{Title}}</title>[{{> content}}]"},
          {"partials.html", "a comment\n{{!partial bold}}\n<b>{{.}}</b>\n" + partials},
          {"p.html", page}};
}

// Builds a new set for each call, so a broken template throws here before anything is drawn.
std::string draw(const Files& f, const nlohmann::json& value) {
  PageSet set(f);
  return *set.draw("p", value);
}

TEST(PageSet, EscapesEveryValueAndTreatsEmptyAsAbsent) {
  nlohmann::json value = {{"Title", "<script>alert('x')</script>"},
                          {"Data", {{"Name", "a&b\"c"}, {"Empty", ""}, {"None", nullptr}, {"N", 0},
                                    {"Rows", {"<i>", "two"}}, {"NoRows", nlohmann::json::array()}}}};
  // Each part between bars tests one rule. An empty string, a null and an empty list all count as
  // absent, so their plain sections vanish and their inverted ones show. The number 0 still prints
  // as 0, a list repeats its section for each item, and a missing name prints nothing.
  std::string page =
      "{{Data.Name}}|{{#Data.Empty}}shown{{/Data.Empty}}|{{^Data.Empty}}empty{{/Data.Empty}}|"
      "{{#Data.None}}shown{{/Data.None}}|{{Data.N}}|{{#Data.Rows}}({{.}}){{/Data.Rows}}|"
      "{{^Data.NoRows}}none{{/Data.NoRows}}|{{Data.Missing}}";
  EXPECT_EQ(draw(files(page), value),
            "<title>&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;</title>"
            "[a&amp;b&quot;c||empty||0|(&lt;i&gt;)(two)|none|]");
}

TEST(PageSet, PastesPartialsWithValuesAndLiteralWords) {
  nlohmann::json value = {{"Data", {{"Who", "<ann>"}}}};
  // Inside the section the partial's dot is the value of Who. In the second use the word after the
  // partial's name takes the place of the dot.
  EXPECT_EQ(draw(files("{{#Data.Who}}{{> bold}}{{/Data.Who}} {{> bold tab_x-1}}"), value),
            "<title></title>[<b>&lt;ann&gt;</b>\n <b>tab_x-1</b>\n]");
}

TEST(PageSet, DrawsAPartialAloneWithTheValueAsItsRoot) {
  PageSet set(files("x"));
  EXPECT_EQ(set.drawPartial("bold", "<ann>"), "<b>&lt;ann&gt;</b>\n");
  // An unknown name gives an empty optional, not an exception.
  EXPECT_EQ(set.drawPartial("nothing", "x"), std::nullopt);
}

// Each fault must be found while the set is built, since a page that fails only when drawn would
// fail in front of a reader. Faults inside a partial are reported under p.html, the page that uses
// it, because the check covers the page with its partials pasted in.
TEST(PageSet, RefusesTemplatesThatWouldBreakAtRunTimeOrPrintRaw) {
  struct Case {
    std::string why;
    Files files;
    std::string error;  // a part of the message, which names the file
  } cases[] = {
      {"unknown partial", files("{{> nothing}}"), "p.html: unknown partial nothing"},
      {"unclosed section", files("{{#Data.X}}open"), "p.html: "},
      {"raw value", files("{{{Data.Name}}}"), "p.html: raw output of Data.Name"},
      {"raw by ampersand", files("{{& Data.Name}}"), "p.html: raw output of Data.Name"},
      {"raw in a partial", files("{{> raw}}", "{{!partial raw}}\n{{{x}}}\n"), "p.html: raw output of x"},
      {"partial loop", files("{{> loop}}", "{{!partial loop}}\n{{> loop}}\n"), "p.html: partials nest too deep"},
      {"changed delimiters", files("{{=<% %>=}}<% x %>"), "p.html: changed delimiters"},
      {"partial twice", files("x", "{{!partial bold}}\n"), "partials.html: partial bold defined twice"},
      {"no layout", Files{{"partials.html", ""}, {"p.html", "x"}}, "base.html: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      // Building alone has to throw; no page is drawn.
      PageSet set(c.files);
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A name that says it holds HTML may be printed raw.
  EXPECT_EQ(draw(files("{{{Data.RowHTML}}}"), {{"Data", {{"RowHTML", "<li>x</li>"}}}}),
            "<title></title>[<li>x</li>]");
}

TEST(PageSet, DrawsTheSamePageFromManyThreadsAtOnce) {
  PageSet set(files("{{#Data.Rows}}{{> bold}}{{/Data.Rows}}"));
  std::vector<std::thread> threads;
  // The threads only count mismatches in an atomic, and the check itself runs once they are done.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The set and
    // the counter are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // No two draws share a number: thread 2 at step 5 uses 2005. Text leaking from another
        // thread's page would therefore show up as a mismatch.
        std::string n = std::to_string(t * 1000 + i);
        auto out = set.draw("p", {{"Data", {{"Rows", {n, n}}}}});
        if (*out != "<title></title>[<b>" + n + "</b>\n<b>" + n + "</b>\n]") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(set.draw("nothing", {}).has_value());
}

// Every page of the console, as embedded: it builds, and nothing in it needs an inline
// script or style, which the Content-Security-Policy would block.
TEST(PageSet, EmbeddedPagesBuildAndCarryNoInlineScriptOrStyle) {
  auto templates = embeddedTemplates();
  ASSERT_TRUE(templates.count("base.html"));
  PageSet set(templates);
  // Matches a script tag that has no src attribute before its closing bracket, so scripts loaded
  // from a file pass.
  const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)", std::regex::icase);
  // The attribute needs white space before it, so a longer name that merely ends in style is not
  // caught.
  const std::regex style(R"(<style|\sstyle\s*=)", std::regex::icase);
  // Any attribute starting with on inside a tag, such as onclick.
  const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  const std::regex js_url(R"(javascript:)", std::regex::icase);
  for (const char* page : {"landing", "help", "terms", "privacy", "error"}) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(set.has(page));
    // No values go in here, so sections that some value would hide are searched as well.
    const std::string& text = set.source(page);
    EXPECT_FALSE(std::regex_search(text, inline_script));
    EXPECT_FALSE(std::regex_search(text, style));
    EXPECT_FALSE(std::regex_search(text, handler));
    EXPECT_FALSE(std::regex_search(text, js_url));
  }
}

// The shared partials as a room page uses them, drawn through the real layout.
TEST(PageSet, EmbeddedPartialsDrawEventsAndPresence) {
  auto templates = embeddedTemplates();
  // An extra page added to the real templates, drawn as t. Presence sits inside a Data section so
  // that the partial finds its names there, while the icon gets its name as a literal word.
  templates["t.html"] =
      "<ol>{{#Data.Events}}{{> event_row}}{{/Data.Events}}</ol>{{#Data}}{{> presence}}{{/Data}}{{> icon zap}}";
  PageSet set(templates);
  // The first event and the first person fill in the optional fields. The second event has no link
  // and a null time, and the second person is paused and neither online nor human, so both
  // branches of the partials are drawn.
  nlohmann::json data = {
      {"Events",
       {{{"Actor", avatar("claude")}, {"Icon", "lock"}, {"Text", "locked <src>"}, {"Link", "/r/x/locks"},
         {"When", timeValue(1772701507)}},
        {{"Actor", avatar("kiv")}, {"Icon", iconName("made-up")}, {"Text", "room created"}, {"When", nullptr}}}},
      {"Presence",
       {{{"Avatar", avatar("ana@example.com")}, {"Name", "ana"}, {"Color", color("ana")}, {"Human", true},
         {"Online", true}, {"Status", "person"}},
        {{"Avatar", avatar("codex")}, {"Name", "codex"}, {"Color", color("codex")}, {"Paused", true},
         {"Status", "seen 5m ago"}}}}};
  std::string out = *set.draw("t", {{"Title", "T"}, {"Data", data}});
  auto has = [&](const std::string& part) { return out.find(part) != std::string::npos; };
  EXPECT_TRUE(has("<span class=\"avatar sm c" + std::to_string(color("claude")) + "\" title=\"claude\">CL</span>"));
  EXPECT_TRUE(has("<a href=\"/r/x/locks\">locked &lt;src&gt;</a>"));
  EXPECT_TRUE(has("<use href=\"/static/icons.svg#lock\">"));
  EXPECT_TRUE(has("<span class=\"who c0\">kiv</span>"));  // the system actor in grey
  // The made-up icon name went through iconName and came out as dot, so the page never points at a
  // symbol under that name.
  EXPECT_TRUE(has("<use href=\"/static/icons.svg#dot\">"));
  EXPECT_TRUE(has("room created"));
  EXPECT_FALSE(has("<a href=\"\">"));  // a row without a link draws no link
  // The UTC text is in the element itself, so the time is readable even where no script runs.
  EXPECT_TRUE(has("<span class=\"when\"><time datetime=\"2026-03-05T09:05:07Z\" title=\"2026-03-05 09:05:07 UTC\" "
                  "data-local>2026-03-05 09:05 UTC</time>"));
  EXPECT_TRUE(has("<span class=\"when\"></span>"));  // a row without a time draws none
  EXPECT_TRUE(has("avatarwrap human"));
  EXPECT_TRUE(has("aria-label=\"online\""));
  EXPECT_TRUE(has("<span class=\"pill\">paused</span>"));
  EXPECT_TRUE(has("seen 5m ago"));
  EXPECT_TRUE(has("<use href=\"/static/icons.svg#zap\">"));
  // One presence list, not one per person.
  EXPECT_EQ(out.find("<ul class=\"presence\">"), out.rfind("<ul class=\"presence\">"));
}

}  // namespace
}  // namespace kiv::web
