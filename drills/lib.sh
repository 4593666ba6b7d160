# Shared steps of the drills; sourced, never run. Expects TW_BUILD (the build
# holding tarnwick and tarnwick-server), DRILL_HELPERS (drill_server,
# drill_xwindow, drill_update_feed) and an X display. Every process a drill
# starts is recorded and ended by its id when the drill ends, whatever the
# outcome; servers the application left behind are found by their executable
# path inside the drill's own folder.

DRILL_PAGES=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/pages
DRILL_PIDS=()
DRILL_DIR=""
DRILL_NAME=""
DRILL_FAILURES=0
DRILL_RUNS=0

drill_init() {
  DRILL_NAME=$1
  DRILL_DIR=$(mktemp -d "/tmp/tw-drill-$DRILL_NAME-XXXXXX")
  # The drill's runs meet only each other's instance lock, not that of
  # anything else running on this account.
  export XDG_RUNTIME_DIR=$DRILL_DIR/xdg-runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  trap drill_cleanup EXIT
  trap 'exit 130' INT TERM HUP
  echo "drill $DRILL_NAME: folder $DRILL_DIR"
}

# Pids of live processes whose executable lies in the drill's folder: the
# drills run copies only, so this never touches anyone else's processes.
drill_our_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case $exe in
      "$DRILL_DIR"/*) echo "${p#/proc/}" ;;
    esac
  done
}

# Pids listening on a port of 8100-8199, any address, any process.
drill_port_holders() {
  lsof -nP -t -iTCP:8100-8199 -sTCP:LISTEN 2>/dev/null | sort -u
}

drill_cleanup() {
  local pid
  for pid in "${DRILL_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in $(drill_our_pids); do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${DRILL_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if mountpoint -q "$DRILL_DIR/tmpfs" 2>/dev/null; then umount "$DRILL_DIR/tmpfs" || true; fi
  [ -n "$DRILL_DIR" ] && rm -rf "$DRILL_DIR"
}

# drill_install DIR SERVER [PAGE]: a copy of tarnwick with SERVER beside it as
# tarnwick-server, and the drill page (with the pages' shared drill.js) when
# given. TARNWICK overrides the copy's source.
drill_install() {
  local dir=$1 server=$2 page=${3:-}
  mkdir -p "$dir"
  cp "${TARNWICK:-$TW_BUILD/tarnwick}" "$dir/tarnwick"
  cp "$server" "$dir/tarnwick-server"
  if [ -n "$page" ]; then
    cp "$page" "$dir/page.html"
    cp "$DRILL_PAGES/drill.js" "$dir/drill.js"
  fi
  rm -f "$dir/report.jsonl" "$dir/go.txt"
}

# drill_install_page DIR PAGE: drill_install with the drill server and
# drills/pages/PAGE.
drill_install_page() {
  drill_install "$1" "$DRILL_HELPERS/drill_server" "$DRILL_PAGES/$2"
}

# drill_start_loaded DIR ROUND: a fresh start of DIR/tarnwick on the drill
# page, waiting until the page reports "loaded" (the page then waits for
# DIR/go.txt). The window id is in DRILL_WIN, empty when none came; a missing
# window or page is a failure of round ROUND but the round goes on.
drill_start_loaded() {
  local dir=$1 round=$2
  rm -f "$dir/report.jsonl" "$dir/go.txt"
  drill_start "$dir"
  DRILL_WIN=$(drill_wait_window "$APP_PID" 90) || drill_fail "round $round: no window"
  drill_wait_log "$dir/report.jsonl" '"event":"loaded"' 60 "$APP_PID" || drill_fail "round $round: page did not load"
}

# drill_start DIR [VAR=value...]: starts DIR/tarnwick from DIR, stderr to
# DIR/app.log; the pid is in APP_PID. Extra variables go into its environment.
drill_start() {
  local dir=$1
  shift
  : >"$dir/app.log"
  (cd "$dir" && exec env "$@" ./tarnwick >>"$dir/app.log" 2>&1) &
  APP_PID=$!
  DRILL_PIDS+=("$APP_PID")
}

# drill_wait_log FILE TEXT SECONDS [PID]: gives up early when PID has ended.
drill_wait_log() {
  local file=$1 text=$2 end=$((SECONDS + $3)) pid=${4:-}
  while [ $SECONDS -lt $end ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      grep -qF -- "$text" "$file" 2>/dev/null
      return
    fi
    sleep 0.1
  done
  return 1
}

# drill_wait_window PID SECONDS: prints the window id.
drill_wait_window() {
  local pid=$1 end=$((SECONDS + $2)) w
  while [ $SECONDS -lt $end ]; do
    if w=$("$DRILL_HELPERS/drill_xwindow" find "$pid" Tarnwick); then
      echo "$w"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# drill_wait_exit PID SECONDS: sets EXIT_STATUS ("code N", "signal NAME" or
# "timeout"); the process is reaped.
drill_wait_exit() {
  local pid=$1 end=$((SECONDS + $2)) rc
  while [ $SECONDS -lt $end ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ]; then
      rc=0
      wait "$pid" 2>/dev/null || rc=$?
      if [ $rc -gt 128 ]; then EXIT_STATUS="signal $(kill -l $((rc - 128)))"; else EXIT_STATUS="code $rc"; fi
      return 0
    fi
    sleep 0.05
  done
  EXIT_STATUS=timeout
  return 1
}

# drill_quit_ok HOW PID WINDOW WHAT: drill_quit, then the program must end
# within 60 s with status 0; otherwise a failure of WHAT (e.g. "round 3"),
# and a program that did not end is killed.
drill_quit_ok() {
  local how=$1 pid=$2 win=$3 what=$4 named
  case $how in window) named="closing the window" ;; ctrl-q) named="Ctrl+Q" ;; *) named=$how ;; esac
  drill_quit "$how" "$pid" "$win"
  if ! drill_wait_exit "$pid" 60; then
    drill_fail "$what: no exit after $named"
    kill -KILL "$pid"
    return
  fi
  [ "$EXIT_STATUS" = "code 0" ] || drill_fail "$what: ended with $EXIT_STATUS"
}

# drill_quit HOW PID WINDOW: window | ctrl-q | SIGTERM | SIGINT | SIGHUP | SIGKILL
drill_quit() {
  local how=$1 pid=$2 win=$3
  case $how in
    window) "$DRILL_HELPERS/drill_xwindow" close "$win" ;;
    ctrl-q) xdotool windowfocus "$win" && sleep 0.2 && xdotool key --clearmodifiers ctrl+q ;;
    SIG*) kill -s "${how#SIG}" "$pid" ;;
  esac
}

drill_fd_count() {
  ls "/proc/$1/fd" 2>/dev/null | wc -l
}

# One figure of the drill; scripts/reliability puts these in the table.
drill_count() {
  echo "  - $1: $2"
}

drill_fail() {
  echo "  FAILURE: $*"
  DRILL_FAILURES=$((DRILL_FAILURES + 1))
}

# Every drill ends here: nothing of ours may be left, and no port of the
# range held. Prints the result line that scripts/reliability reads.
drill_finish() {
  local left ports
  sleep 0.5
  left=$(drill_our_pids | wc -l)
  ports=$(drill_port_holders | wc -l)
  drill_count "processes of ours left" "$left"
  drill_count "ports 8100-8199 held" "$ports"
  if [ "$left" -ne 0 ] || [ "$ports" -ne 0 ]; then
    drill_fail "left $left processes and $ports held ports"
    ps -o pid,args -p "$(drill_our_pids | paste -sd, -),$(drill_port_holders | paste -sd, -)" 2>/dev/null || true
  fi
  echo "RESULT $DRILL_NAME runs=$DRILL_RUNS failures=$DRILL_FAILURES"
  [ "$DRILL_FAILURES" -eq 0 ]
}

# ---- ordinary accounts ----------------------------------------------------
# The account drills run the application as the ordinary accounts
# tarnwick-test1 and tarnwick-test2, created when missing. Only root can do
# that and start processes under them; anyone else gets a skip line and the
# drill ends with status 0 and no runs.

# drill_need_accounts NAME...: creates the accounts, or skips the drill.
drill_need_accounts() {
  local a
  if [ "$(id -u)" -ne 0 ]; then
    echo "drill $DRILL_NAME: SKIPPED: runs as root only, to create and use the accounts $*"
    drill_count "skipped" "not run as root"
    echo "RESULT $DRILL_NAME runs=0 failures=0"
    exit 0
  fi
  for a in "$@"; do
    id -u "$a" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh --user-group "$a" ||
      { drill_fail "could not create the account $a"; drill_finish; exit 1; }
  done
  # The accounts reach what lies in the drill's folder.
  chmod 755 "$DRILL_DIR"
}

# drill_install_prefix [OWNER]: `cmake --install` of the build into
# DRILL_DIR/prefix, which is PREFIX; owned by root (a system-wide install), or
# by OWNER when given (an install for one user). The program is in PROGRAM.
drill_install_prefix() {
  PREFIX=$DRILL_DIR/prefix
  cmake --install "$TW_BUILD" --prefix "$PREFIX" >"$DRILL_DIR/install.log" 2>&1 ||
    drill_fail "cmake --install failed: $(tail -n 3 "$DRILL_DIR/install.log" | tr '\n' ' ')"
  if [ -n "${1:-}" ]; then chown -R "$1:" "$PREFIX"; fi
  PROGRAM=$PREFIX/bin/tarnwick
}

# drill_account_env ACCOUNT: a session of ACCOUNT's own in the drill's folder,
# as a login would give it: a private XDG_RUNTIME_DIR (0700, the account's),
# a temporary folder, and the X cookie of this display in an Xauthority file
# of its own, so the display admits the account and no one else. Sets
# ACCOUNT_ENV (an env(1) argument list) and ACCOUNT_TMP.
drill_account_env() {
  local a=$1 home base auth
  home=$(getent passwd "$a" | cut -d: -f6)
  base=$DRILL_DIR/session-$a
  mkdir -p "$base/runtime" "$base/tmp"
  chmod 700 "$base/runtime" "$base/tmp"
  auth=$base/Xauthority
  : >"$auth"
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    xauth -f "$XAUTHORITY" nextract - "$DISPLAY" | xauth -f "$auth" nmerge - ||
      drill_fail "could not hand the X cookie to $a"
  fi
  chmod 600 "$auth"
  chown -R "$a:" "$base"
  ACCOUNT_TMP=$base/tmp
  ACCOUNT_ENV=(HOME="$home" USER="$a" LOGNAME="$a" SHELL=/bin/sh LANG=C.UTF-8
    PATH=/usr/local/bin:/usr/bin:/bin DISPLAY="$DISPLAY" XAUTHORITY="$auth"
    XDG_RUNTIME_DIR="$base/runtime" TMPDIR="$base/tmp")
}

# drill_start_as ACCOUNT LOG PROGRAM [VAR=value...]: starts PROGRAM as
# ACCOUNT in its session (drill_account_env first) with only that
# environment, stderr and stdout to LOG (written by root). The pid, which is
# the program's own, is in APP_PID.
drill_start_as() {
  local a=$1 log=$2 program=$3
  shift 3
  : >"$log"
  (cd / && exec env -i "${ACCOUNT_ENV[@]}" "$@" setpriv --reuid="$a" --regid="$a" --init-groups \
    "$program" >>"$log" 2>&1) &
  APP_PID=$!
  DRILL_PIDS+=("$APP_PID")
}

# Pids listening on a port of 8100-8199 that run under ACCOUNT.
drill_port_holders_of() {
  local pid uid want
  want=$(id -u "$1")
  for pid in $(drill_port_holders); do
    uid=$(ps -o uid= -p "$pid" 2>/dev/null | tr -d ' ')
    [ "$uid" = "$want" ] && echo "$pid"
  done
}

# drill_sandbox_report PID: how the web engine's processes under PID are
# confined, as one figure line per process kind: "sandboxed" when the process
# lives in a user and a PID namespace other than PID's own (bubblewrap's
# doing), "NOT sandboxed" otherwise.
drill_sandboxed_web_processes() {
  local app=$1 p comm ns_app pidns_app n=0 boxed=0
  ns_app=$(readlink "/proc/$app/ns/user")
  pidns_app=$(readlink "/proc/$app/ns/pid")
  for p in /proc/[0-9]*; do
    comm=$(cat "$p/comm" 2>/dev/null) || continue
    [ "$comm" = WebKitWebProces ] || continue
    # Descendants of the application only.
    local q=${p#/proc/} up=0
    while [ -n "$q" ] && [ "$q" -gt 1 ]; do
      [ "$q" = "$app" ] && { up=1; break; }
      q=$(awk '/^PPid:/ { print $2 }' "/proc/$q/status" 2>/dev/null)
    done
    [ $up -eq 1 ] || continue
    n=$((n + 1))
    if [ "$(readlink "$p/ns/user")" != "$ns_app" ] && [ "$(readlink "$p/ns/pid")" != "$pidns_app" ]; then
      boxed=$((boxed + 1))
    fi
  done
  echo "$boxed $n"
}

# drill_type_session WINDOW NAME: starts a session from the real launcher page
# as a user does: the character name typed into its field, then Enter.
drill_type_session() {
  local win=$1 name=$2
  xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
  sleep 0.3
  xdotool key --clearmodifiers Tab
  xdotool type --delay 30 "$name"
  xdotool key --clearmodifiers Return
}

# drill_wait_session ACCOUNT NAME SECONDS: waits until a server of ACCOUNT
# started with "-c NAME" listens on the range; prints its pid.
drill_wait_session() {
  local a=$1 name=$2 end=$((SECONDS + $3)) pid
  while [ $SECONDS -lt $end ]; do
    for pid in $(drill_port_holders_of "$a"); do
      if ps -o args= -p "$pid" 2>/dev/null | grep -qE -- "-c $name( |\$)"; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.2
  done
  return 1
}
