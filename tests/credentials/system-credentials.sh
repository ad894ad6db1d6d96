#!/usr/bin/env bash
# The agent as a user meets it: the real VordaClient on a virtual display with a private
# session bus and an unlocked gnome-keyring; vorda-request plays the print backend and
# xdotool the user.
#   system-credentials.sh AGENT VORDA_REQUEST
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1-} != --inner ]]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24" \
        "$here/keyring-session.sh" "$here/system-credentials.sh" --inner "$@"
fi
shift
agent=$1
request=$2
title="Release Print Job"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-system.XXXXXX")
agent_pid=
cleanup() {
    if [[ -n $agent_pid ]]; then
        kill "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    echo "--- agent output" >&2
    cat "$work/agent.log" >&2 || true
    exit 1
}

# Waits until the credential window is mapped; prints its id.
wait_window() {
    local id
    id=$(timeout 15 xdotool search --sync --onlyvisible --name "^$title\$" | head -n 1) ||
        fail "no credential window appeared"
    # No window manager: give the window the keyboard ourselves.
    xdotool windowfocus --sync "$id"
    echo "$id"
}

# Checks one field of a reply (the reply is pretty-printed JSON).
expect_field() { # file, key, value
    python3 - "$1" "$2" "$3" <<'PY' || fail "reply $1: $2 is not \"$3\": $(cat "$1")"
import json, sys
reply = json.load(open(sys.argv[1]))
sys.exit(0 if reply.get(sys.argv[2]) == sys.argv[3] else 1)
PY
}

send() { # type, jobId, reply file
    "$request" --type "$1" --job-id "$2" --socket-dir "$work" --timeout 30 >"$3" &
    request_pid=$!
}

finish_request() {
    wait "$request_pid" || fail "vorda-request failed"
}

"$agent" --socket-dir "$work" >"$work/agent.log" 2>&1 &
agent_pid=$!
socket="$work/vorda-$(id -un)"
for _ in $(seq 200); do
    [[ -S $socket ]] && break
    kill -0 "$agent_pid" 2>/dev/null || fail "the agent ended early"
    sleep 0.05
done
[[ -S $socket ]] || fail "the agent did not bind $socket"

echo "== LoginAndPassword: type, remember, Enter"
send LoginAndPassword 101 "$work/reply1.json"
wait_window >/dev/null
xdotool type --delay 30 "alice"
xdotool key Tab
xdotool type --delay 30 "s3cret"
xdotool key Tab space Return
finish_request
expect_field "$work/reply1.json" messageType Print
expect_field "$work/reply1.json" jobId 101
expect_field "$work/reply1.json" login alice
expect_field "$work/reply1.json" password s3cret
secret-tool search --all service VordaClient >"$work/search.out" 2>&1 || fail "secret-tool found nothing"
[[ $(grep -c '^attribute.account = ' "$work/search.out") -eq 1 ]] ||
    fail "expected one keychain item: $(cat "$work/search.out")"
grep -q '^attribute.account = alice$' "$work/search.out" || fail "no item for alice"
[[ $(secret-tool lookup service VordaClient account alice) == s3cret ]] ||
    fail "the remembered password is not s3cret"

echo "== Login: the remembered login and password go out with Enter"
send Login 102 "$work/reply2.json"
wait_window >/dev/null
xdotool key Return
finish_request
expect_field "$work/reply2.json" messageType Print
expect_field "$work/reply2.json" jobId 102
expect_field "$work/reply2.json" login alice
expect_field "$work/reply2.json" password s3cret

echo "== LoginAndPassword: closing the window cancels"
send LoginAndPassword 103 "$work/reply3.json"
window=$(wait_window)
"$here/../support/wm-delete.py" "$window"
finish_request
expect_field "$work/reply3.json" messageType CancelPrint
expect_field "$work/reply3.json" jobId 103

echo "== LoginRetry: Escape cancels, and the endpoint still serves"
send LoginRetry 104 "$work/reply4.json"
wait_window >/dev/null
xdotool key Escape
finish_request
expect_field "$work/reply4.json" messageType CancelPrint
expect_field "$work/reply4.json" jobId 104

kill -0 "$agent_pid" 2>/dev/null || fail "the agent is gone"
echo "PASS"
