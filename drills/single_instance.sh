#!/usr/bin/env bash
# One instance per account, as an ordinary account (tarnwick-test1) runs the
# installed application: a second start while it runs hands over to the
# first and exits 0; after a SIGKILL the next start reaps the leftover; and
# double starts, the second within 50 ms of the first (a random delay of 0 to
# 50 ms), give exactly one running instance with one UI server each time and
# never an orphan.
#   drills/single_instance.sh [double starts]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
pairs=${1:-50}
drill_init single_instance
acct=tarnwick-test1
drill_need_accounts "$acct"
prefix=$DRILL_DIR/prefix
cmake --install "$TW_BUILD" --prefix "$prefix" >"$DRILL_DIR/install.log" 2>&1 ||
  drill_fail "cmake --install failed: $(tail -n 3 "$DRILL_DIR/install.log" | tr '\n' ' ')"
chown -R "$acct:" "$prefix"
drill_account_env "$acct"
program=$prefix/bin/tarnwick
handover="Tarnwick is already running; its window was brought to the front"

# Live tarnwick processes of the drill (the servers aside).
instances() {
  local p n=0
  for p in $(drill_our_pids); do
    [ "$(readlink "/proc/$p/exe")" = "$prefix/lib/tarnwick/tarnwick" ] || continue
    case $(ps -o stat= -p "$p" 2>/dev/null) in "" | Z*) ;; *) n=$((n + 1)) ;; esac
  done
  echo "$n"
}

# 1. A second start while the first runs.
DRILL_RUNS=$((DRILL_RUNS + 1))
drill_start_as "$acct" "$DRILL_DIR/first.log" "$program"
first=$APP_PID
win=$(drill_wait_window "$first" 90) || drill_fail "first start: no window"
drill_start_as "$acct" "$DRILL_DIR/second.log" "$program"
drill_wait_exit "$APP_PID" 30 || kill -KILL "$APP_PID"
[ "$EXIT_STATUS" = "code 0" ] || drill_fail "second start ended with $EXIT_STATUS"
grep -qF "$handover" "$DRILL_DIR/second.log" || drill_fail "second start: no hand-over line ($(tr '\n' ' ' <"$DRILL_DIR/second.log"))"
[ "$(drill_port_holders_of "$acct" | wc -l)" -eq 1 ] || drill_fail "second start: not exactly one UI server"
drill_count "second start while running" "$EXIT_STATUS, $(grep -cF "$handover" "$DRILL_DIR/second.log") hand-over line"

# 2. After a crash, the next start reaps.
DRILL_RUNS=$((DRILL_RUNS + 1))
leftover=$(drill_port_holders_of "$acct")
kill -KILL "$first"
drill_wait_exit "$first" 10
drill_start_as "$acct" "$DRILL_DIR/third.log" "$program"
win=$(drill_wait_window "$APP_PID" 90) || drill_fail "start after the crash: no window"
reaped=$(grep -c "^Reaping orphaned tarnwick-server (pid $leftover) on port" "$DRILL_DIR/third.log")
[ "$reaped" -eq 1 ] || drill_fail "start after the crash did not reap pid $leftover"
drill_count "start after SIGKILL reaped the leftover" "$([ "$reaped" -eq 1 ] && echo yes || echo no)"
drill_quit ctrl-q "$APP_PID" "${win:-0}"
drill_wait_exit "$APP_PID" 60 || kill -KILL "$APP_PID"

# 3. Double starts.
one=0 gaps=() orphan_total=0 handovers=0
for ((i = 0; i < pairs; i++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  gap_ms=$((RANDOM % 51))
  drill_start_as "$acct" "$DRILL_DIR/a.log" "$program"
  a=$APP_PID
  sleep "$(printf '0.%03d' "$gap_ms")"
  drill_start_as "$acct" "$DRILL_DIR/b.log" "$program"
  b=$APP_PID
  # One of them ends with 0 after handing over; the other shows the window.
  end=$((SECONDS + 90)) loser="" winner=""
  while [ $SECONDS -lt $end ] && [ -z "$loser" ]; do
    for p in "$a" "$b"; do
      case $(ps -o stat= -p "$p" 2>/dev/null) in "" | Z*) loser=$p ;; esac
    done
    sleep 0.05
  done
  if [ -z "$loser" ]; then
    drill_fail "pair $i (gap ${gap_ms} ms): both still run after 90 s"
    kill -KILL "$a" "$b"; drill_wait_exit "$a" 5; drill_wait_exit "$b" 5
    continue
  fi
  winner=$([ "$loser" = "$a" ] && echo "$b" || echo "$a")
  drill_wait_exit "$loser" 5
  loser_status=$EXIT_STATUS
  loser_log=$([ "$loser" = "$a" ] && echo "$DRILL_DIR/a.log" || echo "$DRILL_DIR/b.log")
  win=$(drill_wait_window "$winner" 90) || drill_fail "pair $i: the remaining instance shows no window"
  sleep 0.3
  n=$(instances)
  servers=$(drill_port_holders_of "$acct" | wc -l)
  if [ "$loser_status" = "code 0" ] && [ "$n" -eq 1 ] && [ "$servers" -eq 1 ]; then
    one=$((one + 1))
  else
    drill_fail "pair $i (gap ${gap_ms} ms): loser $loser_status ($(tr '\n' ' ' <"$loser_log")), $n instances, $servers UI servers"
  fi
  grep -qF "$handover" "$loser_log" && handovers=$((handovers + 1))
  gaps+=("$gap_ms")
  drill_quit ctrl-q "$winner" "${win:-0}"
  drill_wait_exit "$winner" 60 || { drill_fail "pair $i: no exit after Ctrl+Q"; kill -KILL "$winner"; }
  sleep 0.2
  left=$(drill_our_pids | wc -l)
  if [ "$left" -ne 0 ]; then
    orphan_total=$((orphan_total + left))
    drill_fail "pair $i: $left processes left after quitting"
    for p in $(drill_our_pids); do kill -KILL "$p"; done
  fi
done
drill_count "double starts" "$pairs"
drill_count "double starts with exactly one instance and one UI server" "$one"
drill_count "second starts that handed over (exit 0, hand-over line)" "$handovers"
drill_count "gap between the starts, ms (min / max)" "$(printf '%s\n' "${gaps[@]:-0}" | sort -n | head -1) / $(printf '%s\n' "${gaps[@]:-0}" | sort -n | tail -1)"
drill_count "orphans after double starts" "$orphan_total"
drill_finish
