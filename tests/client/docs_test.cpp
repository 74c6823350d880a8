// Doc, lock and usage commands against a scripted server: JSON arguments, the remembered versions
// sent as the base of a write, the conflict hint, and the printed lines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "client/docs.hpp"
#include "client/format.hpp"
#include "scripted.hpp"

namespace kiv::client {
namespace {

// Taken once at startup, so the scripted replies and the expected lines share one time, five
// seconds in the past.
const double kTs = Now() - 5;

TEST(JsonArgument, InlineFileAndStandardInput) {
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array
  // and not a string literal.
  char pattern[] = "/tmp/kiv-json-arg-XXXXXX";
  std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/value.json") << "{\"from\": \"file\"}\n";
  struct Case {
    std::string text;
    std::string input;
    // The braces in the table follow the JSON library: {true} builds a list with one element, not
    // a bare boolean, and a list of name and value pairs builds an object.
    nlohmann::json want;
  } cases[] = {
      {R"({"a": [1, 2]})", "", {{"a", {1, 2}}}},
      {"42", "", 42},
      {R"("just text")", "", "just text"},
      {"null", "", nullptr},
      {" [true] \n", "", {true}},
      {"-", "{\"from\": \"stdin\"}\n", {{"from", "stdin"}}},
      {"@" + dir + "/value.json", "", {{"from", "file"}}},
  };
  // Three forms are covered: the text itself is JSON, a lone dash reads standard input, and @
  // followed by a path reads that file. Blanks and newlines around the value are allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    Io io{in, out, err};
    EXPECT_EQ(jsonArgument(c.text, io), c.want);
  }
  std::filesystem::remove_all(dir);
}

// Columns count from 1 and point at the character that could not be used, or just past the end.
// The text {"open": followed by a space has 9 characters, so its error is at column 10. In "1 2"
// the second value starts at column 3. A file that cannot be opened gives the system's reason
// instead of a JSON error.
TEST(JsonArgument, RefusesAnythingButOneJsonValue) {
  struct Case {
    std::string text;
    std::string input;
    std::string message_prefix;
  } cases[] = {
      {"{", "", "not valid JSON: parse error at line 1, column 2: "},
      {"plain words", "", "not valid JSON: parse error at line 1, column 1: "},
      {"1 2", "", "not valid JSON: parse error at line 1, column 3: "},
      {"", "", "not valid JSON: parse error at line 1, column 1: "},
      {"-", "{\"open\": ", "not valid JSON: parse error at line 1, column 10: "},
      {"@/nonexistent/kiv/value.json", "", "open /nonexistent/kiv/value.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    Io io{in, out, err};
    try {
      jsonArgument(c.text, io);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
      // the parser's wording is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << e.what();
      // The parser's own prefix and its echo of the text are left out.
      EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("last read"), std::string::npos) << e.what();
    }
  }
}

// Turns a stored error into its text by throwing it again. The pointer must not be null, and an
// error that is not a std::exception passes through to the caller.
std::string messageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // The text is copied into the returned string before the caught exception goes away.
    return e.what();
  }
}

TEST(ConflictHint, RewritesConflictsOnly) {
  // The number in the hint comes from the version member of the error body: 3 there becomes --base
  // 3. The caller supplies the command to read with.
  auto conflict = std::make_exception_ptr(KivError(409, "conflict", "plan is at v3 (by b), not v1",
                                                   {{"error", "conflict"}, {"version", 3}, {"actor", "b"}}));
  EXPECT_EQ(messageOf(conflictHint(conflict, "kiv doc get plan")),
            "plan is at v3 (by b), not v1. Read the current version (kiv doc get plan), merge your change, then "
            "write with --base 3; or --force");
  auto hinted = conflictHint(conflict, "kiv doc get plan");
  EXPECT_THROW(std::rethrow_exception(hinted), std::runtime_error);
  // The check above would also accept a class derived from runtime_error, so this one rules out
  // KivError by catching it first. The empty handler is the passing case.
  try {
    std::rethrow_exception(hinted);
  } catch (const KivError&) {
    ADD_FAILURE() << "the hint is a plain error, printed without a code";
  } catch (const std::exception&) {
  }

  // Without the server's version the hint names version 0.
  auto bare = std::make_exception_ptr(KivError(409, "conflict", "pass the version you delete as the base, or force",
                                               {{"error", "conflict"}}));
  EXPECT_EQ(messageOf(conflictHint(bare, "kiv history a.txt")),
            "pass the version you delete as the base, or force. Read the current version (kiv history a.txt), merge "
            "your change, then write with --base 0; or --force");

  // A conflict wrapped in another error is still found.
  std::exception_ptr wrapped;
  // throw_with_nested has to run inside a handler, because it attaches the exception being
  // handled. That is why there are two try blocks.
  try {
    try {
      std::rethrow_exception(conflict);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("while writing"));
    }
  } catch (...) {
    // Holds on to the error after the handler ends.
    wrapped = std::current_exception();
  }
  // The hint starts with the inner message, and the outer text "while writing" is dropped.
  EXPECT_EQ(messageOf(conflictHint(wrapped, "kiv get a.txt")).rfind("plan is at v3 (by b), not v1. Read the current "
                                                                    "version (kiv get a.txt)",
                                                                    0),
            0u);

  // Everything else comes back as the very same error.
  std::exception_ptr others[] = {
      std::make_exception_ptr(KivError(409, "held", "x is held by b until 10:00Z", {{"version", 2}})),
      std::make_exception_ptr(KivError(404, "not_found", "no doc plan", {{"error", "not_found"}})),
      std::make_exception_ptr(KivError(0, "unreachable", "http://127.0.0.1:1: refused")),
      std::make_exception_ptr(std::runtime_error("conflict")),
      std::make_exception_ptr(42),
  };
  // Comparing exception pointers checks that they refer to the same exception object, not to equal
  // text. The list has near misses: status 409 with another code, a plain error whose text is
  // "conflict", and a thrown int that is not an exception class.
  for (const auto& other : others) EXPECT_EQ(conflictHint(other, "kiv doc get plan"), other);
}

// A scripted doc store for one path: GET, PUT, PATCH and DELETE answer with fixed versions and
// record what the client sent.
class DocCommands : public Commands {
 protected:
  void SetUp() override {
    // GoogleTest does not call an overridden SetUp of the base class, so it is called here, before
    // serve and dir_ are used.
    Commands::SetUp();
    nlohmann::json doc = {{"path", "plan"},       {"version", 4},      {"actor", "bob"}, {"ts", kTs},
                          {"data", {{"b", 1}, {"a", {1, 2}}}}, {"deleted", false}, {"bytes", 17}};
    // The replies never change, and each method reports its own version: 4 for GET, 5 for PUT, 6
    // for PATCH and 7 for DELETE. A number in the cache therefore tells which reply put it there.
    serve({{"GET /v1/r/lab/docs/plan", json(doc)},
           {"PUT /v1/r/lab/docs/plan", json({{"path", "plan"}, {"version", 5}})},
           {"PATCH /v1/r/lab/docs/plan", json({{"path", "plan"}, {"version", 6}})},
           {"DELETE /v1/r/lab/docs/plan", json({{"path", "plan"}, {"version", 7}})}});
  }
  // Reads the version cache straight from disk, apart from the client's own reader. Null means
  // that there is no file.
  nlohmann::json remembered() const {
    std::ifstream in(dir_ + "/cache/versions-p.json");
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
  }
  // Needs at least one recorded request, and one with a JSON body. A DELETE sends an empty body,
  // so those tests look at the target instead.
  nlohmann::json lastBody() const { return nlohmann::json::parse(requests().back().body); }
};

TEST_F(DocCommands, SetSendsTheRememberedVersionAndRemembersTheNewOne) {
  auto first = run({"doc", "set", "plan", R"({"x": 1})"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "plan v5\n");
  // Nothing is remembered yet, so base is sent as null and not left out.
  EXPECT_EQ(lastBody(), (nlohmann::json{{"data", {{"x", 1}}}, {"base", nullptr}, {"force", false}}));
  EXPECT_EQ(remembered(), (nlohmann::json{{"doc:plan", 5}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/cache/versions-p.json").c_str(), &st), 0);
  // The cache file is private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  run({"doc", "set", "plan", "[]"});
  // The 5 from the first reply comes back as the base of the second write.
  EXPECT_EQ(lastBody()["base"], 5);
  // An explicit base beats the remembered 5.
  run({"doc", "set", "plan", "[]", "--base", "2", "--force"});
  EXPECT_EQ(lastBody(), (nlohmann::json{{"data", nlohmann::json::array()}, {"base", 2}, {"force", true}}));
}

TEST_F(DocCommands, GetRemembersTheHeadButNotAnOlderVersion) {
  // The scripted reply says version 4 whatever was asked for, so it is the option that keeps the
  // client from remembering it.
  auto old = run({"doc", "get", "plan", "--version", "2"});
  EXPECT_EQ(old.status, 0) << old.err;
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/plan?version=2");
  EXPECT_EQ(remembered(), nullptr);

  auto head = run({"doc", "get", "plan"});
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/plan");
  // The data is printed with an indent of one space. The JSON library keeps object members sorted
  // by name, so "a" comes out first although "b" was given first.
  EXPECT_EQ(head.out, "# plan v4 by bob " + ago(kTs) + "\n{\n \"a\": [\n  1,\n  2\n ],\n \"b\": 1\n}\n");
  EXPECT_EQ(remembered(), (nlohmann::json{{"doc:plan", 4}}));

  // An empty --version asks for the head, but was given, so nothing is remembered.
  std::filesystem::remove(dir_ + "/cache/versions-p.json");
  run({"doc", "get", "plan", "--version="});
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/plan");
  EXPECT_EQ(remembered(), nullptr);

  // The JSON form also carries members that the text form leaves out, such as bytes.
  auto j = nlohmann::json::parse(run({"doc", "get", "plan", "--json"}).out);
  EXPECT_EQ(j["bytes"], 17);
  EXPECT_EQ(j["data"]["a"], (nlohmann::json{1, 2}));
}

TEST_F(DocCommands, PatchSendsOnlyAnExplicitBase) {
  // This puts version 4 in the cache. The null base below then shows that patch does not consult
  // it.
  run({"doc", "get", "plan"});
  auto patched = run({"doc", "patch", "plan", R"({"a": null})"});
  EXPECT_EQ(patched.out, "plan v6\n") << patched.err;
  EXPECT_EQ(lastBody(), (nlohmann::json{{"patch", {{"a", nullptr}}}, {"base", nullptr}}));
  // The cache is still written: the version in the reply, 6, replaces the 4.
  EXPECT_EQ(remembered(), (nlohmann::json{{"doc:plan", 6}}));
  run({"doc", "patch", "plan", "{}", "--base", "6"});
  EXPECT_EQ(lastBody()["base"], 6);
}

TEST_F(DocCommands, RmSendsTheKnownBaseAndKeepsTheRememberedVersion) {
  // With no remembered version and no options, the request has no query at all.
  auto bare = run({"doc", "rm", "plan"});
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/plan");
  EXPECT_EQ(bare.out, "plan deleted (v7)\n");
  run({"doc", "get", "plan"});
  run({"doc", "rm", "plan", "--force"});
  // Here the 4 from the get is sent, together with force. For a delete both travel in the query.
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/plan?base=4&force=1");
  EXPECT_EQ(requests().back().body, "");
  run({"doc", "rm", "plan", "--base", "-1"});
  // A negative base is passed on as given and takes the place of the remembered 4.
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/plan?base=-1");
  // The deletes answered with version 7, yet the cache still holds the 4 from the get.
  EXPECT_EQ(remembered(), (nlohmann::json{{"doc:plan", 4}}));
}

TEST_F(DocCommands, AnUnreadableCacheIsEmpty) {
  std::filesystem::create_directories(dir_ + "/cache");
  // The contents are broken JSON, a version of the wrong type, and a list where an object belongs.
  // The file is written afresh on each pass because a successful set replaces it.
  for (std::string content : {"{not json", R"({"doc:plan": "four"})", "[4]"}) {
    SCOPED_TRACE(content);
    std::ofstream(dir_ + "/cache/versions-p.json") << content;
    // A bad cache must not fail the command. It only means that no base is known.
    EXPECT_EQ(run({"doc", "set", "plan", "1"}).status, 0);
    EXPECT_EQ(lastBody()["base"], nullptr);
  }
  // Other keys in the cache survive a write.
  std::ofstream(dir_ + "/cache/versions-p.json") << R"({"file:a.txt": 9})";
  run({"doc", "set", "plan", "1"});
  // The set replaces its own key and keeps the one for the file, which other commands may still
  // need.
  EXPECT_EQ(remembered(), (nlohmann::json{{"doc:plan", 5}, {"file:a.txt", 9}}));
}

TEST_F(Commands, DocWriteConflictsBecomeTheHint) {
  nlohmann::json stale = {{"error", "conflict"}, {"message", "plan is at v3 (by b), not v1"}, {"version", 3},
                          {"actor", "b"}};
  nlohmann::json other = {{"error", "too_long"}, {"message", "a doc holds at most 262144 bytes"}};
  serve({{"PUT /v1/r/lab/docs/plan", json(stale, 409)},
         {"PATCH /v1/r/lab/docs/plan", json(stale, 409)},
         {"DELETE /v1/r/lab/docs/plan", json(stale, 409)},
         {"PUT /v1/r/lab/docs/big", json(other, 400)}});
  std::string hint =
      "error: plan is at v3 (by b), not v1. Read the current version (kiv doc get plan), merge your change, then "
      "write with --base 3; or --force\n";
  // The first element spells out its type so that the type of the whole list can be deduced. The
  // others are converted to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"doc", "set", "plan", "{}", "--base", "1"},
                                        {"doc", "patch", "plan", "{}", "--base", "1"},
                                        {"doc", "rm", "plan", "--base", "1"}}) {
    SCOPED_TRACE(args[1]);
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // All three write commands must give the same hint, which names the path and the server's
    // version 3 and not the base of 1 that was sent.
    EXPECT_EQ(r.err, hint);
  }
  // A refused write remembers nothing; other refusals keep the server's code.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cache/versions-p.json"));
  auto big = run({"doc", "set", "big", "1"});
  EXPECT_EQ(big.status, 1);
  // This refusal is not a conflict, so the code is printed before the message. The hint above has
  // no code in front.
  EXPECT_EQ(big.err, "error: too_long: a doc holds at most 262144 bytes\n");
}

TEST_F(Commands, DocListAndHistoryLines) {
  nlohmann::json docs = {{"docs",
                          {{{"path", "notes/plan"}, {"version", 3}, {"actor", "ann"}, {"ts", kTs}, {"bytes", 2048}},
                           {{"path", "notes/a-very-long-path-name-that-fills-the-column"},
                            {"version", 12345},
                            {"actor", "bob"},
                            {"ts", kTs},
                            {"bytes", 7}}}}};
  nlohmann::json history = {{"history",
                             {{{"path", "notes/plan"}, {"version", 3}, {"actor", "ann"}, {"ts", kTs}, {"deleted", true}},
                              {{"path", "notes/plan"}, {"version", 2}, {"actor", "bob"}, {"ts", kTs}}}}};
  serve({{"GET /v1/r/lab/docs", json(docs)}, {"GET /v1/r/lab/docs/notes/plan", json(history)}});

  auto ls = run({"doc", "ls", "notes/"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  // In a query value the slash is escaped as %2F. In the document path further down it stays a
  // plain slash.
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs?prefix=notes%2F");
  std::string age = ago(kTs);
  // Column widths are minimums: the long path and v12345 push the later columns to the right
  // instead of being cut. Sizes count in 1024s, so 2048 bytes print as 2.0 KB.
  EXPECT_EQ(ls.out, "notes/plan                               v3       2.0 KB ann                  " + age + "\n" +
                        "notes/a-very-long-path-name-that-fills-the-column v12345       7 B bob                  " +
                        age + "\n");
  run({"doc", "ls"});
  // Without an argument the prefix is still sent, but empty.
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs?prefix=");
  auto ls_json = nlohmann::json::parse(run({"doc", "ls", "--json"}).out);
  // The output is a bare list without the server's "docs" wrapper, and the member names are
  // capitalised, unlike those on the wire.
  EXPECT_EQ(ls_json[0], (nlohmann::json{{"Path", "notes/plan"}, {"Version", 3}, {"Actor", "ann"}, {"TS", kTs},
                                        {"Bytes", 2048}}));

  auto hist = run({"doc", "history", "notes/plan"});
  EXPECT_EQ(requests().back().target, "/v1/r/lab/docs/notes/plan?history=1");
  std::string at = clock(kTs);
  EXPECT_EQ(hist.out, "v3    ann                  " + at + " deleted\nv2    bob                  " + at + "\n");
  auto hist_json = nlohmann::json::parse(run({"doc", "history", "notes/plan", "--json"}).out);
  EXPECT_EQ(hist_json[0], (nlohmann::json{{"Version", 3}, {"Actor", "ann"}, {"TS", kTs}, {"Deleted", true}}));
  // The server left out "deleted" for this entry, and a missing member reads as false.
  EXPECT_EQ(hist_json[1]["Deleted"], false);
}

TEST_F(Commands, EmptyListsSaySo) {
  // One reply has an empty list and the other has null. Both must count as no entries.
  serve({{"GET /v1/r/lab/docs", json({{"docs", nlohmann::json::array()}})},
         {"GET /v1/r/lab/leases", json({{"leases", nullptr}})}});
  EXPECT_EQ(run({"doc", "ls"}).out, "no docs\n");
  EXPECT_EQ(run({"locks"}).out, "no locks\n");
  // JSON output stays a valid empty list, even where the server sent null.
  EXPECT_EQ(run({"locks", "--json"}).out, "[]\n");
}

// Bad arguments end the command before anything is sent.
TEST_F(Commands, DocAndLockArgumentErrors) {
  // No route is scripted, because the test ends by checking that nothing was requested.
  serve({});
  std::string usage = "error: usage: kiv doc get|set|patch|rm|ls|history <path> [json]\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err_prefix;
  } cases[] = {
      {{"doc", "get", "plan", "--base", "x"}, "", "error: --base must be a number\n"},
      {{"doc", "move", "plan", "--base", "two"}, "", "error: --base must be a number\n"},
      {{"doc", "move", "plan"}, "", usage},
      {{"doc"}, "", usage},
      {{"doc", "set"}, "", usage},
      {{"doc", "set", "plan", "{oops}"}, "", "error: not valid JSON: parse error at line 1, column 2: "},
      {{"doc", "patch", "plan"}, "", "error: not valid JSON: "},
      {{"doc", "set", "plan", "-"}, "not json", "error: not valid JSON: "},
      {{"lock", "build", "--ttl", "soon"}, "", "error: bad duration \"soon\": use e.g. 90s, 30m, 4h, 2d\n"},
      {{"lock", "build", "--ttl", "-5m"}, "", "error: bad duration \"-5m\": use e.g. 90s, 30m, 4h, 2d\n"},
  };
  // The order of checks shows in the cases. "doc move" with a bad base reports the base, so that
  // is parsed before the subcommand is looked at. "doc patch plan" without JSON gets past the
  // usage check and fails when the empty text is parsed. A duration must have a unit and no minus
  // sign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    auto r = run(c.args, c.input);
    // Status 1, not 2: the options parsed well, and it was the command that refused their values.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Commands, LockTakesRenewsAndReportsTheHolder) {
  double expires = kTs + 3600;
  // The handler captures this counter by reference and picks its reply by it, so the order of the
  // lock commands below matters: new lock, renewal, refusal with a note, refusal with an empty
  // note.
  int calls = 0;
  serve({{"POST /v1/r/lab/leases", [&](const Recorded&) {
            ++calls;
            if (calls == 3) {
              return Reply{409, nlohmann::json{{"error", "held"},
                                               {"message", "build is held by bob until 10:00Z"},
                                               {"holder", "bob"},
                                               {"expires_at", expires},
                                               {"note", "release build"}}
                                    .dump()};
            }
            if (calls == 4) {
              return Reply{409, nlohmann::json{{"error", "held"}, {"holder", "bob"}, {"expires_at", expires}, {"note", ""}}
                                    .dump()};
            }
            nlohmann::json lease = {{"name", "build"}, {"holder", "me"}, {"acquired_at", kTs}, {"expires_at", expires}};
            // This member alone changes the printed word from "locked" to "renewed".
            if (calls == 2) lease["renewed"] = true;
            return Reply{200, lease.dump()};
          }}});
  auto locked = run({"lock", "build", "--note", "nightly"});
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out, "locked build until " + clock(expires) + "\n");
  auto sent = nlohmann::json::parse(requests().back().body);
  // Without --ttl the lease is asked for one hour, sent as 3600 seconds.
  EXPECT_EQ(sent, (nlohmann::json{{"name", "build"}, {"ttl_s", 3600.0}, {"note", "nightly"}}));

  EXPECT_EQ(run({"lock", "build", "--ttl", "90s"}).out, "renewed build until " + clock(expires) + "\n");
  sent = nlohmann::json::parse(requests().back().body);
  // The text 90s becomes the plain number 90.
  EXPECT_EQ(sent["ttl_s"], 90.0);
  EXPECT_EQ(sent["note"], "");

  auto held = run({"lock", "build"});
  // A lock held by someone else is an answer, not a failure: the line goes to standard output, and
  // status 2 lets a script tell it from the errors with status 1.
  EXPECT_EQ(held.status, 2);
  EXPECT_EQ(held.out, "held by bob until " + clock(expires) + " (release build)\n");
  EXPECT_EQ(held.err, "");
  auto quiet = run({"lock", "build"});
  EXPECT_EQ(quiet.status, 2);
  // An empty note drops the parentheses as well.
  EXPECT_EQ(quiet.out, "held by bob until " + clock(expires) + "\n");
}

TEST_F(Commands, OtherLockRefusalsAreErrors) {
  // These refusals have codes other than "held", so they take the ordinary error path with status
  // 1 and the code in front of the message.
  serve({{"POST /v1/r/lab/leases",
          json({{"error", "bad_name"}, {"message", "invalid lock name \"a b\""}}, 400)},
         {"DELETE /v1/r/lab/leases/tasks/build:1",
          json({{"error", "forbidden"}, {"message", "tasks/build:1 is held by bob; only they or the room's owner can "
                                                    "release it"}},
               403)}});
  auto bad = run({"lock", "a b"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: bad_name: invalid lock name \"a b\"\n");
  auto forbidden = run({"unlock", "tasks/build:1"});
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_EQ(forbidden.err,
            "error: forbidden: tasks/build:1 is held by bob; only they or the room's owner can release it\n");
}

TEST_F(Commands, UnlockAndLocksLines) {
  double expires = kTs + 600;
  nlohmann::json leases = {
      {"leases",
       {{{"name", "tasks/build:1"}, {"holder", "ann"}, {"acquired_at", kTs}, {"expires_at", expires}, {"note", ""}},
        {{"name", "deploy"},
         {"holder", "bob"},
         {"acquired_at", kTs},
         {"expires_at", expires},
         {"note", "rolling out\n the new   release to every region of the fleet, slowly and carefully"}}}}};
  serve({{"DELETE /v1/r/lab/leases/tasks/build:1", json({{"released", "tasks/build:1"}})},
         {"GET /v1/r/lab/leases", json(leases)}});
  auto unlocked = run({"unlock", "tasks/build:1"});
  EXPECT_EQ(unlocked.out, "unlocked tasks/build:1\n") << unlocked.err;
  // The slash and the colon of the lock name go into the path unescaped.
  EXPECT_EQ(requests().back().target, "/v1/r/lab/leases/tasks/build:1");

  auto list = run({"locks", "tasks/"});
  EXPECT_EQ(requests().back().target, "/v1/r/lab/leases?prefix=tasks%2F");
  std::string until = clock(expires);
  // The first note is empty, so its line ends in the two spaces that separate the columns. In the
  // second, the newline and the runs of spaces each shrink to one space, and the text is then cut
  // to 60 characters, counting the ellipsis.
  EXPECT_EQ(list.out, "tasks/build:1                            ann                  until " + until + "  \n" +
                          "deploy                                   bob                  until " + until +
                          "  rolling out the new release to every region of the fleet, s…\n");
  auto j = nlohmann::json::parse(run({"locks", "--json"}).out);
  // The JSON form leaves out acquired_at and adds renewed, which is false because the server did
  // not send it.
  EXPECT_EQ(j[0], (nlohmann::json{{"name", "tasks/build:1"}, {"holder", "ann"}, {"expires_at", expires}, {"note", ""},
                                  {"renewed", false}}));
}

TEST_F(Commands, UsageTextAndJson) {
  serve({{"GET /v1/r/lab/usage", json({{"room", "lab"}, {"used_bytes", 1572864}, {"quota_bytes", 1073741824}})}});
  auto text = run({"usage"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The units are powers of 1024: 1572864 / 1048576 is 1.5, and 1073741824 is exactly 1024 cubed.
  EXPECT_EQ(text.out, "lab: 1.5 MB of 1.0 GB\n");
  // The JSON form keeps the exact byte counts that the text form rounds.
  EXPECT_EQ(nlohmann::json::parse(run({"usage", "--json"}).out),
            (nlohmann::json{{"room", "lab"}, {"used_bytes", 1572864}, {"quota_bytes", 1073741824}}));
}

}  // namespace
}  // namespace kiv::client
