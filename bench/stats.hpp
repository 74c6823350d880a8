#pragma once
// Order statistics of the samples a benchmark collects.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace kiv::bench {

// The value below which the fraction q (0..1) of the samples lie (nearest rank); 0 when empty.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(rank, samples.size() - 1)];
}

inline double median(const std::vector<double>& samples) { return quantile(samples, 0.5); }

}  // namespace kiv::bench
