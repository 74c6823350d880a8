#pragma once
// Proposals and votes: a member asks a question with a few options, the voters pick one each
// (and may change their pick while it is open), and the proposal closes when every voter has
// voted or, after its deadline, on the next tick. The outcome is a plain plurality.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace kiv::store {

// At most this many proposals per listing, and per tick closed.
inline constexpr int kProposalPage = 50;

struct Vote {
  std::string Choice;
  std::string Comment;
};

struct Proposal {
  int64_t ID = 0;
  std::string Proposer;
  std::string Title;
  std::string Body;
  std::vector<std::string> Options;
  std::vector<std::string> Voters;
  std::map<std::string, Vote> Votes;
  double Deadline = 0;
  std::string DocPath;
  std::string Default;
  std::string State;  // "open" or "closed"
  std::string Outcome;
  double TS = 0;
};
nlohmann::json toJSONValue(const Proposal& p);

// Opens a proposal. No options means accept/reject; a deadline of 0 means two hours; no
// voters (or only "all") means every actor of the room but the proposer.
Proposal Propose(Store& store, const Caller& caller, const std::string& title, const std::string& body,
                 std::vector<std::string> options, const std::vector<std::string>& voters, double deadline_s,
                 const std::string& doc_path, const std::string& default_option);

// The room's proposals in the state ("all" for every state), newest first, at most 50.
std::vector<Proposal> Proposals(Store& store, int64_t room_id, const std::string& state);

// The shared reader: proposals under the SQL condition, newest first, at most 50, with votes.
template <class... A>
std::vector<Proposal> proposals(Q& q, const std::string& condition, const A&... args);

// Records the caller's vote (replacing an earlier one) and, when every voter has voted,
// closes the proposal in the same transaction. Gives the proposal as it now stands.
Proposal CastVote(Store& store, const Caller& caller, int64_t id, const std::string& choice,
                  const std::string& comment);

// Closes the proposal if it is still open: outcome, the decision doc when it names one, and
// "proposal.closed". False when another transaction had already closed it (nothing written).
bool closeProposal(Tx& tx, int64_t room_id, Proposal& p);

// Closes open proposals whose deadline has passed, each in its own transaction; the first
// failure stops the pass and is thrown.
void CloseDueProposals(Store& store);

// --- implementation of the template reader

Proposal scanProposal(Rows& rows);
void readVotes(Q& q, std::vector<Proposal>& list);
inline constexpr char kProposalColumns[] =
    "SELECT id, proposer, title, body, options, voters, deadline, doc_path, default_option, state, outcome, ts "
    "FROM proposals WHERE ";

template <class... A>
std::vector<Proposal> proposals(Q& q, const std::string& condition, const A&... args) {
  std::vector<Proposal> out;
  {
    auto rows = q.query(std::string(kProposalColumns) + condition + " ORDER BY id DESC LIMIT 50", args...);
    while (rows.next()) out.push_back(scanProposal(rows));
  }
  readVotes(q, out);
  return out;
}

}  // namespace kiv::store
