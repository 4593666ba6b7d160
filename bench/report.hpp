// The one line per figure that scripts/bench gathers into BENCHMARKS.md, printed
// by every benchmark beside its own human-readable table:
//
//   BENCH<TAB>key<TAB>ours<TAB>ours-value<TAB>peer<TAB>peer-value<TAB>unit<TAB>runs
//
// `key` names the figure across runs (a later run is compared with the
// baseline by it), so keep keys stable. The ratio is always ours / peer in
// the given unit, so for times and memory lower is better. Values are printed
// with enough digits to compare ratios to a percent. Main thread only.
#pragma once

#include <cstdio>
#include <string>

namespace tw::bench {

inline void report(const std::string& key, const std::string& ours, double ours_value, const std::string& peer,
                   double peer_value, const std::string& unit, const std::string& runs) {
  std::printf("BENCH\t%s\t%s\t%.6g\t%s\t%.6g\t%s\t%s\n", key.c_str(), ours.c_str(), ours_value, peer.c_str(),
              peer_value, unit.c_str(), runs.c_str());
  std::fflush(stdout);
}

}  // namespace tw::bench
