#!/usr/bin/env bash
# The credential window through a screen reader's eyes: the real agent on a virtual display
# with a window manager, a private session bus, an unlocked gnome-keyring and an AT-SPI bus,
# checked in English, German and French by atspi_credentials.py (pyatspi for the tree and the
# events, xdotool for the keyboard).
# Usage: atspi-credentials.sh VordaClient vorda-request
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/harness.sh"
agent=$1
request=$2

harness_init
private_home
open_display 1024x768x24
open_bus
open_keyring
open_window_manager

# The test bus starts nothing on demand: the accessibility bus is started here, as a desktop
# session does at login.
launcher=
for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
  [[ -x $candidate ]] && launcher=$candidate && break
done
[[ -n $launcher ]] || fail "at-spi-bus-launcher is not installed (package at-spi2-core)"
start "$work/at-spi-bus.log" "$launcher" --launch-immediately
wait_for 60 "no accessibility bus" bus_has_name org.a11y.Bus

for language in en de fr; do
  /usr/bin/python3 "$here/atspi_credentials.py" "$agent" "$request" "$here/../../translations" \
    "$language" "$work" || fail "the credential window over AT-SPI, language $language"
done
echo "atspi: the credential window passed in English, German and French"
