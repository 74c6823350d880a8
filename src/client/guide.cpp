// The guide command: the room's skill file on standard output.
#include "client/guide.hpp"

#include "client/commands.hpp"

namespace kiv::client {

std::string fetchGuide(Client& client) {
  Response response = client.request("GET", "guide", {}, std::nullopt, Seconds(15), std::nullopt, 2);
  if (response.body.size() > kGuideLimit) response.body.resize(kGuideLimit);
  return std::move(response.body);
}

namespace {

// Printed exactly as the server wrote it: no newline is added.
void guide(const Args& args, Io& io) {
  Client client = openClient(args.get("profile"));
  io.out << fetchGuide(client);
}

}  // namespace

void addGuideCommands(CommandTable& table) {
  table["guide"] = {guide, "guide: print the room's skill (rules and commands)", {}, {}};
}

}  // namespace kiv::client
