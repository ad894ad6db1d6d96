#!/usr/bin/env bash
# The real agent ends the way its Quit item ends it on SIGTERM (logout), SIGINT, SIGHUP and
# when its session bus goes away: the credential request it still owes is left unanswered
# (the user decided nothing; the peer sees the connection end, exit 7), its socket file is gone, its lock is free, and it exits 0. Also: every
# thread of the agent blocks those signals, and the browser it starts blocks none.
# Usage: agent_end.sh VordaClient vorda-request   (starts its own display and buses)
set -euo pipefail
source "$(dirname "$0")/../support/harness.sh"
agent=$1
request=$2
title="Release Print Job"
harness_init
open_display
login=$(id -un)
socket="$work/vorda-$login"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
lock="$XDG_RUNTIME_DIR/vorda-agent${socket//\//_}.lock"
# The stub becomes the reader, so the status read is the browser process's own (a shell
# waiting for a child blocks every signal while it waits).
stub="$work/browser-stub"
cat >"$stub" <<'STUB'
#!/bin/sh
exec awk '/^Sig(Blk|Ign):/ { print > (out ".tmp") } END { close(out ".tmp"); system("mv " out ".tmp " out) }' \
  out="$(dirname "$0")/mask" /proc/self/status
STUB
chmod 755 "$stub"

# SIGHUP, SIGINT and SIGTERM as bits of a /proc status mask.
end_bits=$(( (1 << 0) | (1 << 1) | (1 << 14) ))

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
case=setup
for entry in "${rows[@]}"; do
  case=${entry%%|*}
  reason=${entry#*|}
  log="$work/agent-$case.log"
  open_bus
  start_agent "$log" "$socket" "$agent" --socket-dir "$work" --request-pace-ms 0 --browser-path "$stub"

  if [[ $case == TERM ]]; then
    "$request" --socket-dir "$work" --timeout 60 --type BrowserLink --job-id browser \
      --browser-link https://w.example/ >/dev/null || fail "BrowserLink not answered"
    wait_for 60 "the browser did not start" test -f "$work/mask"
    blocked=$(awk '/^SigBlk:/ {print $2}' "$work/mask")
    ignored=$(awk '/^SigIgn:/ {print $2}' "$work/mask")
    (( 16#$blocked == 0 )) || fail "the browser starts with blocked signals (SigBlk $blocked)"
    (( (16#$ignored & end_bits) == 0 )) || fail "the browser ignores end signals (SigIgn $ignored)"
  fi

  start "$work/reply" "$request" --socket-dir "$work" --timeout 120 --type Login --job-id "job-$case"
  request_pid=$started
  wait_for 60 "no credential window appeared" has_window "^$title\$"
  check_masks

  if [[ $case == bus ]]; then
    stop "$bus_pid"
  else
    kill "-$case" "$agent_pid"
  fi
  status=0
  finish 60 "the agent did not end" "$agent_pid" || status=$?
  [[ $status == 0 ]] || fail "exit status $status"
  request_status=0
  finish 60 "the waiting request did not end" "$request_pid" || request_status=$?
  [[ $request_status == 7 ]] || fail "the waiting request ended with $request_status, not 7 (agent gone)"
  ! grep -q messageType "$work/reply" || fail "the waiting request was answered: $(cat "$work/reply")"
  [[ ! -e $socket ]] || fail "the socket file stayed"
  flock -n "$lock" true || fail "the lock is still held"
  log_has "$log" "$reason" || fail "no log line \"$reason\""
  stop "$bus_pid"
done
echo "agent end: all checks passed"
