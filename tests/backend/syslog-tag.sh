#!/usr/bin/env bash
# The backend's system log lines carry the tag "vorda", the facility lpr and their priority:
# the backend runs with a syslog(3) stand-in preloaded (no system logger is touched).
#   syslog-tag.sh BACKEND STAND-IN
set -euo pipefail
backend=$1
standin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
log=$work/syslog
# A device URI the backend cannot read: it ends at once, with an ERROR: line and a log line.
status=0
env LD_PRELOAD="$standin" VORDA_SYSLOG_STANDIN="$log" ASAN_OPTIONS=verify_asan_link_order=0 \
    DEVICE_URI="vorda://" "$backend" 7 alice title 1 "" </dev/null 2>"$work/stderr" || status=$?
[[ $status -eq 4 ]] || fail "the backend ended with $status, not 4 (stop): $(cat "$work/stderr")"
grep -q "^ERROR: The printer configuration is incorrect" "$work/stderr" ||
    fail "no ERROR: line: $(cat "$work/stderr")"
[[ -s $log ]] || fail "nothing reached syslog"
# Tag vorda, facility lpr (6), priority err (3).
grep -qE "^vorda 6 3 Job: The printer configuration is incorrect" "$log" ||
    fail "the failure is not logged as vorda, lpr, err: $(cat "$log")"
! grep -vE "^vorda 6 " "$log" || fail "a line under another tag or facility"
echo PASS
