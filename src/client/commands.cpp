/*
 * Turns a command line into one run of a table entry and an exit status. RunWith builds the table,
 * sets aside the options that stand before the command name, joins them with those after it, has
 * parseArgs sort them by the entry's own option lists, and calls the entry's function with the
 * result. Commands report failure by exception: an ordinary one becomes status 1, an ExitCode
 * carries its own, and a parsing error gives 2. Input and output go through the Io passed in; Run
 * binds it to the standard streams.
 */
#include "base/text.hpp"
#include "client/commands.hpp"

#include <iostream>
#include <iterator>

#include <fmt/core.h>

#include "client/client.hpp"
#include "client/format.hpp"
#include "client/http.hpp"
#include "kiv/version.hpp"

namespace kiv::client {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Applied after the dashes are gone and before the lookup, so a command lists only the long name
// and reads its value under that name.
std::string longName(const std::string& name) {
  if (name == "o") return "output";
  if (name == "m") return "message";
  if (name == "h") return "help";
  return name;
}

bool helpWord(const std::string& a) { return a == "help" || a == "--help" || a == "-h"; }

void addVersion(CommandTable& table) {
  table["version"] = Command{
      [](const Args&, Io& io) { io.out << "kiv " << kiv::Version() << "\n"; },
      "version",
      {},
      {},
  };
}

}  // namespace

std::string Args::arg(size_t i) const { return i < pos.size() ? pos[i] : ""; }

// Absent and given-but-empty look alike here; a caller that must tell them apart looks in values
// itself.
std::string Args::get(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? "" : it->second;
}

bool Args::has(const std::string& name) const { return flags.count(name) > 0; }

std::optional<int64_t> Args::intValue(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  std::optional<int64_t> n = parseInt(it->second);
  if (!n) throw std::runtime_error(fmt::format("--{} must be a number", name));
  return n;
}

Args parseArgs(const std::vector<std::string>& argv, const std::vector<std::string>& values,
               const std::vector<std::string>& bools) {
  Args args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {
      args.pos.insert(args.pos.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    // A lone - counts as a positional, so that textOrStdin can see it and read standard input.
    if (a.empty() || a[0] != '-' || a == "-") {
      args.pos.push_back(a);
      continue;
    }
    // For an argument of dashes alone, such as ---, the search gives npos, on which substr would
    // throw; the full length yields an empty name instead.
    std::string rest = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    std::optional<std::string> inline_value;
    // Only the first = splits: --message=a=b gives the name message and the value a=b.
    if (size_t eq = rest.find('='); eq != std::string::npos) {
      inline_value = rest.substr(eq + 1);
      rest.erase(eq);
    }
    std::string name = longName(rest);
    if (name == "profile" || contains(values, name)) {
      if (inline_value) {
        args.values[name] = *inline_value;
      } else if (i + 1 < argv.size()) {
        // The next argument is taken whatever it looks like, so -m -x stores -x; advancing i keeps
        // it from being parsed again.
        args.values[name] = argv[++i];
      } else {
        throw std::runtime_error(fmt::format("{} needs a value", a));
      }
    } else if (name == "json" || name == "help" || contains(bools, name)) {
      args.flags.insert(name);
    } else {
      throw std::runtime_error(fmt::format("unknown option {} (kiv {} --help)", a, "<command>"));
    }
  }
  return args;
}

void printHelp(const CommandTable& table, std::ostream& out) {
  out << "kiv: talk to a vorla room. Every command prints a few lines; add --json for machine output.\n";
  for (const auto& [name, command] : table) out << "  kiv " << command.usage << "\n";
  out << "Global: --profile <name> (or KIV_PROFILE) picks the connection; --json prints raw responses.\n";
}

void emit(const Args& args, Io& io, const nlohmann::ordered_json& value, const std::function<void()>& text) {
  if (args.has("json")) {
    // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    io.out << value.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return;
  }
  text();
}

std::string textOrStdin(const std::string& text, Io& io) {
  if (text != "-") return text;
  return std::string(std::istreambuf_iterator<char>(io.in), std::istreambuf_iterator<char>());
}

CommandTable commands() {
  CommandTable table;
  addConnectionCommands(table);
  addMessagingCommands(table);
  addDocCommands(table);
  addLockCommands(table);
  addResumeCommands(table);
  addAssistantCommands(table);
  addFileCommands(table);
  addBlobCommands(table);
  addGuideCommands(table);
  addSyncCommands(table);
  addMcpCommands(table);
  addVersion(table);
  return table;
}

int RunWith(const std::vector<std::string>& argv, Io& io) {
  CommandTable table = commands();
  if (argv.empty() || helpWord(argv[0])) {
    printHelp(table, io.out);
    return 0;
  }
  std::vector<std::string> global;
  size_t next = 0;
  while (next < argv.size() && !argv[next].empty() && argv[next][0] == '-') {
    global.push_back(argv[next]);
    // The value must travel with its option: in kiv --profile a who, the loop would otherwise stop
    // at a and take it for the command.
    if (argv[next] == "--profile" && next + 1 < argv.size()) global.push_back(argv[++next]);
    ++next;
  }
  if (next == argv.size()) {
    printHelp(table, io.out);
    return 2;
  }
  auto found = table.find(argv[next]);
  if (found == table.end()) {
    io.err << fmt::format("unknown command {}; run kiv help\n", quote(argv[next]));
    return 2;
  }
  const Command& command = found->second;
  // Global options go first, so a repeat after the command wins: kiv --profile a who --profile b
  // uses b.
  std::vector<std::string> rest = global;
  rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(next) + 1, argv.end());
  Args args;
  try {
    args = parseArgs(rest, command.values, command.bools);
  } catch (const std::exception& e) {
    io.err << "error: " << e.what() << "\n";
    return 2;
  }
  if (args.has("help")) {
    io.out << "kiv " << command.usage << "\n";
    return 0;
  }
  try {
    command.run(args, io);
    io.out.flush();
    return 0;
  } catch (const ExitCode& e) {
    // ExitCode is itself a std::runtime_error, so its handler must stand before the general one,
    // or its status would become 1.
    if (*e.what()) io.out << e.what() << "\n";
    io.out.flush();
    return e.code();
  } catch (const std::exception& e) {
    io.out.flush();
    io.err << "error: " << e.what() << "\n";
    return 1;
  }
}

int Run(const std::vector<std::string>& args) {
  Io io{std::cin, std::cout, std::cerr};
  int status = RunWith(args, io);
  std::cout.flush();
  return status;
}

}  // namespace kiv::client
