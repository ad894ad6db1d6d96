#!/usr/bin/env bash
# The real agent on a virtual display with a private session bus, in three desktops: no tray,
# an XEmbed tray (trayer) from the start, and one that appears 3 s after the agent. For each:
# is the icon docked, how many desktop notifications went over the bus, is a request served.
# Usage: agent_tray_table.sh VordaClient vorda-request   (starts its own display and bus)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1-} != --inner ]]; then
  exec xvfb-run -a dbus-run-session --config-file="$here/../credentials/session.conf" -- \
    "$0" --inner "$@"
fi
shift
agent=$1
request=$2
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL ($case): $*" >&2; echo "--- agent log:" >&2; cat "$dir/$case.log" >&2 || true; exit 1; }
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

export XDG_RUNTIME_DIR="$dir/run" LANG=C.UTF-8
unset LC_ALL LC_MESSAGES
mkdir -m 700 "$XDG_RUNTIME_DIR"
login=$(id -un)

start_trayer() {
  trayer --edge top --align right --widthtype request --height 24 --SetDockType false \
    >/dev/null 2>&1 &
  tray=$!
  pids+=("$tray")
  for _ in $(seq 200); do
    xdotool search --classname trayer >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  fail "trayer did not start"
}
# The agent's icon window is docked once it lives inside trayer's window tree.
docked() {
  local id
  for id in $(xdotool search --class trayer 2>/dev/null); do
    xwininfo -tree -id "$id" 2>/dev/null | grep -qi '"VordaClient"' && return 0
  done
  return 1
}

# case, tray (none|start|late), docked expected, notifications expected
table=(
  "no-tray none no 1"
  "tray-at-start start yes 0"
  "tray-3s-later late yes 1"
)
for row in "${table[@]}"; do
  read -r case tray want_docked want_notes <<<"$row"
  socket_dir="$dir/$case"
  mkdir "$socket_dir"
  dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
    >"$dir/$case.bus" 2>&1 &
  monitor=$!
  pids+=("$monitor")
  sleep 0.3
  tray_pid=
  [[ $tray == start ]] && { start_trayer; tray_pid=$tray; }
  "$agent" --socket-dir "$socket_dir" --request-pace-ms 0 --browser-path /bin/true >"$dir/$case.log" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 200); do [[ -S $socket_dir/vorda-$login ]] && break; sleep 0.05; done
  [[ -S $socket_dir/vorda-$login ]] || fail "no socket"
  if [[ $tray == late ]]; then
    sleep 3
    start_trayer; tray_pid=$tray
  fi
  is_docked=no
  for _ in $(seq 20); do docked && { is_docked=yes; break; }; sleep 0.1; done
  [[ $is_docked == "$want_docked" ]] || fail "docked: $is_docked, expected $want_docked"
  reply=$("$request" --socket-dir "$socket_dir" --timeout 5 --type BrowserLink --job-id 5 \
    --browser-link https://print.example/) || fail "no reply"
  grep -q '"jobId": "5"' <<<"$reply" || fail "reply: $reply"
  sleep 0.5
  notes=$(grep -c 'member=Notify' "$dir/$case.bus" || true)
  [[ $notes == "$want_notes" ]] || fail "notifications: $notes, expected $want_notes"
  lines=$(grep -c 'No system tray' "$dir/$case.log" || true)
  [[ $lines == "$want_notes" ]] || fail "'No system tray' logged $lines times"
  if [[ $want_notes == 1 ]]; then
    # No notification service on this bus: the log line is all the agent says.
    grep -q 'Printing works without the tray icon' "$dir/$case.bus" || fail "notification text"
    [[ $(grep -vc 'QStandardPaths\|^$' "$dir/$case.log") == 1 ]] || fail "more than one log line"
  fi
  if [[ $case == no-tray ]]; then
    # Started again (from the applications menu), the agent shows the running one's
    # preferences, as the notification says, and leaves.
    set +e
    "$agent" --socket-dir "$socket_dir" >"$dir/second.log" 2>&1
    code=$?
    set -e
    [[ $code == 10 ]] || fail "second start: exit code $code"
    for _ in $(seq 50); do
      xdotool search --onlyvisible --name '^Vorda Printing Preferences$' >/dev/null 2>&1 && break
      sleep 0.1
    done
    xdotool search --onlyvisible --name '^Vorda Printing Preferences$' >/dev/null 2>&1 ||
      fail "a second start did not show the preferences: $(cat "$dir/second.log")"
  fi
  echo "$case: docked=$is_docked notifications=$notes served=yes"
  stop "$agent_pid"
  [[ -n $tray_pid ]] && stop "$tray_pid"
  stop "$monitor"
done
echo "agent tray table: all rows passed"
