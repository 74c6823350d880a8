#include "server/web/content.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sys/stat.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/api/frame.hpp"
#include "server/download.hpp"
#include "server/web/funcs.hpp"
#include "store/content.hpp"
#include "store/delivery.hpp"
#include "store/docs.hpp"
#include "store/error.hpp"
#include "store/files.hpp"
#include "store/leases.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"
#include "store/proposals.hpp"

namespace kiv::web {

namespace {

using nlohmann::json;

constexpr int64_t kThreadsShown = 50;
constexpr size_t kThreadBodyChars = 180;
constexpr int64_t kHistoryShown = 30;
// Docs on one page of the Docs tab, in path order.
constexpr int64_t kDocsShown = 50;
constexpr size_t kNameDigits = 12;

std::string roomPath(const Page& page) { return "/r/" + pathEscape(page.Room->Slug); }

bool canPost(const Page& page) { return page.Me->Role != "viewer"; }

std::string titled(std::string_view what, const Page& page) { return fmt::format("{} · {}", what, page.Room->Name); }

// "all" for a message to everybody, else the names.
std::string recipients(const std::vector<std::string>& to) {
  std::vector<std::string> names;
  for (const auto& n : to) names.push_back(n == "*" ? "all" : n);
  return join(names, ", ");
}

std::string afterLastSlash(std::string_view path) {
  size_t cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// A list page's failure-tolerant extra: an empty list, with a log line, when it cannot be read.
template <typename F>
auto orEmpty(const char* what, F read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    Log("{}: {}", what, e.what());
    return {};
  }
}

json messageValue(const store::Message& m, const Page& page, double now) {
  return {{"ID", m.ID},
          {"Anchor", "m" + std::to_string(m.ID)},
          {"From", avatar(m.From)},
          {"Mine", m.From == page.Me->Name},
          {"Kind", m.Kind},
          {"To", recipients(m.To)},
          {"Clock", clock(m.TS, now)},
          {"Body", m.Body}};
}

// Each reader's step under a message, as far as the person may see them.
json marksValue(const std::vector<store::Delivery>& readers, double now) {
  static const std::map<std::string, std::string> words = {
      {"sent", "sent"}, {"delivered", "delivered"}, {"read", "read"}, {"acked", "acknowledged"}};
  json out = json::array();
  for (const auto& d : readers) {
    std::string state = d.State();
    double at = d.AckedAt ? *d.AckedAt : d.ReadAt ? *d.ReadAt : d.DeliveredAt ? *d.DeliveredAt : d.SentAt;
    out.push_back({{"Reader", d.Reader}, {"State", state}, {"Word", words.at(state)}, {"When", clock(at, now)}});
  }
  return out;
}

// ---- threads

http::Response threads(Console& console, http::Request& request, Page& page) {
  auto& st = console.store();
  double now = Now();
  auto list = store::Threads(st, page.Room->ID, kThreadsShown);
  auto who = orEmpty("who", [&] { return store::Who(st, page.Room->ID); });
  json rows = json::array();
  for (const auto& t : list) {
    std::string speakers = t.Speakers;
    for (size_t at = speakers.find(','); at != std::string::npos; at = speakers.find(',', at + 2))
      speakers.replace(at, 1, ", ");
    json row = {{"ID", t.ID},
                {"Link", roomPath(page) + "/threads/" + std::to_string(t.ID)},
                {"Count", t.Count},
                {"Speakers", speakers},
                {"Ago", ago(t.LastTS, now)},
                {"From", nullptr}};
    if (t.First) {
      row["From"] = avatar(t.First->From);
      row["Kind"] = t.First->Kind;
      row["To"] = recipients(t.First->To);
      row["Body"] = shortText(t.First->Body, kThreadBodyChars);
    }
    rows.push_back(std::move(row));
  }
  json suggest = json::array({"@all"});
  for (const auto& p : who) suggest.push_back("@" + p.Name);
  page.Title = titled("Threads", page);
  page.Tab = "threads";
  page.Data = {{"Threads", rows}, {"None", rows.empty()}, {"Suggest", suggest}, {"CanPost", canPost(page)}, {"Action", roomPath(page) + "/messages"}};
  return console.render(request, "threads", std::move(page));
}

http::Response threadPage(Console& console, http::Request& request, Page& page) {
  int64_t id = server::pathID(request);
  auto messages = store::Thread(console.store(), *page.Me, id, true);
  double now = Now();
  json rows = json::array();
  for (const auto& m : messages) {
    json row = messageValue(m, page, now);
    row["Marks"] = marksValue(orEmpty("delivery", [&] { return store::DeliveryFor(console.store(), *page.Me, m); }), now);
    row["HasMarks"] = !row["Marks"].empty();
    rows.push_back(std::move(row));
  }
  page.Title = titled("Thread", page);
  page.Tab = "threads";
  page.Data = {{"Messages", rows},
               {"Thread", id},
               {"ReplyTo", messages.back().ID},
               {"ReplyTarget", "@" + messages.front().From},
               {"CanPost", canPost(page)},
               {"Back", roomPath(page) + "/threads"},
               {"Action", roomPath(page) + "/messages"}};
  return console.render(request, "thread", std::move(page));
}

http::Response postMessage(Console& console, http::Request& request, Page& page) {
  if (!canPost(page)) throw Fail(403, "forbidden", "viewers cannot post");
  Form form(request);
  std::optional<int64_t> reply_to = parseInt(form.get("reply_to"));
  std::vector<std::string> to;
  std::string piece;
  for (char c : form.get("to") + ",") {
    if (c == ',' || isSpace(static_cast<unsigned char>(c))) {
      if (!piece.empty()) to.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  std::string kind = form.get("kind");
  if (kind.empty()) kind = "note";
  std::string body(trimSpace(form.get("body")));
  auto sent = store::Send(console.store(), *page.Me, to, body, kind, reply_to);
  return redirect(fmt::format("{}/threads/{}#m{}", roomPath(page), sent.Thread, sent.ID));
}

// ---- decisions

json proposalValue(const store::Proposal& p, const Page& page, double now) {
  json rows = json::array();
  for (const auto& row : tally(p)) rows.push_back(toJSONValue(row));
  json votes = json::array();
  for (const auto& [voter, vote] : p.Votes)
    votes.push_back({{"Voter", avatar(voter)}, {"Choice", vote.Choice}, {"Comment", vote.Comment}});
  bool open = p.State == "open";
  bool voter = std::find(p.Voters.begin(), p.Voters.end(), page.Me->Name) != p.Voters.end();
  json options = json::array();
  for (const auto& o : p.Options) options.push_back(o);
  return {{"ID", p.ID},
          {"Anchor", "p" + std::to_string(p.ID)},
          {"Title", p.Title},
          {"Proposer", avatar(p.Proposer)},
          {"Ago", ago(p.TS, now)},
          {"DocPath", p.DocPath},
          {"DocLink", p.DocPath.empty() ? "" : roomPath(page) + "/docs/" + pathEscape(p.DocPath)},
          {"Closed", !open},
          {"Outcome", p.Outcome},
          {"Closes", clock(p.Deadline, now)},
          {"Body", p.Body},
          {"Tally", rows},
          {"Votes", votes},
          {"NoVotes", votes.empty()},
          {"Voters", join(p.Voters, ", ")},
          {"Options", options},
          {"CanVote", open && voter},
          {"Action", fmt::format("{}/decisions/{}/vote", roomPath(page), p.ID)}};
}

http::Response decisions(Console& console, http::Request& request, Page& page) {
  double now = Now();
  json list = json::array();
  for (const auto& p : store::Proposals(console.store(), page.Room->ID, "all"))
    list.push_back(proposalValue(p, page, now));
  page.Title = titled("Decisions", page);
  page.Tab = "decisions";
  page.Data = {{"Proposals", list}, {"None", list.empty()}};
  return console.render(request, "decisions", std::move(page));
}

http::Response postVote(Console& console, http::Request& request, Page& page) {
  int64_t id = server::pathID(request);
  Form form(request);
  store::CastVote(console.store(), *page.Me, id, form.get("choice"), std::string(trimSpace(form.get("comment"))));
  return redirect(fmt::format("{}/decisions?done=voted#p{}", roomPath(page), id));
}

// ---- docs

http::Response docs(Console& console, http::Request& request, Page& page) {
  double now = Now();
  std::string after = request.queryValue("after").value_or("");
  auto list = store::DocsAfter(console.store(), page.Room->ID, after, kDocsShown + 1);
  bool more = static_cast<int64_t>(list.size()) > kDocsShown;
  if (more) list.pop_back();
  json rows = json::array();
  for (const auto& d : list) {
    rows.push_back({{"Path", d.Path},
                    {"Link", roomPath(page) + "/docs/" + pathEscape(d.Path)},
                    {"Version", d.Version},
                    {"Size", sizeText(d.Bytes)},
                    {"Actor", avatar(d.Actor)},
                    {"Ago", ago(d.TS, now)}});
  }
  page.Title = titled("Docs", page);
  page.Tab = "docs";
  page.Data = {{"Docs", rows},
               {"None", rows.empty()},
               {"First", after.empty() ? "" : roomPath(page) + "/docs"},
               {"Next", more ? roomPath(page) + "/docs?after=" + queryEscape(list.back().Path) : ""}};
  return console.render(request, "docs", std::move(page));
}

// One line of a doc's or file's version history.
json versionRow(int64_t version, const std::string& actor, double ts, bool deleted, bool current, double now) {
  return {{"Version", version},
          {"Link", "?version=" + std::to_string(version)},
          {"Actor", avatar(actor)},
          {"Clock", clock(ts, now)},
          {"Deleted", deleted},
          {"Current", current}};
}

http::Response docPage(Console& console, http::Request& request, Page& page) {
  auto& st = console.store();
  const std::string& path = request.param("path");
  int64_t version = server::queryInt(request, "version", 0);
  auto doc = store::GetDoc(st, page.Room->ID, path, version);
  auto history = orEmpty("doc history", [&] { return store::DocHistory(st, page.Room->ID, path, kHistoryShown); });
  double now = Now();
  json versions = json::array();
  for (const auto& v : history)
    versions.push_back(versionRow(v.Version, v.Actor, v.TS, v.Deleted, v.Version == doc.Version, now));
  page.Title = titled(path, page);
  page.Tab = "docs";
  page.Data = {{"Doc",
                {{"Path", path},
                 {"Version", doc.Version},
                 {"Actor", avatar(doc.Actor)},
                 {"Ago", ago(doc.TS, now)},
                 {"Deleted", doc.Deleted},
                 {"Content", doc.Deleted ? "" : pretty(doc.Data)}}},
               {"History", versions},
               {"Back", roomPath(page) + "/docs"}};
  return console.render(request, "doc", std::move(page));
}

// ---- files

http::Response files(Console& console, http::Request& request, Page& page) {
  double now = Now();
  json rows = json::array();
  for (const auto& f : store::ListFiles(console.store(), page.Room->ID, "", false)) {
    rows.push_back({{"Path", f.Path},
                    {"Link", roomPath(page) + "/files/" + pathEscape(f.Path)},
                    {"Version", f.Version},
                    {"Size", sizeText(f.Size.value_or(0))},
                    {"Actor", avatar(f.Actor)},
                    {"Ago", ago(f.TS, now)}});
  }
  page.Title = titled("Files", page);
  page.Tab = "files";
  page.Data = {{"Files", rows}, {"None", rows.empty()}};
  return console.render(request, "files", std::move(page));
}

// The blob's bytes from its chunk files in order; none when a chunk file cannot be read, so
// that a preview never shows part of a file as if it were all of it.
std::optional<std::string> readChunks(const store::ChunkFiles& files) {
  std::string out;
  for (const auto& path : files.paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
  }
  return out;
}

std::string filePreview(store::Store& st, int64_t room_id, const store::File& file) {
  if (!file.SHA || file.Size.value_or(kPreviewBytes + 1) > kPreviewBytes) return "";
  try {
    auto bytes = readChunks(store::ResolveChunkFiles(st, room_id, *file.SHA));
    return bytes ? previewText(std::move(*bytes)) : "";
  } catch (const std::exception& e) {
    Log("preview {}: {}", file.Path, e.what());
    return "";
  }
}

std::string downloadLink(const Page& page, const std::string& sha, const std::string& name) {
  return roomPath(page) + "/download/" + sha + "?name=" + queryEscape(name);
}

http::Response filePage(Console& console, http::Request& request, Page& page) {
  auto& st = console.store();
  const std::string& path = request.param("path");
  int64_t version = server::queryInt(request, "version", 0);
  auto file = store::GetFile(st, page.Room->ID, path, version);
  auto history = orEmpty("file history", [&] { return store::FileHistory(st, page.Room->ID, path, kHistoryShown); });
  std::string preview = filePreview(st, page.Room->ID, file);
  std::string name = afterLastSlash(path);
  double now = Now();
  json versions = json::array();
  for (const auto& v : history)
    versions.push_back(versionRow(v.Version, v.Actor, v.TS, !v.SHA, v.Version == file.Version, now));
  page.Title = titled(path, page);
  page.Tab = "files";
  page.Data = {{"File",
                {{"Path", path},
                 {"Version", file.Version},
                 {"Size", sizeText(file.Size.value_or(0))},
                 {"Actor", avatar(file.Actor)},
                 {"Ago", ago(file.TS, now)},
                 {"Message", file.Message},
                 {"SHA", file.SHA.value_or("")},
                 {"Download", downloadLink(page, file.SHA.value_or(""), name)}}},
               {"History", versions},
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
      Log("download {}: chunk file {} is missing", files.blob.SHA, path);
      throw Fail(500, "missing_content", "part of this content is missing on the server");
    }
  }
  std::string name = downloadName(request.queryValue("name").value_or(""), files.blob.SHA, files.blob.Kind);
  return server::StreamBlob(files, server::BlobOffer{name});
}

http::Response blobs(Console& console, http::Request& request, Page& page) {
  double now = Now();
  json rows = json::array();
  for (const auto& b : store::Tags(console.store(), page.Room->ID, "")) {
    bool folder = b.Kind == "tar";
    rows.push_back({{"Tag", b.Tag},
                    {"Folder", folder},
                    {"Kind", folder ? "folder" : "file"},
                    {"Size", sizeText(b.Size)},
                    {"Actor", avatar(b.Actor)},
                    {"Ago", ago(b.TS, now)},
                    {"Download", downloadLink(page, b.SHA, folder ? b.Tag + ".tar" : b.Tag)}});
  }
  page.Title = titled("Blobs", page);
  page.Tab = "blobs";
  page.Data = {{"Tags", rows}, {"None", rows.empty()}, {"Used", sizeText(page.Room->UsedBytes)}, {"Quota", sizeText(page.Room->QuotaBytes)}};
  return console.render(request, "blobs", std::move(page));
}

// ---- locks

http::Response locks(Console& console, http::Request& request, Page& page) {
  double now = Now();
  json rows = json::array();
  for (const auto& l : store::Leases(console.store(), page.Room->ID, "")) {
    rows.push_back({{"Name", l.Name},
                    {"Holder", avatar(l.Holder)},
                    {"Since", clock(l.AcquiredAt, now)},
                    {"Until", clock(l.ExpiresAt, now)},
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
  store::Release(console.store(), *page.Me, Form(request).get("name"));
  return redirect(roomPath(page) + "/locks?done=released");
}

}  // namespace

std::string previewText(std::string bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8Length(bytes, i);
    if (n == 0 || bytes[i] == '\0') return "";
    i += n;
  }
  return bytes;
}

std::string downloadName(std::string_view asked, std::string_view sha, std::string_view kind) {
  std::string name(asked);
  if (name.empty()) name = std::string(sha.substr(0, kNameDigits)) + (kind == "tar" ? ".tar" : "");
  for (char& c : name)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return name;
}

void InstallContent(Console& console) {
  auto room = [&console](const std::string& pattern, http::Response (*handler)(Console&, http::Request&, Page&)) {
    console.HandleRoom(pattern, [&console, handler](http::Request& r, Page& page) { return handler(console, r, page); });
  };
  room("GET /r/{slug}/threads", threads);
  room("GET /r/{slug}/threads/{id}", threadPage);
  room("POST /r/{slug}/messages", postMessage);
  room("GET /r/{slug}/decisions", decisions);
  room("POST /r/{slug}/decisions/{id}/vote", postVote);
  room("GET /r/{slug}/docs", docs);
  room("GET /r/{slug}/docs/{path...}", docPage);
  room("GET /r/{slug}/files", files);
  room("GET /r/{slug}/files/{path...}", filePage);
  room("GET /r/{slug}/download/{ref...}", downloadBlob);
  room("GET /r/{slug}/blobs", blobs);
  room("GET /r/{slug}/locks", locks);
  room("POST /r/{slug}/locks/release", releaseLock);
}

}  // namespace kiv::web
