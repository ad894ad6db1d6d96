#!/usr/bin/env bash
# Runs a command with a tray host (trayer, XEmbed) on the current X display. The host must
# be in place before the program creates its icon, so wait for its window first.
set -euo pipefail
trayer --edge top --align right --widthtype request --height 24 --SetDockType false \
  >/dev/null 2>&1 &
tray=$!
trap 'kill $tray 2>/dev/null; wait $tray 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  if xdotool search --classname trayer >/dev/null 2>&1; then
    break
  fi
  sleep 0.05
done
"$@"
