#!/usr/bin/env bash
# Builds Tarnwick desktop into build/ and runs it.
#
# With a display the application simply runs until you quit it. Without one
# (or with --screenshot) it runs under Xvfb, waits until the page has
# rendered, saves a PNG screenshot of the window, quits the application
# cleanly with SIGTERM and prints where the screenshot is.
# TARNWICK_BUILD_DIR picks another build folder than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${TARNWICK_BUILD_DIR:-build}

if [ "${1:-}" != "--inner" ]; then
  bash scripts/deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target tarnwick tarnwick-server
  if [ -n "${DISPLAY:-}" ] && [ "${1:-}" != "--screenshot" ]; then
    exec "$build/tarnwick"
  fi
  if [ -z "${DISPLAY:-}" ]; then
    echo "No display: running under Xvfb (1920x1080) to take a screenshot"
    exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" --inner
  fi
fi

# From here on: a display exists and the build is done.
shot="$root/$build/tarnwick-screenshot.png"
work=$(mktemp -d)
log="$work/tarnwick.log"
app=""
cleanup() {
  if [ -n "$app" ] && kill -0 "$app" 2>/dev/null; then kill -TERM "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tarnwick" 2> >(tee "$log" >&2) &
app=$!

# The window exists once the start-up hook has said so.
for _ in $(seq 1 900); do
  grep -q "^Window created for " "$log" 2>/dev/null && break
  if ! kill -0 "$app" 2>/dev/null; then
    wait "$app" && status=0 || status=$?
    app=""
    echo "tarnwick ended during start-up with status $status" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "^Window created for " "$log" || { echo "tarnwick opened no window within 90 s" >&2; exit 1; }

window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$app" --name '^Tarnwick$' | head -n 1)
[ -n "$window" ] || { echo "the Tarnwick window did not appear" >&2; exit 1; }

# The page has loaded and rendered when two captures half a second apart are
# identical and not a single colour.
previous="$work/previous.png"
current="$work/current.png"
settled=""
for _ in $(seq 1 40); do
  sleep 0.5
  /usr/bin/import -window "$window" "$current" 2>/dev/null || continue
  colours=$(/usr/bin/convert "$current" -format '%k' info: 2>/dev/null || echo 1)
  if [ -f "$previous" ] && [ "$colours" -gt 1 ] &&
     /usr/bin/compare -metric AE "$previous" "$current" null: 2>/dev/null; then
    settled=yes
    break
  fi
  mv "$current" "$previous"
done
[ -n "$settled" ] || echo "the page kept changing; keeping the last capture" >&2
[ -f "$current" ] || mv "$previous" "$current"
mv "$current" "$shot"

kill -TERM "$app"
wait "$app" && status=0 || status=$?
app=""
echo "tarnwick quit with status $status"
echo "Screenshot of the window: $shot"
