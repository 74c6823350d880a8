// The digest's rendering and budget, event descriptions, and the resume and wait commands with
// their "wait" cache, against a scripted server.
#include "client/resume.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "client/config.hpp"
#include "scripted.hpp"

namespace kiv::client {
namespace {

using Json = nlohmann::json;

// 2026-03-14 09:05:00 UTC, and a time on that day.
constexpr double kNow = 1773479100;
// Exactly one hour before kNow, on the same UTC day. The expected texts print it as a bare 08:05Z,
// so changing either constant means rewriting those strings.
constexpr double kToday = kNow - 3600;  // 08:05Z

// Fills every section that kFullLines expects, and plants the awkward values too: a status with a
// newline and a double space, a body with quotes, an online member with an empty status, and a
// docs_total of 4 with two docs listed, which must come out as "(+2 more)".
Json fullDigest() {
  // nlohmann reads a brace list as an object when each element is a pair that starts with a
  // string, and as an array otherwise. The extra outer braces around a single item, as in "files",
  // are what keep it a list of one object.
  return {{"since", 40},
          {"since_ts", kNow - 300},
          {"head", 57},
          {"events", 9},
          {"room", "lab"},
          {"online", {{{"name", "ann"}, {"kind", "agent"}, {"online", true}, {"status", "fixing\nthe  parser"}},
                      {{"name", "bob"}, {"kind", "agent"}, {"online", true}, {"status", ""}}}},
          {"unread", 2},
          {"messages",
           {{{"id", 7}, {"thread", 7}, {"from", "ann"}, {"kind", "question"}, {"body", "ready?"}, {"ts", kToday}},
            {{"id", 9}, {"thread", 7}, {"from", "bob"}, {"kind", "note"}, {"body", "yes \"now\""}, {"ts", kToday}}}},
          {"votes_needed",
           {{{"id", 3}, {"proposer", "ann"}, {"title", "ship it"}, {"options", {"accept", "reject"}},
             {"voters", {"me"}}, {"deadline", kToday}, {"state", "open"}}}},
          {"closed_proposals", {{{"id", 2}, {"title", "rename"}, {"outcome", "accept"}}}},
          {"docs", {{{"path", "plan"}, {"version", 3}, {"actor", "ann"}, {"deleted", false}},
                    {{"path", "old"}, {"version", 2}, {"actor", "bob"}, {"deleted", true}}}},
          {"docs_total", 4},
          {"files", {{{"path", "a.c"}, {"version", 1}, {"actor", "bob"}, {"deleted", false}}}},
          {"files_total", 1},
          {"tags", {{{"tag", "release-7"}, {"size", 2048}, {"actor", "ann"}}}},
          {"leases_mine", {{{"name", "build"}, {"holder", "me"}, {"expires_at", kToday}}}},
          {"leases_others", {{{"name", "deploy"}, {"holder", "ann"}, {"expires_at", kToday}}}},
          {"expired", {"lint", "docs"}}};
}

const std::vector<std::string> kFullLines = {
    "since #40 (5m ago): 9 events, head #57",
    "online  ann: \"fixing the parser\"; bob",
    "msgs    2 unread:",
    "        #7 question from ann: \"ready?\" (thread 7)",
    "        #9 note from bob: \"yes \\\"now\\\"\" (thread 7)",
    "vote    proposal #3 \"ship it\" by ann, options accept|reject, closes 08:05Z",
    "closed  proposal #2 \"rename\": accept",
    "docs    plan v3 (ann), old v2 (bob, deleted) (+2 more)",
    "files   a.c v1 (bob)",
    "blobs   release-7 (2.0 KB, ann)",
    "locks   yours: build (until 08:05Z) | others: deploy (ann)",
    "expired your locks: lint, docs",
    "next    kiv inbox | kiv proposals",
};

// Compares the whole vector, so a section that moves, vanishes or gains a line fails here. Budget
// 0 means no limit.
TEST(RenderDigest, EverySectionInOrder) {
  EXPECT_EQ(renderDigest(0, decodeDigest(fullDigest()), kNow), kFullLines);
}

TEST(RenderDigest, FirstLookAndEmptySections) {
  Json first = {{"since", 0}, {"head", 12}, {"events", 12}, {"room", "lab"}};
  // A since of 0 selects the "first look" header, which names the room instead of an age; the
  // digest has no since_ts to work one out from. Sections missing from the JSON add no line, so
  // the header stands alone.
  EXPECT_EQ(renderDigest(30, decodeDigest(first), kNow),
            std::vector<std::string>{"first look at room lab: 12 events, head #12"});
  // Only others hold leases: "none" stands for the caller's own.
  Json others = first;
  others["leases_others"] = {{{"name", "x"}, {"holder", "ann"}}};
  // back() is the locks line because nothing is unread and no vote is needed, so no "next" line
  // follows it. The lease has no expires_at, and none is shown for other holders.
  EXPECT_EQ(renderDigest(30, decodeDigest(others), kNow).back(), "locks   yours: none | others: x (ann)");
}

// The heading takes its number from "unread", not from the length of the message list: 12 are
// unread, the server sends 10 and five are printed.
TEST(RenderDigest, TwelveUnreadShowTheCountFiveMessagesAndTheHint) {
  Json d = {{"since", 3}, {"since_ts", kNow - 7200}, {"head", 20}, {"events", 12}, {"room", "lab"}, {"unread", 12}};
  // The first push_back turns the missing "messages" value from null into an array, so the key
  // needs no setup.
  for (int i = 1; i <= 10; ++i)
    d["messages"].push_back({{"id", i}, {"thread", i}, {"from", "ann"}, {"kind", "note"}, {"body", "m"}});
  auto lines = renderDigest(0, decodeDigest(d), kNow);
  // One header, one msgs heading, five messages and one hint make 8. The messages left out get no
  // line of their own, since the heading already gives the total.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "since #3 (2h ago): 12 events, head #20");
  EXPECT_EQ(lines[1], "msgs    12 unread:");
  EXPECT_EQ(lines[6], "        #5 note from ann: \"m\" (thread 5)");
  EXPECT_EQ(lines[7], "next    kiv inbox");
}

// A budget from 2 up to one less than the full length gives exactly that many lines, the last of
// which counts what was cut. A budget of 1, 0 or less is no limit, and one of 8 or more has
// nothing to cut.
TEST(RenderDigest, BudgetKeepsTheFirstLinesAndCountsTheRest) {
  // A digest of 8 lines: header, online, msgs with one message, docs, files, expired, next.
  Json d = {{"since", 1},  {"since_ts", kNow}, {"head", 2}, {"events", 1}, {"room", "lab"},
            {"online", {{{"name", "ann"}, {"online", true}}}},
            {"unread", 1}, {"messages", {{{"id", 1}, {"thread", 1}, {"from", "ann"}, {"kind", "note"}, {"body", "x"}}}},
            {"docs", {{{"path", "p"}, {"version", 1}, {"actor", "ann"}}}}, {"docs_total", 1},
            {"files", {{{"path", "f"}, {"version", 1}, {"actor", "ann"}}}}, {"files_total", 1},
            {"expired", {"l"}}};
  Digest digest = decodeDigest(d);
  // The uncut rendering is the reference for the cases below, so they check where the cut falls
  // and not the wording of the sections.
  auto all = renderDigest(0, digest, kNow);
  ASSERT_EQ(all.size(), 8u);
  struct Case {
    int64_t budget;
    size_t lines;
  } cases[] = {{5, 5}, {7, 7}, {8, 8}, {9, 8}, {2, 2}, {1, 8}, {0, 8}, {-3, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    auto lines = renderDigest(c.budget, digest, kNow);
    ASSERT_EQ(lines.size(), c.lines);
    // The sizes agree just when nothing was cut, because each budget that cuts here is below 8.
    // There is then no counting line to look for.
    if (c.lines == all.size()) {
      EXPECT_EQ(lines, all);
      continue;
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1),
              std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(c.lines) - 1));
    // The counting line takes the place of one real line, hence the + 1: with 5 of 8 lines, 8 - 5
    // + 1 = 4 are hidden.
    EXPECT_EQ(lines.back(), fmt::format("... {} more lines (kiv resume --json)", all.size() - c.lines + 1));
  }
  // The same count written out by hand, so that a mistake in the formula above cannot hide a
  // mistake in the renderer.
  EXPECT_EQ(renderDigest(5, digest, kNow).back(), "... 4 more lines (kiv resume --json)");
}

// Values of the wrong type must not throw. A version of 2.9 is cut to 2, the string "x" reads as
// 0, and a missing actor is empty, which leaves the odd-looking "(, deleted)".
TEST(Versioned, ItemsDeletedAndMore) {
  std::vector<Json> items = {{{"path", "a"}, {"version", 2.9}, {"actor", "ann"}},
                             {{"path", "b"}, {"version", "x"}, {"deleted", true}}};
  EXPECT_EQ(versioned(items, 2), "a v2 (ann), b v0 (, deleted)");
  // The second argument is the total on the server. Two items are listed out of 5, so 3 more are
  // announced; a total of 2 adds no suffix.
  EXPECT_EQ(versioned(items, 5), "a v2 (ann), b v0 (, deleted) (+3 more)");
  EXPECT_EQ(versioned({}, 0), "");
}

// One row per wording. Kinds without a wording of their own, such as session.status and
// room.updated, fall back to kind, subject and actor. An empty file message drops the colon as
// well, 1048576 bytes read as "1.0 MB", and in the last check a ts of 0 prints as "-".
TEST(Describe, EveryKind) {
  struct Case {
    std::string kind, actor, subject;
    Json payload;
    std::string want;
  } cases[] = {
      {"msg.new", "ann", "msg:4",
       {{"kind", "question"}, {"id", 4}, {"thread", 2}, {"preview", "is the\nbuild green?"}},
       "question #4 from ann: \"is the build green?\" (kiv thread 2)"},
      {"proposal.new", "ann", "proposal:3",
       {{"id", 3}, {"title", "ship"}, {"options", {"yes", "no"}}, {"deadline", kToday}},
       "proposal #3 by ann: \"ship\" options yes|no, closes 08:05Z (kiv vote 3 <option>)"},
      {"proposal.vote", "bob", "proposal:3", {{"id", 3}, {"title", "ship"}, {"choice", "yes"}},
       "bob voted yes on proposal #3 \"ship\""},
      {"proposal.closed", "kiv", "proposal:3", {{"id", 3}, {"title", "ship"}, {"outcome", "yes"}},
       "proposal #3 \"ship\" closed: yes"},
      {"lease.expired", "kiv", "build", {{"holder", "me"}}, "lock build expired (holder me)"},
      {"lease.acquired", "ann", "deploy", {{"holder", "ann"}}, "lock deploy acquired (holder ann)"},
      {"doc.updated", "ann", "plan", {{"version", 3}}, "doc plan v3 updated by ann"},
      {"doc.deleted", "bob", "plan", {{"version", 4}}, "doc plan v4 deleted by bob"},
      {"file.updated", "ann", "src/a.c", {{"version", 2}, {"message", "fix the loop"}},
       "file src/a.c v2 updated by ann: fix the loop"},
      {"file.deleted", "ann", "src/a.c", {{"version", 3}, {"message", ""}}, "file src/a.c v3 deleted by ann"},
      {"blob.tagged", "ann", "release-7", {{"size", 1048576}}, "blob tag release-7 (1.0 MB) by ann"},
      {"session.hello", "ann", "12", Json::object(), "ann came online"},
      {"session.bye", "ann", "12", Json::object(), "ann went offline"},
      {"agent.paused", "pia", "ann", Json::object(), "agent ann paused"},
      {"session.status", "ann", "12", {{"status", "x"}}, "session.status 12 by ann"},
      {"room.updated", "", "", Json::object(), "room.updated  by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json event = {{"seq", 41}, {"ts", kToday}, {"actor", c.actor}, {"kind", c.kind},
                  {"subject", c.subject}, {"recipients", Json::array()}, {"payload", c.payload}};
    // The sequence number and time are the same in every row, so the rows list just the text that
    // follows them.
    EXPECT_EQ(describe(event, kNow), "#41 08:05Z " + c.want);
  }
  // A payload of the wrong shape reads as zero values.
  EXPECT_EQ(describe({{"seq", 1}, {"ts", 0}, {"kind", "doc.updated"}, {"subject", "p"}, {"payload", "x"}}, kNow),
            "#1 - doc p v0 updated by ");
}

// One reply of the events route. last_seq is separate from the events because the wait cache must
// move on even when the list is empty.
Json page(Json events, int64_t last) { return {{"events", std::move(events)}, {"last_seq", last}}; }

// Splits the query of a recorded request into a map. Values stay percent-encoded, so "@me" is
// found as "%40me". Reading a missing key with [] gives "", so a test for absence has to use
// count().
std::map<std::string, std::string> queryOf(const Recorded& r) {
  std::map<std::string, std::string> out;
  size_t q = r.target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = r.target.substr(q + 1);
  size_t start = 0;
  // The bound includes rest.size() because start lands there after a trailing "&". The loop ends
  // through the break once no further "&" is found.
  while (start <= rest.size()) {
    size_t amp = rest.find('&', start);
    std::string pair = rest.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr(0, npos) takes the whole pair, so a bare "peek" is stored
    // with an empty value instead of being lost.
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Gives the tests direct access to the file where the profile "p" remembers the last event
// sequence it has seen. Resume and wait both move that number, so the tests read it after a run
// and plant it before one.
class ResumeCommands : public Commands {
 protected:
  // A file that does not exist reads as "", which the tests use as the sign that no cache was
  // written.
  std::string waitCache() {
    std::ifstream in(cacheFile("p", "wait"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void setWaitCache(const std::string& text) { writePrivate(cacheFile("p", "wait"), text); }
};

TEST_F(ResumeCommands, ResumeRaisesTheWaitCacheUnlessPeeking) {
  // since_ts is based on the real clock, not on kNow, because the command run in-process works out
  // the age from the current time.
  Json d = {{"since", 4}, {"since_ts", Now() - 30}, {"head", 57}, {"events", 0}, {"room", "lab"}};
  serve({{"GET /v1/r/lab/resume", json(d)}});

  auto peek = run({"resume", "--peek"});
  EXPECT_EQ(peek.status, 0) << peek.err;
  EXPECT_EQ(peek.out, "since #4 (30s ago): 0 events, head #57\n");
  EXPECT_EQ(queryOf(requests().back())["peek"], "1");
  // Peeking must leave no trace: had the cache been raised to 57, a following wait would skip
  // events the user has not been shown.
  EXPECT_EQ(waitCache(), "");

  EXPECT_EQ(run({"resume"}).status, 0);
  // count() and not [] is needed here, since [] would return "" for a missing parameter and for an
  // empty one alike.
  EXPECT_EQ(queryOf(requests().back()).count("peek"), 0u);
  EXPECT_EQ(waitCache(), R"({"seq":57})");

  // The cache only moves forward.
  setWaitCache(R"({"seq":90})");
  // The server still reports head 57, which is below the planted 90. Storing it would make the
  // next wait report events 58 to 90 again.
  run({"resume"});
  EXPECT_EQ(waitCache(), R"({"seq":90})");

  auto as_json = run({"resume", "--json"});
  Json printed = Json::parse(as_json.out);
  EXPECT_EQ(printed["head"], 57);
  // The scripted reply has no "docs" at all, so the empty array shows that --json prints the
  // decoded digest with its defaults and not the server's text.
  EXPECT_EQ(printed["docs"], Json::array());
}

TEST_F(ResumeCommands, ResumeBudgetOption) {
  Json d = fullDigest();
  // The fixed kNow would give an age that grows with the calendar, so the header is tied to the
  // current time instead.
  d["since_ts"] = Now() - 300;
  serve({{"GET /v1/r/lab/resume", json(d)}});
  struct Case {
    std::string budget;
    // 13 is the length of kFullLines. A budget that is not a number and a negative one both fall
    // back to no limit instead of ending in an error.
    size_t lines;
  } cases[] = {{"", 13}, {"0", 13}, {"x", 13}, {"4", 4}, {"-1", 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    std::vector<std::string> argv = {"resume", "--peek"};
    // The empty string stands for leaving the option out, which is not the same as passing an
    // empty value.
    if (!c.budget.empty()) argv.insert(argv.end(), {"--budget", c.budget});
    auto r = run(argv);
    // Each printed line ends in a newline, so counting newlines counts lines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(c.lines)) << r.out;
  }
}

// A timeout of zero still makes one request, so it works as a quick check for news. Status 3 tells
// a script that time ran out, as opposed to 1 for an error.
TEST_F(ResumeCommands, WaitWithTimeZeroPollsOnceAndTimesOut) {
  serve({{"GET /v1/r/lab/events", json(page(Json::array(), 61))}});
  auto r = run({"wait", "--timeout", "0"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "timeout after 0: nothing matched @me\n");
  ASSERT_EQ(requests().size(), 1u);
  auto q = queryOf(requests()[0]);
  // With no cache file yet, the client sends the word "cursor" instead of a number and leaves the
  // starting point to the server.
  EXPECT_EQ(q["since"], "cursor");
  EXPECT_EQ(q["wait"], "0");
  EXPECT_EQ(q["on"], "%40me");
  // Nothing matched, yet last_seq is kept: the server has already looked through events up to 61.
  EXPECT_EQ(waitCache(), R"({"seq":61})");

  // The next wait starts where this one ended.
  auto again = run({"wait", "--timeout", "0s", "--on", "msg"});
  // The duration is echoed as the user typed it, "0s" here and "0" above, not in a normalised
  // form.
  EXPECT_EQ(again.out, "timeout after 0s: nothing matched msg\n");
  EXPECT_EQ(queryOf(requests().back())["since"], "61");
  EXPECT_EQ(queryOf(requests().back())["on"], "msg");
}

// An explicit --since is a one-off look. If it moved the cache, the events between the cached 5
// and the new 70 would be skipped by the next plain wait.
TEST_F(ResumeCommands, WaitWithSinceLeavesTheCacheAlone) {
  setWaitCache(R"({"seq":5})");
  Json event = {{"seq", 70}, {"ts", Now()}, {"actor", "ann"}, {"kind", "session.hello"}, {"subject", "3"}};
  serve({{"GET /v1/r/lab/events", json(page({event}, 70))}});
  auto r = run({"wait", "--since", "head", "--timeout", "1m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "#70 ");
  // The event carries the current time, so the clock text in the middle is not fixed; the test
  // checks the start and the end of the line.
  EXPECT_NE(r.out.find(" ann came online\n"), std::string::npos) << r.out;
  EXPECT_EQ(queryOf(requests().back())["since"], "head");
  EXPECT_EQ(queryOf(requests().back())["wait"], "50");  // one poll holds at most 50 s
  EXPECT_EQ(waitCache(), R"({"seq":5})");

  auto as_json = run({"wait", "--json"});
  EXPECT_EQ(Json::parse(as_json.out), Json::array({event}));
  // Without --since the run starts from the cached 5, which also shows that the run before it did
  // not touch the file. This time the cache moves to 70.
  EXPECT_EQ(queryOf(requests().back())["since"], "5");
  EXPECT_EQ(waitCache(), R"({"seq":70})");
}

TEST_F(ResumeCommands, WaitErrors) {
  // An unreachable server at the deadline ends with status 3; a refusal ends at once.
  useServer("http://127.0.0.1:" + std::to_string(kiv::testing::closedPort()));
  auto gone = run({"wait", "--timeout", "0"});
  EXPECT_EQ(gone.status, 3);
  // rfind with position 0 is a starts-with test. The rest of the message comes from the failed
  // connection and is not pinned down.
  EXPECT_EQ(gone.out.rfind("timeout after 0 (server unreachable at the end: unreachable: ", 0), 0u) << gone.out;

  serve({{"GET /v1/r/lab/events", json({{"error", "bad_query"}, {"message", "nope"}}, 400)}});
  // The long timeout is deliberate: if the client retried after a 400 as it does for an
  // unreachable server, this call would go on for an hour.
  auto refused = run({"wait", "--timeout", "1h"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: bad_query: nope\n");

  auto bad = run({"wait", "--timeout", "soon"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: bad duration \"soon\": use e.g. 90s, 30m, 4h, 2d\n");
}

}  // namespace
}  // namespace kiv::client
