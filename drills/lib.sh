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
