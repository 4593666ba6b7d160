#!/usr/bin/env bash
# The application is killed with SIGKILL while it holds the UI server and
# three sessions, then started again with a foreign listener on the range.
# Counts what the restart reaped and what it left alone (goal: the four
# leftovers reaped, the foreign listener reported and still running).
#   drills/kill_restart.sh [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
drill_init kill_restart
app=$DRILL_DIR/app
drill_install_page "$app" sessions3.html
# The foreign listener: the same server program under another name, so only
# its name tells it apart.
mkdir -p "$DRILL_DIR/foreign"
cp "$DRILL_HELPERS/drill_server" "$DRILL_DIR/foreign/other-listener"
reaped_total=0
left_alone_total=0
for ((r = 0; r < rounds; r++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  rm -f "$app/report.jsonl"
  drill_start "$app"
  first=$APP_PID
  if ! drill_wait_log "$app/report.jsonl" '"event":"sessions"' 90 "$APP_PID"; then
    drill_fail "round $r: the page did not start its sessions ($(tail -n 5 "$app/app.log" | tr "\n" " "))"
    kill -KILL "$first"; drill_wait_exit "$first" 10
    for pid in $(drill_our_pids); do kill -KILL "$pid" 2>/dev/null; done
    continue
  fi
  servers_before=$(drill_port_holders | wc -l)
  kill -KILL "$first"
  drill_wait_exit "$first" 10
  orphans=$(drill_port_holders | tr '\n' ' ')
  orphan_count=$(drill_port_holders | wc -l)
  foreign_port=$((8150 + r))
  "$DRILL_DIR/foreign/other-listener" --port "$foreign_port" &
  foreign=$!
  DRILL_PIDS+=("$foreign")
  sleep 0.3

  rm -f "$app/report.jsonl"
  drill_start "$app"
  second=$APP_PID
  win=$(drill_wait_window "$second" 90) || drill_fail "round $r: no window after the restart"
  reaped=$(grep -c "^Reaping orphaned tarnwick-server (pid [0-9]*) on port 81" "$app/app.log")
  alone=$(grep -c "^Port $foreign_port is held by pid $foreign, which is not ours — leaving it alone" "$app/app.log")
  still=0
  # A leftover that ended but waits for its new parent to collect it counts as gone.
  for pid in $orphans; do
    case $(ps -o stat= -p "$pid" 2>/dev/null) in "" | Z*) ;; *) still=$((still + 1)) ;; esac
  done
  kill -0 "$foreign" 2>/dev/null || drill_fail "round $r: the foreign listener was stopped"
  [ "$servers_before" -eq 4 ] || drill_fail "round $r: $servers_before servers before the kill, expected 4"
  [ "$orphan_count" -eq 4 ] || drill_fail "round $r: $orphan_count leftovers after SIGKILL, expected 4"
  [ "$reaped" -eq 4 ] || drill_fail "round $r: $reaped reaping lines, expected 4"
  [ "$alone" -eq 1 ] || drill_fail "round $r: the foreign listener was not reported"
  [ "$still" -eq 0 ] || drill_fail "round $r: $still leftovers still running after the restart"
  reaped_total=$((reaped_total + reaped))
  left_alone_total=$((left_alone_total + alone))
  # The restarted page starts three sessions of its own; quitting stops them.
  drill_wait_log "$app/report.jsonl" '"event":"sessions"' 60 "$APP_PID" || drill_fail "round $r: restarted page started no sessions"
  drill_quit_ok ctrl-q "$second" "${win:-0}" "round $r: restarted app"
  kill -TERM "$foreign"; drill_wait_exit "$foreign" 10
  left=$(drill_our_pids | wc -l)
  [ "$left" -eq 0 ] || { drill_fail "round $r: $left processes left after quitting"; for pid in $(drill_our_pids); do kill -KILL "$pid"; done; }
done
drill_count rounds "$DRILL_RUNS"
drill_count "leftovers reaped" "$reaped_total"
drill_count "foreign listeners reported and left running" "$left_alone_total"
drill_finish
