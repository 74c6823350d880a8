/*
 * Serves a room's content tabs: threads, decisions, docs, files, blobs and locks. InstallContent
 * binds each route to a free function that gets the console, the request and the room's Page,
 * works on the store, and then renders Page::Data through a template, streams a blob or redirects.
 * The draw functions are shared by GET and POST handlers: after a refusal the POST handler sets
 * page.Error and calls them with the typed fields, so the person's text is kept. Reads that merely
 * add to a page go through orEmpty. File pages also turn stored chunks into preview text and line
 * comparisons.
 */
#include "server/web/content.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/download.hpp"
#include "server/web/diff.hpp"
#include "server/web/funcs.hpp"
#include "store/content.hpp"
#include "store/delivery.hpp"
#include "store/docs.hpp"
#include "store/error.hpp"
#include "store/events.hpp"
#include "store/files.hpp"
#include "store/leases.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"
#include "store/proposals.hpp"

namespace kiv::web {

namespace {

using nlohmann::json;

// The limit given to store::Threads; the tab's data has no link to older threads.
constexpr int64_t kThreadsShown = 50;
// Applies to the first message's body in the list of threads; the thread's own page shows bodies
// whole.
constexpr size_t kThreadBodyChars = 180;
// Shared by the doc and the file page.
constexpr int64_t kHistoryShown = 30;
// Docs on one page of the Docs tab, in path order.
constexpr int64_t kDocsShown = 50;
// How much of the hash names a download for which no name was asked.
constexpr size_t kNameDigits = 12;

// Escapes the slug and ends without a slash; callers append the rest, starting with "/".
std::string roomPath(const Page& page) { return "/r/" + pathEscape(page.Room->Slug); }

// Decides whether a form is offered. postMessage, postProposal, postNewDoc and postDocVersion test
// it again, because a request can arrive without the form ever having been shown.
bool canPost(const Page& page) { return page.Me->Role != "viewer"; }

std::string titled(std::string_view what, const Page& page) { return fmt::format("{} · {}", what, page.Room->Name); }

// "all" for a message to everybody, else the names.
std::string recipients(const std::vector<std::string>& to) {
  // The wildcard is replaced wherever it stands, so {"ann", "*"} gives "ann, all".
  std::vector<std::string> names;
  for (const auto& n : to) names.push_back(n == "*" ? "all" : n);
  return join(names, ", ");
}

// The names typed into a form field, split at commas and white space, empty pieces dropped.
std::vector<std::string> names(std::string_view text) {
  // An "@" is kept, so "@bob, @ann" gives {"@bob", "@ann"}. The same split serves a proposal's
  // options, where "yes no" makes two options.
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == ',' || isSpace(static_cast<unsigned char>(c))) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // Needed after the move as well: a moved-from string is valid but its content is
      // unspecified.
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  // The last name has no separator after it, so the loop alone would drop it.
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// "src/a.cpp" gives "a.cpp"; a path without a slash comes back whole.
std::string afterLastSlash(std::string_view path) {
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A list page's failure-tolerant extra: an empty list, with a log line, when it cannot be read.
template <typename F>
auto orEmpty(const char* what, F read) -> decltype(read()) {
  // Catches what derives from std::exception and returns the empty value of whatever type the read
  // has.
  try {
    return read();
  } catch (const std::exception& e) {
    Log("{}: {}", what, e.what());
    return {};
  }
}

}  // namespace

// Lies outside the unnamed namespaces around it, so it can be called from other source files.
// Anchor "m42" is the target of the "#m42" that postMessage puts into its redirect. Mine compares
// names, so `me` must be the person's name as messages carry it.
json messageRow(const store::Message& m, const std::string& me) {
  return {{"ID", m.ID},
          {"Anchor", "m" + std::to_string(m.ID)},
          {"From", avatar(m.From)},
          {"Mine", m.From == me},
          {"Kind", m.Kind},
          {"To", recipients(m.To)},
          {"When", timeValue(m.TS)},
          {"Body", m.Body}};
}

namespace {

// Each reader's step under a message, as far as the person may see them.
json marksValue(const std::vector<store::Delivery>& readers, double now) {
  // Every state that Delivery::State can return needs an entry here: words.at throws for an
  // unknown one, and in drawThread this function runs outside the guarded read.
  static const std::map<std::string, std::string> words = {
      {"sent", "sent"}, {"delivered", "delivered"}, {"read", "read"}, {"acked", "acknowledged"}};
  json out = json::array();
  for (const auto& d : readers) {
    std::string state = d.State();
    // Takes the time of the furthest step reached. A message delivered at 10:00 and read at 10:05
    // without an acknowledgement shows 10:05; SentAt is the fallback when no later step has a
    // time.
    double at = d.AckedAt ? *d.AckedAt : d.ReadAt ? *d.ReadAt : d.DeliveredAt ? *d.DeliveredAt : d.SentAt;
    out.push_back({{"Reader", d.Reader}, {"State", state}, {"Word", words.at(state)}, {"When", clock(at, now)}});
  }
  return out;
}

// ---- threads

// A message form's fields: as the store refused them, or the defaults of an empty form.
json messageForm(const Form* form, std::string to, const std::vector<std::string>& kinds) {
  // The first kind is the default, so `kinds` must not be empty.
  std::string kind = kinds.front();
  std::string body;
  if (form) {
    // A typed form replaces all three defaults, including with empty text, so a recipient the
    // person erased does not come back.
    to = form->get("to");
    kind = form->get("kind");
    body = form->get("body");
  }
  json options = json::array();
  // If the posted kind is not in this list, no option is marked as selected.
  for (const auto& k : kinds) options.push_back({{"Value", k}, {"Selected", k == kind}});
  return {{"To", to}, {"Kinds", options}, {"Body", body}};
}

// The first entry of each list is the form's default. The lists only fill the selection:
// postMessage does not check against them and passes the posted kind on to the store.
const std::vector<std::string> kNewKinds = {"note", "question", "handoff"};
const std::vector<std::string> kReplyKinds = {"note", "answer", "question"};

// `typed` is null for a plain view and points to the refused form otherwise; it is read during
// this call and not kept.
http::Response drawThreads(Console& console, http::Request& request, Page& page, const Form* typed) {
  auto& st = console.store();
  double now = Now();
  auto list = store::Threads(st, page.Room->ID, kThreadsShown);
  auto who = orEmpty("who", [&] { return store::Who(st, page.Room->ID); });
  json rows = json::array();
  for (const auto& t : list) {
    std::string speakers = t.Speakers;
    // Turns "a,b,c" into "a, b, c". The search resumes two characters on, past the comma and the
    // space just written; from the same position it would find the same comma forever.
    for (size_t at = speakers.find(','); at != std::string::npos; at = speakers.find(',', at + 2))
      speakers.replace(at, 1, ", ");
    json row = {{"ID", t.ID},
                {"Link", roomPath(page) + "/threads/" + std::to_string(t.ID)},
                {"Count", t.Count},
                {"Speakers", speakers},
                {"Ago", agoValue(t.LastTS, now)},
                {"From", nullptr}};
    // Without a first message, From stays null and the Kind, To and Body keys are absent, so From
    // is what tells the template whether there is anything to quote.
    if (t.First) {
      row["From"] = avatar(t.First->From);
      row["Kind"] = t.First->Kind;
      row["To"] = recipients(t.First->To);
      row["Body"] = shortText(t.First->Body, kThreadBodyChars);
    }
    rows.push_back(std::move(row));
  }
  // "@all" is always offered; if presence could not be read it is the sole suggestion.
  json suggest = json::array({"@all"});
  for (const auto& p : who) suggest.push_back("@" + p.Name);
  page.Title = titled("Threads", page);
  page.Tab = "threads";
  page.Data = {{"Threads", rows},
               {"None", rows.empty()},
               {"Suggest", suggest},
               {"CanPost", canPost(page)},
               {"Action", roomPath(page) + "/messages"},
               {"Form", messageForm(typed, "@all", kNewKinds)}};
  // The page is handed over with std::move, here and in the other draw functions, so a caller must
  // not rely on its contents afterwards.
  return console.render(request, "threads", std::move(page));
}

http::Response threads(Console& console, http::Request& request, Page& page) {
  return drawThreads(console, request, page, nullptr);
}

http::Response drawThread(Console& console, http::Request& request, Page& page, int64_t id, const Form* typed) {
  // Taken before the read, so the stream repeats rather than misses a message sent meanwhile
  // (the page's script drops a row it already shows).
  int64_t head = store::Head(console.store(), page.Room->ID);
  // Read with the person's Caller, unlike the list of threads, which takes just the room's id. The
  // code below uses the first and last message, so it relies on the list holding at least one.
  auto messages = store::Thread(console.store(), *page.Me, id, true);
  json rows = json::array();
  double now = Now();
  for (const auto& m : messages) {
    json row = messageRow(m, page.Me->Name);
    // Asked once per message and guarded each time, so a failure costs one message its marks and
    // not the whole thread.
    row["Marks"] = marksValue(orEmpty("delivery", [&] { return store::DeliveryFor(console.store(), *page.Me, m); }), now);
    row["HasMarks"] = !row["Marks"].empty();
    rows.push_back(std::move(row));
  }
  page.Title = titled("Thread", page);
  page.Tab = "threads";
  // A reply hangs on the last message but is addressed by default to the sender of the first. With
  // a head of 120 in thread 7 of room "lab", LiveURL is "/r/lab/live?after=120&thread=7".
  page.Data = {{"Messages", rows},
               {"Thread", id},
               {"ReplyTo", messages.back().ID},
               {"Form", messageForm(typed, "@" + messages.front().From, kReplyKinds)},
               {"CanPost", canPost(page)},
               {"Back", roomPath(page) + "/threads"},
               {"Action", roomPath(page) + "/messages"},
               {"LiveURL", fmt::format("{}/live?after={}&thread={}", roomPath(page), head, id)}};
  return console.render(request, "thread", std::move(page));
}

http::Response threadPage(Console& console, http::Request& request, Page& page) {
  return drawThread(console, request, page, server::pathID(request), nullptr);
}

http::Response postMessage(Console& console, http::Request& request, Page& page) {
  if (!canPost(page)) throw Fail(403, "forbidden", "viewers cannot post");
  Form form(request);
  // Stays empty when the field is missing or is no number; the message is then sent without a
  // reply target, and a refusal draws the Threads tab.
  std::optional<int64_t> reply_to = parseInt(form.get("reply_to"));
  std::vector<std::string> to = names(form.get("to"));
  std::string kind = form.get("kind");
  // A request without a kind gets the same kind the form starts with.
  if (kind.empty()) kind = "note";
  // The store gets the trimmed text, while a redrawn form takes its body from `form`, exactly as
  // typed.
  std::string body(trimSpace(form.get("body")));
  store::Sent sent;
  // Just the Error type is handled here; any other exception, and an Error with a status of 500 or
  // more, leaves the handler instead of being drawn next to the form.
  try {
    sent = store::Send(console.store(), *page.Me, to, body, kind, reply_to);
  } catch (const Error& e) {
    // A refused message is drawn again with what was typed, on the page it was written on,
    // under the refusal's status.
    if (e.status() >= 500) throw;
    page.Error = Console::userMessage(e);
    std::optional<int64_t> thread;
    if (reply_to) {
      try {
        // The form carries the id of a message, not of its thread, so the thread to redraw has to
        // be looked up.
        thread = store::GetMessage(console.store(), *page.Me, *reply_to).Thread;
      } catch (const Error&) {
        // No such message: the form goes back to the Threads tab.
      }
    }
    http::Response again = thread ? drawThread(console, request, page, *thread, &form)
                                  : drawThreads(console, request, page, &form);
    // Set after drawing, because the rendered page comes with its own status.
    again.status = e.status();
    return again;
  }
  // Uses the thread id the store returned, which covers new threads and replies alike: message 42
  // in thread 7 leads to "/threads/7#m42".
  return redirect(fmt::format("{}/threads/{}#m{}", roomPath(page), sent.Thread, sent.ID));
}

// ---- decisions

// A vote the store refused, to fill its proposal's form again.
struct TypedVote {
  // 0 means that no vote was refused; drawDecisions passes such a value for a plain view, and no
  // proposal's form is then filled.
  int64_t id = 0;
  std::string choice, comment;
};

// `typed` reaches every proposal of the page, and each one compares the id with its own, so just
// the refused form is filled again.
json proposalValue(const store::Proposal& p, const Page& page, double now, const TypedVote& typed) {
  json rows = json::array();
  for (const auto& row : tally(p)) rows.push_back(toJSONValue(row));
  json votes = json::array();
  for (const auto& [voter, vote] : p.Votes)
    votes.push_back({{"Voter", avatar(voter)}, {"Choice", vote.Choice}, {"Comment", vote.Comment}});
  // Any state other than "open" counts as closed.
  bool open = p.State == "open";
  // Voters are matched by name, the same name the person's Caller carries.
  bool voter = std::find(p.Voters.begin(), p.Voters.end(), page.Me->Name) != p.Voters.end();
  bool mine = typed.id == p.ID;
  json options = json::array();
  for (const auto& o : p.Options) options.push_back({{"Value", o}, {"Selected", mine && typed.choice == o}});
  // CanVote needs both an open proposal and a listed voter. Anchor "p12" is what the "#p12" in the
  // redirects of postProposal and postVote points to, and DocLink is empty when no doc is
  // attached.
  return {{"ID", p.ID},
          {"Anchor", "p" + std::to_string(p.ID)},
          {"Title", p.Title},
          {"Proposer", avatar(p.Proposer)},
          {"Ago", agoValue(p.TS, now)},
          {"DocPath", p.DocPath},
          {"DocLink", p.DocPath.empty() ? "" : roomPath(page) + "/docs/" + pathEscape(p.DocPath)},
          {"Closed", !open},
          {"Outcome", p.Outcome},
          {"Closes", timeValue(p.Deadline)},
          {"Body", p.Body},
          {"Tally", rows},
          {"Votes", votes},
          {"NoVotes", votes.empty()},
          {"Voters", join(p.Voters, ", ")},
          {"Options", options},
          {"TypedComment", mine ? typed.comment : ""},
          {"CanVote", open && voter},
          {"Action", fmt::format("{}/decisions/{}/vote", roomPath(page), p.ID)}};
}

// The new-proposal form's fields as the person typed them ("" when new), keyed as the
// template reads them.
json proposalForm(const Form* form) {
  // With a posted form the blanks do not apply, so an hours field the person emptied stays empty
  // instead of returning to "2". Open is true just when typed fields come back.
  auto field = [&](const char* name, const char* blank) { return form ? form->get(name) : std::string(blank); };
  return {{"Title", field("title", "")},     {"Body", field("body", "")},     {"Options", field("options", "")},
          {"Voters", field("voters", "")},   {"Hours", field("hours", "2")},  {"Doc", field("doc", "")},
          {"Default", field("default", "")}, {"Open", form != nullptr}};
}

// Hours from now as the form gives them, in seconds: 0 for an empty field (the store's own
// default), and -1 (which the store refuses with its deadline message) for anything that is not
// a finite decimal number.
double deadlineSeconds(std::string_view hours) {
  hours = trimSpace(hours);
  if (hours.empty()) return 0;
  double value = 0;
  // "1.5" gives 5400. "2h" stops before the h and "1e3" before the e, so both fail the end check
  // and give -1.
  auto [end, error] = std::from_chars(hours.data(), hours.data() + hours.size(), value, std::chars_format::fixed);
  // The isfinite test is needed because from_chars also reads "inf" and "nan". A negative number
  // passes, so "-3" reaches the store as -10800.
  if (error != std::errc() || end != hours.data() + hours.size() || !std::isfinite(value)) return -1;
  return value * 3600;
}

// Draws the tab for three cases: a plain view with blank fields, a refused proposal with `form`
// filled, and a refused vote with `vote` filled.
http::Response drawDecisions(Console& console, const http::Request& request, Page& page, json form,
                             const TypedVote& vote = {}) {
  double now = Now();
  json list = json::array();
  // Asks for proposals of every state, so closed ones are listed with their outcome.
  for (const auto& p : store::Proposals(console.store(), page.Room->ID, "all"))
    list.push_back(proposalValue(p, page, now, vote));
  page.Title = titled("Decisions", page);
  page.Tab = "decisions";
  page.Data = {{"Proposals", list},
               {"None", list.empty()},
               {"CanPropose", canPost(page)},
               {"Form", std::move(form)},
               {"ProposeAction", roomPath(page) + "/decisions"}};
  return console.render(request, "decisions", std::move(page));
}

http::Response decisions(Console& console, http::Request& request, Page& page) {
  return drawDecisions(console, request, page, proposalForm(nullptr));
}

// Opens a proposal with the store's rules; a refusal draws the tab again with the message and
// the fields as typed.
http::Response postProposal(Console& console, http::Request& request, Page& page) {
  if (!canPost(page)) throw Fail(403, "forbidden", "viewers cannot post");
  Form form(request);
  store::Proposal opened;
  try {
    // Titles, doc paths and defaults are trimmed, the body also gets its line breaks converted,
    // and options and voters are split by names. An unreadable deadline travels as -1, so the
    // store's message about it reaches the form.
    opened = store::Propose(console.store(), *page.Me, std::string(trimSpace(form.get("title"))),
                            unixLines(trimSpace(form.get("body"))), names(form.get("options")),
                            names(form.get("voters")), deadlineSeconds(form.get("hours")),
                            std::string(trimSpace(form.get("doc"))), std::string(trimSpace(form.get("default"))));
  } catch (const std::exception& e) {
    page.Error = Console::userMessage(e);
    return drawDecisions(console, request, page, proposalForm(&form));
  }
  // The query has to come before the fragment, since a browser treats everything after "#" as the
  // fragment and would not send "done".
  return redirect(fmt::format("{}/decisions?done=proposed#p{}", roomPath(page), opened.ID));
}

// Has no role test of its own; the person's Caller goes to CastVote with the choice.
http::Response postVote(Console& console, http::Request& request, Page& page) {
  int64_t id = server::pathID(request);
  Form form(request);
  // Kept outside the try so that the catch block can give it back to the form. The comment is
  // already trimmed here, so the redrawn one is too.
  TypedVote typed{id, form.get("choice"), std::string(trimSpace(form.get("comment")))};
  try {
    store::CastVote(console.store(), *page.Me, id, typed.choice, typed.comment);
  } catch (const Error& e) {
    // A choice or comment the store cannot take is the voter's to correct: the tab again, with
    // what they picked and wrote. A missing or closed proposal, or a person who is no voter,
    // has no form to correct and ends on the error page.
    if (e.code() != "bad_choice" && e.code() != "looks_secret") throw;
    page.Error = e.message();
    // The proposal form is drawn blank, because the refused input belongs to a vote.
    return drawDecisions(console, request, page, proposalForm(nullptr), typed);
  }
  return redirect(fmt::format("{}/decisions?done=voted#p{}", roomPath(page), id));
}

// ---- docs

// The doc's value from the text a person typed; 400 "bad_json" when it is no JSON.
json typedJSON(const std::string& text) {
  // Both callers run this as an argument of PutDoc inside their try, so bad JSON is found before
  // the store is asked to write, and the message lands on the form.
  try {
    return parseJSON(text);
  } catch (const JSONError& e) {
    throw Fail(400, "bad_json", "the content must be JSON: {}", e.what());
  }
}

http::Response drawDocs(Console& console, const http::Request& request, Page& page, json form) {
  double now = Now();
  // The cursor is the path of the last doc on the page before; empty means the first page.
  std::string after = request.queryValue("after").value_or("");
  // Asks for one more than is shown, so that 51 results reveal a further page without a separate
  // count.
  auto list = store::DocsAfter(console.store(), page.Room->ID, after, kDocsShown + 1);
  bool more = static_cast<int64_t>(list.size()) > kDocsShown;
  // The extra doc has to go before list.back() becomes the next cursor. With the 51st path as the
  // cursor, the next page would start after it and that doc would appear on neither page.
  if (more) list.pop_back();
  json rows = json::array();
  for (const auto& d : list) {
    rows.push_back({{"Path", d.Path},
                    {"Link", roomPath(page) + "/docs/" + pathEscape(d.Path)},
                    {"Version", d.Version},
                    {"Size", sizeText(d.Bytes)},
                    {"Actor", avatar(d.Actor)},
                    {"Ago", agoValue(d.TS, now)}});
  }
  page.Title = titled("Docs", page);
  page.Tab = "docs";
  // First and Next are empty strings when there is nowhere to go: First on the first page, Next on
  // the last.
  page.Data = {{"Docs", rows},
               {"None", rows.empty()},
               {"CanWrite", canPost(page)},
               {"Form", std::move(form)},
               {"NewAction", roomPath(page) + "/docs"},
               {"First", after.empty() ? "" : roomPath(page) + "/docs"},
               {"Next", more ? roomPath(page) + "/docs?after=" + queryEscape(list.back().Path) : ""}};
  return console.render(request, "docs", std::move(page));
}

http::Response docs(Console& console, http::Request& request, Page& page) {
  return drawDocs(console, request, page, {{"Path", ""}, {"Content", ""}, {"Open", false}});
}

// The doc routes end in {path...}, so a doc's path may itself contain slashes.
std::string docLink(const Page& page, const std::string& path) { return roomPath(page) + "/docs/" + pathEscape(path); }

// Creates a doc at a path that is not live (a live one is the store's conflict).
http::Response postNewDoc(Console& console, http::Request& request, Page& page) {
  if (!canPost(page)) throw Fail(403, "forbidden", "viewers cannot post");
  Form form(request);
  // The trimmed path is used for the write, the redrawn form and the redirect, so all three name
  // the same doc.
  std::string path(trimSpace(form.get("path")));
  std::string content = unixLines(form.get("content"));
  try {
    // No base version is given, which marks this as a creation rather than a new version.
    store::PutDoc(console.store(), *page.Me, path, typedJSON(content), std::nullopt, false);
  } catch (const std::exception& e) {
    page.Error = Console::userMessage(e);
    return drawDocs(console, request, page, {{"Path", path}, {"Content", content}, {"Open", true}});
  }
  return redirect(docLink(page, path) + "?done=saved");
}

// One line of a doc's or file's version history.
json versionRow(int64_t version, const std::string& actor, double ts, bool deleted, bool current) {
  // The link holds a query alone, which a browser resolves against the current address. That keeps
  // the path and lets the doc and the file page share this function.
  return {{"Version", version},
          {"Link", "?version=" + std::to_string(version)},
          {"Actor", avatar(actor)},
          {"When", timeValue(ts)},
          {"Deleted", deleted},
          {"Current", current}};
}

// What the new-version form of a doc page holds: the text and the version it is based on.
struct DocEdit {
  // The text as typed, which need not be valid JSON.
  std::string Content;
  // Sent back by the form as "base"; 0 where no version is known.
  int64_t Base = 0;
};

// The doc page of one version (none: the version could not be read, and the page shows the
// form alone); `edit` fills the new-version form, which is else the shown version's value.
http::Response drawDoc(Console& console, const http::Request& request, Page& page, const std::string& path,
                       const std::optional<store::Doc>& doc, std::optional<DocEdit> edit) {
  auto& st = console.store();
  // The history is an extra: if it cannot be read, the doc and its form are still drawn.
  auto history = orEmpty("doc history", [&] { return store::DocHistory(st, page.Room->ID, path, kHistoryShown); });
  double now = Now();
  json versions = json::array();
  for (const auto& v : history)
    versions.push_back(versionRow(v.Version, v.Actor, v.TS, v.Deleted, doc && v.Version == doc->Version));
  // For a deleted doc the text starts empty, but Base is still the deletion's version, so the next
  // write builds on it. Without a doc both are blank.
  if (!edit) edit = DocEdit{doc && !doc->Deleted ? pretty(doc->Data) : "", doc ? doc->Version : 0};
  // Stays null when no version could be read, which is how the template knows to show the form
  // alone.
  json shown = nullptr;
  if (doc) {
    shown = {{"Path", path},
             {"Version", doc->Version},
             {"Actor", avatar(doc->Actor)},
             {"Ago", agoValue(doc->TS, now)},
             {"Deleted", doc->Deleted},
             {"Content", doc->Deleted ? "" : pretty(doc->Data)}};
  }
  page.Title = titled(path, page);
  page.Tab = "docs";
  page.Data = {{"Path", path},
               {"Doc", shown},
               {"History", versions},
               {"Back", roomPath(page) + "/docs"},
               {"CanWrite", canPost(page)},
               {"Edit", {{"Content", edit->Content}, {"Base", edit->Base}}},
               {"Action", docLink(page, path)}};
  return console.render(request, "doc", std::move(page));
}

http::Response docPage(Console& console, http::Request& request, Page& page) {
  const std::string& path = request.param("path");
  // 0 stands for a request that names no version.
  int64_t version = server::queryInt(request, "version", 0);
  auto doc = store::GetDoc(console.store(), page.Room->ID, path, version);
  return drawDoc(console, request, page, path, doc, std::nullopt);
}

// Writes a new version based on the posted one. A refusal keeps the typed text; after a
// conflict the page shows the version that is now current and bases the form on it, so that
// sending again replaces it knowingly.
http::Response postDocVersion(Console& console, http::Request& request, Page& page) {
  if (!canPost(page)) throw Fail(403, "forbidden", "viewers cannot post");
  auto& st = console.store();
  const std::string& path = request.param("path");
  Form form(request);
  // Converted once, so the stored text and the text given back after a refusal have the same line
  // breaks.
  std::string content = unixLines(form.get("content"));
  std::optional<int64_t> base = parseInt(form.get("base"));
  try {
    store::PutDoc(st, *page.Me, path, typedJSON(content), base, false);
  } catch (const std::exception& e) {
    page.Error = Console::userMessage(e);
    // For refusals other than a conflict, such as bad JSON, the page keeps showing the version the
    // person was editing.
    int64_t shown = base.value_or(0);
    // Example: the form was based on version 3 and the refusal's extra data names version 5. Then
    // `shown` becomes 5, that version is drawn, and the form keeps the typed text with base 5. The
    // cast is needed because the catch takes any exception, but just Error has a code.
    if (const auto* refusal = dynamic_cast<const Error*>(&e); refusal && refusal->code() == "conflict") {
      // Both tests come before get: the extra data need not have the key, and get would throw for
      // a value that is no number.
      if (auto head = refusal->extra().find("version"); head != refusal->extra().end() && head->is_number_integer())
        shown = head->get<int64_t>();
    }
    std::optional<store::Doc> doc;
    try {
      doc = store::GetDoc(st, page.Room->ID, path, shown);
    } catch (const std::exception&) {
      // Nothing readable at that version: the form is shown alone.
    }
    // Takes the base from the version actually loaded, so the form never claims a version the page
    // is not showing; if none was loaded, the posted base stays.
    return drawDoc(console, request, page, path, doc, DocEdit{content, doc ? doc->Version : base.value_or(0)});
  }
  return redirect(docLink(page, path) + "?done=saved");
}

// ---- files

http::Response files(Console& console, http::Request& request, Page& page) {
  double now = Now();
  json rows = json::array();
  for (const auto& f : store::ListFiles(console.store(), page.Room->ID, "", false)) {
    // A file without a recorded size is listed with size 0.
    rows.push_back({{"Path", f.Path},
                    {"Link", roomPath(page) + "/files/" + pathEscape(f.Path)},
                    {"Version", f.Version},
                    {"Size", sizeText(f.Size.value_or(0))},
                    {"Actor", avatar(f.Actor)},
                    {"Ago", agoValue(f.TS, now)}});
  }
  page.Title = titled("Files", page);
  page.Tab = "files";
  page.Data = {{"Files", rows}, {"None", rows.empty()}};
  return console.render(request, "files", std::move(page));
}

// The blob's bytes from its chunk files in order; none when a chunk file cannot be read, so
// that a preview never shows part of a file as if it were all of it.
std::optional<std::string> readChunks(const store::ChunkFiles& files) {
  // Collects the whole blob in memory, so callers must check its size first, as fileText does.
  std::string out;
  for (const auto& path : files.paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  }
  return out;
}

// A file version's text, or why there is none.
struct FileText {
  enum State { Text, TooLarge, Binary, Missing };
  // The default makes an empty FileText mean Missing, which is what `return {}` in fileText relies
  // on.
  State state = Missing;
  std::string text;
};

FileText fileText(store::Store& st, int64_t room_id, const store::File& file) {
  // A version without a hash has no content; filePage shows such versions as deleted.
  if (!file.SHA) return {};
  // An unknown size is replaced by one byte over the limit, so it counts as too large and nothing
  // is read.
  if (file.Size.value_or(kPreviewBytes + 1) > kPreviewBytes) return {FileText::TooLarge, ""};
  try {
    auto bytes = readChunks(store::ResolveChunkFiles(st, room_id, *file.SHA));
    if (!bytes) return {};
    // Has to be noted before the bytes are moved away. previewText answers "" both for binary
    // content and for an empty file, and this flag tells them apart: an empty file is Text.
    bool empty = bytes->empty();
    std::string text = previewText(std::move(*bytes));
    if (text.empty() && !empty) return {FileText::Binary, ""};
    return {FileText::Text, std::move(text)};
  } catch (const std::exception& e) {
    Log("preview {}: {}", file.Path, e.what());
    return {};
  }
}

// Gives "" for an empty file as well as for each state other than Text, so HasPreview is false in
// all these cases.
std::string filePreview(store::Store& st, int64_t room_id, const store::File& file) {
  FileText t = fileText(st, room_id, file);
  return t.state == FileText::Text ? t.text : "";
}

// Why two versions cannot be compared; "" when both are text.
std::string cannotCompare(const FileText& older, const FileText& newer) {
  // One version is enough to rule the comparison out. The order decides which reason is shown when
  // the two differ: missing content first, then size, then binary. The size in the message is
  // written out, so it has to follow kPreviewBytes.
  auto either = [&](FileText::State s) { return older.state == s || newer.state == s; };
  if (either(FileText::Missing)) return "Part of this content is missing on the server, so it cannot be compared.";
  if (either(FileText::TooLarge)) return "Too large to compare: a version is larger than 256 KB.";
  if (either(FileText::Binary)) return "Binary content: there are no lines to compare.";
  return "";
}

// The "Compare" value of the file page: the shown version against the one before it.
json comparison(store::Store& st, int64_t room_id, const std::string& path, const store::File& newer) {
  // Takes the version numbers of a file to run without gaps, so the one before is simply one less.
  // Every early return leaves Lines empty and explains itself in Note; Added and Removed exist
  // just after a finished comparison.
  int64_t previous = newer.Version - 1;
  json out = {{"Against", previous}, {"Version", newer.Version}, {"Note", ""}, {"Lines", json::array()}};
  if (previous < 1) {
    out["Note"] = "This is the first version: there is nothing before it to compare with.";
    return out;
  }
  std::optional<store::File> older;
  try {
    older = store::GetFile(st, room_id, path, previous);
  } catch (const Error&) {
    out["Note"] = fmt::format("v{} deleted the file: there is nothing to compare with.", previous);
    return out;
  }
  // The older version comes first, here and in diffLines, which is what makes "removed" and
  // "added" point the right way.
  FileText a = fileText(st, room_id, *older), b = fileText(st, room_id, newer);
  if (std::string why = cannotCompare(a, b); !why.empty()) {
    out["Note"] = why;
    return out;
  }
  LineDiff diff = diffLines(a.text, b.text);
  // Must be tested before the empty list, or a diff that was given up could be announced as equal
  // versions.
  if (diff.too_large) {
    out["Note"] = fmt::format("Too large to compare: more than {} lines changed.", kDiffMaxEdits);
    return out;
  }
  if (diff.lines.empty()) {
    out["Note"] = "Both versions have the same lines.";
    return out;
  }
  json lines = json::array();
  for (const auto& l : diff.lines) {
    // Both tables are indexed by the line's kind, so their order must match the values of
    // DiffLine's kinds: same, removed, added, gap.
    static constexpr const char* kClass[] = {"same", "removed", "added", "gap"};
    static constexpr const char* kMark[] = {"", "−", "+", ""};
    lines.push_back({{"Class", kClass[l.kind]},
                     {"Mark", kMark[l.kind]},
                     {"Old", l.old_line ? json(l.old_line) : json("")},
                     {"New", l.new_line ? json(l.new_line) : json("")},
                     {"Text", l.kind == DiffLine::Gap ? fmt::format("… {} unchanged line(s)", l.skipped) : l.text}});
  }
  out["Lines"] = std::move(lines);
  out["Added"] = diff.added;
  out["Removed"] = diff.removed;
  return out;
}

// The name travels as a query value, which downloadBlob reads back as the name to offer.
std::string downloadLink(const Page& page, const std::string& sha, const std::string& name) {
  return roomPath(page) + "/download/" + sha + "?name=" + queryEscape(name);
}

http::Response filePage(Console& console, http::Request& request, Page& page) {
  auto& st = console.store();
  const std::string& path = request.param("path");
  int64_t version = server::queryInt(request, "version", 0);
  // Not guarded: without the file there is no page. The history below is an extra and may be
  // empty.
  auto file = store::GetFile(st, page.Room->ID, path, version);
  auto history = orEmpty("file history", [&] { return store::FileHistory(st, page.Room->ID, path, kHistoryShown); });
  std::string preview = filePreview(st, page.Room->ID, file);
  std::string name = afterLastSlash(path);
  double now = Now();
  json versions = json::array();
  for (const auto& v : history) {
    json row = versionRow(v.Version, v.Actor, v.TS, !v.SHA, v.Version == file.Version);
    // Left empty for a deletion, which has no content, and for version 1, which has no
    // predecessor. Version 4 gets "?version=4&compare=1", relative to the page like the version's
    // own link.
    row["Changes"] = v.SHA && v.Version > 1 ? fmt::format("?version={}&compare=1", v.Version) : "";
    versions.push_back(std::move(row));
  }
  json compare = nullptr;
  // Done on request alone, because it loads the content of two versions and computes their
  // differences.
  if (request.queryValue("compare").value_or("") == "1") compare = comparison(st, page.Room->ID, path, file);
  page.Title = titled(path, page);
  page.Tab = "files";
  // The Download name is the last part of the path, so "docs/plan.md" is saved as "plan.md".
  page.Data = {{"File",
                {{"Path", path},
                 {"Version", file.Version},
                 {"Size", sizeText(file.Size.value_or(0))},
                 {"Actor", avatar(file.Actor)},
                 {"Ago", agoValue(file.TS, now)},
                 {"Message", file.Message},
                 {"SHA", file.SHA.value_or("")},
                 {"Download", downloadLink(page, file.SHA.value_or(""), name)}}},
               {"History", versions},
               {"Compare", compare},
               {"Changes", file.Version > 1 ? fmt::format("?version={}&compare=1", file.Version) : ""},
               {"Previous", file.Version - 1},
               {"Preview", preview},
               {"HasPreview", !preview.empty()},
               {"Name", name},
               {"Back", roomPath(page) + "/files"}};
  return console.render(request, "file", std::move(page));
}

// ---- blobs

http::Response downloadBlob(Console& console, http::Request& request, Page& page) {
  auto files = store::ResolveChunkFiles(console.store(), page.Room->ID, request.param("ref"));
  // A chunk file lost from disk is found here, before a header is sent, so the answer is the
  // error page rather than a body that breaks off; one that goes missing later still cuts the
  // body short of its announced length.
  for (const auto& path : files.paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // The chunk's path goes to the log; the message for the person does not contain it.
      Log("download {}: chunk file {} is missing", files.blob.SHA, path);
      throw Fail(500, "missing_content", "part of this content is missing on the server");
    }
  }
  // Cleans the asked name before it is offered, or makes one from the hash when the query has
  // none.
  std::string name = downloadName(request.queryValue("name").value_or(""), files.blob.SHA, files.blob.Kind);
  return server::StreamBlob(files, server::BlobOffer{name});
}

http::Response blobs(Console& console, http::Request& request, Page& page) {
  double now = Now();
  json rows = json::array();
  for (const auto& b : store::Tags(console.store(), page.Room->ID, "")) {
    // A folder is stored as a tar archive, so its download name gets the ending: tag "site" is
    // saved as "site.tar", while a file's tag is used as it is.
    bool folder = b.Kind == "tar";
    rows.push_back({{"Tag", b.Tag},
                    {"Folder", folder},
                    {"Kind", folder ? "folder" : "file"},
                    {"Size", sizeText(b.Size)},
                    {"Actor", avatar(b.Actor)},
                    {"Ago", agoValue(b.TS, now)},
                    {"Download", downloadLink(page, b.SHA, folder ? b.Tag + ".tar" : b.Tag)}});
  }
  page.Title = titled("Blobs", page);
  page.Tab = "blobs";
  page.Data = {{"Tags", rows}, {"None", rows.empty()}, {"Used", sizeText(page.Room->UsedBytes)}, {"Quota", sizeText(page.Room->QuotaBytes)}};
  return console.render(request, "blobs", std::move(page));
}

// ---- locks

http::Response locks(Console& console, http::Request& request, Page& page) {
  json rows = json::array();
  for (const auto& l : store::Leases(console.store(), page.Room->ID, "")) {
    // CanRelease is for the template: the holder, matched by name, or a person who may moderate
    // sees the button. releaseLock does not read it and passes the Caller to the store.
    rows.push_back({{"Name", l.Name},
                    {"Holder", avatar(l.Holder)},
                    {"Since", timeValue(l.AcquiredAt)},
                    {"Until", timeValue(l.ExpiresAt)},
                    {"Note", l.Note},
                    {"CanRelease", page.Me->CanModerate() || l.Holder == page.Me->Name},
                    {"Confirm", "Release " + l.Name + "?"}});
  }
  page.Title = titled("Locks", page);
  page.Tab = "locks";
  page.Data = {{"Leases", rows}, {"None", rows.empty()}, {"Action", roomPath(page) + "/locks/release"}};
  return console.render(request, "locks", std::move(page));
}

http::Response releaseLock(Console& console, http::Request& request, Page& page) {
  // The lock is named in the form's body rather than in the path, so its name needs no escaping
  // for a route.
  store::Release(console.store(), *page.Me, Form(request).get("name"));
  return redirect(roomPath(page) + "/locks?done=released");
}

}  // namespace

std::string previewText(std::string bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Walks the text one character at a time, so "é" advances by two bytes.
    size_t n = utf8Length(bytes, i);
    // A length of 0 marks bytes that are no valid UTF-8, and stopping there also keeps the loop
    // from standing still. The zero byte needs its own test because it is valid UTF-8 yet a sign
    // of binary content.
    if (n == 0 || bytes[i] == '\0') return "";
    i += n;
  }
  return bytes;
}

std::string downloadName(std::string_view asked, std::string_view sha, std::string_view kind) {
  std::string name(asked);
  // Without an asked name, a tar blob is called by the first 12 characters of its hash plus
  // ".tar", any other blob by those 12 alone. An asked name gets no ending added.
  if (name.empty()) name = std::string(sha.substr(0, kNameDigits)) + (kind == "tar" ? ".tar" : "");
  // Quotes, backslashes and control characters could end or split a quoted header value, so each
  // becomes "_": a"b.txt turns into a_b.txt. The cast keeps UTF-8 bytes, which are negative as
  // signed char, from counting as control characters.
  for (char& c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return name;
}

// Call once the console exists and keep the console alive as long as its routes: each handler
// holds a reference to it.
void InstallContent(Console& console) {
  // Adapts a plain function to the console's handler type. The function pointer is captured by
  // value because `handler` is a parameter that is gone once this lambda returns.
  auto room = [&console](const std::string& pattern, http::Response (*handler)(Console&, http::Request&, Page&)) {
    console.HandleRoom(pattern, [&console, handler](http::Request& r, Page& page) { return handler(console, r, page); });
  };
  room("GET /r/{slug}/threads", threads);
  room("GET /r/{slug}/threads/{id}", threadPage);
  room("POST /r/{slug}/messages", postMessage);
  room("GET /r/{slug}/decisions", decisions);
  room("POST /r/{slug}/decisions", postProposal);
  room("POST /r/{slug}/decisions/{id}/vote", postVote);
  room("GET /r/{slug}/docs", docs);
  room("GET /r/{slug}/docs/{path...}", docPage);
  // A doc's text may be as long as the store keeps, and every byte may arrive as %XX.
  constexpr size_t kDocFormLimit = 3 * store::kMaxDocBytes + kFormBodyLimit;
  // Same adapter as `room`, but with the larger body limit as a third argument; the kFormBodyLimit
  // part of that sum leaves space for the fields besides the text.
  auto docForm = [&console](const std::string& pattern, http::Response (*handler)(Console&, http::Request&, Page&)) {
    console.HandleRoom(
        pattern, [&console, handler](http::Request& r, Page& page) { return handler(console, r, page); }, kDocFormLimit);
  };
  docForm("POST /r/{slug}/docs", postNewDoc);
  docForm("POST /r/{slug}/docs/{path...}", postDocVersion);
  room("GET /r/{slug}/files", files);
  room("GET /r/{slug}/files/{path...}", filePage);
  room("GET /r/{slug}/download/{ref...}", downloadBlob);
  room("GET /r/{slug}/blobs", blobs);
  room("GET /r/{slug}/locks", locks);
  room("POST /r/{slug}/locks/release", releaseLock);
}

}  // namespace kiv::web
