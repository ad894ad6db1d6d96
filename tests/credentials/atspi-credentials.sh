#!/usr/bin/env bash
# The credential window through a screen reader's eyes: the real agent on a virtual display
# with a private session bus, an unlocked gnome-keyring and an AT-SPI bus, checked in English,
# German and French by atspi_credentials.py (pyatspi for the tree and the events, xdotool for
# the keyboard).
# Usage: atspi-credentials.sh VordaClient vorda-request   (starts its own display and buses)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1-} != --inner ]]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$here/keyring-session.sh" "$0" --inner "$@"
fi
shift
agent=$1
request=$2
launcher_pid=
wm_pid=
other_pid=
cleanup() {
  if [[ -n $other_pid ]]; then
    kill "$other_pid" 2>/dev/null || true
    wait "$other_pid" 2>/dev/null || true
  fi
  if [[ -n $wm_pid ]]; then
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
  fi
  if [[ -n $launcher_pid ]]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() { # tries (0.1 s apart), command...
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}
bus_has() { # name
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# The test bus starts nothing on demand: the accessibility bus is started here, as a desktop
# session does at login.
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [[ -x $candidate ]] && launcher=$candidate && break
done
[[ -n $launcher ]] || fail "at-spi-bus-launcher is not installed (package at-spi2-core)"
"$launcher" --launch-immediately >"$XDG_RUNTIME_DIR/at-spi-bus.log" 2>&1 &
launcher_pid=$!
wait_for 600 bus_has org.a11y.Bus || fail "no accessibility bus: $(cat "$XDG_RUNTIME_DIR/at-spi-bus.log")"

openbox --sm-disable >"$XDG_RUNTIME_DIR/openbox.log" 2>&1 &
wm_pid=$!
wait_for 600 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' ||
  fail "the window manager did not start"
# Another program's window, for the test to move the focus to and back like a user.
xmessage -geometry 200x100+700+500 "another program" >/dev/null 2>&1 &
other_pid=$!
wait_for 600 bash -c 'xdotool search --onlyvisible --class Xmessage >/dev/null' ||
  fail "xmessage did not show"

for language in en de fr; do
  /usr/bin/python3 "$here/atspi_credentials.py" "$agent" "$request" "$here/../../translations" \
    "$language"
done
echo "atspi: the credential window passed in English, German and French"
