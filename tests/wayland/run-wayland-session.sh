#!/usr/bin/env bash
# Runs wayland_session_test.py in a headless sway session as a throwaway user (sway refuses
# root): the user, its HOME and its private XDG_RUNTIME_DIR (0700) are made here and removed
# at exit, with every process of that user. Needs root.
# Usage: run-wayland-session.sh VordaClient vorda-request VordaWebAppBrowser wayland-activation-token
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/harness.sh"
if [[ $(id -u) -ne 0 ]]; then
  echo "$(basename "$0"): needs root (it makes a test user)" >&2
  exit 1
fi
(($# == 4)) || { echo "usage: $0 AGENT REQUEST BROWSER TOKEN_HELPER" >&2; exit 2; }
for program in sway swaymsg swaybar wtype dbus-run-session runuser useradd userdel; do
  command -v "$program" >/dev/null || { echo "$program is missing" >&2; exit 1; }
done
agent=$(realpath "$1") request=$(realpath "$2") browser=$(realpath "$3") helper=$(realpath "$4")

harness_init
session_user vordawl
start "$work/session.log" "${as_session_user[@]}" \
  dbus-run-session --config-file="$here/../support/session.conf" -- \
  /usr/bin/python3 "$here/wayland_session_test.py" --agent "$agent" --request "$request" \
  --browser "$browser" --token-helper "$helper"
session=$started
status=0
finish 900 "the Wayland session test to end" "$session" || status=$?
cat "$work/session.log"
exit $status
