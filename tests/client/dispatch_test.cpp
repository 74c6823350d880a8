/*
 * Checks the command line from the outside in: parseArgs and intValue directly, then whole
 * invocations through run, which gives back the exit status and the text of both output streams.
 * The invocations fix a convention that scripts can rely on. Status 0 covers help and version, 2
 * covers a line that cannot be parsed or names no known command, and 1 covers a command that
 * started and then failed. No server is scripted, so the cases are ones that end before a reply is
 * needed.
 */
#include <gtest/gtest.h>

#include "client/commands.hpp"
#include "client_env.hpp"
#include "kiv/version.hpp"

namespace kiv::client {
namespace {

using kiv::testing::ClientEnv;

// Options that take a value. The tests below also use profile, json and help, which are in neither
// list, so parseArgs must know those by itself.
const std::vector<std::string> kValues = {"base", "message", "output", "url"};
const std::vector<std::string> kBools = {"force"};

// One dash or several mean the same, and -m and -o stand for message and output. The value after
// an option is taken even when it starts with a dash, as in --base -3. Only the first equals sign
// splits, so --url=a=b gives a=b. When an option is repeated, the last value wins.
TEST(ParseArgs, DashesEqualsAndShortNames) {
  struct Case {
    std::vector<std::string> argv;
    std::string name;
    std::string value;
  } cases[] = {
      {{"-m", "hi"}, "message", "hi"},         {{"--message", "hi"}, "message", "hi"},
      {{"-m=hi"}, "message", "hi"},            {{"--message=hi"}, "message", "hi"},
      {{"---message", "hi"}, "message", "hi"}, {{"-o", "-"}, "output", "-"},
      {{"--base", "-3"}, "base", "-3"},        {{"--url=a=b"}, "url", "a=b"},
      {{"--base", "1", "--base", "2"}, "base", "2"},
      {{"--profile", "p"}, "profile", "p"},
  };
  for (const auto& c : cases) {
    Args args = parseArgs(c.argv, kValues, kBools);
    EXPECT_EQ(args.get(c.name), c.value) << c.argv[0];
    EXPECT_TRUE(args.pos.empty()) << c.argv[0];
  }
}

TEST(ParseArgs, PositionalsFlagsAndTheEndOfOptions) {
  // A lone dash is a positional, and --json=no still switches json on because a flag ignores its
  // value. After the bare -- everything is positional, so the second --force and the -m land in
  // pos.
  Args args = parseArgs({"a", "-", "--force", "--json=no", "-h", "b", "--", "--force", "-m", ""}, kValues, kBools);
  EXPECT_EQ(args.pos, (std::vector<std::string>{"a", "-", "b", "--force", "-m", ""}));
  EXPECT_TRUE(args.has("force"));
  EXPECT_TRUE(args.has("json"));
  EXPECT_TRUE(args.has("help"));
  EXPECT_FALSE(args.values.count("message"));
  // Index 5 holds a real empty argument and index 9 is past the end. Both give an empty string, so
  // arg cannot tell them apart.
  EXPECT_EQ(args.arg(5), "");
  EXPECT_EQ(args.arg(9), "");
}

// The message repeats the option as it was typed, with its dashes and any =value. A near miss such
// as --forcee is refused, not matched to force.
TEST(ParseArgs, Refusals) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"x", "--base"}, "--base needs a value"},
      {{"-m"}, "-m needs a value"},
      {{"--nope"}, "unknown option --nope (kiv <command> --help)"},
      {{"-x=1"}, "unknown option -x=1 (kiv <command> --help)"},
      {{"--forcee"}, "unknown option --forcee (kiv <command> --help)"},
  };
  for (const auto& c : cases) {
    try {
      parseArgs(c.argv, kValues, kBools);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(IntValue, DecimalWithOptionalSign) {
  Args args;
  // An absent option gives nullopt, while one that is present but empty is an error, as the second
  // loop shows.
  EXPECT_EQ(args.intValue("base"), std::nullopt);
  for (auto [text, want] : {std::pair{"12", 12}, {"-3", -3}, {"+4", 4}, {"0", 0}}) {
    args.values["base"] = text;
    EXPECT_EQ(args.intValue("base"), want) << text;
  }
  // The whole text must be a number, so a leading space, a fraction, an exponent or a second sign
  // is refused. The last entry has 20 digits and is too large for 64 bits, which must be refused
  // and not wrapped.
  for (const char* text : {"", "x", "1.5", "1e2", " 1", "+-1", "99999999999999999999"}) {
    args.values["base"] = text;
    try {
      args.intValue("base");
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "--base must be a number");
    }
  }
}

class Dispatch : public ClientEnv {};

TEST_F(Dispatch, HelpAndStatuses) {
  // With -h in front, the word after it is not looked up, so even an unknown one gets the general
  // help.
  for (auto argv : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h", "whatever"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("kiv: talk to a vorla room. Every command prints a few lines; add --json for machine "
                          "output.\n",
                          0),
              0u);
    EXPECT_NE(r.out.find("\n  kiv say @name"), std::string::npos);
    EXPECT_NE(r.out.find("\nGlobal: --profile <name> (or KIV_PROFILE) picks the connection; --json prints raw "
                         "responses.\n"),
              std::string::npos);
  }
  // Commands in byte order.
  auto help = run({}).out;
  EXPECT_LT(help.find("  kiv ask "), help.find("  kiv bye"));
  // who is a prefix of whoami and must sort first. The colon makes the search find the line for
  // who itself.
  EXPECT_LT(help.find("  kiv who:"), help.find("  kiv whoami"));

  // Options without a command still print the help text, but with status 2 so that a script
  // notices.
  auto only_options = run({"--json"});
  EXPECT_EQ(only_options.status, 2);
  EXPECT_NE(only_options.out.find("Global:"), std::string::npos);
  auto dangling_profile = run({"--profile"});
  EXPECT_EQ(dangling_profile.status, 2);
}

TEST_F(Dispatch, TheFileCommandsHelpLinesAreExact) {
  const std::string help = run({}).out;
  for (const char* usage : {
           "put <file> [remote path] [--base N] [--force] [-m message]",
           "get <remote path> [-o file|-] [--version N] [--force]",
           "ls [prefix]: list files",
           "history <remote path>: versions of a file",
           "diff <remote path> [vA [vB]] [--local file] [--full]",
           "rm <remote path> [--base N] [--force] [-m message]",
           "sync <dir> [--remote prefix] [--dry-run] [-m message]: two-way sync of a folder",
           "merge <file> [--take mine|theirs]: resolve a sync conflict",
           "blob put <file|dir> [--tag t] | get <tag|sha> -o <out> | ls [prefix] | untag <tag>",
       }) {
    SCOPED_TRACE(usage);
    // The newlines on both sides make this match a whole line, so extra text before or after the
    // usage fails.
    EXPECT_NE(help.find(std::string("\n  kiv ") + usage + "\n"), std::string::npos);
    // The command name is the usage text up to its first space, so "blob put ..." gives blob.
    std::string name = std::string(usage).substr(0, std::string(usage).find(' '));
    auto r = run({name, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("kiv ") + usage + "\n");
  }
}

TEST_F(Dispatch, UnknownCommandsAndHelpAfterOptions) {
  auto r = run({"frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "unknown command \"frobnicate\"; run kiv help\n");
  // help is special only as the first word. After an option it is looked up like a command name
  // and is not found.
  auto late_help = run({"--json", "help"});
  EXPECT_EQ(late_help.status, 2);
  EXPECT_EQ(late_help.err, "unknown command \"help\"; run kiv help\n");
}

TEST_F(Dispatch, OptionErrorsAreUsageErrors) {
  // No profile is saved here, yet the error is about the option, so options are parsed before a
  // client is opened.
  auto r = run({"say", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: unknown option --bogus (kiv <command> --help)\n");
  auto missing = run({"say", "@b", "hi", "--kind"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "error: --kind needs a value\n");
}

TEST_F(Dispatch, CommandHelpPrintsItsUsage) {
  // The last case puts help before the command and gives it a value. It must still print the usage
  // of say, not the general help.
  for (auto argv : std::vector<std::vector<std::string>>{{"say", "--help"}, {"say", "-h"}, {"--help=1", "say"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "kiv say @name[,@other|@all] \"text\" [--kind note|question|answer|handoff] [--ack] [--urgent] ('-' "
              "reads stdin)\n");
  }
}

TEST_F(Dispatch, VersionAndGlobalProfileInEitherPlace) {
  auto v = run({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("kiv ") + kiv::Version() + "\n");
  // The profile option reaches the command from before or after its name, in both forms.
  for (auto argv : std::vector<std::vector<std::string>>{{"--profile", "ghost", "whoami"},
                                                         {"--profile=ghost", "whoami"},
                                                         {"whoami", "--profile", "ghost"},
                                                         {"whoami", "--profile=ghost"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    // The error names ghost, which proves that the value reached the profile lookup.
    EXPECT_EQ(r.err, "error: no kiv profile \"ghost\" (kiv profiles lists them)\n");
  }
}

TEST_F(Dispatch, CommandErrorsExitOne) {
  // Empty text counts as missing. These checks are made by the command itself, hence status 1 and
  // not the 2 of a parse error.
  auto say = run({"say", "@b", ""});
  EXPECT_EQ(say.status, 1);
  EXPECT_EQ(say.err, "error: usage: kiv say @name \"text\"\n");
  auto reply = run({"reply", "x1", "hi"});
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.err, "error: usage: kiv reply <message id> \"text\"\n");
  auto join = run({"join", "ABCD-EFGH"});
  EXPECT_EQ(join.status, 1);
  EXPECT_EQ(join.err, "error: usage: kiv join <code> --url <server>\n");
  // A url made only of slashes is treated like no url at all.
  auto join_slash = run({"join", "ABCD-EFGH", "--url", "///"});
  EXPECT_EQ(join_slash.err, "error: usage: kiv join <code> --url <server>\n");
}

}  // namespace
}  // namespace kiv::client
