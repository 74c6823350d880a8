/*
 * Carries messages between a room's members: sending, reading, acknowledging and counting what is
 * unread. Each handler parses the request, calls the message or delivery store as the
 * authenticated caller and returns the result as JSON. Beside the routes, a tick job claims
 * messages left unread past the room's pick-up time and mails the people concerned, using one
 * mailer chosen at install time.
 */
#include "server/api/frame.hpp"
#include "server/api/handlers.hpp"
#include <fmt/core.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "server/web/mail.hpp"
#include "store/calls.hpp"
#include "store/delivery.hpp"
#include "store/messages.hpp"

namespace kiv::server::api {

namespace {

// Reading marks unless the query says exactly mark=0.
bool marking(const http::Request& request) { return request.queryValue("mark").value_or("") != "0"; }

http::Response sendMessage(Server& server, http::Request& request, const store::Caller& caller) {
  Body body = decode(request);
  std::string kind = body.str("kind");
  // An absent or empty kind is stored as a note. The kind matters later too: callPeople words its
  // mail differently for a question.
  if (kind.empty()) kind = "note";
  store::SendOptions options;
  options.Ack = body.flag("ack");
  options.Urgent = body.flag("urgent");
  // reply_to goes through as an optional, not defaulted to 0, so the store can tell a message that
  // replies to nothing from one that names an id.
  auto sent = store::Send(server.store(), caller, body.strings("to"), body.str("body"), kind, body.integer("reply_to"),
                          options);
  return Json(201, store::toJSONValue(sent));
}

// The message with its "delivery": every reader's entry for the sender and the room's owner,
// the caller's own for anyone else.
http::Response message(Server& server, http::Request& request, const store::Caller& caller) {
  store::Message m = store::GetMessage(server.store(), caller, pathID(request));
  nlohmann::json out = store::toJSONValue(m);
  out["delivery"] = store::deliveryJSON(store::DeliveryFor(server.store(), caller, m));
  return Json(200, out);
}

http::Response ack(Server& server, http::Request& request, const store::Caller& caller) {
  int64_t id = pathID(request);
  store::Delivery d = store::Ack(server.store(), caller, id);
  // The id and the reader are added here so that the answer says which message and whose entry it
  // describes.
  nlohmann::json out = store::toJSONValue(d);
  out["id"] = id;
  out["reader"] = d.Reader;
  return Json(200, out);
}

http::Response sent(Server& server, http::Request& request, const store::Caller& caller) {
  auto list = store::SentMessages(server.store(), caller, request.queryValue("state").value_or(""),
                                  queryInt(request, "limit", store::kSentPage));
  return Json(200, {{"messages", listJSON(list)}});
}

// With nudge=1 the summary also tells how many of the unread messages were never reported
// before ("new"), and records them as reported, in one transaction.
http::Response unread(Server& server, http::Request& request, const store::Caller& caller) {
  // Only nudge=1 takes the recording path. Any other value gets the plain summary, so polling it
  // does not use up what a later nudge counts as new.
  if (request.queryValue("nudge").value_or("") != "1")
    return http::Text(200, store::toJSONText(store::Unread(server.store(), caller)), "application/json");
  store::NudgeResult result = store::Nudge(server.store(), caller);
  nlohmann::json out = store::toJSONValue(result.Summary);
  out["new"] = result.Fresh;
  return Json(200, out);
}

// One mail per call, claimed (recorded) before it is sent: a mail that fails is not sent again.
void callPeople(Server& server, web::Mailer& mailer) {
  for (const auto& call : store::ClaimCalls(server.store(), Now())) {
    std::string link = fmt::format("{}/r/{}/threads/{}#m{}", server.config().BaseURL, call.Room, call.Thread,
                                   call.MessageID);
    std::string what = call.Kind == "question" ? "asked" : "wrote";
    // A person is told that someone wrote to them; for any other reader the mail tells its
    // recipient that the reader is silent. With Reader scout, From planner and RoomName Lab the
    // second form reads "scout has not picked up a message from planner in Lab".
    std::string subject = call.ReaderIsPerson
                              ? fmt::format("{} {} you in {}", call.From, what, call.RoomName)
                              : fmt::format("{} has not picked up a message from {} in {}", call.Reader, call.From,
                                            call.RoomName);
    std::string opening = call.ReaderIsPerson
                              ? fmt::format("{} {} you in the room {}:", call.From, what, call.RoomName)
                              : fmt::format("{} {} {} in the room {}, and {} has not read it yet:", call.From, what,
                                            call.Reader == "*" ? "everyone" : call.Reader, call.RoomName,
                                            call.Reader);
    std::string body = fmt::format(
        "{}\n\n{}\n\nOpen the thread: {}\n\nYou get this mail because the message was not read within the "
        "room's pick-up time. Turn these mails off on the room's Settings page.\n",
        opening, call.Body, link);
    // Caught per mail, so that one failure does not stop the rest of the batch: those calls are
    // already claimed and would otherwise go unsent.
    try {
      mailer.Send(call.To, subject, body);
    } catch (const std::exception& e) {
      Log("call for message {}: {}", call.MessageID, e.what());
    }
  }
}

}  // namespace

void InstallMessages(Server& server) {
  // The handlers and the tick job run after this function returns and keep a copy of this pointer,
  // so the server must outlive them.
  Server* s = &server;
  // The mailer the console's sign-in uses: the configured one, else the environment's.
  std::shared_ptr<web::Mailer> mailer = server.config().Mailer;
  if (!mailer) mailer = web::MailerFromEnv(server.config().BaseURL);
  // The job holds its own share of the mailer, which keeps one made from the environment alive
  // after this function returns.
  server.AddTickJob([s, mailer] { callPeople(*s, *mailer); });
  Api(server, "POST", "messages",
      [s](http::Request& request, const store::Caller& caller) { return sendMessage(*s, request, caller); });
  Api(server, "GET", "inbox", [s](http::Request& request, const store::Caller& caller) {
    auto result = store::Inbox(s->store(), caller, marking(request), queryInt(request, "limit", store::kInboxPage));
    return http::Text(200, store::toJSONText(result), "application/json");
  });
  Api(server, "GET", "unread",
      [s](http::Request& request, const store::Caller& caller) { return unread(*s, request, caller); });
  Api(server, "GET", "messages/{id}",
      [s](http::Request& request, const store::Caller& caller) { return message(*s, request, caller); });
  Api(server, "POST", "messages/{id}/ack",
      [s](http::Request& request, const store::Caller& caller) { return ack(*s, request, caller); });
  Api(server, "GET", "sent",
      [s](http::Request& request, const store::Caller& caller) { return sent(*s, request, caller); });
  Api(server, "GET", "threads/{id}", [s](http::Request& request, const store::Caller& caller) {
    auto messages = store::Thread(s->store(), caller, pathID(request), marking(request));
    return Json(200, {{"messages", listJSON(messages)}});
  });
}

}  // namespace kiv::server::api
