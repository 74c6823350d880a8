/*
 * Builds the digest of what happened in a room since an actor's cursor and then moves the cursor
 * to the head it read. Resume gathers everything inside one read callback: summarise condenses the
 * events, and the inbox, open proposals, leases and online actors are added as they stand now. The
 * cursor is written afterwards in a separate transaction, and not at all for a peek. toJSONValue
 * and toJSONText give the same digest as a JSON value and as text written directly.
 */
#include "store/resume.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "store/events.hpp"
#include "store/json_text.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Subjects in the order they first appeared, each with the summary of its latest event.
class Changed {
 public:
  void put(const std::string& subject, nlohmann::json summary) {
    // index_ holds each subject's position in entries_. For events on a, b and a again, the second
    // a overwrites entry 0, so the order stays a, b and the total is 2.
    auto [it, fresh] = index_.try_emplace(subject, entries_.size());
    if (fresh) entries_.push_back(std::move(summary));
    else entries_[it->second] = std::move(summary);
  }
  int64_t total() const { return static_cast<int64_t>(entries_.size()); }
  // The last kResumeList subjects, still in first-appearance order.
  std::vector<nlohmann::json> last() const {
    // The size is tested first because the subtraction is unsigned and would wrap on a short list.
    // Three subjects too many means the first three are skipped.
    size_t skip = entries_.size() > kResumeList ? entries_.size() - kResumeList : 0;
    return {entries_.begin() + static_cast<std::ptrdiff_t>(skip), entries_.end()};
  }

 private:
  std::map<std::string, size_t> index_;
  std::vector<nlohmann::json> entries_;
};

// A missing key gives null, and so does a payload that is not an object, since find then returns
// end().
nlohmann::json member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it == payload.end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json pathSummary(const Event& e, const std::string& deleted_kind) {
  return {{"path", e.Subject}, {"version", member(e.Payload, "version")}, {"actor", e.Actor},
          {"deleted", e.Kind == deleted_kind}};
}

// The kinds of event that the digest lists by subject, payload or recipients; of the others
// it only counts those that others caused.
bool summarised(std::string_view kind) {
  // Payloads are decoded for these kinds only, so a kind whose payload summarise starts to use has
  // to be added here as well.
  return kind.starts_with("doc.") || kind.starts_with("file.") || kind == "blob.tagged" ||
         kind == "proposal.closed" || kind == "lease.expired";
}

// Steps 1 to 5 of a digest: the walk over the events after the cursor.
void summarise(Digest& d, std::vector<LoggedEvent>& events, const std::string& me) {
  Changed docs, files, tags;
  std::vector<nlohmann::json> closed;
  for (LoggedEvent& logged : events) {
    const Event& e = logged.event;
    // Skipped before the count, so the caller's own events appear neither in Events nor in any
    // list.
    if (e.Actor == me) continue;
    ++d.Events;
    // Must come before the branches that read the payload; e refers to the same event and so sees
    // the decoded value.
    if (summarised(e.Kind)) logged.decodePayload();
    if (e.Kind.starts_with("doc.")) {
      docs.put(e.Subject, pathSummary(e, "doc.deleted"));
    } else if (e.Kind.starts_with("file.")) {
      files.put(e.Subject, pathSummary(e, "file.deleted"));
    } else if (e.Kind == "blob.tagged") {
      tags.put(e.Subject, {{"tag", e.Subject}, {"size", member(e.Payload, "size")}, {"actor", e.Actor}});
    } else if (e.Kind == "proposal.closed") {
      // Needs no merging by subject as docs do, because closeProposal emits this event once per
      // proposal.
      closed.push_back(e.Payload);
    } else if (e.Kind == "lease.expired" &&
               std::find(e.Recipients.begin(), e.Recipients.end(), me) != e.Recipients.end()) {
      // An expired lease that does not name the caller among its recipients only adds to the event
      // count.
      d.Expired.push_back(e.Subject);
    }
  }
  d.Docs = docs.last();
  // Totals count distinct subjects before the cut, so a reader can tell that the list is
  // shortened: five edits of one doc add 1.
  d.DocsTotal = docs.total();
  d.Files = files.last();
  d.FilesTotal = files.total();
  d.Tags = tags.last();
  size_t skip = closed.size() > kResumeList ? closed.size() - kResumeList : 0;
  d.Closed.assign(closed.begin() + static_cast<std::ptrdiff_t>(skip), closed.end());
}

bool votedBy(const Proposal& p, const std::string& name) { return p.Votes.contains(name); }

bool lists(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <class T>
nlohmann::json records(const std::vector<T>& items) {
  // Starts as an array, so that an empty list gives [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(toJSONValue(item));
  return out;
}

}  // namespace

// A field added here also belongs in toJSONText, which spells out the same keys by hand.
nlohmann::json toJSONValue(const Digest& d) {
  return {{"since", d.Since},
          {"since_ts", d.SinceTS},
          {"head", d.Head},
          {"events", d.Events},
          {"room", d.Room},
          {"rules", d.Rules},
          {"online", records(d.Online)},
          {"unread", d.Unread},
          {"messages", records(d.Messages)},
          {"votes_needed", records(d.VotesNeeded)},
          {"closed_proposals", d.Closed},
          {"docs", d.Docs},
          {"docs_total", d.DocsTotal},
          {"files", d.Files},
          {"files_total", d.FilesTotal},
          {"tags", d.Tags},
          {"leases_mine", records(d.LeasesMine)},
          {"leases_others", records(d.LeasesOther)},
          {"expired", d.Expired}};
}

// Writes the keys in alphabetical order, the order in which nlohmann's default object type keeps
// them, so a new key goes in at its sorted place. Messages are written straight from their structs
// by writeJSON, without a JSON value for each.
std::string toJSONText(const Digest& d) {
  JsonText out;
  size_t size = 1024;
  // An estimate that spares regrowing the buffer: 10 messages of 500 bytes reserve 1024 + 10 * 660
  // = 7624 bytes.
  for (const auto& m : d.Messages) size += m.Body.size() + 160;
  out.reserve(size);
  auto values = [&](const std::vector<nlohmann::json>& list) {
    out.open('[');
    for (const auto& v : list) out.value(v);
    out.close(']');
  };
  auto each = [&](const auto& items) {
    out.open('[');
    for (const auto& item : items) out.value(toJSONValue(item));
    out.close(']');
  };
  out.open('{').key("closed_proposals");
  values(d.Closed);
  out.key("docs");
  values(d.Docs);
  out.key("docs_total").num(d.DocsTotal).key("events").num(d.Events).key("expired").strings(d.Expired);
  out.key("files");
  values(d.Files);
  out.key("files_total").num(d.FilesTotal).key("head").num(d.Head).key("leases_mine");
  each(d.LeasesMine);
  out.key("leases_others");
  each(d.LeasesOther);
  out.key("messages").open('[');
  for (const auto& m : d.Messages) writeJSON(out, m);
  out.close(']').key("online");
  each(d.Online);
  out.key("room").str(d.Room).key("rules").str(d.Rules).key("since").num(d.Since).key("since_ts").num(d.SinceTS);
  out.key("tags");
  values(d.Tags);
  out.key("unread").num(d.Unread).key("votes_needed");
  each(d.VotesNeeded);
  out.close('}');
  return out.take();
}

Digest Resume(Store& store, const Caller& caller, bool peek) {
  Digest d = store.Read([&](Q& q) {
    Digest d;
    d.Room = caller.Room;
    // An actor without a cursor starts at 0, so the first digest reaches back to the room's
    // beginning.
    d.Since = q.one<int64_t>("SELECT seq FROM cursors WHERE actor_id=?", caller.ActorID).value_or(0);
    d.Head = q.one<int64_t>("SELECT max(seq) FROM events WHERE room_id=?", caller.RoomID).value_or(0);
    d.SinceTS = q.one<double>("SELECT ts FROM events WHERE seq=? AND room_id=?", d.Since, caller.RoomID).value_or(0);
    d.Rules = q.one<std::string>("SELECT rules FROM rooms WHERE id=?", caller.RoomID).value_or("");
    auto events = LoggedEventsSince(q, caller.RoomID, d.Since, kResumeEvents, summarised);
    summarise(d, events, caller.Name);
    // Online, Proposals and Leases take the store and not q; the first two call store.Read
    // themselves, so this callback depends on reads being allowed to nest.
    for (auto& p : Online(store, caller.RoomID))
      if (p.Name != caller.Name) d.Online.push_back(std::move(p));
    InboxResult inbox = inboxPage(q, caller, kInboxPage);
    d.Unread = inbox.Unread;
    d.Messages = std::move(inbox.Messages);
    // Sees only the 50 newest open proposals, the limit of the shared reader.
    for (auto& p : Proposals(store, caller.RoomID, "open"))
      if (lists(p.Voters, caller.Name) && !votedBy(p, caller.Name)) d.VotesNeeded.push_back(std::move(p));
    for (auto& lease : Leases(store, caller.RoomID, "")) {
      // The caller's own leases are all listed, while those of others stop at kResumeList.
      if (lease.Holder == caller.Name) d.LeasesMine.push_back(std::move(lease));
      else if (d.LeasesOther.size() < kResumeList) d.LeasesOther.push_back(std::move(lease));
    }
    return d;
  });
  // With nothing new no write transaction is opened. Events that arrive after the read have a seq
  // above d.Head, so they stay for the next digest. If the cursor has meanwhile reached 55, a
  // digest with head 50 leaves it there.
  if (!peek && d.Head > d.Since) {
    // Forward only: a slower digest read earlier never takes the cursor back.
    store.Write([&](Tx& tx) {
      tx.exec(
          "INSERT INTO cursors(actor_id, seq) VALUES (?1, ?2)"
          " ON CONFLICT(actor_id) DO UPDATE SET seq=excluded.seq WHERE excluded.seq>cursors.seq",
          caller.ActorID, d.Head);
    });
  }
  return d;
}

}  // namespace kiv::store
