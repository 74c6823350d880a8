/*
 * Stores proposals and their votes, and settles each proposal once. Propose checks its input and
 * writes the open row; CastVote adds or replaces a vote and calls closeProposal when no voter is
 * left, while CloseDueProposals calls it for those past their deadline. Options and voters are
 * JSON lists in the proposal's row, but votes have rows of their own, which readVotes must load
 * before an outcome is worked out. Each change and its event share one write transaction.
 */
#include "store/proposals.hpp"

#include <algorithm>
#include <optional>

#include "store/docs.hpp"
#include "store/error.hpp"
#include "store/messages.hpp"
#include "store/presence.hpp"
#include "store/util.hpp"

namespace kiv::store {

namespace {

// Titles and bodies over their limits are refused, whereas a long comment is cut to kMaxComment
// and the vote still counts.
constexpr size_t kMaxTitle = 200;
constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxComment = 1000;
constexpr size_t kCommentPreview = 160;  // characters
constexpr double kDefaultDeadline = 7200;
constexpr double kMaxDeadline = 604800;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Takes off one leading @ at most, so that "@all" and "all" mean the same to Propose.
std::string unAt(const std::string& name) { return name.starts_with("@") ? name.substr(1) : name; }

// The default voters leave the proposer out, so the name is added here for the proposer to hear of
// votes and of the closing.
std::vector<std::string> audience(const Proposal& p) {
  std::vector<std::string> out = p.Voters;
  out.push_back(p.Proposer);
  return out;
}

std::string subject(const Proposal& p) { return "proposal:" + std::to_string(p.ID); }

// Counts the votes per option and keeps the highest count while walking the options. Counts of 2,
// 2 and 1 end in "no-consensus"; 1, 1 and 2 give the third option, because a new highest count
// clears the earlier tie.
std::string outcomeOf(const Proposal& p) {
  std::map<std::string, int> counts;
  for (const auto& [voter, vote] : p.Votes) ++counts[vote.Choice];
  int best = 0;
  std::string leader;
  bool tie = false;
  for (const auto& option : p.Options) {
    // An option nobody chose is added with count 0; the n > 0 test below keeps such options from
    // counting as tied.
    int n = counts[option];
    if (n > best) {
      best = n;
      leader = option;
      tie = false;
    } else if (n == best && n > 0) {
      tie = true;
    }
  }
  // The default stands in only when no vote was cast; a tie does not fall back to it.
  if (best > 0) return tie ? "no-consensus" : leader;
  return p.Default.empty() ? "no-votes" : p.Default;
}

nlohmann::json votesJSON(const Proposal& p) {
  // Starts as an object, so that a proposal without votes gives {} and not null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [voter, vote] : p.Votes) out[voter] = {{"choice", vote.Choice}, {"comment", vote.Comment}};
  return out;
}

}  // namespace

nlohmann::json toJSONValue(const Proposal& p) {
  return {{"id", p.ID},           {"proposer", p.Proposer}, {"title", p.Title},     {"body", p.Body},
          {"options", p.Options}, {"voters", p.Voters},     {"votes", votesJSON(p)}, {"deadline", p.Deadline},
          {"doc_path", p.DocPath}, {"default", p.Default},  {"state", p.State},     {"outcome", p.Outcome},
          {"ts", p.TS}};
}

// The column numbers follow the order of kProposalColumns, so the two must change together. Votes
// stay empty until readVotes fills them.
Proposal scanProposal(Rows& rows) {
  Proposal p;
  p.ID = rows.i64(0);
  p.Proposer = rows.text(1);
  p.Title = rows.text(2);
  p.Body = rows.text(3);
  p.Options = fromJSONList(rows.text(4));
  p.Voters = fromJSONList(rows.text(5));
  p.Deadline = rows.real(6);
  p.DocPath = rows.text(7);
  p.Default = rows.text(8);
  p.State = rows.text(9);
  p.Outcome = rows.text(10);
  p.TS = rows.real(11);
  return p;
}

// Runs one query per proposal, so a full listing of 50 costs 51 queries with its own. The template
// reader calls it after its row cursor has gone out of scope.
void readVotes(Q& q, std::vector<Proposal>& list) {
  for (auto& p : list) {
    auto rows = q.query("SELECT voter, choice, comment FROM votes WHERE proposal_id=?", p.ID);
    while (rows.next()) p.Votes[rows.text(0)] = Vote{rows.text(1), rows.text(2)};
  }
}

Proposal Propose(Store& store, const Caller& caller, const std::string& title, const std::string& body,
                 std::vector<std::string> options, const std::vector<std::string>& voters, double deadline_s,
                 const std::string& doc_path, const std::string& default_option) {
  require(!title.empty() && title.size() <= kMaxTitle && body.size() <= kMaxBody, 400, "bad_value",
          "a title of 1 to 200 characters and a body of at most {} bytes", kMaxBody);
  checkText(title + "\n" + body, "proposal");
  // Filled in before the checks below, so a default of "accept" is valid even when the caller
  // names no options.
  if (options.empty()) options = {"accept", "reject"};
  // Duplicates show as a shorter list: yes, no, yes shrinks from 3 to 2 and is refused.
  require(options.size() >= 2 && options.size() <= 10 && uniqueSorted(options).size() == options.size(), 400,
          "bad_options", "2 to 10 distinct options");
  for (const auto& option : options)
    require(matches(patterns().option, option), 400, "bad_options",
            "options use letters, digits and ._:/+- (up to 40)");
  require(default_option.empty() || contains(options, default_option), 400, "bad_default",
          "the default must be one of the options");
  // Only an exact 0 asks for the default; 0.5 or a negative number fails the range check that
  // follows.
  if (deadline_s == 0) deadline_s = kDefaultDeadline;
  require(deadline_s >= 1 && deadline_s <= kMaxDeadline, 400, "bad_deadline",
          "the deadline must be 1 s to 7 days away");
  if (!doc_path.empty()) checkPath(doc_path);

  return store.Write([&](Tx& tx) {
    Proposal p;
    // "all" has this meaning only as the sole entry; in a longer list it goes to resolve like any
    // other name.
    if (voters.empty() || (voters.size() == 1 && unAt(voters[0]) == "all")) {
      for (const auto& name : actorNames(tx, caller.RoomID))
        if (name != caller.Name) p.Voters.push_back(name);
    } else {
      p.Voters = resolve(tx, caller.RoomID, voters, false);
    }
    // Reached, for example, when the proposer is the only actor in the room and names no voters.
    require(!p.Voters.empty(), 400, "bad_voters", "nobody to vote");
    // Taken once, so the deadline lies exactly deadline_s after the stored creation time.
    double now = Now();
    p.Proposer = caller.Name;
    p.Title = title;
    p.Body = body;
    p.Options = options;
    p.Deadline = now + deadline_s;
    p.DocPath = doc_path;
    p.Default = default_option;
    p.State = "open";
    p.TS = now;
    tx.exec(
        "INSERT INTO proposals(room_id, proposer, title, body, options, voters, deadline, doc_path, default_option, "
        "state, outcome, ts) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
        caller.RoomID, p.Proposer, p.Title, p.Body, toJSON(p.Options), toJSON(p.Voters), p.Deadline, p.DocPath,
        p.Default, p.State, p.Outcome, p.TS);
    // Must be set before Emit, because subject builds "proposal:" and the number from it.
    p.ID = tx.lastId();
    tx.Emit(caller.RoomID, p.Proposer, "proposal.new", subject(p), p.Voters,
            {{"id", p.ID}, {"title", p.Title}, {"options", p.Options}, {"deadline", p.Deadline}});
    return p;
  });
}

std::vector<Proposal> Proposals(Store& store, int64_t room_id, const std::string& state) {
  return store.Read([&](Q& q) {
    if (state == "all") return proposals(q, "room_id=?", room_id);
    // The open ones with the state written out: bound, SQLite weighs the value against the
    // partial index of open proposals and so prepares the statement again at every call.
    if (state == "open") return proposals(q, "room_id=? AND state='open'", room_id);
    // The state is not checked, so an unknown one matches no row and gives an empty list.
    return proposals(q, "room_id=? AND state=?", room_id, state);
  });
}

Proposal CastVote(Store& store, const Caller& caller, int64_t id, const std::string& choice,
                  const std::string& comment) {
  checkText(comment, "comment");
  return store.Write([&](Tx& tx) {
    // The room is part of the condition, so a proposal of another room looks like one that does
    // not exist.
    auto found = proposals(tx, "id=? AND room_id=?", id, caller.RoomID);
    if (found.empty()) throw Fail(404, "not_found", "no proposal {}", id);
    Proposal p = std::move(found.front());
    // Only the state decides, not the deadline: a vote cast after the deadline still counts until
    // the tick closes the proposal.
    if (p.State != "open") throw Fail(409, "closed", "proposal {} is closed: {}", id, p.Outcome);
    require(contains(p.Voters, caller.Name), 403, "forbidden", "you are not a voter on this proposal");
    if (!contains(p.Options, choice)) {
      std::string list;
      for (const auto& option : p.Options) list += (list.empty() ? "" : ", ") + option;
      throw Fail(400, "bad_choice", "choose one of {}", list);
    }
    Vote vote{choice, cutUTF8(comment, kMaxComment)};
    tx.exec(
        "INSERT INTO votes(proposal_id, voter, choice, comment, ts) VALUES (?,?,?,?,?) "
        "ON CONFLICT(proposal_id, voter) DO UPDATE SET choice=excluded.choice, comment=excluded.comment, "
        "ts=excluded.ts",
        p.ID, caller.Name, vote.Choice, vote.Comment, Now());
    tx.Emit(caller.RoomID, caller.Name, "proposal.vote", subject(p), audience(p),
            {{"id", p.ID}, {"title", p.Title}, {"choice", choice}, {"comment", firstChars(comment, kCommentPreview)}});
    // The proposal was read before the insert, so the new vote is put in by hand; without it the
    // count below and the outcome would miss it.
    p.Votes[caller.Name] = std::move(vote);
    // Counts voters who have a vote, not votes cast. With three voters, a second vote by the same
    // person leaves the count where it was, and the third person's first vote closes the proposal.
    size_t voted = std::count_if(p.Voters.begin(), p.Voters.end(),
                                 [&](const std::string& v) { return p.Votes.count(v) > 0; });
    if (voted >= p.Voters.size()) closeProposal(tx, caller.RoomID, p);
    return p;
  });
}

// Works from the votes held in p, so the caller must have loaded them in this same transaction. On
// false, p is left unchanged.
bool closeProposal(Tx& tx, int64_t room_id, Proposal& p) {
  std::string outcome = outcomeOf(p);
  // Conditional on the stored state, so that a last vote and the tick that race for the same
  // proposal close it once.
  if (tx.exec("UPDATE proposals SET state='closed', outcome=? WHERE id=? AND state='open'", outcome, p.ID) == 0)
    return false;
  p.State = "closed";
  p.Outcome = outcome;
  if (!p.DocPath.empty()) {
    nlohmann::json decision = {{"proposal", p.ID},        {"title", p.Title}, {"outcome", outcome},
                               {"votes", votesJSON(p)}, {"closed_at", Now()}};
    // Written in the closing transaction, so the decision doc and the closed state belong
    // together.
    writeDoc(tx, room_id, "kiv", p.DocPath, toJSON(decision), std::nullopt, true);
  }
  tx.Emit(room_id, "kiv", "proposal.closed", subject(p), audience(p),
          {{"id", p.ID}, {"title", p.Title}, {"outcome", outcome}});
  return true;
}

void CloseDueProposals(Store& store) {
  // Looks across all rooms but gets at most 50, the newest first; the remaining ones wait for a
  // later tick, when these are no longer open.
  auto due = store.Read([&](Q& q) { return proposals(q, "state='open' AND deadline < ?", Now()); });
  for (const auto& stale : due) {
    store.Write([&](Tx& tx) {
      // Re-read inside the transaction: votes cast since the listing count, and a proposal
      // that a last vote closed meanwhile is left alone.
      auto room = tx.one<int64_t>("SELECT room_id FROM proposals WHERE id=?", stale.ID);
      auto fresh = proposals(tx, "id=? AND state='open'", stale.ID);
      // Leaves the lambda only, so the loop goes on with the next proposal.
      if (!room || fresh.empty()) return;
      closeProposal(tx, *room, fresh.front());
    });
  }
}

}  // namespace kiv::store
