// The client's option parser, with options of both kinds as the commands declare them.
//
// Input: the arguments, separated by zero bytes.
#include <string>
#include <vector>

#include "client/commands.hpp"
#include "fuzz/input.hpp"

// Cuts the input at zero bytes into arguments, parses them once and reads every parsed option
// value as a number. A std::runtime_error is an accepted outcome if it carries text; an exception
// of another type escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kiv::fuzz::check;
  std::vector<std::string> argv;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    size_t zero = rest.find('\0');
    // With no zero left, substr takes the whole rest, so the last piece is added before the loop
    // stops. Empty input thus gives one empty argument.
    argv.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  const std::vector<std::string> values = {"m", "to", "limit", "base", "since", "timeout", "reply-to"};
  const std::vector<std::string> bools = {"all", "force", "wait", "n"};
  try {
    kiv::client::Args args = kiv::client::parseArgs(argv, values, bools);
    check(args.pos.size() + args.values.size() + args.flags.size() <= argv.size(), "no argument is counted twice");
    for (const auto& [name, value] : args.values) {
      try {
        args.intValue(name);
      } catch (const std::runtime_error& e) {
        check(std::string(e.what()).ends_with("must be a number"), "a bad number names the option");
      }
    }
    args.arg(0);
  } catch (const std::runtime_error& e) {
    check(e.what()[0] != '\0', "a refusal says why");
  }
  return 0;
}
