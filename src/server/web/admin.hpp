#pragma once
// The pages with which people run their rooms: their list of rooms and room creation, a room's
// Agents tab (figures of the last day, the one-time connect line, pause, resume, revoke), its
// People tab (roles, removal, invite links) and Settings tab (name, rules, storage, deletion,
// audit log), the public invite page and its acceptance, and the report form.
//
// Who may do what is the store's rule; these handlers pass the person's Caller and show the
// refusal. A form the store refuses (room creation, join code, invite, settings, report) is
// drawn again with the message in the error banner and status 200; any other refusal ends on
// the error page at the refusal's status. Successful posts redirect with 303.
#include "server/web/web.hpp"

namespace kiv::web {

void InstallAdmin(Console& console);

}  // namespace kiv::web
