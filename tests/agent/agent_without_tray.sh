#!/usr/bin/env bash
# The real agent on a virtual display without a tray host: it still serves its endpoint,
# says once that there is no tray, answers unknown requests, starts the browser for
# "BrowserLink", serves a peer running as the default allowed user lp and refuses nobody,
# runs its start-up in order (tray, then endpoint), and exits 2 on a wrong command line, 10
# for a second agent, 11 for a planted symlink and 12 when it cannot bind.
# Usage: agent_without_tray.sh VordaClient vorda-request   (starts its own display)
set -euo pipefail
source "$(dirname "$0")/../support/harness.sh"
agent=$1
request=$2
harness_init
open_display
dir=$work
log="$dir/agent.log"

login=$(id -un)
socket="$dir/vorda-$login"
stub="$dir/browser-stub"
cat >"$stub" <<'STUB'
#!/bin/sh
# Its arguments, then the line it reads on its input when told "-url -".
{ printf '%s\n' "$@"; if [ "$2" = - ]; then head -n 1; fi; } >"$(dirname "$0")/arguments.tmp" &&
  mv "$(dirname "$0")/arguments.tmp" "$(dirname "$0")/arguments"
STUB
chmod 755 "$stub"

unset LC_ALL LC_MESSAGES DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$dir/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
wait_for_log() { wait_for 60 "no log line \"$1\"" log_has "$log" "$1"; }
run_agent() {
  start_agent "$log" "$socket" env LANG=de_DE.UTF-8 "$agent" --socket-dir "$dir" \
    --request-pace-ms 0 --browser-path "$stub"
  pid=$agent_pid
}
crash_agent() {
  kill -KILL "$pid"
  finish 60 "the agent did not end" "$pid" || true
}
ask() { "$request" --socket-dir "$dir" --timeout 60 "$@"; }

run_agent
[[ $(stat -c %a "$socket") == 777 ]] || fail "socket mode $(stat -c %a "$socket")"

reply=$(ask --type BrowserLink --job-id 7 --browser-link 'https://w.example/%%%lang%%%/?l=%%%lang%%%')
grep -q '"messageType": "BrowserLink"' <<<"$reply" || fail "BrowserLink reply: $reply"
grep -q '%%%lang%%%/?l=%%%lang%%%' <<<"$reply" || fail "the reply changed the address: $reply"
wait_for 60 "the browser did not start" test -f "$dir/arguments"
[[ $(cat "$dir/arguments" 2>/dev/null) == $'-url\n-\nhttps://w.example/de/?l=de' ]] ||
  fail "browser arguments: $(cat "$dir/arguments" 2>/dev/null)"

# A local file is answered all the same, logged by its scheme alone, and opens nothing.
rm -f "$dir/arguments"
reply=$(ask --type BrowserLink --job-id 12 --browser-link 'file:///etc/passwd')
grep -q '"jobId": "12"' <<<"$reply" || fail "file: BrowserLink reply: $reply"
wait_for_log 'Not starting the browser.*(scheme: file)'
! grep -q '/etc/passwd' "$dir/agent.log" || fail "the address reached the log"
# A browser started for it would have been started before the one for the next request.
ask --type BrowserLink --job-id 13 >/dev/null || fail "BrowserLink without an address not answered"
wait_for 60 "no browser for a BrowserLink without an address" test -f "$dir/arguments"
[[ $(cat "$dir/arguments") == -url ]] ||
  fail "a browser was started for a file: address: $(cat "$dir/arguments")"

reply=$(ask --raw 'not json at all')
[[ $(tr -d ' \n' <<<"$reply") == '{}' ]] || fail "non-JSON reply: $reply"
reply=$(ask --type login --job-id 8)
grep -q '"messageType": "login"' <<<"$reply" || fail "unknown-type reply: $reply"
reply=$(ask --type BrowserLink --job-id 9)
grep -q '"jobId": "9"' <<<"$reply" || fail "not served after the unknown requests: $reply"

wait_for_log 'No system tray'
[[ $(grep -c 'No system tray' "$log") == 1 ]] || fail "the missing tray is not logged once"
wait_for_log 'Unknown message: \(null\)'
wait_for_log 'Unknown message: login'

# The backend runs as lp by default: a peer running as lp is served without --allow-user, and
# one running as nobody is not: the agent drops its connection (vorda-request's exit 7).
if [[ $(id -u) == 0 ]] && id lp >/dev/null 2>&1 && id nobody >/dev/null 2>&1; then
  chmod 755 "$dir"
  install -m 755 "$request" "$dir/vorda-request"
  as() { # user group, then vorda-request's arguments
    local user=$1 group=$2; shift 2
    setpriv --reuid="$user" --regid="$group" --clear-groups "$dir/vorda-request" \
      --socket-dir "$dir" --user "$login" "$@"
  }
  reply=$(as lp lp --timeout 60 --type BrowserLink --job-id lp) || fail "the peer running as lp was not served"
  grep -q '"jobId": "lp"' <<<"$reply" || fail "reply to lp: $reply"
  code=0
  as nobody nogroup --timeout 2 --type BrowserLink --job-id nobody >/dev/null 2>&1 || code=$?
  [[ $code == 7 ]] || fail "a peer running as nobody got exit code $code, expected a dropped connection (7)"
  chmod 700 "$dir"
else
  echo "skipped the peer running as lp: needs root and the users lp and nobody"
fi

code=0
"$agent" --socket-dir "$dir" --request-pace-ms 0 >"$dir/second.log" 2>&1 || code=$?
[[ $code == 10 ]] || fail "second agent exit code $code: $(cat "$dir/second.log")"
grep -q 'another agent' "$dir/second.log" || fail "second agent message: $(cat "$dir/second.log")"
ask --type BrowserLink --job-id 10 >/dev/null || fail "the first agent stopped serving"

# A crashed agent leaves its socket behind; the next one replaces it.
crash_agent
[[ -S $socket ]] || fail "expected a stale socket"
log="$dir/agent2.log"
run_agent
wait_for_log 'Removed the stale socket'
# The icon is put in place once the event loop runs (so a tray that comes later still gets
# it), after the endpoint is bound: the tray is looked for (and found missing) after the
# endpoint's path was cleaned up.
wait_for_log 'No system tray'
order=$(grep -o -e 'No system tray' -e 'Removed the stale socket' "$log" | tr '\n' '|')
[[ $order == 'Removed the stale socket|No system tray|' ]] || fail "start-up order: $order"
ask --type BrowserLink --job-id 11 >/dev/null || fail "not served after replacing the stale socket"
crash_agent

# A planted symlink is refused and left alone, its target untouched.
rm -f "$socket"
echo keep >"$dir/target"; chmod 600 "$dir/target"
ln -s "$dir/target" "$socket"
code=0
"$agent" --socket-dir "$dir" >"$dir/planted.log" 2>&1 || code=$?
[[ $code == 11 ]] || fail "planted symlink exit code $code: $(cat "$dir/planted.log")"
grep -q 'symbolic link' "$dir/planted.log" || fail "symlink message: $(cat "$dir/planted.log")"
[[ -L $socket && $(stat -c %a "$dir/target") == 600 && $(cat "$dir/target") == keep ]] ||
  fail "the planted link or its target changed"
# A wrong command line: the usage and exit code 2, before anything is bound.
code=0
"$agent" --socket-dir "$dir" --no-such-option >"$dir/usage.out" 2>"$dir/usage.err" || code=$?
[[ $code == 2 ]] || fail "wrong command line exit code $code: $(cat "$dir/usage.err")"
grep -q -- '--no-such-option' "$dir/usage.err" || fail "the wrong option is not named: $(cat "$dir/usage.err")"
grep -q '^Usage: VordaClient' "$dir/usage.err" || fail "no usage: $(cat "$dir/usage.err")"
[[ ! -s $dir/usage.out ]] || fail "the refusal went to standard output"

# A socket folder that does not exist: the endpoint cannot be bound, exit code 12.
code=0
"$agent" --socket-dir "$dir/absent" --request-pace-ms 0 >"$dir/absent.log" 2>&1 || code=$?
[[ $code == 12 ]] || fail "unbindable endpoint exit code $code: $(cat "$dir/absent.log")"
grep -q "cannot serve its endpoint" "$dir/absent.log" || fail "bind failure message: $(cat "$dir/absent.log")"
[[ ! -e $dir/absent ]] || fail "the agent made the missing folder"
echo "agent without tray: all checks passed"
