// The real client binary against the real server: joining, profiles, presence, messages,
// asking with a wait, and proposals, read as a conversation between two agents of one room.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <regex>

#include "integration/client_room.hpp"

namespace kiv::testkit {
namespace {

// Plays short conversations between client runs and compares exit status, stdout and stderr with
// exact text or a pattern. ClientRoom starts a server and a room for each test, and a Machine
// stands for one agent's computer. Two Machines share no configuration or cache, so what passes
// between them goes through the server, while runs on one Machine find the profile that an earlier
// join stored. That is why most tests join first. Message and proposal numbers are read from the
// output with firstNumber, which gives -1 when its pattern is absent, and feed the later commands
// and expectations.
TEST_F(ClientRoom, JoinStoresAProfileAndTheFirstBecomesDefault) {
  Machine m;
  CliResult first = join(m, "alpha");
  // The room number is left open because it counts the rooms made so far in this test process, so
  // it depends on which tests ran before. The expiry time varies too.
  std::regex line("joined room \"Room \\d+\" as alpha \\(profile alpha@" + slug_ +
                  ", default; token stored in " + m.configPath() +
                  ", expires \\d\\d-\\d\\d \\d\\d:\\d\\dZ\\)\n"
                  "next: in the Claude Code project this agent works in, run `kiv setup claude`\n");
  EXPECT_TRUE(std::regex_match(first.out, line)) << first.out;

  nlohmann::json config = m.config();
  auto profile = config["profiles"]["alpha@" + slug_];
  EXPECT_EQ(profile["url"], server_->url());  // the trailing "/" is gone
  EXPECT_EQ(profile["room"], slug_);
  std::string token = profile["token"];
  // rfind with start position 0 can match only at the beginning, so 0 means "starts with kiv_".
  EXPECT_EQ(token.rfind("kiv_", 0), 0u);
  // The output names the file that holds the token, but must not show the token itself.
  EXPECT_EQ(first.out.find(token), std::string::npos);
  // Zeroed first because the result of stat is not checked: if the call fails, the mode reads 0
  // and the comparison with 0600 fails.
  struct stat st {};
  ::stat(m.configPath().c_str(), &st);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others, since the file holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second profile is not the default unless asked for.
  CliResult second = join(m, "beta", {"--name", "b2"});
  // "; token" directly after the name proves that ", default" was not printed. --name replaces the
  // usual agent@room name.
  EXPECT_NE(second.out.find("(profile b2; token"), std::string::npos) << second.out;
  EXPECT_EQ(m.config()["default"], "alpha@" + slug_);
  CliResult third = join(m, "gamma", {"--default"});
  EXPECT_NE(third.out.find("(profile gamma@" + slug_ + ", default;"), std::string::npos) << third.out;

  CliResult list = m.run({"profiles"});
  // The default carries "* ", the others two spaces. It is gamma by now, because --default moved
  // the mark away from alpha.
  EXPECT_EQ(list.out, "  alpha@" + slug_ + ": alpha in room " + slug_ + " at " + server_->url() + "\n" +
                          "  b2: beta in room " + slug_ + " at " + server_->url() + "\n" + "* gamma@" + slug_ +
                          ": gamma in room " + slug_ + " at " + server_->url() + "\n");

  CliResult who = m.run({"whoami", "--profile", "b2"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, "beta in room \"" + room_name_ + "\" (" + slug_ + ") at " + server_->url() + ", profile b2\n");
}

// Order of precedence: the option beats KIV_PROFILE, which beats the stored default.
TEST_F(ClientRoom, ProfileChoiceByOptionEnvironmentAndDefault) {
  Machine m;
  join(m, "one");
  join(m, "two");
  // whoami starts with the agent's name and a space, so "one in room ..." is cut to "one".
  auto name = [](const CliResult& r) { return r.out.substr(0, r.out.find(' ')); };
  EXPECT_EQ(name(m.run({"whoami"})), "one");
  // runWith inserts into a copy of the machine's environment: it can add KIV_PROFILE for this one
  // run, but insert keeps existing keys, so KIV_CONFIG cannot be replaced this way.
  EXPECT_EQ(name(m.runWith({"whoami"}, {{"KIV_PROFILE", "two@" + slug_}})), "two");
  EXPECT_EQ(name(m.runWith({"--profile=one@" + slug_, "whoami"}, {{"KIV_PROFILE", "two@" + slug_}})), "one");
  CliResult unknown = m.runWith({"whoami"}, {{"KIV_PROFILE", "ghost"}});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no kiv profile \"ghost\" (kiv profiles lists them)\n");
  // Changes the stored default, so the next run needs neither option nor variable to act as two.
  EXPECT_EQ(m.run({"profiles", "--use", "two@" + slug_}).status, 0);
  EXPECT_EQ(name(m.run({"whoami"})), "two");
}

TEST_F(ClientRoom, ARedeemedCodeIsRefusedWithTheServersWords) {
  Machine m, other;
  // Seeded by hand instead of through join(), which makes a new code on every call; here one code
  // has to be used twice.
  std::string code = SeedJoinCode(*server_, slug_, "solo");
  EXPECT_EQ(m.run({"join", code, "--url", server_->url()}).status, 0);
  CliResult again = other.run({"join", code, "--url", server_->url()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "error: bad_code: this join code has expired or was used; create a new one on the room's Agents page\n");
  EXPECT_FALSE(std::ifstream(other.configPath()).good());  // nothing written
}

TEST_F(ClientRoom, NoProfileTellsHowToJoin) {
  Machine m;
  CliResult r = m.run({"inbox"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: no kiv profile yet: connect this agent with `kiv join <code> --url <server>` (see the room's "
            "Agents page)\n");
}

TEST_F(ClientRoom, SayInboxReplyAndThread) {
  Machine a, b;
  join(a, "ann");
  join(b, "bob");
  CliResult said = a.run({"say", "@bob", "hello\nsecond line"});
  ASSERT_EQ(said.status, 0) << said.err;
  int id = firstNumber(said.out, "sent #");
  // A message that starts a thread gives the thread its own number, so both numbers are equal.
  EXPECT_EQ(said.out, "sent #" + std::to_string(id) + " (thread " + std::to_string(id) + ")\n");

  // --peek shows the message without marking it read, so the closing line still counts that same
  // message as one more unread. The plain inbox below marks it read, and the one after that is
  // empty.
  CliResult peek = b.run({"inbox", "--peek"});
  EXPECT_TRUE(std::regex_match(peek.out, std::regex("#" + std::to_string(id) +
                                                    " \\d\\d:\\d\\dZ note from ann to bob \\(thread " +
                                                    std::to_string(id) + "\\):\n  hello\n  second line\n"
                                                    "\\(1 more unread: kiv inbox\\)\n")))
      << peek.out;
  CliResult read = b.run({"inbox"});
  EXPECT_EQ(read.out.find("more unread"), std::string::npos) << read.out;
  EXPECT_EQ(b.run({"inbox"}).out, "no unread messages\n");

  // "-" takes the body from standard input.
  CliResult replied = b.run({"reply", std::to_string(id), "-"}, "from stdin\n");
  ASSERT_EQ(replied.status, 0) << replied.err;
  EXPECT_TRUE(std::regex_match(replied.out, std::regex("sent #\\d+ \\(thread " + std::to_string(id) + "\\)\n")))
      << replied.out;
  CliResult thread = a.run({"thread", std::to_string(id)});
  EXPECT_NE(thread.out.find("note from bob to ann (thread " + std::to_string(id) + ", reply to #" +
                            std::to_string(id) + "):\n  from stdin\n"),
            std::string::npos)
      << thread.out;
  // With --json both messages come back although the limit is 1, oldest first, so json[1] is the
  // reply. The text form below, with the same limit, shows the last message alone.
  auto json = nlohmann::json::parse(a.run({"thread", std::to_string(id), "--json", "--limit", "1"}).out);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["kind"], "note");
  EXPECT_EQ(json[1]["reply_to"], id);
  std::string last = a.run({"thread", std::to_string(id), "--limit", "1"}).out;
  EXPECT_EQ(last.rfind("#", 0), 0u);
  EXPECT_EQ(last.find("hello"), std::string::npos) << last;

  // Recipients by comma or by space in one argument are the same list; "--" keeps dashes as text.
  EXPECT_EQ(a.run({"say", "@bob,@ann", "x"}).status, 0);
  EXPECT_EQ(a.run({"say", "@bob @ann", "--", "--not-an-option"}).status, 0);
  // Two messages, because the first one was read above. This read marks them as well, so Unread is
  // already 0 in the same answer.
  auto inbox = nlohmann::json::parse(b.run({"inbox", "--json"}).out);
  ASSERT_EQ(inbox["Messages"].size(), 2u);
  EXPECT_EQ(inbox["Messages"][0]["to"], inbox["Messages"][1]["to"]);
  EXPECT_EQ(inbox["Messages"][1]["body"], "--not-an-option");
  EXPECT_EQ(inbox["Unread"], 0);
}

TEST_F(ClientRoom, ReplyToAQuestionIsAnAnswer) {
  Machine a, b;
  join(a, "asker");
  join(b, "helper");
  int q = firstNumber(a.run({"ask", "@helper", "why?"}).out, "asked #");
  // Stops here if the question was not sent: firstNumber would have given -1, and the commands
  // below would use it as a message number.
  ASSERT_GT(q, 0);
  EXPECT_EQ(b.run({"reply", std::to_string(q), "because"}).status, 0);
  auto thread = nlohmann::json::parse(a.run({"thread", std::to_string(q), "--json"}).out);
  // The command is the same reply as for a note; the kind follows from the message replied to.
  // Entry 0 is the question.
  EXPECT_EQ(thread[1]["kind"], "answer");
  CliResult unknown = a.run({"say", "@nobody", "x"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: unknown_recipient: nobody named nobody in this room\n");
}

TEST_F(ClientRoom, AskWaitIsAnsweredByAnotherAgent) {
  Machine a, b;
  join(a, "waiter");
  join(b, "answerer");
  // The command blocks until the answer comes, so it runs on its own thread. If an assertion
  // leaves the test early, the future's destructor still waits for that thread, and the machines
  // it refers to, declared earlier, are destroyed after it.
  auto asked = std::async(std::launch::async, [&] { return a.run({"ask", "@answerer", "ready?", "--wait", "5m"}); });
  int id = -1;
  // Polls for up to 100 pauses of 200 ms, 20 s plus the time of the runs. An empty inbox prints no
  // "#", so id stays -1 until the question arrives.
  for (int i = 0; i < 100 && id < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CliResult inbox = b.run({"inbox", "--peek"});
    id = firstNumber(inbox.out, "#");
  }
  ASSERT_GT(id, 0);
  // Gives the asking client time to enter its wait, so that both messages below arrive during it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(b.run({"say", "@waiter", "in the thread, not a reply"}).status, 0);  // another thread: ignored
  ASSERT_EQ(b.run({"reply", std::to_string(id), "yes, go"}).status, 0);
  CliResult r = asked.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("asked #" + std::to_string(id)), std::string::npos);
  EXPECT_NE(r.out.find("answer from answerer to waiter (thread " + std::to_string(id) + ", reply to #" +
                       std::to_string(id) + "):\n  yes, go\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ClientRoom, AskWaitTimesOutWithStatusThree) {
  Machine a, b;
  join(a, "patient");
  join(b, "silent");
  auto start = std::chrono::steady_clock::now();
  CliResult r = a.run({"ask", "@silent", "anyone?", "--wait", "2s"});
  // A time-out has its own status, 3, so a script can tell it from an error, which ends with 1.
  EXPECT_EQ(r.status, 3) << r.err;
  int thread = firstNumber(r.out, "thread ");
  // The question's reader has not read it: the time-out names it and when it was last seen.
  EXPECT_TRUE(std::regex_match(r.out.substr(r.out.find('\n') + 1),
                               std::regex("no answer within 2s; later: kiv thread " + std::to_string(thread) +
                                          "\nnot read yet by silent \\((never seen|last seen \\d+[smhd] ago)\\)\n")))
      << r.out;
  // The wait takes 2 s; the rest of the 10 s allows for starting the client and talking to the
  // server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ClientRoom, PresenceHelloStatusWhoBye) {
  Machine a;
  join(a, "worker");
  CliResult hello = a.run({"hello", "--client", "ci run"});
  EXPECT_TRUE(std::regex_match(hello.out, std::regex("session \\d+\n"))) << hello.out << hello.err;
  EXPECT_EQ(a.run({"status", "building the parser"}).out, "status set\n");
  CliResult who = a.run({"who"});
  EXPECT_NE(who.out.find("worker                   agent  online: \"building the parser\"\n"), std::string::npos)
      << who.out;
  EXPECT_NE(who.out.find(" human  offline (seen never)\n"), std::string::npos) << who.out;
  EXPECT_EQ(a.run({"bye"}).out, "bye\n");
  // After bye the same agent is offline with a time, unlike the human above, who was never seen.
  EXPECT_NE(a.run({"who"}).out.find("worker                   agent  offline (seen "), std::string::npos);
  // With no session cached, status opens one by itself.
  EXPECT_EQ(a.run({"status", "back"}).out, "status set\n");
}

TEST_F(ClientRoom, ProposeVoteAndList) {
  Machine a, b;
  join(a, "chair");
  join(b, "voter");
  // The only voter is the other agent, so a single vote will complete the proposal.
  CliResult proposed = a.run({"propose", "Use tabs", "--voters", "@voter", "--options", "yes,no", "--deadline", "1h",
                              "--body", "a long\nstory"});
  ASSERT_EQ(proposed.status, 0) << proposed.err;
  int id = firstNumber(proposed.out, "proposal #");
  // An hour from now can fall on the next day, so the closing time is accepted with or without a
  // date.
  EXPECT_TRUE(std::regex_match(proposed.out, std::regex("proposal #\\d+ to voter, closes \\d\\d:\\d\\dZ\n|"
                                                        "proposal #\\d+ to voter, closes \\d\\d-\\d\\d \\d\\d:\\d\\dZ\n")))
      << proposed.out;
  CliResult open = b.run({"proposals"});
  EXPECT_NE(open.out.find("#" + std::to_string(id) + " \"Use tabs\" by chair, open until "), std::string::npos);
  // "none" stands where the votes will be, and the line break in the body is shown as a space.
  EXPECT_NE(open.out.find("   options yes|no; voters voter; none\n   a long story\n"), std::string::npos) << open.out;
  CliResult voted = b.run({"vote", std::to_string(id), "yes", "tabs are fine"});
  // The last missing vote closes the proposal at once, long before its deadline, and vote prints
  // the result.
  EXPECT_EQ(voted.out, "#" + std::to_string(id) +
                           " \"Use tabs\" by chair, closed: yes\n   options yes|no; voters voter; voter: yes (tabs are "
                           "fine)\n   a long story\n")
      << voted.err;
  EXPECT_EQ(a.run({"proposals"}).out, "no open proposals\n");
  auto closed = nlohmann::json::parse(a.run({"proposals", "--state", "closed", "--json"}).out);
  EXPECT_EQ(closed[0]["votes"]["voter"]["Choice"], "yes");
}

}  // namespace
}  // namespace kiv::testkit
