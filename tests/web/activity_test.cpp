// The activity page and its live stream without the network: event rows, filters and paging,
// the chart, the stream's starting point and the room's cap on open streams.
#include <gtest/gtest.h>

#include <regex>

#include "base/clock.hpp"
#include "server/room_fixture.hpp"
#include "web/console_request.hpp"
#include "server/web/activity.hpp"
#include "server/web/funcs.hpp"
#include "store/access.hpp"
#include "store/accounts.hpp"
#include "store/messages.hpp"
#include "store/util.hpp"

namespace kiv::web {
namespace {

using nlohmann::json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that do not overlap, going on behind each one; part must not be empty, or the
// search would find the same place forever.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

store::Event event(std::string kind, std::string subject, json payload, std::vector<std::string> recipients = {}) {
  store::Event e;
  e.Seq = 7;
  e.TS = 1000;
  e.Actor = "ann";
  e.Kind = std::move(kind);
  e.Subject = std::move(subject);
  e.Payload = std::move(payload);
  e.Recipients = std::move(recipients);
  return e;
}

// Runs viewEvent over one event per row and compares icon, text and link. The second row has
// payload values of the wrong shape: a thread of 4.9 is cut to 4 and an id that is text becomes 0,
// hence threads/4#m0. A blob of 2516582 bytes divided by 1024 twice is 2.4 MB. In links a space in
// a file name becomes %20 while the slash in a doc name stays. Kinds without a wording of their
// own, here room.updated and odd, fall back to kind and subject, with no link.
TEST(ViewEvent, EveryKindReadsAsOneLine) {
  struct Case {
    store::Event e;
    std::string icon, text, link;
  } cases[] = {
      {event("msg.new", "", {{"kind", "note"}, {"preview", "hi all"}, {"thread", 4}, {"id", 9}}, {"*"}), "msg",
       "note to everyone: hi all", "/r/team/threads/4#m9"},
      {event("msg.new", "", {{"kind", "question"}, {"preview", "ok?"}, {"thread", 4.9}, {"id", "x"}}, {"bob", "cy"}),
       "msg", "question to bob, cy: ok?", "/r/team/threads/4#m0"},
      {event("proposal.new", "", {{"title", "use \"grpc\""}, {"id", 3}}), "vote", R"(proposed "use \"grpc\"")",
       "/r/team/decisions#p3"},
      {event("proposal.vote", "", {{"title", "x"}, {"choice", "yes"}, {"id", 3}}), "vote", R"(voted yes on "x")",
       "/r/team/decisions#p3"},
      {event("proposal.closed", "", {{"title", "x"}, {"outcome", "no"}, {"id", 3}}), "vote",
       R"(decision "x" closed: no)", "/r/team/decisions#p3"},
      {event("doc.updated", "plan/api", {{"version", 3}}), "doc", "updated doc plan/api (v3)", "/r/team/docs/plan/api"},
      {event("file.deleted", "notes.md", {{"version", 4}}), "file", "deleted file notes.md (v4)",
       "/r/team/files/notes.md"},
      {event("file.updated", "a b.md", {{"version", 2}, {"message", "typo"}}), "file", "updated file a b.md (v2): typo",
       "/r/team/files/a%20b.md"},
      {event("blob.tagged", "build-7", {{"size", 2516582}}), "blob", "tagged blob build-7 (2.4 MB)", "/r/team/blobs"},
      {event("blob.untagged", "build-7", json::object()), "blob", "untagged blob build-7", "/r/team/blobs"},
      {event("lease.acquired", "task:reranker", {{"note", "benchmarks"}}), "lock",
       "lock task:reranker acquired: benchmarks", "/r/team/locks"},
      {event("lease.expired", "task:x", json::object()), "lock", "lock task:x expired", "/r/team/locks"},
      {event("session.hello", "", json::object()), "presence", "came online", "/r/team/agents"},
      {event("session.bye", "", json::object()), "presence", "went offline", "/r/team/agents"},
      {event("session.status", "", {{"status", "testing"}}), "presence", "status: testing", "/r/team/agents"},
      {event("agent.paused", "claude-ben", json::object()), "agent", "agent claude-ben paused", "/r/team/agents"},
      {event("member.joined", "x@example.com", {{"role", "viewer"}}), "member", "x@example.com joined as viewer",
       "/r/team/people"},
      {event("room.updated", "team", json::object()), "activity", "room.updated team", ""},
      {event("odd", "", json::object()), "activity", "odd", ""},
  };
  // The trace names the failing row. The check after the loop picks row 12, session.hello, by its
  // index, so a row added before it shifts the choice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.Kind + " " + c.text);
    auto v = viewEvent("team", c.e);
    EXPECT_EQ(v.Icon, c.icon);
    EXPECT_EQ(v.Text, c.text);
    EXPECT_EQ(v.Link, c.link);
    EXPECT_EQ(v.Seq, 7);
    EXPECT_EQ(v.Actor, "ann");
    EXPECT_EQ(v.Kind, c.e.Kind);
    EXPECT_EQ(v.Color, color("ann"));
  }
  // "presence" has no drawing of its own: the row shows the default circle.
  EXPECT_EQ(rowValue(viewEvent("team", cases[12].e), 1000)["Icon"], "dot");
}

http::Request request(const std::string& target, std::vector<http::Header> headers = {}) {
  http::Request r = consoleRequest("GET", target);
  for (auto& h : headers) r.headers.push_back(std::move(h));
  return r;
}

// Hands requests straight to the server object. The tests look at one room from two sides: get
// goes through Serve as the signed-in person, while emit and the store calls write and read the
// log directly, so a page can be compared with what the store holds.
class ActivityTest : public server::RoomFixture {
 protected:
  void SetUp() override {
    openConsole("Team Room");
    session_ = store::CreateWebSession(*store_, person_.UserID);
  }

  http::Response get(const std::string& target, std::vector<http::Header> headers = {}) {
    headers.push_back({"Cookie", "kiv_session=" + session_.ID});
    auto r = request(target, std::move(headers));
    return server_->Serve(r);
  }

  // Gives the event's sequence number, the same number the stream sends as its id and the pages
  // take in before and after.
  int64_t emit(const std::string& actor, const std::string& kind, const std::string& subject = "",
               json payload = json::object()) {
    return store_->Write([&](store::Tx& tx) { return tx.Emit(room_, actor, kind, subject, {}, payload); });
  }

  // The sequence numbers a live stream's next pass sends.
  static std::vector<int64_t> sent(http::Stream& stream) {
    std::vector<int64_t> ids;
    // Runs a single pass, so a second call returns only what was logged since. Each message starts
    // with an id line: "id: 42" gives 42, as stoll stops at the line end.
    auto step = stream.next();
    for (const auto& m : step.messages) {
      EXPECT_TRUE(m.starts_with("id: ")) << m;
      EXPECT_TRUE(m.ends_with("\n\n")) << m;
      ids.push_back(std::stoll(m.substr(4)));
    }
    // The pass may hand out a signal to wait on; nobody waits here, so it is given back.
    if (step.signal) stream.forget(step.signal);
    return ids;
  }

  std::string path() const { return "/r/" + slug_; }

  store::NewWebSession session_;
};

TEST_F(ActivityTest, ATextSearchLooksAtABoundedStretchAndGoesOnFromWhereItStopped) {
  // One match at the very start of a long log, then more events than one search looks at.
  int64_t needle = emit("ann", "msg.new", "", {{"preview", "the needle"}});
  store_->Write([&](store::Tx& tx) {
    for (int64_t i = 0; i < store::kTextSearchEvents + 10; ++i) tx.Emit(room_, "bot", "lease.acquired", "hay", {}, json::object());
    return 0;
  });
  int64_t searched_from = -1;
  auto found = store::RecentEvents(*store_, room_, {.Text = "needle"}, 60, &searched_from);
  EXPECT_TRUE(found.empty());
  EXPECT_GT(searched_from, needle);
  // The page offers to search on below where it stopped, and that page finds the match.
  auto first = get(path() + "?q=needle");
  // The link as it stands in the page: empty filters are listed too, and each & is escaped. The
  // request for that page below uses the plain form.
  std::string older = path() + "?before=" + std::to_string(searched_from) + "&amp;actor=&amp;kind=&amp;q=needle";
  ASSERT_TRUE(contains(first.body, "href=\"" + older + "\"")) << first.body;
  auto second = get(path() + "?before=" + std::to_string(searched_from) + "&q=needle");
  EXPECT_TRUE(contains(second.body, "the needle"));
  EXPECT_FALSE(contains(second.body, "Older events"));
  // Without a text filter nothing is left out.
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Kind = "msg"}, 60).size(), 1u);
}

TEST_F(ActivityTest, PageShowsTheNewestEventsWithTheirLinksAndPeople) {
  emit("ann", "doc.updated", "plan/api", {{"version", 3}});
  emit("ann", "lease.acquired", "task:<x>", {{"note", "bench"}});
  auto page = get(path());
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  EXPECT_TRUE(contains(body, "<title>Team Room</title>"));
  EXPECT_TRUE(contains(body, "aria-current=\"page\">"));
  EXPECT_TRUE(contains(body, "<a href=\"" + path() + "/docs/plan/api\">updated doc plan/api (v3)</a>"));
  EXPECT_TRUE(contains(body, "lock task:&lt;x&gt; acquired: bench"));  // escaped, never raw
  // Newest first.
  EXPECT_LT(body.find("lock task:"), body.find("updated doc plan/api"));
  // The presence list and the actor filter name the room's actors.
  EXPECT_TRUE(contains(body, "<option value=\"ann\">ann</option>"));
  // The page starts its stream after the head of the log it was drawn from, so an event logged
  // between drawing and connecting is still sent. Comparing with Head now works because nothing
  // has been logged since the request.
  EXPECT_TRUE(contains(body, "data-live=\"" + path() + "/live?after=" + std::to_string(store::Head(*store_, room_)) +
                                 "&amp;actor=&amp;kind=\""));
  EXPECT_TRUE(contains(body, "data-live-status"));
  EXPECT_FALSE(contains(body, "Older events"));
}

TEST_F(ActivityTest, FiltersAndPaging) {
  // i runs from 0 to 60: the 30 odd numbers become lease.acquired and the 31 even ones leasex.y, a
  // kind that begins with the same letters as lease but differs before the dot.
  for (int i = 0; i < 61; ++i) emit("bot", i % 2 ? "lease.acquired" : "leasex.y", "task:" + std::to_string(i));
  emit("ann", "msg.new", "", {{"kind", "note"}, {"preview", "Hello World"}, {"thread", 1}, {"id", 1}});

  // The kind filter takes the kind's prefix up to its dot, never a longer word.
  auto locks = store::RecentEvents(*store_, room_, {.Kind = "lease"}, 100);
  EXPECT_EQ(locks.size(), 30u);
  for (const auto& e : locks) EXPECT_EQ(e.Kind, "lease.acquired");
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Kind = "msg"}, 100).size(), 1u);
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Kind = "msg.new"}, 100).size(), 1u);
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Kind = "ms"}, 100).size(), 0u);
  // Text: case-insensitive in the subject or the payload.
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Text = "hello world"}, 100).size(), 1u);
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Text = "task:6"}, 100).size(), 2u);  // 6 and 60
  // task:5 matches 5 and 50 to 59; of those only the odd ones are lease.acquired, which leaves 5,
  // 51, 53, 55, 57 and 59.
  EXPECT_EQ(store::RecentEvents(*store_, room_, {.Actor = "bot", .Kind = "lease", .Text = "task:5"}, 100).size(), 6u);

  struct Case {
    std::string query;
    size_t rows;
    bool older;
  } cases[] = {
      {"?actor=bot", 60, true},  // 61 of them: a full page and a way on
      {"?actor=bot&kind=lease", 30, false},
      {"?actor=ann&kind=msg", 1, false},
      {"?q=HELLO", 1, false},
      {"?actor=nobody", 0, false},
      {"?before=junk&actor=bot", 60, true},  // an unreadable position is no position
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = get(path() + c.query);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(count(page.body, "<li class=\"event\">"), c.rows);
    EXPECT_EQ(contains(page.body, "Older events"), c.older);
    EXPECT_EQ(contains(page.body, "Quiet so far"), c.rows == 0);
  }

  // Following "Older events" keeps the filters and shows what is left.
  auto first = get(path() + "?actor=bot");
  // The last row of the first page is the position to go on from, and that row itself is not
  // repeated. The first page holds task:60 down to task:1, so task:0 alone is left.
  auto events = store::RecentEvents(*store_, room_, {.Actor = "bot"}, 60);
  std::string older = path() + "?before=" + std::to_string(events.back().Seq) + "&amp;actor=bot&amp;kind=&amp;q=";
  ASSERT_TRUE(contains(first.body, "href=\"" + older + "\"")) << first.body;
  auto second = get(path() + "?before=" + std::to_string(events.back().Seq) + "&actor=bot");
  EXPECT_EQ(count(second.body, "<li class=\"event\">"), 1u);
  EXPECT_TRUE(contains(second.body, "task:0"));
  EXPECT_FALSE(contains(second.body, "Older events"));
  // An older page is not live.
  EXPECT_FALSE(contains(second.body, "data-live"));
}

TEST_F(ActivityTest, ExactlyAPageLeadsToAnEmptyOne) {
  // Sixty events fill a page, and a full page is enough for the link, though nothing lies behind
  // it. Following it then leads to the note for an empty list.
  for (int i = 0; i < 60; ++i) emit("bot", "lease.acquired", "a");
  auto page = get(path() + "?actor=bot");
  EXPECT_TRUE(contains(page.body, "Older events"));
  auto events = store::RecentEvents(*store_, room_, {.Actor = "bot"}, 60);
  auto next = get(path() + "?actor=bot&before=" + std::to_string(events.back().Seq));
  EXPECT_EQ(count(next.body, "<li class=\"event\">"), 0u);
  EXPECT_TRUE(contains(next.body, "Quiet so far"));

  emit("cy", "lease.acquired", "a");
  for (int i = 0; i < 58; ++i) emit("cy", "lease.acquired", "a");
  EXPECT_FALSE(contains(get(path() + "?actor=cy").body, "Older events"));  // 59
}

TEST_F(ActivityTest, ChartCountsTheLastDayByHour) {
  double now = Now();
  // Logs n events and moves them back in time: Emit is given no time, so the row found by seq gets
  // a new ts of now minus age. One fixed now serves these calls and the counts, which keeps the
  // hours aligned.
  auto at = [&](double age, int n) {
    store_->Write([&](store::Tx& tx) {
      for (int i = 0; i < n; ++i) {
        int64_t seq = tx.Emit(room_, "bot", "lease.acquired", "a");
        tx.exec("UPDATE events SET ts=? WHERE seq=?", now - age, seq);
      }
    });
  };
  // Whatever the room's own creation logged happened just now.
  auto base = store::HourlyEvents(*store_, room_, now);
  // Slot 23 is the running hour and slot 0 the oldest. An age of 3 hours and 60 seconds lies in
  // slot 20, 23 hours and 60 seconds in slot 0, and 25 hours falls outside. The extra 60 seconds
  // keep the events clear of an hour's edge, also when the page below counts from a slightly later
  // time.
  at(60, 1);             // this hour
  at(3 * 3600 + 60, 100);  // 3 hours ago
  at(23 * 3600 + 60, 2);   // the oldest hour shown
  at(25 * 3600, 50);       // too old
  auto counts = store::HourlyEvents(*store_, room_, now);
  EXPECT_EQ(counts[23], base[23] + 1);
  EXPECT_EQ(counts[20], 100);
  EXPECT_EQ(counts[0], 2);
  int64_t total = 0;
  for (auto n : counts) total += n;
  EXPECT_EQ(total, base[23] + 103);

  // Bars stand 14 apart, so slot 20 is at x 280. The highest slot, 100 events, gets the full
  // height of 56, and y is 60 minus the height. Two events would come to 56 * 2 / 100 = 1.12 and
  // are drawn 2 high, while an hour with none has height 0.
  auto body = get(path()).body;
  EXPECT_TRUE(contains(body, "<strong class=\"total\">" + std::to_string(total) + "</strong>"));
  EXPECT_TRUE(contains(body, "<rect x=\"280\" y=\"4\" width=\"11\" height=\"56\" rx=\"2\"><title>3h ago: 100 events</title>"));
  // A few events next to a hundred still show.
  EXPECT_TRUE(contains(body, "<rect x=\"0\" y=\"58\" width=\"11\" height=\"2\" rx=\"2\"><title>23h ago: 2 events</title>"));
  EXPECT_TRUE(contains(body, "<rect x=\"14\" y=\"60\" width=\"11\" height=\"0\" rx=\"2\"><title>22h ago: 0 events</title>"));
}

TEST_F(ActivityTest, LiveStreamStartsAfterLastEventIDOverAfter) {
  int64_t a = emit("ann", "lease.acquired", "one");
  int64_t b = emit("bot", "lease.released", "two");
  int64_t c = emit("ann", "msg.new", "", {{"kind", "note"}, {"preview", "three"}});
  int64_t d = emit("ann", "leasex.y", "four");

  // Both positions are given: after alone would send b as well, so getting only c and d shows that
  // the header wins, as it must when a browser reconnects with the page's old URL.
  auto open = get(path() + "/live?after=" + std::to_string(a), {{"Last-Event-ID", std::to_string(b)}});
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(open.header("Cache-Control"), "no-store");
  EXPECT_EQ(open.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(open.body, ": connected\n\n");
  ASSERT_TRUE(open.stream);
  EXPECT_TRUE(open.event_stream);
  EXPECT_EQ(sent(*open.stream), (std::vector<int64_t>{c, d}));
  // Then only what comes later.
  int64_t e = emit("ann", "lease.acquired", "five");
  EXPECT_EQ(sent(*open.stream), (std::vector<int64_t>{e}));

  struct Case {
    std::string query;
    std::string last_id;
    std::vector<int64_t> ids;
  } cases[] = {
      {"?after=" + std::to_string(b), "", {c, d, e}},
      {"?after=" + std::to_string(b), "junk", {c, d, e}},
      {"?after=junk", std::to_string(d), {e}},
      {"?after=" + std::to_string(a) + "&kind=lease", "", {b, e}},
      {"?after=" + std::to_string(a) + "&actor=ann", "", {c, d, e}},
      {"?after=" + std::to_string(a) + "&actor=ann&kind=msg", "", {c}},
  };
  // e is in the log by now, so it ends each list whose filters let it through. A header that
  // cannot be read leaves after in force, and an unreadable after does not matter when the header
  // is good. An empty last_id means no header is sent.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.query + " / " + t.last_id);
    std::vector<http::Header> headers;
    if (!t.last_id.empty()) headers.push_back({"Last-Event-ID", t.last_id});
    auto r = get(path() + "/live" + t.query, headers);
    ASSERT_TRUE(r.stream);
    EXPECT_EQ(sent(*r.stream), t.ids);
  }

  // Each row is one line of JSON holding the drawn row.
  auto r = get(path() + "/live?after=" + std::to_string(b));
  auto step = r.stream->next();
  ASSERT_FALSE(step.messages.empty());
  std::string line = step.messages[0];
  // Takes the data line without its label and without the two line breaks that end the message.
  // The row travels as a JSON string because a raw line break in it would end the data line early.
  std::string data = line.substr(line.find("data: ") + 6);
  data.resize(data.size() - 2);
  EXPECT_EQ(data.find('\n'), std::string::npos);
  std::string html = json::parse(data).get<std::string>();
  EXPECT_TRUE(html.starts_with("<li class=\"event\">")) << html;
  EXPECT_TRUE(contains(html, ">note to : three</a>")) << html;
  r.stream->forget(step.signal);
}

// A thread page follows its thread through the same stream: each new message of that thread,
// drawn as the page draws its messages, and nothing else of the room.
TEST_F(ActivityTest, ThreadStreamSendsThatThreadsNewMessagesAsThePageDrawsThem) {
  store::Caller ann = store::Authenticate(*store_, token_, slug_);
  auto opening = store::Send(*store_, ann, {person_.Name}, "first <question>", "question", std::nullopt);
  auto other = store::Send(*store_, ann, {"all"}, "another thread", "note", std::nullopt);

  auto page = get(path() + "/threads/" + std::to_string(opening.Thread));
  ASSERT_EQ(page.status, 200);
  std::string url = path() + "/live?after=" + std::to_string(store::Head(*store_, room_)) +
                    "&thread=" + std::to_string(opening.Thread);
  std::string escaped = url;
  escaped.replace(escaped.find('&'), 1, "&amp;");
  EXPECT_TRUE(contains(page.body, "data-live=\"" + escaped + "\" data-live-at=\"end\"")) << page.body;
  EXPECT_TRUE(contains(page.body, "data-live-status"));

  auto open = get(url);
  ASSERT_EQ(open.status, 200);
  ASSERT_TRUE(open.stream);
  EXPECT_EQ(sent(*open.stream), std::vector<int64_t>{});

  // Of the next four only two belong to the thread: the answer to opening, and the reply to that
  // answer, which stays in the same thread. The message under other and the lease event have to be
  // left out.
  auto answer = store::Send(*store_, person_, {"ann"}, "an answer & more", "answer", opening.ID);
  store::Send(*store_, ann, {"all"}, "elsewhere", "note", other.ID);
  emit("ann", "lease.acquired", "x");
  auto again = store::Send(*store_, ann, {person_.Name}, "and again", "note", answer.ID);
  auto step = open.stream->next();
  ASSERT_EQ(step.messages.size(), 2u);
  std::vector<std::string> rows;
  for (const auto& m : step.messages) {
    std::string data = m.substr(m.find("data: ") + 6);
    rows.push_back(json::parse(data.substr(0, data.size() - 2)).get<std::string>());
  }
  // The stream position is the sequence number of the message's event, while the element carries
  // the message ID. Only the row written by person_, who is reading, has the class mine.
  EXPECT_TRUE(step.messages[0].starts_with("id: " + std::to_string(answer.Seq) + "\n"));
  EXPECT_TRUE(rows[0].starts_with("<li id=\"m" + std::to_string(answer.ID) + "\" class=\"message mine\"")) << rows[0];
  EXPECT_TRUE(contains(rows[0], "<div class=\"body\">an answer &amp; more</div>")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("<li id=\"m" + std::to_string(again.ID) + "\" class=\"message\"")) << rows[1];
  // The page draws the same row for the same message, but for the readers' marks: opening the
  // page reads the message, so those differ by design.
  auto reloaded = get(path() + "/threads/" + std::to_string(opening.Thread));
  // [\s\S] also matches line breaks, which a dot does not, and the lazy *? stops at the first
  // closing tag, so each list is cut on its own.
  std::string unmarked = std::regex_replace(reloaded.body, std::regex(R"(<ul class="marks"[\s\S]*?</ul>)"), "");
  EXPECT_TRUE(contains(unmarked, rows[1])) << reloaded.body;
  open.stream->forget(step.signal);
}

TEST_F(ActivityTest, FiftyFirstStreamIsRefusedWhileThePageWorks) {
  // Each response owns its stream and with it a place in the room, so the vector keeps the places
  // taken.
  std::vector<http::Response> open;
  for (int i = 0; i < server::kMaxStreamsPerRoom; ++i) {
    open.push_back(get(path() + "/live"));
    ASSERT_EQ(open.back().status, 200) << i;
  }
  auto refused = get(path() + "/live");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many open streams in this room");
  EXPECT_FALSE(refused.stream);
  // The agents' streams share the room's places.
  EXPECT_FALSE(server_->openStream(room_));
  auto page = get(path());
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "data-live="));

  // A stream that ends gives its place back.
  open.pop_back();
  EXPECT_EQ(get(path() + "/live").status, 200);
  open.clear();
  // A place taken by openStream has no response to release it, so it is given back by hand.
  EXPECT_TRUE(server_->openStream(room_));
  server_->closeStream(room_);
}

TEST_F(ActivityTest, StrangersAndSignedOutPeopleSeeNothing) {
  int64_t other = store_->Write([](store::Tx& tx) {
    tx.exec("INSERT INTO users(email, created_at) VALUES ('s@example.com', 1)");
    return tx.lastId();
  });
  auto stranger = store::CreateWebSession(*store_, other);
  for (const auto& target : {path(), path() + "/live"}) {
    SCOPED_TRACE(target);
    auto r = request(target, {{"Cookie", "kiv_session=" + stranger.ID}});
    auto out = server_->Serve(r);
    // A signed-in stranger gets the same 404 as for a room that does not exist, so the answer does
    // not tell whether the room is there. Someone without a session is redirected instead, status
    // 303.
    EXPECT_EQ(out.status, 404);
    EXPECT_FALSE(out.stream);
    auto anon = request(target);
    EXPECT_EQ(server_->Serve(anon).status, 303);
  }
  EXPECT_EQ(get("/r/no-such-room").status, 404);
}

}  // namespace
}  // namespace kiv::web
