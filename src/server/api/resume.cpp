// The resume digest.
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include "store/resume.hpp"

namespace kiv::server::api {

void InstallResume(Server& server) {
  store::Store& s = server.store();
  // Only the exact value "1" peeks; anything else moves the cursor.
  Api(server, "GET", "resume", [&s](http::Request& request, const store::Caller& caller) {
    bool peek = request.queryValue("peek").value_or("") == "1";
    return http::Text(200, store::toJSONText(store::Resume(s, caller, peek)), "application/json");
  });
}

}  // namespace kiv::server::api
