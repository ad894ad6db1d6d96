#!/usr/bin/env bash
# Quit from the tray menu of the real agent, the way a user does it: right-click the icon in
# the tray host, click "Quit". The credential request still waiting for the user is left
# unanswered (its peer sees the agent gone: exit 7), the agent exits 0 and its socket is gone.
# Usage (with a tray host on the display and a private session bus):
#   agent_quit.sh VordaClient vorda-request
set -euo pipefail
agent=$1
request=$2
dir=$(mktemp -d)
pid=
request_pid=
cleanup() {
  for p in $request_pid $pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT
log="$dir/agent.log"
fail() { echo "FAIL: $*" >&2; echo "--- agent log:" >&2; cat "$log" >&2 || true; exit 1; }

socket="$dir/vorda-$(id -un)"
"$agent" --socket-dir "$dir" --request-pace-ms 0 --browser-path /bin/true >"$log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  [[ -S $socket ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the agent ended at start"
  sleep 0.05
done
[[ -S $socket ]] || fail "no socket at $socket"

# The icon: the agent's window that the tray host embedded and mapped.
icon=$(timeout 10 xdotool search --sync --onlyvisible --pid "$pid" --classname VordaClient |
  head -n 1) || fail "no tray icon of the agent is shown"

"$request" --socket-dir "$dir" --type LoginAndPassword --job-id 31 --timeout 30 \
  >"$dir/reply.json" 2>"$dir/request.err" &
request_pid=$!
prompt=$(timeout 15 xdotool search --sync --onlyvisible --name '^Release Print Job$' |
  head -n 1) || fail "no credential window appeared"

xdotool mousemove --window "$icon" 11 11 click 3
# The menu: the agent's newly shown window that is neither the icon nor the prompt.
menu=
for _ in $(seq 100); do
  for w in $(xdotool search --onlyvisible --pid "$pid" 2>/dev/null); do
    [[ $w != "$icon" && $w != "$prompt" ]] && menu=$w
  done
  [[ -n $menu ]] && break
  sleep 0.05
done
[[ -n $menu ]] || fail "right-clicking the icon showed no menu"
# "Quit" is the menu's last item.
eval "$(xdotool getwindowgeometry --shell "$menu")"
xdotool mousemove --window "$menu" $((WIDTH / 2)) $((HEIGHT - 10)) sleep 0.3 click 1

for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$pid" 2>/dev/null && fail "the agent still runs after Quit"
set +e
wait "$pid"
code=$?
wait "$request_pid"
request_code=$?
set -e
pid=
request_pid=
[[ $code == 0 ]] || fail "the agent exited with $code after Quit"
[[ $request_code == 7 ]] ||
  fail "the waiting request ended with $request_code, not 7 (agent gone): $(cat "$dir/request.err")"
[[ ! -s $dir/reply.json ]] || fail "the waiting request was answered: $(cat "$dir/reply.json")"
[[ ! -e $socket ]] || fail "the socket is still there after Quit"
echo "agent quit: all checks passed"
