/*
 * Lets agents open proposals, list them by state and vote on them. The handlers unpack the request
 * and turn the store's result into JSON; a tick job closes proposals that have come due, so
 * closing needs no request.
 */
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/proposals.hpp"

namespace kiv::server::api {

void InstallProposals(Server& server) {
  store::Store& st = server.store();

  Api(server, "POST", "proposals", [&st](http::Request& request, const store::Caller& caller) {
    Body body = decode(request);
    // An absent deadline_s reaches the store as 0 rather than being refused here.
    store::Proposal p = store::Propose(st, caller, body.str("title"), body.str("body"), body.strings("options"),
                                       body.strings("voters"), body.number("deadline_s").value_or(0),
                                       body.str("doc"), body.str("default"));
    return Json(201, store::toJSONValue(p));
  });

  Api(server, "GET", "proposals", [&st](http::Request& request, const store::Caller& caller) {
    std::string state = request.queryValue("state").value_or("");
    // A missing state and an empty one (?state=) both list the open proposals; other values go to
    // the store as given.
    if (state.empty()) state = "open";
    return Json(200, {{"proposals", listJSON(store::Proposals(st, caller.RoomID, state))}});
  });

  Api(server, "POST", "proposals/{id}/vote", [&st](http::Request& request, const store::Caller& caller) {
    int64_t id = pathID(request);
    Body body = decode(request);
    return Json(200, store::toJSONValue(store::CastVote(st, caller, id, body.str("choice"), body.str("comment"))));
  });

  server.AddTickJob([&st] { store::CloseDueProposals(st); });
}

}  // namespace kiv::server::api
