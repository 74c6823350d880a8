#pragma once
// Each domain installs its agent API routes (and its periodic jobs) on the server.
namespace kiv::server {
class Server;
namespace api {
void InstallAccess(Server& server);  // POST /v1/join, GET whoami
}  // namespace api
}  // namespace kiv::server
