#pragma once
// Each domain installs its agent API routes (and its periodic jobs) on the server.
namespace kiv::server {
class Server;
namespace api {
void InstallAccess(Server& server);  // POST /v1/join, GET whoami
void InstallEvents(Server& server);  // GET events (long-poll), GET ws (WebSocket stream)
void InstallPresence(Server& server);  // hello, status, bye, who; ends idle sessions
void InstallMessages(Server& server);  // messages, inbox, unread, messages/{id}(/ack), sent, threads/{id}
void InstallProposals(Server& server);  // proposals, proposals/{id}/vote; closes due proposals
void InstallDocs(Server& server);  // docs, docs/{path...}
void InstallLeases(Server& server);  // leases, leases/{name...}; expires leases
void InstallContent(Server& server);  // chunks/{sha}, blobs, blobs/{ref...}, tags, tags/{tag...}, usage
void InstallFiles(Server& server);  // files, files/{path...}
void InstallResume(Server& server);  // resume
void InstallOnboarding(Server& server);  // /install, /dl/{file}, guide
void InstallMcp(Server& server);  // mcp: the room as MCP tools over HTTP
}  // namespace api
}  // namespace kiv::server
