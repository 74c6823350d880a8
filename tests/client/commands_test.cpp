// The commands' requests and printed lines, against a scripted server.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/format.hpp"
#include "client/session.hpp"
#include "scripted.hpp"

namespace kiv::client {
namespace {

// Taken once, so every reply of a run carries the same time and the expected lines can be built
// with clock(kTs).
const double kTs = Now() - 5;

// Builds a message as the server sends it, from b to me and c. Without reply_to the field is
// present but null, and the printed header then has no "reply to" part.
nlohmann::json message(int id, int thread, const std::string& kind, const std::string& body,
                       nlohmann::json reply_to = nullptr) {
  return {{"id", id},     {"thread", thread}, {"from", "b"}, {"to", {"me", "c"}},
          {"kind", kind}, {"body", body},     {"reply_to", reply_to}, {"ts", kTs}};
}

TEST_F(Commands, SaySplitsRecipientsAndReadsStandardInput) {
  serve({{"POST /v1/r/lab/messages", json({{"id", 12}, {"thread", 10}, {"seq", 99}}, 201)}});
  auto r = run({"say", "@b,@c", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sent #12 (thread 10)\n");
  // The comma splits the recipients, and their @ signs go to the server unchanged. A message that
  // answers nothing sends reply_to as null instead of leaving it out.
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/messages"),
            (nlohmann::json{{"to", {"@b", "@c"}}, {"body", "hello"}, {"kind", "note"}, {"reply_to", nullptr}}));

  // Spaces split recipients too, and the empty pieces around them vanish. The "-" takes the body
  // from standard input, final newline included, and the word after it is not used.
  run({"say", " @b  @c ", "-", "ignored", "--kind", "handoff"}, "from stdin\n");
  auto sent = nlohmann::json::parse(requests().back().body);
  EXPECT_EQ(sent["to"], (nlohmann::json{"@b", "@c"}));
  EXPECT_EQ(sent["body"], "from stdin\n");
  EXPECT_EQ(sent["kind"], "handoff");
}

TEST_F(Commands, ReplyPicksRecipientAndKindFromTheOriginal) {
  // A question is answered with kind answer and a note with a note, both going to the sender b.
  // With --kind and --to the given values win, as in the third case.
  struct Case {
    std::string original_kind;
    std::vector<std::string> extra;
    std::string kind;
    nlohmann::json to;
  } cases[] = {
      {"question", {}, "answer", {"b"}},
      {"note", {}, "note", {"b"}},
      {"question", {"--kind", "handoff", "--to", "@x,@y"}, "handoff", {"@x", "@y"}},
  };
  for (const auto& c : cases) {
    // The command first fetches message 7 to learn its sender and kind, so both routes are needed.
    serve({{"GET /v1/r/lab/messages/7", json(message(7, 5, c.original_kind, "q?"))},
           {"POST /v1/r/lab/messages", json({{"id", 8}, {"thread", 5}, {"seq", 3}}, 201)}});
    std::vector<std::string> argv = {"reply", "7", "yes"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = run(argv);
    EXPECT_EQ(r.out, "sent #8 (thread 5)\n") << r.err;
    auto sent = bodyOf("POST", "/v1/r/lab/messages");
    EXPECT_EQ(sent["kind"], c.kind);
    EXPECT_EQ(sent["to"], c.to);
    // The reply refers to the number 7, although the argument was a text.
    EXPECT_EQ(sent["reply_to"], 7);
  }
}

TEST_F(Commands, InboxPrintsMessagesAndTheRestCount) {
  // The first body ends in two newlines, yet only its two lines of text are printed, each
  // indented.
  nlohmann::json page = {{"unread", 2},
                         {"messages", {message(3, 3, "question", "line one\nline two\n\n"), message(4, 3, "note", "x", 3)}}};
  serve({{"GET /v1/r/lab/inbox", json(page)}});
  auto r = run({"inbox", "--peek", "--limit", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string c = clock(kTs);
  // The "2 more" is the server's unread count as sent; the two messages printed here are not
  // subtracted from it.
  EXPECT_EQ(r.out, "#3 " + c + " question from b to me,c (thread 3):\n  line one\n  line two\n" + "#4 " + c +
                       " note from b to me,c (thread 3, reply to #3):\n  x\n(2 more unread: kiv inbox)\n");
  // The --peek option becomes mark=0 in the query.
  EXPECT_EQ(requests().back().target, "/v1/r/lab/inbox?limit=2&mark=0");

  // Without options the limit is still sent, but empty, and mark is left out.
  run({"inbox"});
  EXPECT_EQ(requests().back().target, "/v1/r/lab/inbox?limit=");

  // The outer keys are capitalised in the JSON output, while the messages keep the server's
  // lower-case names.
  auto j = nlohmann::json::parse(run({"inbox", "--json"}).out);
  EXPECT_EQ(j["Unread"], 2);
  EXPECT_EQ(j["Messages"][1]["reply_to"], 3);
  EXPECT_EQ(j["Messages"][0]["from"], "b");
}

TEST_F(Commands, EmptyInbox) {
  serve({{"GET /v1/r/lab/inbox", json({{"unread", 0}, {"messages", nlohmann::json::array()}})}});
  EXPECT_EQ(run({"inbox"}).out, "no unread messages\n");
}

TEST_F(Commands, ThreadPrintsTheLastMessagesButJsonHasAll) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= 25; ++i) list.push_back(message(i, 1, "note", "m" + std::to_string(i)));
  serve({{"GET /v1/r/lab/threads/1", json({{"messages", list}})}});
  // Counts messages by their '#'. This works because these messages have no reply_to, whose header
  // part would add a second one.
  auto count = [](const std::string& out) { return std::count(out.begin(), out.end(), '#'); };
  // The thread has 25 messages, so printing the last 20 starts at #6 and the last 3 at #23. The
  // values 0, x and -2 fall back to 20, and 99 prints all 25.
  struct Case {
    std::vector<std::string> extra;
    long printed;
    std::string first;
  } cases[] = {{{}, 20, "#6 "}, {{"--limit", "3"}, 3, "#23 "}, {{"--limit", "0"}, 20, "#6 "},
               {{"--limit", "x"}, 20, "#6 "}, {{"--limit", "-2"}, 20, "#6 "}, {{"--limit", "99"}, 25, "#1 "}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"thread", "1"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = run(argv);
    EXPECT_EQ(count(r.out), c.printed) << r.out;
    EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
  }
  // The limit shortens only the printed form: with --json all 25 come out despite --limit 3.
  auto all = nlohmann::json::parse(run({"thread", "1", "--limit", "3", "--json"}).out);
  EXPECT_EQ(all.size(), 25u);
}

TEST_F(Commands, WhoLinesAndJsonRecords) {
  // Covers a status with a line break and quotes, a paused actor last seen 7200 seconds ago, and
  // one with no status who was never seen.
  nlohmann::json actors = {{{"name", "builder"}, {"kind", "agent"}, {"online", true}, {"status", "fixing\nthe \"build\""},
                            {"last_seen", kTs}, {"paused", false}, {"client", "host"}},
                           {{"name", "old"}, {"kind", "agent"}, {"online", false}, {"status", "gone"},
                            {"last_seen", Now() - 7200}, {"paused", true}},
                           {{"name", "ann@example.com"}, {"kind", "human"}, {"online", false}, {"last_seen", 0}}};
  serve({{"GET /v1/r/lab/who", json({{"actors", actors}})}});
  auto r = run({"who"});
  // The line break in the status becomes a space so that each actor keeps to one line. An offline
  // actor's status, here "gone", is not shown, and a last_seen of 0 reads as never.
  EXPECT_EQ(r.out,
            "builder                  agent  online: \"fixing the \\\"build\\\"\"\n"
            "old                      agent  offline (seen 2h ago), paused\n"
            "ann@example.com          human  offline (seen never)\n");
  auto j = nlohmann::json::parse(run({"who", "--json"}).out);
  ASSERT_EQ(j.size(), 3u);
  // The JSON form is a record of chosen fields, not the server's object: client is dropped, and a
  // missing status comes out as an empty text.
  EXPECT_FALSE(j[0].contains("client"));
  EXPECT_EQ(j[2]["status"], "");
}

TEST_F(Commands, WhoamiTextAndJson) {
  nlohmann::json me = {{"name", "me"}, {"kind", "agent"}, {"room", "lab"}, {"room_name", "The Lab"}, {"paused", true}};
  serve({{"GET /v1/r/lab/whoami", json(me)}});
  // The room's display name is quoted and its id follows in parentheses. The address and the
  // profile name come from the local configuration, not from the reply.
  EXPECT_EQ(run({"whoami"}).out,
            "me in room \"The Lab\" (lab) at " + server_->url() + ", profile p (PAUSED by the room: read-only)\n");
  // Here the server's reply passes through unchanged.
  EXPECT_EQ(nlohmann::json::parse(run({"whoami", "--json"}).out), me);
}

TEST_F(Commands, StatusReusesTheSessionAndRecoversOnceWhenItIsGone) {
  // Numbers the sessions handed out: the first hello gives 41, the second 42.
  int hellos = 0;
  serve({{"POST /v1/r/lab/hello",
          [&](const Recorded&) { return Reply{201, nlohmann::json{{"session", 40 + ++hellos}}.dump()}; }},
         {"POST /v1/r/lab/status", [&](const Recorded& r) {
            auto body = nlohmann::json::parse(r.body);
            // The first session is refused as if the server had forgotten it, which must lead to a
            // new hello and a second attempt.
            if (body["session"] == 41) return Reply{404, R"({"error":"not_found","message":"no session 41 of yours"})"};
            return Reply{200, R"({"ok":true})"};
          }}});
  auto r = run({"status", "reviewing"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "status set\n");
  EXPECT_EQ(hellos, 2);
  auto reqs = requests();
  // In order: hello, the status refused for session 41, hello again, and the status accepted for
  // session 42.
  ASSERT_EQ(reqs.size(), 4u);
  // The two greetings name different clients: the first gives the host name, the one made during
  // recovery "kiv status".
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["client"], hostName());
  EXPECT_EQ(nlohmann::json::parse(reqs[2].body)["client"], "kiv status");
  EXPECT_EQ(nlohmann::json::parse(reqs[3].body), (nlohmann::json{{"session", 42}, {"status", "reviewing"}}));

  run({"status", "still"});
  EXPECT_EQ(hellos, 2);  // the new session was cached
  EXPECT_EQ(nlohmann::json::parse(requests().back().body)["session"], 42);
}

TEST_F(Commands, StatusGivesUpAfterOneRecovery) {
  // The server refuses every session, so a client without a bound on its attempts would never
  // finish. After one recovery the second refusal is reported as the command's error.
  serve({{"POST /v1/r/lab/hello", json({{"session", 5}}, 201)},
         {"POST /v1/r/lab/status", json({{"error", "not_found"}, {"message", "no session 5 of yours"}}, 404)}});
  auto r = run({"status", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: not_found: no session 5 of yours\n");
}

TEST_F(Commands, HelloCachesTheSessionAndByeDropsIt) {
  // The bye route fails, to show that the local session is dropped whatever the server answers.
  serve({{"POST /v1/r/lab/hello", json({{"session", 9}}, 201)},
         {"POST /v1/r/lab/bye", json({{"error", "internal"}, {"message", "boom"}}, 500)}});
  auto hello = run({"hello", "--client", "ci"});
  EXPECT_EQ(hello.out, "session 9\n");
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/hello"), (nlohmann::json{{"client", "ci"}}));
  // The session is kept per profile; "p" is the profile these tests run with.
  std::string cache = cacheFile("p", "session");
  EXPECT_TRUE(std::filesystem::exists(cache));

  auto bye = run({"bye"});
  EXPECT_EQ(bye.status, 0);  // the server's failure does not matter
  EXPECT_EQ(bye.out, "bye\n");
  // The session number comes from the cache file, as bye was given none.
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/bye"), (nlohmann::json{{"session", 9}}));
  EXPECT_FALSE(std::filesystem::exists(cache));

  size_t before = requests().size();
  EXPECT_EQ(run({"bye"}).out, "bye\n");
  EXPECT_EQ(requests().size(), before);  // no session, no call
}

TEST_F(Commands, HelloDefaultClientNamesHostAndParent) {
  serve({{"POST /v1/r/lab/hello", json({{"session", 1}}, 201)}});
  run({"hello"});
  std::string client = bodyOf("POST", "/v1/r/lab/hello")["client"];
  // The client runs inside the test program, so getppid() gives both the same parent process.
  EXPECT_EQ(client, hostName() + " pid " + std::to_string(getppid()));
}

// A proposal as the server returns it. Title, body and comment hold quotes or line breaks to
// exercise the one-line printing, and the outcome is filled in only when the state is closed.
nlohmann::json proposal(const std::string& state) {
  return {{"id", 3},
          {"proposer", "b"},
          {"title", "Ship \"it\""},
          {"body", "why\nnot"},
          {"options", {"accept", "reject"}},
          {"voters", {"me", "c"}},
          {"votes", {{"me", {{"choice", "accept"}, {"comment", "ok\nfine"}}}, {"c", {{"choice", "reject"}}}}},
          {"deadline", kTs + 3600},
          {"state", state},
          {"outcome", state == "closed" ? "accept" : ""}};
}

TEST_F(Commands, ProposeSendsTheDurationAndPrintsOneLine) {
  serve({{"POST /v1/r/lab/proposals", json(proposal("open"), 201)}});
  // The server's fixed reply decides what is printed, so the closing time below is kTs + 3600
  // although 90 minutes were asked for.
  auto r = run({"propose", "Ship it", "--options", "yes,no", "--voters", "@me @c", "--deadline", "90m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "proposal #3 to me, c, closes " + clock(kTs + 3600) + "\n");
  // The duration is sent in seconds, 90 * 60 = 5400. Options and voters become lists, and what was
  // not given is sent as an empty text.
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/proposals"),
            (nlohmann::json{{"title", "Ship it"}, {"body", ""}, {"options", {"yes", "no"}}, {"voters", {"@me", "@c"}},
                            {"deadline_s", 5400.0}, {"doc", ""}, {"default", ""}}));
  // With the title alone the deadline is two hours, 7200 seconds, and the lists are null instead
  // of empty.
  run({"propose", "T"});
  auto defaults = nlohmann::json::parse(requests().back().body);
  EXPECT_EQ(defaults["deadline_s"], 7200.0);
  EXPECT_TRUE(defaults["options"].is_null());
  EXPECT_TRUE(defaults["voters"].is_null());

  size_t before = requests().size();
  auto bad = run({"propose", "T", "--deadline", "soon"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: bad duration \"soon\": use e.g. 90s, 30m, 4h, 2d\n");
  // The duration is read before anything is sent, so a bad one creates no proposal. The ask
  // command differs: its question goes out first.
  EXPECT_EQ(requests().size(), before);
}

TEST_F(Commands, VoteAndProposalsPrintProposals) {
  serve({{"POST /v1/r/lab/proposals/3/vote", json(proposal("closed"))},
         {"GET /v1/r/lab/proposals", [](const Recorded& r) {
            // The route matches without its query, so the handler looks for the state itself and
            // has a proposal only for open ones.
            nlohmann::json list = r.target.find("state=open") != std::string::npos
                                      ? nlohmann::json::array({proposal("open")})
                                      : nlohmann::json::array();
            return Reply{200, nlohmann::json{{"proposals", list}}.dump()};
          }}});
  auto vote = run({"vote", "3", "accept", "ok"});
  // Votes are printed in order of name, c before me, with the comment in parentheses if there is
  // one. Line breaks in the comment and the body become spaces.
  EXPECT_EQ(vote.out,
            "#3 \"Ship \\\"it\\\"\" by b, closed: accept\n"
            "   options accept|reject; voters me, c; c: reject, me: accept (ok fine)\n"
            "   why not\n");
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/proposals/3/vote"), (nlohmann::json{{"choice", "accept"}, {"comment", "ok"}}));

  // No state is given, yet the open proposal is listed, so open is the default.
  auto open = run({"proposals"});
  EXPECT_EQ(open.out.substr(0, open.out.find('\n')),
            "#3 \"Ship \\\"it\\\"\" by b, open until " + clock(kTs + 3600));
  EXPECT_EQ(run({"proposals", "--state", "closed"}).out, "no closed proposals\n");

  auto j = nlohmann::json::parse(run({"vote", "3", "accept", "--json"}).out);
  // In JSON the vote's keys are capitalised and the comment keeps its line break.
  EXPECT_EQ(j["votes"]["me"], (nlohmann::json{{"Choice", "accept"}, {"Comment", "ok\nfine"}}));
}

TEST_F(Commands, AskWaitsForAnAnswerInTheThread) {
  // Counts the polls so that the first can bring something unrelated and the second the answer.
  int polls = 0;
  serve({{"POST /v1/r/lab/messages", json({{"id", 20}, {"thread", 20}, {"seq", 100}}, 201)},
         {"GET /v1/r/lab/events",
          [&](const Recorded& r) {
            ++polls;
            nlohmann::json events = nlohmann::json::array();
            if (polls == 1) {
              // A new message in thread 5, while the question opened thread 20: the command must
              // go on waiting.
              events.push_back({{"seq", 101}, {"kind", "msg.new"}, {"payload", {{"id", 21}, {"thread", 5}}}});
            } else {
              // The right thread but not a message, so this event must be passed over in favour of
              // the one after it.
              events.push_back({{"seq", 102}, {"kind", "lease.expired"}, {"payload", {{"thread", 20}}}});
              events.push_back({{"seq", 103}, {"kind", "msg.new"}, {"payload", {{"id", 22}, {"thread", 20}}}});
            }
            // After the first poll last_seq is 103 although its only event has seq 101. The next
            // poll must go on from last_seq, not from the last event it saw.
            return Reply{200, nlohmann::json{{"events", events}, {"last_seq", 100 + polls * 3}}.dump()};
          }},
         {"GET /v1/r/lab/messages/22", json(message(22, 20, "answer", "yes", 20))}});
  auto r = run({"ask", "@b", "ready?", "--wait", "5m"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "asked #20 (thread 20)\n#22 " + clock(kTs) + " answer from b to me,c (thread 20, reply to #20):\n  yes\n");
  std::vector<std::string> polled;
  // The question and the fetch of message 22 are recorded too, so only the polls are picked out.
  for (const auto& req : requests()) {
    if (path(req) == "/v1/r/lab/events") polled.push_back(req.target);
  }
  ASSERT_EQ(polled.size(), 2u);
  // The first poll starts at the seq returned for the question, so an answer sent right after it
  // cannot be missed. Of the five minutes, a single poll asks for 50 seconds.
  EXPECT_EQ(polled[0], "/v1/r/lab/events?on=%40me&since=100&wait=50");
  EXPECT_EQ(polled[1], "/v1/r/lab/events?on=%40me&since=103&wait=50");
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/messages")["kind"], "question");
}

TEST_F(Commands, AskTimesOutWithStatusThree) {
  // Id and thread differ here, which shows that the closing hint names thread 19 and not message
  // 20.
  serve({{"POST /v1/r/lab/messages", json({{"id", 20}, {"thread", 19}, {"seq", 100}}, 201)},
         {"GET /v1/r/lab/events", [](const Recorded&) {
            // Each poll returns early and empty, so the client has to ask again until its own
            // second has passed. The pause keeps it from doing so in a tight loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return Reply{200, R"({"events":[],"last_seq":100})"};
          }}});
  auto r = run({"ask", "@b", "there?", "--wait", "1"});
  EXPECT_EQ(r.status, 3);
  // The server here tells nothing of the question's readers, so the time-out names none.
  EXPECT_EQ(r.out, "asked #20 (thread 19)\nno answer within 1; later: kiv thread 19\n");
  std::string last_poll;
  for (const auto& req : requests())
    if (path(req) == "/v1/r/lab/events") last_poll = req.target;
  // Less than a second may be left by the last poll, which still asks for 1 and not 0.
  EXPECT_NE(last_poll.find("wait=1"), std::string::npos);
  EXPECT_EQ(bodyOf("POST", "/v1/r/lab/messages")["ack"], true) << "a question asks for acknowledgement";

  auto bad = run({"ask", "@b", "again?", "--wait", "1 m"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "asked #20 (thread 19)\n");  // sent before the duration was read
  EXPECT_EQ(bad.err, "error: bad duration \"1 m\": use e.g. 90s, 30m, 4h, 2d\n");
}

TEST_F(Commands, AskStopsOnAnErrorThatIsNotWorthRetrying) {
  serve({{"POST /v1/r/lab/messages", json({{"id", 1}, {"thread", 1}, {"seq", 1}}, 201)},
         {"GET /v1/r/lab/events", json({{"error", "bad_query"}, {"message", "since must be ..."}}, 400)}});
  auto r = run({"ask", "@b", "q", "--wait", "1m"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: bad_query: since must be ...\n");
}

TEST_F(Commands, TokensNeverAppearInOutput) {
  serve({{"GET /v1/r/lab/whoami", json({{"name", "me"}})}});
  std::string all;
  // These commands read the profile that holds the token. Both output streams are collected, since
  // an error text could carry it as well.
  for (auto argv : std::vector<std::vector<std::string>>{{"profiles"}, {"profiles", "--json"}, {"whoami", "--json"}}) {
    auto r = run(argv);
    all += r.out + r.err;
  }
  EXPECT_EQ(all.find("kiv_secrettoken"), std::string::npos) << all;
}

TEST_F(Commands, ProfilesListAndUse) {
  Config config;
  config.profiles["b@lab"] = Profile{"http://h", "lab", "b", "t1"};
  config.profiles["a@x"] = Profile{"http://g", "x", "a", "t2"};
  config.default_name = "b@lab";
  saveConfig(config);
  // Profiles are listed by name, not in the order they were added, and the star marks the default.
  EXPECT_EQ(run({"profiles"}).out, "  a@x: a in room x at http://g\n* b@lab: b in room lab at http://h\n");
  // With --use the list is printed as text even though --json is given, and the star has already
  // moved to a@x.
  auto use = run({"profiles", "--use", "a@x", "--json"});
  EXPECT_EQ(use.out, "* a@x: a in room x at http://g\n  b@lab: b in room lab at http://h\n");
  EXPECT_EQ(loadConfig().default_name, "a@x");
  auto missing = run({"profiles", "--use", "zed"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error: no profile zed\n");
  // An unknown name leaves the saved default as it was.
  EXPECT_EQ(loadConfig().default_name, "a@x");
}

TEST_F(Commands, JoinStoresTheProfileAndKeepsTheFirstDefault) {
  int joins = 0;
  serve({{"POST /v1/join", [&](const Recorded& r) {
            ++joins;
            auto code = nlohmann::json::parse(r.body)["code"];
            // One code is refused and the others are accepted: ONE joins as agent one, any other
            // code as agent two.
            if (code == "USED") {
              return Reply{404, R"({"error":"bad_code","message":"this join code has expired or was used"})"};
            }
            std::string agent = code == "ONE" ? "one" : "two";
            return Reply{201, nlohmann::json{{"room", "lab"}, {"room_name", "The \"Lab\""}, {"agent", agent},
                                             {"token", "kiv_" + agent + "secret"}, {"expires_at", kTs}}
                                  .dump()};
          }}});
  // Starts without a configuration, so the first join has to create the file and become the
  // default.
  std::filesystem::remove(configPath());
  auto first = run({"join", "ONE", "--url", server_->url() + "//"});
  EXPECT_EQ(first.status, 0) << first.err;
  // With no --name the profile is called agent@room, here one@lab. The output tells where the
  // token is stored but not the token.
  EXPECT_EQ(first.out, "joined room \"The \\\"Lab\\\"\" as one (profile one@lab, default; token stored in " +
                           configPath() + ", expires " + clock(kTs) +
                           ")\nnext: in the Claude Code project this agent works in, run `kiv setup claude`\n");
  Config config = loadConfig();
  // The two slashes at the end of the given address are gone, so paths can be appended to the
  // stored one.
  EXPECT_EQ(config.profiles["one@lab"].url, server_->url());
  EXPECT_EQ(config.profiles["one@lab"].token, "kiv_onesecret");
  EXPECT_EQ(config.default_name, "one@lab");

  auto second = run({"join", "TWO", "--url", server_->url(), "--name", "mine"});
  // The word "default" is missing after the name, as one@lab keeps that place until --default asks
  // for the change.
  EXPECT_NE(second.out.find("(profile mine; token"), std::string::npos) << second.out;
  EXPECT_EQ(loadConfig().default_name, "one@lab");
  run({"join", "TWO", "--url", server_->url(), "--name", "mine", "--default"});
  EXPECT_EQ(loadConfig().default_name, "mine");
  EXPECT_EQ(loadConfig().profiles.size(), 2u);  // the same name was replaced

  auto used = run({"join", "USED", "--url", server_->url()});
  EXPECT_EQ(used.status, 1);
  EXPECT_EQ(used.err, "error: bad_code: this join code has expired or was used\n");
  // A refused code stores nothing, so the two earlier profiles remain.
  EXPECT_EQ(loadConfig().profiles.size(), 2u);
  // Both tokens contain the word "secret", so one search covers them.
  EXPECT_EQ((first.out + second.out + used.err).find("secret"), std::string::npos);
}

// Runs without a scripted server or a saved profile: a missing configuration gives a hint on how
// to connect.
TEST_F(Commands, NoProfilesYet) { EXPECT_EQ(run({"profiles"}).out, "no profiles; connect with kiv join <code> --url <server>\n"); }

}  // namespace
}  // namespace kiv::client
