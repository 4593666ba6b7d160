#!/usr/bin/env bash
# The installed application as an ordinary account runs it: `cmake --install`
# into a prefix that the account owns (an install for one user), started as
# tarnwick-test1 through bin/tarnwick with a session of its own (runtime
# folder, X cookie, temporary folder). Each start types a character name into
# the launcher page to start a session, checks that every process runs under
# the account and that the web content runs in the engine's sandbox, then
# ends the application one way in turn (window close, Ctrl+Q, SIGTERM,
# SIGINT, SIGHUP): status 0 and nothing left. Each round ends with a SIGKILL
# while a session runs and a start that reaps both leftovers.
#   drills/account.sh [rounds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-2}
drill_init account
acct=tarnwick-test1
drill_need_accounts "$acct"
prefix=$DRILL_DIR/prefix
cmake --install "$TW_BUILD" --prefix "$prefix" >"$DRILL_DIR/install.log" 2>&1 ||
  drill_fail "cmake --install failed: $(tail -n 3 "$DRILL_DIR/install.log" | tr '\n' ' ')"
chown -R "$acct:" "$prefix"
drill_account_env "$acct"
program=$prefix/bin/tarnwick
log=$DRILL_DIR/app.log
uid=$(id -u "$acct")
ways=(window ctrl-q SIGTERM SIGINT SIGHUP)
declare -A statuses
sessions=0 sandboxed=0 web_processes=0 sandbox_off_lines=0 foreign_uid=0 reaped_total=0

# Processes of the application's tree (itself included) not under the account.
check_tree_uid() {
  ps -e -o pid=,ppid=,uid= | awk -v root="$1" -v uid="$uid" '
    { parent[$1] = $2; owner[$1] = $3 }
    END {
      bad = 0
      for (p in parent) {
        for (q = p; q != "" && q > 1; q = parent[q]) if (q == root) { if (owner[p] != uid) bad++; break }
      }
      print bad
    }'
}

# start, window, one typed session; sets WIN and SESSION (pid), or fails the round.
start_with_session() {
  local label=$1 name=$2
  drill_start_as "$acct" "$log" "$program"
  WIN=$(drill_wait_window "$APP_PID" 90) || { drill_fail "$label: no window ($(tail -n 3 "$log" | tr '\n' ' '))"; return 1; }
  drill_wait_log "$log" "Window created for" 10 "$APP_PID" || true
  sleep 1.5 # the launcher page loads and asks the bridge
  SESSION=$(drill_wait_session "$acct" "$name" 0) || true
  drill_type_session "$WIN" "$name"
  if ! SESSION=$(drill_wait_session "$acct" "$name" 30); then
    drill_type_session "$WIN" "$name" # the page may still have been loading
    SESSION=$(drill_wait_session "$acct" "$name" 30) || { drill_fail "$label: the typed session did not start"; return 1; }
  fi
  sessions=$((sessions + 1))
  read -r boxed n < <(drill_sandboxed_web_processes "$APP_PID")
  sandboxed=$((sandboxed + boxed))
  web_processes=$((web_processes + n))
  [ "$n" -gt 0 ] && [ "$boxed" -eq "$n" ] || drill_fail "$label: $boxed of $n web processes in the sandbox"
  grep -q "without its sandbox" "$log" && { sandbox_off_lines=$((sandbox_off_lines + 1)); drill_fail "$label: $(grep 'without its sandbox' "$log")"; }
  local bad
  bad=$(check_tree_uid "$APP_PID")
  foreign_uid=$((foreign_uid + bad))
  [ "$bad" -eq 0 ] || drill_fail "$label: $bad processes not under $acct"
  [ "$(ps -o uid= -p "$APP_PID" | tr -d ' ')" = "$uid" ] || drill_fail "$label: the application does not run as $acct"
  return 0
}

for ((r = 0; r < rounds; r++)); do
  for how in "${ways[@]}"; do
    DRILL_RUNS=$((DRILL_RUNS + 1))
    label="round $r ($how)"
    if start_with_session "$label" "r${r}${how//-/}"; then
      drill_quit "$how" "$APP_PID" "$WIN"
    else
      kill -KILL "$APP_PID" 2>/dev/null
    fi
    drill_wait_exit "$APP_PID" 60 || kill -KILL "$APP_PID" 2>/dev/null
    statuses["$how: $EXIT_STATUS"]=$((${statuses["$how: $EXIT_STATUS"]:-0} + 1))
    [ "$EXIT_STATUS" = "code 0" ] || drill_fail "$label: ended with $EXIT_STATUS"
    sleep 0.3
    left=$(drill_our_pids | wc -l)
    [ "$left" -eq 0 ] || { drill_fail "$label: $left processes left"; for p in $(drill_our_pids); do kill -KILL "$p"; done; }
  done

  # SIGKILL with a session running, then a start that reaps both.
  DRILL_RUNS=$((DRILL_RUNS + 1))
  label="round $r (SIGKILL and restart)"
  if start_with_session "$label" "r${r}killed"; then
    kill -KILL "$APP_PID"
    drill_wait_exit "$APP_PID" 10
    leftovers=$(drill_port_holders_of "$acct" | sort)
    [ "$(wc -w <<<"$leftovers")" -eq 2 ] || drill_fail "$label: $(wc -w <<<"$leftovers") leftovers, expected 2"
    drill_start_as "$acct" "$log" "$program"
    WIN=$(drill_wait_window "$APP_PID" 90) || drill_fail "$label: no window after the restart"
    reaped=$(grep -c "^Reaping orphaned tarnwick-server (pid [0-9]*) on port 81" "$log")
    reaped_total=$((reaped_total + reaped))
    [ "$reaped" -eq 2 ] || drill_fail "$label: $reaped reaping lines, expected 2"
    for p in $leftovers; do
      case $(ps -o stat= -p "$p" 2>/dev/null) in "" | Z*) ;; *) drill_fail "$label: leftover $p still runs" ;; esac
    done
    drill_quit ctrl-q "$APP_PID" "${WIN:-0}"
    drill_wait_exit "$APP_PID" 60 || kill -KILL "$APP_PID"
    [ "$EXIT_STATUS" = "code 0" ] || drill_fail "$label: the restarted application ended with $EXIT_STATUS"
  else
    kill -KILL "$APP_PID" 2>/dev/null
    drill_wait_exit "$APP_PID" 10
  fi
  sleep 0.3
  for p in $(drill_our_pids); do kill -KILL "$p" 2>/dev/null; done
done
drill_count "starts as $acct" "$DRILL_RUNS"
for key in "${!statuses[@]}"; do drill_count "exit by $key" "${statuses[$key]}"; done
drill_count "sessions typed into the launcher" "$sessions"
drill_count "web processes in the bubblewrap sandbox" "$sandboxed of $web_processes"
drill_count "sandbox-off lines" "$sandbox_off_lines"
drill_count "processes not under the account" "$foreign_uid"
drill_count "leftovers reaped after SIGKILL" "$reaped_total"
drill_finish
