#!/usr/bin/env bash
# Builds everything into build/ and runs every test through ctest. Exits non-zero on any failure.
#
# A second stage then builds the tests again into build-asan/ with ASan and
# UBSan, runs the unit and integration tests there, and gives every fuzz
# target a CI-short run (fuzz/run.sh). TW_SKIP_SANITIZE=1 leaves it out.
# Arguments go to the first stage's ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/deps.sh
stage_start=$(date +%s)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
cd build
# Window tests need an X display; without one they share a private Xvfb.
status=0
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j2 "$@" || status=$?
else
  ctest --output-on-failure -j2 "$@" || status=$?
fi
cd "$root"
echo "stage tests: $(($(date +%s) - stage_start)) s, status $status"
if [ "${TW_SKIP_SANITIZE:-0}" = 1 ]; then
  exit $status
fi

# Sanitizer stage. The page-in-a-window tests (the shell's GUI tests, the
# launcher page in WebKit, the whole application end to end) and the release
# packaging tests run only in the first stage: under ASan the engine's start-up
# eats their time budgets and their timing checks fail for that alone (seen:
# a GUI test's tick count), and the code of ours they reach is the code the
# unit and integration tests drive here with real processes and sockets. Leak reports from the
# toolkit libraries are suppressed by library name (tests/sanitizers/).
stage_start=$(date +%s)
sanitize_status=0
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizers/ubsan.supp
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON >/dev/null
# The configuration generator runs under ASan during the build.
# Only what the tests need: the benchmarks are left out.
ASAN_OPTIONS=detect_leaks=0 cmake --build build-asan --target tests/all tarnwick tarnwick-server
sanitize_exclude='^ShellGui\.|^server\.LauncherPage\.|^tw_app_(e2e|inherit|window|single_instance|bridge)_test$|^release_script_test$|^macos_bundle_test$|^install_test$'
cd build-asan
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -j2 -E "$sanitize_exclude" || sanitize_status=$?
else
  ctest --output-on-failure -j2 -E "$sanitize_exclude" || sanitize_status=$?
fi
cd "$root"
echo "stage sanitizers: $(($(date +%s) - stage_start)) s, status $sanitize_status"

stage_start=$(date +%s)
fuzz_status=0
(unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; bash fuzz/run.sh) || fuzz_status=$?
echo "stage fuzz: $(($(date +%s) - stage_start)) s, status $fuzz_status"

if [ $status -ne 0 ] || [ $sanitize_status -ne 0 ] || [ $fuzz_status -ne 0 ]; then
  exit 1
fi
