#!/usr/bin/env bash
# The real agent on a virtual display with a private session bus, in three desktops: no tray,
# an XEmbed tray (trayer) from the start, and one that appears after the agent has found none.
# For each: is the icon docked, how many desktop notifications went over the bus, is a
# request served.
# Usage: agent_tray_table.sh VordaClient vorda-request   (starts its own display and bus)
set -euo pipefail
source "$(dirname "$0")/../support/harness.sh"
agent=$1
request=$2
harness_init
open_display
open_bus
export XDG_RUNTIME_DIR="$work/run" LANG=C.UTF-8
unset LC_ALL LC_MESSAGES
mkdir -m 700 "$XDG_RUNTIME_DIR"
login=$(id -un)

# The agent's icon window is docked once it lives inside trayer's window tree.
docked() {
  local id
  for id in $(xdotool search --class trayer 2>/dev/null); do
    xwininfo -tree -id "$id" 2>/dev/null | grep -qi '"VordaClient"' && return 0
  done
  return 1
}
notifications() { grep -c 'member=Notify' "$work/$case.bus" || true; }
has_notifications() { (($(notifications) >= $1)); }

# case, tray (none|start|late), docked expected, notifications expected
table=(
  "no-tray none no 1"
  "tray-at-start start yes 0"
  "tray-later late yes 1"
)
case=setup
for row in "${table[@]}"; do
  read -r case tray want_docked want_notes <<<"$row"
  socket_dir="$work/$case"
  mkdir "$socket_dir"
  start "$work/$case.bus" dbus-monitor --session \
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"
  monitor=$started
  # dbus-monitor has become a monitor once the bus took its name away again.
  wait_for 60 "dbus-monitor did not start" log_has "$work/$case.bus" 'member=NameLost'
  tray_pid=
  [[ $tray == start ]] && open_tray
  log="$work/$case.log"
  start_agent "$log" "$socket_dir/vorda-$login" "$agent" --socket-dir "$socket_dir" \
    --request-pace-ms 0 --browser-path /bin/true
  if [[ $tray == late ]]; then
    # The tray comes once the agent has looked for one and found none.
    wait_for 60 "the agent did not say that there is no tray" log_has "$log" 'No system tray'
    open_tray
  fi
  is_docked=no
  if [[ $want_docked == yes ]]; then
    wait_for 60 "the icon was not docked" docked
    is_docked=yes
  fi
  reply=$("$request" --socket-dir "$socket_dir" --timeout 60 --type BrowserLink --job-id 5 \
    --browser-link https://print.example/) || fail "no reply"
  grep -q '"jobId": "5"' <<<"$reply" || fail "reply: $reply"
  # Without a tray there is nothing to dock into; with one, the reply came after the icon.
  docked && is_docked=yes
  [[ $is_docked == "$want_docked" ]] || fail "docked: $is_docked, expected $want_docked"
  ((want_notes == 0)) ||
    wait_for 60 "no notification went over the bus" has_notifications "$want_notes"
  notes=$(notifications)
  [[ $notes == "$want_notes" ]] || fail "notifications: $notes, expected $want_notes"
  lines=$(grep -c 'No system tray' "$log" || true)
  [[ $lines == "$want_notes" ]] || fail "'No system tray' logged $lines times"
  if [[ $want_notes == 1 ]]; then
    # No notification service on this bus: the log line is all the agent says.
    grep -q 'Printing works without the tray icon' "$work/$case.bus" || fail "notification text"
    [[ $(grep -vc 'QStandardPaths\|^$' "$log") == 1 ]] || fail "more than one log line"
  fi
  if [[ $case == no-tray ]]; then
    # Started again (from the applications menu), the agent shows the running one's
    # preferences, as the notification says, and leaves.
    code=0
    "$agent" --socket-dir "$socket_dir" >"$work/second.log" 2>&1 || code=$?
    [[ $code == 10 ]] || fail "second start: exit code $code"
    wait_for 60 "a second start did not show the preferences: $(cat "$work/second.log")" \
      has_window '^Vorda Printing Preferences$'
  fi
  echo "$case: docked=$is_docked notifications=$notes served=yes"
  stop "$agent_pid" ${tray_pid:-} "$monitor"
done
echo "agent tray table: all rows passed"
