#!/usr/bin/env bash
# A hostile page floods the bridge with 10,000 calls (random names and
# argument shapes, oversized strings, JSON nested 10,000 deep, calls past the
# size and depth limits, fetches of channels that are not open, request
# bodies that once crashed the engine). Every call must be answered, a
# list_servers probe must keep being answered meanwhile (and within 250 ms
# while a 100 MB call is refused), and the application must still quit
# cleanly.
#   drills/flood.sh [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-2}
drill_init flood
app=$DRILL_DIR/app
drill_install_page "$app" flood.html
for ((r = 0; r < rounds; r++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  drill_start_loaded "$app" "$r"
  fd_before=$(drill_fd_count "$APP_PID")
  rss_before=$(ps -o rss= -p "$APP_PID")
  touch "$app/go.txt"
  drill_wait_log "$app/report.jsonl" '"event":"flooded"' 600 "$APP_PID" || drill_fail "round $r: the flood did not finish"
  line=$(grep '"event":"flooded"' "$app/report.jsonl")
  echo "  round $r: $line"
  drill_count "round $r calls answered" "$(grep -o '"answered":[0-9]*' <<<"$line" | cut -d: -f2) of $(grep -o '"calls":[0-9]*' <<<"$line" | cut -d: -f2)"
  drill_count "round $r worst probe wait ms" "$(grep -o '"maxProbeMs":[0-9]*' <<<"$line" | cut -d: -f2)"
  drill_count "round $r fds before / after" "$fd_before / $(drill_fd_count "$APP_PID")"
  drill_count "round $r RSS KiB before / after" "$rss_before / $(ps -o rss= -p "$APP_PID")"
  grep -qF '"calls":10000,"answered":10000,' <<<"$line" || drill_fail "round $r: not every call was answered"
  grep -qF '"unreachable":0,' <<<"$line" || drill_fail "round $r: calls that never reached the application"
  listed_before=$(grep '"event":"loaded"' "$app/report.jsonl" | grep -o '"listed":\[[0-9,]*\]')
  grep -qF "$listed_before" <<<"$line" || drill_fail "round $r: the registry changed"
  probe=$(grep -o '"maxProbeMs":[0-9]*' <<<"$line" | cut -d: -f2)
  [ "${probe:-999999}" -le 5000 ] || drill_fail "round $r: a probe waited ${probe} ms"
  huge=$(grep -o '"hugeProbeMs":[0-9]*' <<<"$line" | cut -d: -f2)
  drill_count "round $r worst probe wait ms while a 100 MB call is refused" "$huge"
  [ "${huge:-999999}" -le 250 ] || drill_fail "round $r: a probe waited ${huge} ms while a 100 MB call was refused"
  grep -qF '"hugeRefusal":"the call is larger than 16 MiB"' <<<"$line" || drill_fail "round $r: the 100 MB call was not refused by its size"
  kill -0 "$APP_PID" 2>/dev/null || drill_fail "round $r: the application died"
  drill_quit_ok window "$APP_PID" "${DRILL_WIN:-0}" "round $r"
done
drill_finish
