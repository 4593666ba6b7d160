#!/usr/bin/env bash
# A page starts sessions until the range is full: the UI server holds 8100,
# 99 sessions take 8101-8199 and the 100th call must get the no-free-port
# text (a port that another process holds meanwhile is counted and allowed
# for). Quitting must stop all 100 servers. The application's open file
# descriptors are counted before the first call and with the range full.
#   drills/range_full.sh [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-2}
drill_init range_full
app=$DRILL_DIR/app
drill_install_page "$app" range_full.html
want_error="No free port in 8100-8200; close some sessions and retry"
for ((r = 0; r < rounds; r++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  drill_start_loaded "$app" "$r"
  sleep 1
  fd_before=$(drill_fd_count "$APP_PID")
  touch "$app/go.txt"
  if ! drill_wait_log "$app/report.jsonl" '"event":"filled"' 600 "$APP_PID"; then
    drill_fail "round $r: the page did not finish filling the range"
  fi
  sleep 1
  fd_full=$(drill_fd_count "$APP_PID")
  # The refused call itself scans the whole full range: 100 skip lines.
  skipped=$(($(grep -c "is in use by another process — skipping" "$app/app.log") - 100))
  [ $skipped -ge 0 ] || skipped=0
  drill_count "round $r ports held by others during the fill" "$skipped"
  servers=$(drill_port_holders | wc -l)
  line=$(grep '"event":"filled"' "$app/report.jsonl")
  echo "  round $r: $line"
  drill_count "round $r calls until refused" "$(grep -o '"calls":[0-9]*' <<<"$line" | cut -d: -f2)"
  drill_count "round $r sessions started" "$(grep -o '"started":[0-9]*' <<<"$line" | cut -d: -f2)"
  drill_count "round $r fds before / with the range full" "$fd_before / $fd_full"
  drill_count "round $r servers listening" "$servers"
  # A port another process holds during the fill (other test runs on this
  # machine use the range too) is skipped, and one call fewer succeeds.
  free=$((99 - skipped))
  grep -qF "\"calls\":$((free + 1))," <<<"$line" || drill_fail "round $r: the refusal did not come at call $((free + 1))"
  grep -qF "\"started\":$free," <<<"$line" || drill_fail "round $r: not $free sessions started"
  grep -qF "\"error\":\"$want_error\"" <<<"$line" || drill_fail "round $r: not the no-free-port text"
  grep -qF "\"listed\":$((free + 1))" <<<"$line" || drill_fail "round $r: list_servers did not list $((free + 1)) ports"
  [ "$servers" -eq $((free + 1)) ] || drill_fail "round $r: $servers servers listening, expected $((free + 1))"
  # A descriptor kept per started server would show as 99 more; the web
  # view's own connections come and go by a few.
  [ $((fd_full - fd_before)) -le 20 ] || drill_fail "round $r: descriptors grew from $fd_before to $fd_full"
  start=$SECONDS
  drill_quit ctrl-q "$APP_PID" "${DRILL_WIN:-0}"
  drill_wait_exit "$APP_PID" 300 || { drill_fail "round $r: no exit after Ctrl+Q"; kill -KILL "$APP_PID"; }
  drill_count "round $r seconds to quit with 100 servers" "$((SECONDS - start))"
  [ "$EXIT_STATUS" = "code 0" ] || drill_fail "round $r: ended with $EXIT_STATUS"
  left=$(drill_our_pids | wc -l)
  [ "$left" -eq 0 ] || { drill_fail "round $r: $left servers left after quitting"; for pid in $(drill_our_pids); do kill -KILL "$pid"; done; }
done
drill_finish
