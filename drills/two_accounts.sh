#!/usr/bin/env bash
# Two accounts on one machine, one installation (a root-owned prefix): the
# account tarnwick-test1 runs the application with a session typed into the
# launcher; tarnwick-test2 starts it, then root does. Neither later start may
# stop the first account's servers: root's reaping reports them (and the
# second account's) as not ours and leaves them running, and each start gets
# its own UI server on a free port of the range.
#   drills/two_accounts.sh [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-3}
drill_init two_accounts
a1=tarnwick-test1 a2=tarnwick-test2
drill_need_accounts "$a1" "$a2"
prefix=$DRILL_DIR/prefix
cmake --install "$TW_BUILD" --prefix "$prefix" >"$DRILL_DIR/install.log" 2>&1 ||
  drill_fail "cmake --install failed: $(tail -n 3 "$DRILL_DIR/install.log" | tr '\n' ' ')"
program=$prefix/bin/tarnwick
not_ours_total=0 servers_not_ours=0 reaped_total=0 untouched=0 distinct=0

ui_port() { grep -o 'UI server ready on port [0-9]*' "$1" | grep -o '[0-9]*$' | head -1; }
alive() { case $(ps -o stat= -p "$1" 2>/dev/null) in "" | Z*) return 1 ;; esac; }

for ((r = 0; r < rounds; r++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  # Account 1 with a session.
  drill_account_env "$a1"
  drill_start_as "$a1" "$DRILL_DIR/a1.log" "$program"
  p1=$APP_PID
  w1=$(drill_wait_window "$p1" 90) || drill_fail "round $r: no window for $a1"
  drill_wait_log "$DRILL_DIR/a1.log" "Window created for" 10 "$p1" || true
  sleep 1.5
  drill_type_session "${w1:-0}" "first$r"
  drill_wait_session "$a1" "first$r" 30 >/dev/null || { drill_type_session "${w1:-0}" "first$r"; drill_wait_session "$a1" "first$r" 30 >/dev/null; } ||
    drill_fail "round $r: $a1's session did not start"
  servers1=$(drill_port_holders_of "$a1" | sort | tr '\n' ' ')

  # Account 2, then root.
  drill_account_env "$a2"
  drill_start_as "$a2" "$DRILL_DIR/a2.log" "$program"
  p2=$APP_PID
  w2=$(drill_wait_window "$p2" 90) || drill_fail "round $r: no window for $a2"
  : >"$DRILL_DIR/root.log"
  (cd / && exec "$program" >>"$DRILL_DIR/root.log" 2>&1) &
  p0=$!
  DRILL_PIDS+=("$p0")
  w0=$(drill_wait_window "$p0" 90) || drill_fail "round $r: no window for root"

  port1=$(ui_port "$DRILL_DIR/a1.log") port2=$(ui_port "$DRILL_DIR/a2.log") port0=$(ui_port "$DRILL_DIR/root.log")
  ports="$port1 $port2 $port0"
  if [ "$(tr ' ' '\n' <<<"$ports" | grep -c .)" -eq 3 ] && [ "$(tr ' ' '\n' <<<"$ports" | sort -u | grep -c .)" -eq 3 ]; then
    distinct=$((distinct + 1))
  else
    drill_fail "round $r: UI server ports not three distinct ones: $ports"
  fi
  gone=0
  for p in $servers1; do alive "$p" || gone=$((gone + 1)); done
  [ "$(wc -w <<<"$servers1")" -eq 2 ] && [ $gone -eq 0 ] && untouched=$((untouched + 1)) ||
    drill_fail "round $r: $a1's servers ($servers1): $gone gone"
  reaped=$(cat "$DRILL_DIR/a2.log" "$DRILL_DIR/root.log" | grep -c '^Reaping orphaned')
  not_ours=$(grep -c 'which is not ours — leaving it alone$' "$DRILL_DIR/root.log")
  reaped_total=$((reaped_total + reaped))
  not_ours_total=$((not_ours_total + not_ours))
  [ "$reaped" -eq 0 ] || drill_fail "round $r: $reaped reaping lines: $(grep -h '^Reaping' "$DRILL_DIR/a2.log" "$DRILL_DIR/root.log" | tr '\n' ' ')"
  # lsof names every process with a socket on the port: the other accounts'
  # web engines connected to their servers are reported too.
  others=0
  for p in $(drill_port_holders_of "$a1") $(drill_port_holders_of "$a2"); do
    others=$((others + 1))
    grep -q "held by pid $p, which is not ours" "$DRILL_DIR/root.log" || drill_fail "round $r: root did not report pid $p"
  done
  [ "$others" -eq 3 ] || drill_fail "round $r: $others servers of the two accounts, expected 3"
  servers_not_ours=$((servers_not_ours + others))

  for pair in "$p0:${w0:-0}" "$p2:${w2:-0}" "$p1:${w1:-0}"; do
    drill_quit ctrl-q "${pair%%:*}" "${pair#*:}"
    drill_wait_exit "${pair%%:*}" 60 || { drill_fail "round $r: no exit after Ctrl+Q"; kill -KILL "${pair%%:*}"; }
    [ "$EXIT_STATUS" = "code 0" ] || drill_fail "round $r: pid ${pair%%:*} ended with $EXIT_STATUS"
  done
  sleep 0.3
  left=$(drill_our_pids | wc -l)
  [ "$left" -eq 0 ] || { drill_fail "round $r: $left processes left"; for p in $(drill_our_pids); do kill -KILL "$p"; done; }
done
drill_count "rounds" "$DRILL_RUNS"
drill_count "rounds where $a1's two servers outlived both later starts" "$untouched"
drill_count "rounds with three distinct UI server ports" "$distinct"
drill_count "servers of the two accounts that root reported as not ours and left running" "$servers_not_ours"
drill_count "not-ours lines of root's start (servers and their clients)" "$not_ours_total"
drill_count "servers reaped across accounts" "$reaped_total"
drill_finish
