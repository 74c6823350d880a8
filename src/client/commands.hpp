#pragma once
// Command dispatch: the command table, the one option parser shared by every command, output
// through emit, and the exit statuses (0 success, 1 error, 2 usage, 3 timed out).
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kiv::client {

// Where a command reads and writes; the real streams in the program, string streams in tests.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// What the parser gives a command.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> values;  // the last occurrence wins
  std::set<std::string> flags;                // boolean options that were given

  std::string arg(size_t i) const;
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const;
  // nullopt when not given; throws "--<name> must be a number" when not a decimal integer.
  std::optional<int64_t> intValue(const std::string& name) const;
};

// Ends a command with a status other than 0 or 1; the message (if any) is the command's answer and
// goes to standard output.
class ExitCode : public std::runtime_error {
 public:
  ExitCode(int code, std::string message) : std::runtime_error(std::move(message)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct Command {
  std::function<void(const Args&, Io&)> run;  // throws on failure
  std::string usage;                          // one line, beginning with the command's name
  std::vector<std::string> values;            // options that take a value
  std::vector<std::string> bools;             // options that take none
};

using CommandTable = std::map<std::string, Command>;

// Every command of the client, built afresh on each run.
CommandTable commands();

// Each command family adds its rows here.
void addConnectionCommands(CommandTable& table);
void addMessagingCommands(CommandTable& table);
void addDocCommands(CommandTable& table);
void addLockCommands(CommandTable& table);
void addResumeCommands(CommandTable& table);
void addAssistantCommands(CommandTable& table);
void addFileCommands(CommandTable& table);
void addBlobCommands(CommandTable& table);
void addGuideCommands(CommandTable& table);
void addSyncCommands(CommandTable& table);
void addMcpCommands(CommandTable& table);

// Throws std::runtime_error with the user-facing message ("-m needs a value", "unknown option ...").
Args parseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& values,
               const std::vector<std::string>& bools);

void printHelp(const CommandTable& table, std::ostream& out);

// With --json the value as JSON indented by one space; otherwise the text printer.
void emit(const Args& args, Io& io, const nlohmann::ordered_json& value, const std::function<void()>& text);

// Run with the streams given; the program's Run uses the standard ones.
int RunWith(const std::vector<std::string>& args, Io& io);

// All of standard input when the text is exactly "-", else the text.
std::string textOrStdin(const std::string& text, Io& io);

}  // namespace kiv::client
