// The one line per figure that scripts/bench gathers into BENCHMARKS.md, printed
// by every benchmark beside its own human-readable table:
//
//   BENCH<TAB>key<TAB>ours<TAB>ours-value<TAB>peer<TAB>peer-value<TAB>unit<TAB>runs<TAB>ratio
//
// `key` names the figure across runs (a later run is compared with the
// baseline by it), so keep keys stable. The ratio is ours / peer in the given
// unit, so for times and memory lower is better: the median of the paired
// runs' ratios where the runs came in pairs (stats.hpp), else the ratio of
// the two values. Values are printed with enough digits to compare ratios to
// a percent. Main thread only.
#pragma once

#include <cstdio>
#include <string>

namespace tw::bench {

// `ratio` below 0: ours_value / peer_value.
inline void report(const std::string& key, const std::string& ours, double ours_value, const std::string& peer,
                   double peer_value, const std::string& unit, const std::string& runs, double ratio = -1) {
  if (ratio < 0) ratio = peer_value > 0 ? ours_value / peer_value : 0;
  std::printf("BENCH\t%s\t%s\t%.6g\t%s\t%.6g\t%s\t%s\t%.6g\n", key.c_str(), ours.c_str(), ours_value,
              peer.c_str(), peer_value, unit.c_str(), runs.c_str(), ratio);
  std::fflush(stdout);
}

}  // namespace tw::bench
