#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan, UBSan) into build-fuzz/
# and runs each for a fixed number of runs, starting from its corpus in
# fuzz/corpus/<target>/.
#
#   bash fuzz/run.sh            CI-short: 10000 runs a target, corpora untouched
#   bash fuzz/run.sh 500000     longer: new finds are merged into fuzz/corpus/
#
# Exits non-zero when a target fails; its crashing input is kept in
# build-fuzz/artifacts/. FUZZ_BUILD_DIR moves the build, FUZZ_MAX_SECONDS caps
# the time of one target (default: none for long runs, 120 s for CI-short).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

short_runs=10000
runs=${1:-$short_runs}
if ! [[ $runs =~ ^[0-9]+$ ]] || [ "$runs" -eq 0 ]; then
  echo "usage: fuzz/run.sh [runs]" >&2
  exit 2
fi
keep=0
[ $# -ge 1 ] && keep=1
max_seconds=${FUZZ_MAX_SECONDS:-$([ $keep = 1 ] && echo 0 || echo 120)}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

# The code generator of the configuration runs during the build with ASan in
# it; its leaks at exit are of no interest here.
export ASAN_OPTIONS=detect_leaks=0
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" --target fuzzers

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
failed=()
for exe in "$build"/fuzzers/*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  corpus=$root/fuzz/corpus/$name
  mkdir -p "$corpus"
  # New finds of a short run go to a scratch folder, so CI leaves the tree as it was.
  scratch=$(mktemp -d)
  start=$(date +%s)
  status=0
  "$exe" -runs="$runs" -max_total_time="$max_seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
    "$scratch" "$corpus" >"$build/$name.log" 2>&1 || status=$?
  if [ $status -eq 0 ] && [ $keep = 1 ]; then
    "$exe" -merge=1 "$corpus" "$scratch" >>"$build/$name.log" 2>&1 || status=$?
  fi
  rm -rf "$scratch"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || echo '?')
  if [ $status -eq 0 ]; then
    echo "fuzz $name: ok, $execs runs in $(($(date +%s) - start)) s"
  else
    echo "fuzz $name: FAILED (status $status), log $build/$name.log"
    tail -n 40 "$build/$name.log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target passed"
