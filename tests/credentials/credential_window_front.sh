#!/usr/bin/env bash
# The credential window comes to the user: under a window manager that prevents focus stealing
# (openbox), with another program focused by a click or with nothing focused, a credential
# request makes the window the active one or marks it as asking for attention (urgency hint or
# _NET_WM_STATE_DEMANDS_ATTENTION). The window names the job. Closing it answers the request.
# Usage: credential_window_front.sh VordaClient vorda-request   (starts its own display and bus)
set -euo pipefail
source "$(dirname "$0")/../support/harness.sh"
agent=$1
request=$2
harness_init
private_home
export LANG=C.UTF-8
unset LC_ALL LC_MESSAGES
open_display 1280x800x24
open_bus
open_window_manager
case=setup
dir=$work
start_agent "$dir/agent.log" "$dir/vorda-$(id -un)" "$agent" --socket-dir "$dir" \
  --request-pace-ms 0 --browser-path /bin/true

credential_window() { window_id '^Release Print Job$'; }
has_credential_window() { has_window '^Release Print Job$'; }
urgent_or_active() { # window
  [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]] && { echo active; return 0; }
  xprop -id "$1" WM_HINTS _NET_WM_STATE 2>/dev/null |
    grep -q 'urgency hint\|_NET_WM_STATE_DEMANDS_ATTENTION' && { echo attention; return 0; }
  return 1
}

# case, whether another program holds the focus, job id
table=(
  "other-program-focused yes 4711"
  "nothing-focused no 4712"
)
for row in "${table[@]}"; do
  read -r case other job <<<"$row"
  other_pid=
  if [[ $other == yes ]]; then
    start "$dir/xmessage.log" xmessage -geometry 600x300+100+100 "another program"
    other_pid=$started
    wait_for 60 "xmessage did not show" bash -c 'xdotool search --onlyvisible --class Xmessage >/dev/null'
    other_window=$(xdotool search --onlyvisible --class Xmessage | head -1)
    # The user works in the other program: a real click gives it the focus and a user time.
    xdotool mousemove --window "$other_window" 20 20 click 1
    wait_for 60 "the other program did not get the focus" \
      bash -c "[[ \$(xdotool getactivewindow) == $other_window ]]"
  fi
  start "$dir/$case.reply" "$request" --socket-dir "$dir" --timeout 120 --type LoginAndPassword \
    --job-id "$job"
  asker=$started
  wait_for 60 "no credential window" has_credential_window
  window=$(credential_window)
  # The window manager and the agent's attention request settle in their own time.
  outcome=
  settled() { outcome=$(urgent_or_active "$window") && [[ $other == yes || $outcome == active ]]; }
  if ! poll 60 settled; then
    [[ -n $outcome ]] || fail "the credential window is neither active nor asking for attention"
    fail "with nothing else focused the window should be active, it is: $outcome"
  fi
  # Closing by the title bar answers the request.
  python3 "$support/wm-delete.py" "$window"
  finish 60 "the request did not end" "$asker" ||
    fail "the request was not answered: $(cat "$dir/$case.reply")"
  grep -q '"messageType": "CancelPrint"' "$dir/$case.reply" || fail "reply: $(cat "$dir/$case.reply")"
  grep -q "\"jobId\": \"$job\"" "$dir/$case.reply" || fail "reply: $(cat "$dir/$case.reply")"
  echo "$case: the credential window is $outcome"
  stop $other_pid
done
echo "credential window in front: all rows passed"
