#!/usr/bin/env bash
# Quit from the tray menu of the real agent, the way a user does it: right-click the icon in
# the tray host, click "Quit". The credential request still waiting for the user is left
# unanswered (its peer sees the agent gone: exit 7), the agent exits 0 and its socket is gone.
# Usage: agent_quit.sh VordaClient vorda-request   (starts its own display, tray host and bus)
set -euo pipefail
source "$(dirname "$0")/../support/harness.sh"
agent=$1
request=$2
harness_init
private_home
open_display
open_tray
open_bus

socket="$work/vorda-$(id -un)"
start_agent "$work/agent.log" "$socket" "$agent" --socket-dir "$work" --request-pace-ms 0 \
  --browser-path /bin/true
pid=$agent_pid

# The icon: the agent's window that the tray host embedded and mapped.
icon_window() { xdotool search --onlyvisible --pid "$pid" --classname VordaClient 2>/dev/null | head -n 1 | grep .; }
wait_for 60 "no tray icon of the agent is shown" icon_window >/dev/null
icon=$(icon_window)

start "$work/reply.json" "$request" --socket-dir "$work" --type LoginAndPassword --job-id 31 \
  --timeout 120
request_pid=$started
wait_for 60 "no credential window appeared" has_window '^Release Print Job$'
prompt=$(window_id '^Release Print Job$')

# The menu: the agent's newly shown window that is neither the icon nor the prompt.
menu_window() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    [[ $w != "$icon" && $w != "$prompt" ]] && { echo "$w"; return 0; }
  done
  return 1
}
xdotool mousemove --window "$icon" 11 11 click 3
wait_for 60 "right-clicking the icon showed no menu" menu_window >/dev/null
menu=$(menu_window)
# "Quit" is the menu's last item. The click is repeated until the agent ends: a menu that is
# mapped but not yet laid out on a busy machine lets the first click go by.
click_quit() {
  ended "$pid" && return 0
  local WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$menu" 2>/dev/null)" || return 1
  xdotool mousemove --window "$menu" $((WIDTH / 2)) $((HEIGHT - 10)) click 1 2>/dev/null
  poll 2 ended "$pid"
}
wait_for 60 "the agent still runs after Quit" click_quit
code=0
finish 10 "the agent did not end" "$pid" || code=$?
request_code=0
finish 60 "the waiting request did not end" "$request_pid" || request_code=$?
[[ $code == 0 ]] || fail "the agent exited with $code after Quit"
[[ $request_code == 7 ]] ||
  fail "the waiting request ended with $request_code, not 7 (agent gone): $(cat "$work/reply.json")"
! grep -q messageType "$work/reply.json" || fail "the waiting request was answered: $(cat "$work/reply.json")"
grep -q "ended before it answered" "$work/reply.json" || fail "reply: $(cat "$work/reply.json")"
[[ ! -e $socket ]] || fail "the socket is still there after Quit"
echo "agent quit: all checks passed"
