#!/usr/bin/env bash
# Runs wayland_session_test.py in a headless sway session as a throwaway user (sway refuses
# root): the user, its HOME and its private XDG_RUNTIME_DIR (0700) are made here and removed
# on exit, with every process of that user. Needs root.
# Usage: run-wayland-session.sh VordaClient vorda-request VordaWebAppBrowser wayland-activation-token
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "$(basename "$0"): needs root (it makes a test user)" >&2
  exit 1
fi
(($# == 4)) || { echo "usage: $0 AGENT REQUEST BROWSER TOKEN_HELPER" >&2; exit 2; }
for program in sway swaymsg swaybar wtype dbus-run-session runuser useradd userdel; do
  command -v "$program" >/dev/null || { echo "$program is missing" >&2; exit 1; }
done
agent=$(realpath "$1") request=$(realpath "$2") browser=$(realpath "$3") helper=$(realpath "$4")

user=vordawl$$
work=$(mktemp -d /tmp/vorda-wayland.XXXXXX)
runner=
cleanup() {
  local status=$? pid
  set +e
  if [[ -n $runner ]]; then
    kill -TERM -- "-$runner" 2>/dev/null
    wait "$runner" 2>/dev/null
  fi
  if id "$user" >/dev/null 2>&1; then
    # Only this run's user: whatever it still runs was started here.
    for pid in $(pgrep -u "$user"); do kill -KILL "$pid" 2>/dev/null; done
    for _ in $(seq 100); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
    userdel "$user" 2>/dev/null
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
chmod 755 "$work"
install -d -m 700 -o "$user" -g "$user" "$work/home" "$work/run"

# A process group of its own, so that the clean-up reaches every process of the run.
setsid runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" \
  USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/home" \
  dbus-run-session --config-file="$here/../credentials/session.conf" -- \
  /usr/bin/python3 "$here/wayland_session_test.py" --agent "$agent" --request "$request" \
  --browser "$browser" --token-helper "$helper" &
runner=$!
wait "$runner"
status=$?
runner=
exit $status
