#!/usr/bin/env bash
# Builds the update mechanism's libFuzzer targets with clang (outside the main
# gcc build) and runs each for a bounded time. Not part of CI.
#   bash fuzz/run-update.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="build-fuzz-update"
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Iupdate -Isrc -I.)
core=(update/semver.cpp update/rfc3339.cpp update/manifest.cpp update/url.cpp update/minisign.cpp)
libs=($(pkg-config --libs libcurl libsodium))
for target in manifest minisign semver; do
  echo "== building ${target}_fuzz"
  clang++ "${flags[@]}" "fuzz/update/${target}_fuzz.cpp" "${core[@]}" "${libs[@]}" -o "$out/${target}_fuzz"
  mkdir -p "$out/corpus-$target"
  echo "== running ${target}_fuzz for ${seconds}s"
  "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$out/${target}-" "$out/corpus-$target"
done
echo "== no crash in any target"
