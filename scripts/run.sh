#!/usr/bin/env bash
# Builds Tarnwick desktop into build/ and runs it.
#
# With a display the application simply runs until you quit it. Without one
# (or with --screenshot) it runs under Xvfb, waits until the page has
# rendered, saves a PNG screenshot of the window, quits the application
# cleanly with SIGTERM and prints where the screenshot is. When the page does
# not render within 30 s it says so, keeps no screenshot and fails.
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

# The page has rendered when the web view itself, below the menu bar, shows
# more than a blank view: at least 1 % of its pixels differ from its most
# common colour (its background). The menu bar alone never counts. It has
# settled when two captures half a second apart are the same.
rm -f "$shot"
previous="$work/previous.png"
current="$work/current.png"

# Row where the web view starts: the menu bar's colour runs down the window's
# right edge (clear of the menu's label) to the bar's bottom line.
view_top() {
  /usr/bin/convert "$1" -crop 1x120+$(($2 - 1))+0 +repage -depth 8 txt:- 2>/dev/null |
    awk 'NR > 1 { split($1, at, /[,:]/); if (NR == 2) bar = $3; else if ($3 != bar) { print at[2] + 1; exit } }'
}

# Per cent of the web view's pixels that differ from its most common colour.
view_drawn_percent() {
  local size width height top
  size=$(/usr/bin/convert "$1" -format '%w %h' info: 2>/dev/null) || return 1
  read -r width height <<<"$size"
  top=$(view_top "$1" "$width")
  [ -n "$top" ] && [ "$top" -lt "$height" ] || return 1
  /usr/bin/convert "$1" -crop "${width}x$((height - top))+0+$top" +repage -format %c histogram:info:- 2>/dev/null |
    awk -v total=$((width * (height - top))) '
      { n = $1 + 0; if (n > most) most = n }
      END { if (total > 0 && most > 0) printf "%.2f", (total - most) * 100 / total; else exit 1 }'
}

settled=""
drawn=""
same=""
for _ in $(seq 1 60); do
  sleep 0.5
  /usr/bin/import -window "$window" "$current" 2>/dev/null || continue
  drawn=$(view_drawn_percent "$current") || drawn=""
  same=""
  if [ -f "$previous" ] && /usr/bin/compare -metric AE "$previous" "$current" null: 2>/dev/null; then same=yes; fi
  if [ -n "$drawn" ] && awk -v p="$drawn" 'BEGIN { exit !(p >= 1) }' && [ -n "$same" ]; then
    settled=yes
    break
  fi
  mv "$current" "$previous"
done

if [ -n "$settled" ]; then
  mv "$current" "$shot"
else
  if [ -z "$drawn" ]; then
    why="no capture showed the web view below the menu bar"
  elif awk -v p="$drawn" 'BEGIN { exit !(p < 1) }'; then
    why="the web view below the menu bar stayed blank ($drawn % of it differs from its background, 1 % needed)"
  else
    why="the page kept changing between captures half a second apart"
  fi
  echo "Gave up waiting for the page after 30 s: $why. No screenshot was kept." >&2
fi

kill -TERM "$app"
wait "$app" && status=0 || status=$?
app=""
echo "tarnwick quit with status $status"
[ -n "$settled" ] || exit 1
echo "Screenshot of the window: $shot"
