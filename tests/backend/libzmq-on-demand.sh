#!/usr/bin/env bash
# libzmq (and what it links) is mapped only by a program that asks a user's agent: an owner
# job never loads it in the backend, with or without an agent listening, while vorda-request,
# which sends through the same client, loads it once something listens at the endpoint. The
# dynamic loader's own record of the libraries it loaded (LD_DEBUG=libs) is what is looked at.
#   libzmq-on-demand.sh BACKEND VORDA-CONFIG VORDA-REQUEST
set -euo pipefail
backend=$1
config_tool=$2
request_tool=$3
work=$(mktemp -d)
listener=
cleanup() {
    if [[ -n $listener ]]; then
        kill "$listener" 2>/dev/null || true
        wait "$listener" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
user=$(id -un)
mkdir -m 0700 "$work/sock" "$work/prefs"

# A listener at the user's endpoint that takes each connection and closes it at once.
start_listener() {
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(8)
while True:
    c, _ = s.accept()
    c.close()
' "$work/sock/vorda-$user" &
    listener=$!
    for ((t = 0; t < 600; t++)); do
        [[ -S $work/sock/vorda-$user ]] && return
        sleep 0.1
    done
    fail "the stand-in listener did not start"
}

# Runs one program with the loader's record on; prints the libraries it loaded.
libraries_of() { # program...
    rm -f "$work"/ld.*
    env VORDA_PREFERENCES_DIR="$work/prefs" VORDA_SOCKET_DIR="$work/sock" \
        LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/ld" DEVICE_URI="vorda://127.0.0.1:1/ipp/print" \
        "$@" </dev/null >/dev/null 2>"$work/stderr" || true
    cat "$work"/ld.* 2>/dev/null | grep -o 'calling init: .*' || true
}
VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" set authMethod owner >/dev/null
owner_job=("$backend" 7 "$user" title 1 "")
request=("$request_tool" --socket-dir "$work/sock" --timeout 30)

# program | agent listening | libzmq loaded | a library it always loads (in this order: the
# listener starts with the first row that wants it and stays)
cases=(
    "owner_job no no libcups"
    "request no no libstdc++"
    "owner_job yes no libcups"
    "request yes yes libstdc++"
)
for row in "${cases[@]}"; do
    read -r program listening expected always <<<"$row"
    if [[ $listening == yes && -z $listener ]]; then
        start_listener
    fi
    declare -n command=$program
    loaded=$(libraries_of "${command[@]}")
    unset -n command
    # The record must be there at all, or an empty one would pass.
    grep -qF "$always.so" <<<"$loaded" || fail "no record of the libraries $program loaded"
    got=no
    grep -q 'libzmq\.so' <<<"$loaded" && got=yes
    [[ $got == "$expected" ]] ||
        fail "$program, agent listening $listening: libzmq loaded $got, expected $expected" \
            "($(tr '\n' ' ' <"$work/stderr"))"
done
echo PASS
