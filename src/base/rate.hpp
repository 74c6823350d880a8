#pragma once
// Request budgets shared by the server, which enforces them, and the client, which keeps within
// them rather than be refused.

namespace kiv {

// A token bucket: starts full with `burst`, refills at `per_second`, one request takes one token.
struct TokenRate {
  double per_second;
  double burst;
};

// Each agent's requests through the API frame (chunk uploads and message sends alike).
inline constexpr TokenRate kAgentRequests{20, 60};

}  // namespace kiv
