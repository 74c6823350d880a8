// The one executable: "serve" runs the server, "admin" the operator's command, anything
// else the agents' command-line client. The downloads are built with KIV_CLIENT_ONLY and
// hold the client alone.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "client/client.hpp"
#ifndef KIV_CLIENT_ONLY
#include "server/admin.hpp"
#include "server/serve.hpp"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#ifdef KIV_CLIENT_ONLY
  if (!args.empty() && (args[0] == "serve" || args[0] == "admin")) {
    std::fprintf(stderr, "kiv %s: this build holds the client only; the server runs from the full build\n",
                 args[0].c_str());
    return 2;
  }
#else
  if (!args.empty() && args[0] == "serve") return kiv::server::Serve();
  if (!args.empty() && args[0] == "admin")
    return kiv::server::Admin(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
#endif
  return kiv::client::Run(args);
}
