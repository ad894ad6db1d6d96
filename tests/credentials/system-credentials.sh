#!/usr/bin/env bash
# The agent as a user meets it: the real VordaClient on a virtual display with a private
# session bus and an unlocked gnome-keyring that the bus starts again on demand, as a desktop
# session does; vorda-request plays the print backend and xdotool the user. Last, the keyring
# comes back locked, then hangs: the window and the reply must not wait for it.
#   system-credentials.sh AGENT VORDA_REQUEST HANGING_SECRET_SERVICE
set -euo pipefail
source "$(dirname "$0")/../support/harness.sh"
agent=$1
request=$2
hanging_service=$3
title="Release Print Job"
harness_init
private_home
open_display 1024x768x24
open_bus --activatable-keyring
open_keyring

# Waits until the credential window is mapped; prints its id.
wait_window() {
    local id
    wait_for 60 "no credential window appeared" has_window "^$title\$"
    id=$(window_id "^$title\$")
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
    start "$3" "$request" --type "$1" --job-id "$2" --socket-dir "$work" --timeout 120
    request_pid=$started
}

finish_request() {
    finish 120 "vorda-request did not end" "$request_pid" || fail "vorda-request failed"
}

start_agent "$work/agent.log" "$work/vorda-$(id -un)" "$agent" --socket-dir "$work"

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
"$support/wm-delete.py" "$window"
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

bus() { # method, args...: a call to the bus itself
    local method=$1
    shift
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        "org.freedesktop.DBus.$method" "$@"
}

# Ends the keyring daemon that serves the session, as a crash would.
kill_keyring() {
    local pid
    pid=$(bus GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
    [[ -n $pid ]] || fail "no keyring daemon to end"
    kill "$pid"
    keyring_gone() { ! bus_has_name org.freedesktop.secrets; }
    wait_for 60 "the keyring daemon did not end" keyring_gone
}

now_ms() { date +%s%3N; }

# Types new credentials with "Remember" left on, presses Enter and checks that the reply and
# the window's end come without waiting for the keyring. The agent gives the keyring 2 s; a
# call left to D-Bus would wait 25 s. The bound between the two is generous for a busy
# machine (the time taken is printed).
within_ms=15000
type_and_print_in_time() { # jobId, reply file
    wait_window >/dev/null
    xdotool type --delay 30 "carol"
    xdotool key Tab
    xdotool type --delay 30 "pw-$1"
    local started_ms end
    started_ms=$(now_ms)
    xdotool key Return
    finish_request
    window_gone() { ! has_window "^$title\$"; }
    poll $((within_ms / 1000)) window_gone || fail "the window is still on screen after Enter"
    end=$(now_ms)
    echo "   reply and window gone $((end - started_ms)) ms after Enter"
    ((end - started_ms <= within_ms)) ||
        fail "the reply and the window's end took $((end - started_ms)) ms"
    expect_field "$2" messageType Print
    expect_field "$2" jobId "$1"
    expect_field "$2" login carol
    expect_field "$2" password "pw-$1"
}

echo "== The keyring restarts locked: Enter with Remember on answers at once and unlocks nothing"
kill_keyring
# The login field comes up empty (the remembered item is locked), and the check box stays on
# as the user left it.
send LoginAndPassword 105 "$work/reply5.json"
type_and_print_in_time 105 "$work/reply5.json"
! bus_has_name org.gnome.keyring.SystemPrompter || fail "an unlock prompt was started"
bus_has_name org.freedesktop.secrets || fail "the keyring daemon did not come back, or ended"
collection=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default |
    sed -n 's/.*object path "\(.*\)"/\1/p')
dbus-send --session --print-reply --dest=org.freedesktop.secrets "$collection" \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked |
    grep -q 'boolean true' || fail "the keyring was unlocked"

echo "== A keyring that never answers: Enter with Remember on still answers without waiting"
kill_keyring
start "$work/hung.out" "$hanging_service"
wait_for 60 "the hanging Secret Service did not start" log_has "$work/hung.out" ready
send LoginAndPassword 106 "$work/reply6.json"
type_and_print_in_time 106 "$work/reply6.json"

kill -0 "$agent_pid" 2>/dev/null || fail "the agent is gone"
echo "PASS"
