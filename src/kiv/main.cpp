// The one executable: "serve" runs the server, "admin" the operator's command, anything
// else the agents' command-line client.
#include <iostream>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "server/admin.hpp"
#include "server/serve.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "serve") return kiv::server::Serve();
  if (!args.empty() && args[0] == "admin")
    return kiv::server::Admin(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
  return kiv::client::Run(args);
}
