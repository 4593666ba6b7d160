// Repeated runs on a shared, busy machine and their summaries. Any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace tw::bench {

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of ours[i] / peer[i] over runs taken in pairs, one right after
// the other: a load that comes and goes during the benchmark then weighs on
// both halves of a pair alike and stays out of the ratio, where the ratio of
// the two medians would take it in. Pairs with a peer of 0 are left out.
inline double median_of_ratios(const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.size() && i < peer.size(); ++i)
    if (peer[i] > 0) r.push_back(ours[i] / peer[i]);
  return median(std::move(r));
}

// Both medians and the median of the pairs' ratios.
struct Paired {
  double ours = 0, peer = 0, ratio = 0;
  int runs = 0;
};

// Runs `ours` and `peer` (each giving one measurement) `runs` times in
// pairs, the one that goes first taking turns, so neither always meets a
// machine just warmed or just disturbed by the other.
inline Paired run_in_pairs(int runs, const std::function<double()>& ours, const std::function<double()>& peer) {
  std::vector<double> o, p;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      o.push_back(ours());
      p.push_back(peer());
    } else {
      p.push_back(peer());
      o.push_back(ours());
    }
  }
  return {median(o), median(p), median_of_ratios(o, p), runs};
}

}  // namespace tw::bench
