#!/usr/bin/env bash
# The real agent ends the way its Quit item ends it on SIGTERM (logout), SIGINT, SIGHUP and
# when its session bus goes away: the credential request it still owes is left unanswered
# (the user decided nothing; the peer sees the connection end, exit 7), its socket file is gone, its lock is free, and it exits 0. Also: every
# thread of the agent blocks those signals, and the browser it starts blocks none.
# Usage (under xvfb-run -a): agent_end.sh VordaClient vorda-request
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
agent=$1
request=$2
title="Release Print Job"
dir=$(mktemp -d)
agent_pid=
bus_pid=
request_pid=
stop() { # pid...
  for pid in "$@"; do
    [[ -n $pid ]] || continue
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
cleanup() {
  stop "$agent_pid" "$request_pid" "$bus_pid"
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL [$row]: $*" >&2; echo "--- agent log:" >&2; cat "$dir/agent.log" >&2 || true; exit 1; }

login=$(id -un)
socket="$dir/vorda-$login"
export XDG_RUNTIME_DIR="$dir/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
lock="$XDG_RUNTIME_DIR/vorda-agent${socket//\//_}.lock"
stub="$dir/browser-stub"
cat >"$stub" <<'STUB'
#!/bin/sh
grep -E '^Sig(Blk|Ign):' /proc/$$/status >"$(dirname "$0")/mask.tmp" && mv "$(dirname "$0")/mask.tmp" "$(dirname "$0")/mask"
STUB
chmod 755 "$stub"

# SIGHUP, SIGINT and SIGTERM as bits of a /proc status mask.
end_bits=$(( (1 << 0) | (1 << 1) | (1 << 14) ))

start_bus() {
  rm -f "$dir/bus.address"
  dbus-daemon --config-file="$here/../credentials/session.conf" --nofork --print-address=1 \
    >"$dir/bus.address" &
  bus_pid=$!
  for _ in $(seq 200); do [[ -s $dir/bus.address ]] && break; sleep 0.05; done
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus.address")
  [[ -n $DBUS_SESSION_BUS_ADDRESS ]] || fail "no session bus"
  export DBUS_SESSION_BUS_ADDRESS
}

start_agent() {
  "$agent" --socket-dir "$dir" --request-pace-ms 0 --browser-path "$stub" >"$dir/agent.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 200); do
    [[ -S $socket ]] && return 0
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended at start"
    sleep 0.05
  done
  fail "no socket at $socket"
}

check_masks() {
  local task blocked
  for task in /proc/"$agent_pid"/task/*; do
    blocked=$(awk '/^SigBlk:/ {print $2}' "$task/status")
    (( (16#$blocked & end_bits) == end_bits )) ||
      fail "thread $(cat "$task/comm") does not block the end signals (SigBlk $blocked)"
  done
}

# Each row: how the agent is told to end, and the log line that says why it ends.
rows=(
  "TERM|Received SIGTERM"
  "INT|Received SIGINT"
  "HUP|Received SIGHUP"
  "bus|The session bus closed"
)
row=setup
for entry in "${rows[@]}"; do
  row=${entry%%|*}
  reason=${entry#*|}
  start_bus
  start_agent

  if [[ $row == TERM ]]; then
    "$request" --socket-dir "$dir" --timeout 10 --type BrowserLink --job-id browser \
      --browser-link https://w.example/ >/dev/null || fail "BrowserLink not answered"
    for _ in $(seq 100); do [[ -f $dir/mask ]] && break; sleep 0.05; done
    blocked=$(awk '/^SigBlk:/ {print $2}' "$dir/mask" 2>/dev/null) || fail "the browser did not start"
    ignored=$(awk '/^SigIgn:/ {print $2}' "$dir/mask")
    (( 16#$blocked == 0 )) || fail "the browser starts with blocked signals (SigBlk $blocked)"
    (( (16#$ignored & end_bits) == 0 )) || fail "the browser ignores end signals (SigIgn $ignored)"
  fi

  "$request" --socket-dir "$dir" --timeout 30 --type Login --job-id "job-$row" >"$dir/reply" &
  request_pid=$!
  timeout 15 xdotool search --sync --onlyvisible --name "^$title\$" >/dev/null ||
    fail "no credential window appeared"
  check_masks

  if [[ $row == bus ]]; then
    kill -TERM "$bus_pid"
    wait "$bus_pid" 2>/dev/null || true
    bus_pid=
  else
    kill "-$row" "$agent_pid"
  fi
  status=0
  timeout 15 tail --pid="$agent_pid" -f /dev/null || fail "the agent did not end"
  wait "$agent_pid" || status=$?
  agent_pid=
  [[ $status == 0 ]] || fail "exit status $status"

  request_status=0
  wait "$request_pid" || request_status=$?
  request_pid=
  [[ $request_status == 7 ]] || fail "the waiting request ended with $request_status, not 7 (agent gone)"
  [[ ! -s $dir/reply ]] || fail "the waiting request was answered: $(cat "$dir/reply")"
  [[ ! -e $socket ]] || fail "the socket file stayed"
  flock -n "$lock" true || fail "the lock is still held"
  grep -q "$reason" "$dir/agent.log" || fail "no log line \"$reason\""
  stop "$bus_pid"
  bus_pid=
done
echo "agent end: all checks passed"
