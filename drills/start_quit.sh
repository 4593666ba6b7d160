#!/usr/bin/env bash
# 300 start-and-quit cycles of the real application with the real server,
# ending each one a different way in turn: window close, Ctrl+Q, SIGTERM,
# SIGINT, SIGHUP. Counts exit statuses by way of ending and the server
# processes and held ports left after each cycle (goal: status 0, nothing left).
#   drills/start_quit.sh [cycles]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
cycles=${1:-300}
drill_init start_quit
app=$DRILL_DIR/app
drill_install "$app" "$TW_BUILD/tarnwick-server"
ways=(window ctrl-q SIGTERM SIGINT SIGHUP)
declare -A statuses
orphans=0
for ((i = 0; i < cycles; i++)); do
  how=${ways[$((i % ${#ways[@]}))]}
  DRILL_RUNS=$((DRILL_RUNS + 1))
  drill_start "$app"
  if ! win=$(drill_wait_window "$APP_PID" 90); then
    drill_fail "cycle $i: no window ($(tail -n 3 "$app/app.log" | tr '\n' ' '))"
    kill -KILL "$APP_PID" 2>/dev/null
    drill_wait_exit "$APP_PID" 10
    continue
  fi
  drill_wait_log "$app/app.log" "Window created for" 10 || true
  drill_quit "$how" "$APP_PID" "$win"
  drill_wait_exit "$APP_PID" 60 || kill -KILL "$APP_PID" 2>/dev/null
  key="$how: $EXIT_STATUS"
  statuses[$key]=$((${statuses[$key]:-0} + 1))
  left=$(drill_our_pids | wc -l)
  held=$(drill_port_holders | wc -l)
  if [ "$EXIT_STATUS" != "code 0" ] || [ "$left" -ne 0 ] || [ "$held" -ne 0 ]; then
    orphans=$((orphans + left))
    drill_fail "cycle $i ($how): $EXIT_STATUS, $left processes left, $held ports held$(
      [ "$held" -eq 0 ] || echo " by: $(ps -o pid=,uid=,args= -p "$(drill_port_holders | paste -sd, -)" 2>/dev/null | tr -s ' \n' ' ' | cut -c1-200)")"
    for pid in $(drill_our_pids); do kill -KILL "$pid" 2>/dev/null; done
  fi
done
drill_count cycles "$DRILL_RUNS"
for key in "${!statuses[@]}"; do drill_count "exit by $key" "${statuses[$key]}"; done
drill_count "orphans after cycles" "$orphans"
drill_finish
