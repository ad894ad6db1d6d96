#!/usr/bin/env bash
# The credential window comes to the user: under a window manager that prevents focus stealing
# (openbox), with another program focused by a click or with nothing focused, a credential
# request makes the window the active one or marks it as asking for attention (urgency hint or
# _NET_WM_STATE_DEMANDS_ATTENTION). The window names the job. Closing it answers the request.
# Usage: credential_window_front.sh VordaClient vorda-request   (starts its own display and bus)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1-} != --inner ]]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session --config-file="$here/session.conf" -- "$0" --inner "$@"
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
case=setup
fail() { echo "FAIL ($case): $*" >&2; echo "--- agent log:" >&2; cat "$dir/agent.log" >&2 || true; exit 1; }
wait_for() { # tries, command...
  local n=$1; shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" LANG=C.UTF-8
unset LC_ALL LC_MESSAGES
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"

openbox --sm-disable >"$dir/openbox.log" 2>&1 &
pids+=($!)
wait_for 100 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || fail "no window manager"
wait_for 100 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  fail "openbox did not start"

"$agent" --socket-dir "$dir" --request-pace-ms 0 --browser-path /bin/true >"$dir/agent.log" 2>&1 &
pids+=($!)
login=$(id -un)
wait_for 100 test -S "$dir/vorda-$login" || fail "no socket"

credential_window() { xdotool search --onlyvisible --name '^Release Print Job$' 2>/dev/null | head -1; }
has_credential_window() { [[ -n $(credential_window) ]]; }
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
    xmessage -geometry 600x300+100+100 "another program" >/dev/null 2>&1 &
    other_pid=$!
    pids+=("$other_pid")
    wait_for 100 bash -c 'xdotool search --onlyvisible --class Xmessage >/dev/null' ||
      fail "xmessage did not show"
    other_window=$(xdotool search --onlyvisible --class Xmessage | head -1)
    # The user works in the other program: a real click gives it the focus and a user time.
    xdotool mousemove --window "$other_window" 20 20 click 1
    wait_for 50 bash -c "[[ \$(xdotool getactivewindow) == $other_window ]]" ||
      fail "the other program did not get the focus"
  fi
  "$request" --socket-dir "$dir" --timeout 20 --type LoginAndPassword --job-id "$job" \
    >"$dir/$case.reply" 2>&1 &
  asker=$!
  pids+=("$asker")
  wait_for 100 has_credential_window || fail "no credential window"
  window=$(credential_window)
  # Give the window manager and the agent's attention request time to settle.
  outcome=
  for _ in $(seq 30); do outcome=$(urgent_or_active "$window") && break; sleep 0.1; done
  [[ -n $outcome ]] || fail "the credential window is neither active nor asking for attention"
  if [[ $other == no && $outcome != active ]]; then
    fail "with nothing else focused the window should be active, it is: $outcome"
  fi
  # Closing by the title bar answers the request.
  python3 "$here/../support/wm-delete.py" "$window"
  wait "$asker" || fail "the request was not answered: $(cat "$dir/$case.reply")"
  grep -q '"messageType": "CancelPrint"' "$dir/$case.reply" || fail "reply: $(cat "$dir/$case.reply")"
  grep -q "\"jobId\": \"$job\"" "$dir/$case.reply" || fail "reply: $(cat "$dir/$case.reply")"
  echo "$case: the credential window is $outcome"
  if [[ -n $other_pid ]]; then kill "$other_pid" 2>/dev/null || true; wait "$other_pid" 2>/dev/null || true; fi
done
echo "credential window in front: all rows passed"
