#!/usr/bin/env bash
# An update of a system-wide installation, driven by an ordinary account.
# The drills' build (its own key, a loopback endpoint) is installed as root
# into a root-owned prefix, with the update helper and its polkit action at
# their fixed paths (TARNWICK_SYSTEM_INSTALL); a private system bus with
# polkitd runs in a mount namespace of the drill's own, so nothing else on
# the machine sees it. As tarnwick-test1, the page at the frontend location
# checks, spends the feed's cut and corrupt downloads, then installs:
#   - with no authentication agent (as under Xvfb) pkexec fails: the call
#     fails with "Failed to move the new app into place", the installed
#     folder is byte for byte what it was, with its mode and owner, and
#     nothing is left beside it or in the account's temporary folder;
#   - then with an authentication that succeeds, root running the command
#     the application produced: the new folder is in place with the old
#     one's mode and owner.
# A shim named pkexec, first in the account's PATH, records each call and
# either runs the real pkexec or hands the same arguments to root.
#   drills/system_update.sh [rounds]
if [ -z "${TW_DRILL_PRIVATE_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ]; then
  exec unshare --mount --propagation private env TW_DRILL_PRIVATE_MOUNTS=1 bash "$0" "$@"
fi
set -uo pipefail
source "$(dirname "$0")/lib.sh"
rounds=${1:-2}
: "${UPDATE_TARNWICK:?}" "${DRILL_KEY_DIR:?}" "${FEED_PORT:?}"
drill_init system_update
acct=tarnwick-test1
drill_need_accounts "$acct"
drill_build=$(dirname "$UPDATE_TARNWICK")
helper=$(sed -n 's/^TARNWICK_UPDATE_HELPER:STRING=//p' "$drill_build/CMakeCache.txt")
actions=$(sed -n 's/^TARNWICK_POLKIT_ACTIONS_DIR:STRING=//p' "$drill_build/CMakeCache.txt")
policy=$actions/org.tarnwick.app.update.policy

# The system-wide pieces outside the prefix go again at the end, unless they
# were there before the drill.
cleanup_system() {
  [ -n "${helper_was:-}" ] || { rm -f "$helper"; rmdir "$(dirname "$helper")" 2>/dev/null; }
  [ -n "${policy_was:-}" ] || rm -f "$policy"
  drill_cleanup
}
[ -e "$helper" ] && helper_was=1
[ -e "$policy" ] && policy_was=1
trap cleanup_system EXIT

# A system bus and polkitd of the drill's own.
mount -t tmpfs -o mode=755 tmpfs /run/dbus || { drill_fail "no private /run/dbus"; drill_finish; exit 1; }
dbus_pid=$(dbus-daemon --system --fork --print-pid) || drill_fail "the system bus did not start"
DRILL_PIDS+=($dbus_pid)
/usr/lib/polkit-1/polkitd --no-debug >"$DRILL_DIR/polkitd.log" 2>&1 &
DRILL_PIDS+=($!)

for ((r = 0; r < rounds; r++)); do
  DRILL_RUNS=$((DRILL_RUNS + 1))
  prefix=$DRILL_DIR/sys$r
  app=$prefix/lib/tarnwick
  mkdir -m 755 "$prefix"
  cmake --install "$drill_build" --prefix "$prefix" >"$DRILL_DIR/install.log" 2>&1 ||
    drill_fail "round $r: cmake --install failed: $(tail -n 3 "$DRILL_DIR/install.log" | tr '\n' ' ')"
  # The installed server is the drills' page server, which serves the page.
  cp "$DRILL_HELPERS/drill_server" "$app/tarnwick-server"
  sed "s/@FEED_PORT@/$FEED_PORT/" "$DRILL_PAGES/system_update.html" >"$app/page.html"
  chmod -R go-w "$prefix"
  if [ $r -eq 0 ]; then
    sleep 1 # polkitd reads the new action
    pkaction --action-id org.tarnwick.app.update --verbose >"$DRILL_DIR/pkaction.txt" 2>&1 ||
      drill_fail "polkit does not know the update action: $(cat "$DRILL_DIR/pkaction.txt")"
    sed 's/^/    /' "$DRILL_DIR/pkaction.txt"
    drill_count "polkit action message" "$(sed -n 's/^ *message: *//p' "$DRILL_DIR/pkaction.txt")"
    drill_count "polkit action program" "$(sed -n 's/^ *annotation: *org.freedesktop.policykit.exec.path -> //p' "$DRILL_DIR/pkaction.txt")"
    drill_count "helper" "$(stat -c '%U:%G %a' "$helper") $helper"
  fi

  # The release: the installed folder as it is, one version up.
  feed=$DRILL_DIR/feed$r
  mkdir -p "$feed/release"
  cp -a "$app" "$feed/release/tarnwick"
  echo "9.9.9" >"$feed/release/tarnwick/VERSION"
  tar -C "$feed/release" -czf "$feed/bundle.tar.gz" tarnwick
  minisign -S -s "$DRILL_KEY_DIR/key.sec" -m "$feed/bundle.tar.gz" -x "$feed/bundle.tar.gz.minisig" >/dev/null </dev/null
  printf '{"version":"9.9.9","platforms":{"linux-%s":{"url":"http://127.0.0.1:%s/bundle.tar.gz","signature":"%s"}}}\n' \
    "$(uname -m)" "$FEED_PORT" "$(base64 -w0 "$feed/bundle.tar.gz.minisig")" >"$feed/latest.json"
  "$DRILL_HELPERS/drill_update_feed" "$FEED_PORT" "$feed" &
  feed_pid=$!
  DRILL_PIDS+=("$feed_pid")

  # The pkexec shim and its hand-over folder.
  handoff=$DRILL_DIR/handoff$r
  mkdir -p "$DRILL_DIR/shim$r" "$handoff"
  chown "$acct:" "$handoff"
  cat >"$DRILL_DIR/shim$r/pkexec" <<SHIM
#!/bin/sh
h='$handoff'
printf '%s\n' "\$1" "\$2" >"\$h/called.\$\$"
if [ -f "\$h/authorize" ]; then
  printf '%s\0' "\$@" >"\$h/request.tmp" && mv "\$h/request.tmp" "\$h/request"
  while [ ! -f "\$h/status" ]; do sleep 0.1; done
  exit "\$(cat "\$h/status")"
fi
exec /usr/bin/pkexec "\$@"
SHIM
  chmod 755 "$DRILL_DIR/shim$r/pkexec"

  snapshot() { (cd "$app" && find . -printf '%p %m %U:%G %s\n' | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
  before=$(snapshot)
  owner_mode=$(stat -c '%U:%G %a' "$app")

  drill_account_env "$acct"
  ACCOUNT_ENV+=(PATH="$DRILL_DIR/shim$r:/usr/bin:/bin")
  drill_start_as "$acct" "$DRILL_DIR/app$r.log" "$prefix/bin/tarnwick"
  win=$(drill_wait_window "$APP_PID" 90) || drill_fail "round $r: no window"
  drill_wait_log "$feed/report.jsonl" '"event":"noagent"' 180 "$APP_PID" ||
    drill_fail "round $r: the page did not get to the install ($(tail -c 400 "$feed/report.jsonl" 2>/dev/null))"
  sleep 0.5
  grep -qF '"refusal":"Command plugin:updater|check not allowed by ACL"' "$feed/report.jsonl" ||
    drill_fail "round $r: the remote page was not refused the update check"
  noagent=$(grep -F '"event":"noagent"' "$feed/report.jsonl" | grep -o '"error":"[^"]*' | cut -c10-)
  drill_count "round $r without an agent" "$noagent"
  [ "$noagent" = "Failed to move the new app into place" ] || drill_fail "round $r: without an agent: $noagent"
  called=$(cat "$handoff"/called.* 2>/dev/null | head -2 | tr '\n' ' ')
  [ "$called" = "$helper --install " ] || drill_fail "round $r: pkexec was called with $called"
  drill_count "round $r pkexec said" "$(grep -m1 -iE 'agent|authori' "$DRILL_DIR/app$r.log" | cut -c1-100)"
  [ "$(snapshot)" = "$before" ] || drill_fail "round $r: the installed folder changed without authentication"
  [ "$(ls -A "$prefix/lib")" = "tarnwick" ] || drill_fail "round $r: left beside the folder: $(ls -A "$prefix/lib" | tr '\n' ' ')"
  [ -z "$(ls -A "$ACCOUNT_TMP")" ] || drill_fail "round $r: left in the temporary folder: $(ls -A "$ACCOUNT_TMP" | tr '\n' ' ')"

  # The same install, authenticated: root runs the command as produced.
  touch "$handoff/authorize" "$feed/go.txt"
  end=$((SECONDS + 120))
  while [ ! -f "$handoff/request" ] && [ $SECONDS -lt $end ]; do sleep 0.1; done
  if [ -f "$handoff/request" ]; then
    mapfile -d '' args <"$handoff/request"
    rm -f "$handoff/request"
    status=0
    /usr/bin/pkexec "${args[@]}" >>"$DRILL_DIR/root-pkexec$r.log" 2>&1 || status=$?
    echo "$status" >"$handoff/status"
    drill_count "round $r root ran the produced command" "pkexec ${args[0]} ${args[1]} …: status $status"
  else
    drill_fail "round $r: no authenticated install was asked for"
  fi
  drill_wait_log "$feed/report.jsonl" '"event":"done"' 120 "$APP_PID" || drill_fail "round $r: the page did not finish"
  authorized=$(grep -F '"event":"authorized"' "$feed/report.jsonl")
  grep -qF '"ok":true' <<<"$authorized" || drill_fail "round $r: the authenticated install failed: $authorized"
  [ "$(cat "$app/VERSION" 2>/dev/null)" = "9.9.9" ] || drill_fail "round $r: the new version is not in place"
  cmp -s "$app/tarnwick" "$feed/release/tarnwick/tarnwick" || drill_fail "round $r: the new program differs from the release"
  after_owner_mode=$(stat -c '%U:%G %a' "$app")
  drill_count "round $r folder owner and mode before / after" "$owner_mode / $after_owner_mode"
  [ "$after_owner_mode" = "$owner_mode" ] || drill_fail "round $r: the folder's owner or mode changed"
  [ "$(find "$app" ! -user root | wc -l)" -eq 0 ] || drill_fail "round $r: files in the new folder not owned by root"
  [ "$(ls -A "$prefix/lib")" = "tarnwick" ] || drill_fail "round $r: left beside the folder: $(ls -A "$prefix/lib" | tr '\n' ' ')"
  [ -z "$(ls -A "$ACCOUNT_TMP")" ] || drill_fail "round $r: left in the temporary folder: $(ls -A "$ACCOUNT_TMP" | tr '\n' ' ')"

  drill_quit_ok ctrl-q "$APP_PID" "${win:-0}" "round $r"
  kill -TERM "$feed_pid"
  drill_wait_exit "$feed_pid" 10
done
drill_finish
