#pragma once
// Request budgets shared by the server, which enforces them, and the client, which keeps within
// them rather than be refused.
#include <algorithm>

namespace kiv {

// A token bucket: starts full with `burst`, refills at `per_second`, one request takes one token.
struct TokenRate {
  double per_second;
  double burst;

  // The tokens of a bucket that held `tokens` at second `last`, at second `now`.
  constexpr double refilled(double tokens, double last, double now) const {
    return std::min(burst, tokens + std::max(0.0, now - last) * per_second);
  }
};

// Each agent's requests through the API frame (chunk uploads and message sends alike).
inline constexpr TokenRate kAgentRequests{20, 60};

}  // namespace kiv
