// The one executable: "serve" runs the server, "admin" the operator's command, anything
// else the agents' command-line client.
#include <cstdio>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "server/serve.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve") return kiv::server::Serve();
  if (!args.empty() && args[0] == "admin") {
    std::fputs("kiv admin: no operator commands are available in this build\n", stderr);
    return 2;
  }
  return kiv::client::Run(args);
}
