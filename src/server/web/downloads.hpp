#pragma once
// What the console tells people about getting kiv onto a machine: the builds this server
// offers, which the help page and the Agents tab name and link (and no others).
#include <nlohmann/json.hpp>

namespace kiv::server {
class ClientBuilds;
}

namespace kiv::web {

class Console;

// The template value of the downloads offered now:
//   Any: some build is offered; Builds: [{Name, Label, Href}] in the order the pages list them;
//   Sums: the checksum list answers; Unix: the first macOS or Linux build's name (for the
//   commands that fetch one by hand), else ""; Linux: a Linux build is offered (so the line
//   works in WSL on Windows); Windows: the first Windows build's name, else "".
nlohmann::json DownloadsValue(const server::ClientBuilds& builds);

// "GET /help": how to connect an agent, with the downloads of this server.
void InstallHelp(Console& console);

}  // namespace kiv::web
