#!/usr/bin/env bash
# An interrupted update, driven from the application's own page through the
# update commands: the download connection is cut mid-body, then the body
# comes corrupted, then a good archive meets a full disk while it is
# unpacked beside the installed bundle (the bundle's parent folder a tmpfs
# with 2 MiB to spare where one can be mounted, else a file-size limit).
# After each round the installed bundle must be byte for byte what it was,
# and neither the install's folders beside it nor anything in the temporary
# folder may be left.
#
# Needs the drills' build of tarnwick (UPDATE_TARNWICK), whose updater trusts
# DRILL_KEY_DIR/key.pub and asks http://127.0.0.1:FEED_PORT/tarnwick/latest.json.
#   drills/update.sh [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-3}
: "${UPDATE_TARNWICK:?}" "${DRILL_KEY_DIR:?}" "${FEED_PORT:?}"
drill_init update
app=$DRILL_DIR/app
TARNWICK=$UPDATE_TARNWICK drill_install_page "$app" update.html

# The release: one top-level folder with an 8 MiB file that packs small.
feed=$DRILL_DIR/feed
mkdir -p "$feed/release/Tarnwick"
head -c $((8 << 20)) /dev/zero >"$feed/release/Tarnwick/payload.bin"
echo "9.9.9" >"$feed/release/Tarnwick/VERSION"
tar -C "$feed/release" -czf "$feed/bundle.tar.gz" Tarnwick
minisign -S -s "$DRILL_KEY_DIR/key.sec" -m "$feed/bundle.tar.gz" -x "$feed/bundle.tar.gz.minisig" >/dev/null </dev/null
sig=$(base64 -w0 "$feed/bundle.tar.gz.minisig")
platform="linux-$(uname -m)"
printf '{"version":"v9.9.9","notes":"drill","pub_date":"2024-01-01T00:00:00Z","platforms":{"%s":{"url":"http://127.0.0.1:%s/bundle.tar.gz","signature":"%s"}}}\n' \
  "$platform" "$FEED_PORT" "$sig" >"$feed/latest.json"

snapshot() {
  (cd "$app" && find . -type f ! -name report.jsonl ! -name app.log ! -name go.txt -print0 | sort -z |
    xargs -0 sha256sum)
}
before=$(snapshot)

# The install unpacks beside the bundle, so the bundle moves onto a tmpfs
# just big enough for it and 2 MiB more.
limit_mode=tmpfs
mkdir -p "$DRILL_DIR/tmpfs"
if mount -t tmpfs -o size=$(($(du -sk "$app" | cut -f1) + 2048))k tmpfs "$DRILL_DIR/tmpfs" 2>/dev/null; then
  cp -a "$app" "$DRILL_DIR/tmpfs/app"
  rm -rf "$app"
  app=$DRILL_DIR/tmpfs/app
else
  limit_mode=rlimit
fi
[ "$(snapshot)" = "$before" ] || drill_fail "the bundle changed when it moved onto the tmpfs"
parent=$(dirname "$app")
tmp=$DRILL_DIR/tmp
mkdir -p "$tmp"
drill_count "disk full by" "$limit_mode"

for ((r = 0; r < rounds; r++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  rm -f "$feed/feed.log" "$app/report.jsonl"
  "$DRILL_HELPERS/drill_update_feed" "$FEED_PORT" "$feed" &
  feed_pid=$!
  DRILL_PIDS+=("$feed_pid")
  if [ $limit_mode = tmpfs ]; then
    drill_start "$app" TMPDIR="$tmp"
  else
    # An ignored SIGXFSZ survives exec, so writes past the limit fail with
    # EFBIG instead of killing the application.
    : >"$app/app.log"
    (cd "$app" && trap '' XFSZ && ulimit -f 2048 && TMPDIR=$tmp exec ./tarnwick >>"$app/app.log" 2>&1) &
    APP_PID=$!
    DRILL_PIDS+=("$APP_PID")
  fi
  win=$(drill_wait_window "$APP_PID" 90) || drill_fail "round $r: no window"
  if ! drill_wait_log "$app/report.jsonl" '"event":"done"' 180 "$APP_PID"; then
    drill_fail "round $r: the page did not finish ($(tail -c 600 "$app/report.jsonl" 2>/dev/null))"
  fi
  sed 's/^/    /' "$app/report.jsonl"
  for step in cut corrupt diskfull; do
    drill_count "round $r $step" "$(grep -F "\"event\":\"$step\"" "$app/report.jsonl" | grep -o '"error":"[^"]*' | cut -c10- | cut -c1-110)"
  done
  grep -qF '"refusal":"Command plugin:updater|check not allowed by ACL"' "$app/report.jsonl" ||
    drill_fail "round $r: the remote page was not refused the update check"
  grep -qF '"event":"checked","version":"9.9.9"' "$app/report.jsonl" || drill_fail "round $r: no update found"
  for step in cut corrupt diskfull; do
    grep -qF "\"event\":\"$step\",\"ok\":false" "$app/report.jsonl" || drill_fail "round $r: $step did not fail"
  done
  grep -F '"event":"diskfull"' "$app/report.jsonl" | grep -qiE 'space|too large|EFBIG|ENOSPC' ||
    drill_fail "round $r: the unpacking did not fail for lack of space"
  [ "$(grep -c '^/bundle.tar.gz' "$feed/feed.log")" -eq 3 ] || drill_fail "round $r: not three archive requests"
  [ "$(snapshot)" = "$before" ] || drill_fail "round $r: the installed bundle changed"
  left=$(ls -A "$parent" | grep -E '^\.app\.update-' | tr '\n' ' ')
  [ -z "$left" ] || drill_fail "round $r: install folders left beside the bundle: $left"
  [ -z "$(ls -A "$tmp")" ] || drill_fail "round $r: temporary files left: $(ls -A "$tmp" | tr '\n' ' ')"
  kill -0 "$APP_PID" 2>/dev/null || drill_fail "round $r: the application died"
  drill_quit_ok ctrl-q "$APP_PID" "${win:-0}" "round $r"
  kill -TERM "$feed_pid"
  drill_wait_exit "$feed_pid" 10
done
drill_count "bundle intact after every round" "$([ "$(snapshot)" = "$before" ] && echo yes || echo no)"
drill_finish
