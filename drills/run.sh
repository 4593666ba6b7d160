#!/usr/bin/env bash
# Runs the reliability drills against the real application. Not part of CI
# (they take a while); scripts/reliability runs them and records the figures
# in RELIABILITY.md.
#
#   drills/run.sh                 every drill at its default size
#   drills/run.sh start_quit flood  just these
#   drills/run.sh start_quit:10     with a size of their own (cycles / rounds)
#
# Builds build/tarnwick and build/tarnwick-server (TW_BUILD moves them) and,
# in build-drill/ (DRILL_BUILD), the drill helpers and the update drill's copy
# of the application. Each drill holds /tmp/tw-port-range.lock while it runs
# and gets an Xvfb of its own when there is no DISPLAY. Output of each drill
# goes to build-drill/results/<drill>.txt as well. Exits non-zero when any
# drill failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export TW_BUILD=${TW_BUILD:-$root/build}
drill_build=${DRILL_BUILD:-$root/build-drill}
export FEED_PORT=${FEED_PORT:-18573}
all=(start_quit kill_restart range_full flood update account two_accounts single_instance system_update)
wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all[@]}")

if [ ! -x "$TW_BUILD/tarnwick" ] || [ ! -x "$TW_BUILD/tarnwick-server" ]; then
  cmake -S . -B "$TW_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$TW_BUILD" --target tarnwick tarnwick-server

export DRILL_KEY_DIR=$drill_build/drill-key
if [ ! -f "$DRILL_KEY_DIR/key.sec" ]; then
  mkdir -p "$DRILL_KEY_DIR"
  minisign -G -W -p "$DRILL_KEY_DIR/key.pub" -s "$DRILL_KEY_DIR/key.sec" >/dev/null </dev/null
fi
cmake -S drills -B "$drill_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_UPDATER_PUBKEY="$(base64 -w0 "$DRILL_KEY_DIR/key.pub")" \
  -DTARNWICK_UPDATER_ENDPOINT="http://127.0.0.1:$FEED_PORT/tarnwick/latest.json" \
  -DTARNWICK_UPDATER_INSECURE_TRANSPORT=ON -DTARNWICK_SYSTEM_INSTALL=ON >/dev/null
cmake --build "$drill_build" --target drill_helpers tarnwick tarnwick-server
export DRILL_HELPERS=$drill_build/helpers
export UPDATE_TARNWICK=$drill_build/tarnwick

mkdir -p "$drill_build/results"
failed=()
for spec in "${wanted[@]}"; do
  name=${spec%%:*}
  size=()
  [[ $spec == *:* ]] && size=("${spec#*:}")
  if [ ! -f "drills/$name.sh" ]; then
    echo "no drill $name (have: ${all[*]})" >&2
    exit 2
  fi
  start=$SECONDS
  cmd=(bash "drills/$name.sh" "${size[@]}")
  # -noreset: an X server that resets when its last client leaves refuses
  # connections for a moment, which a start right after a quit can meet.
  [ -z "${DISPLAY:-}" ] && cmd=(xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "${cmd[@]}")
  status=0
  flock /tmp/tw-port-range.lock "${cmd[@]}" 2>&1 | tee "$drill_build/results/$name.txt" || status=$?
  echo "SECONDS $name $((SECONDS - start))" >>"$drill_build/results/$name.txt"
  [ $status -eq 0 ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "drills failed: ${failed[*]}"
  exit 1
fi
echo "every drill passed"
