#!/usr/bin/env bash
# Makes the documents' screenshots again: the credential window in German
# (docs/credential-window-de.png) and the preferences window (docs/preferences-window.png),
# from the programs built in build/run, on a virtual display with a window manager, a private
# session bus and keyring, a remembered login and settings written by vorda-config.
#   screenshots.sh [--build-dir DIR]   (DIR: a build that already has the programs)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
if [[ ${1-} == --build-dir ]]; then
  export VORDA_SCREENSHOT_BUILD=$(cd "$2" && pwd)
  shift 2
fi
build=${VORDA_SCREENSHOT_BUILD:-$root/build/run}
out=$build/screenshots
if [[ ${1-} != --inner ]]; then
  bash scripts/install-deps.sh
  if [[ -z ${VORDA_SCREENSHOT_BUILD-} ]]; then
    cmake --preset run >/dev/null
    cmake --build --preset run --target VordaClient vorda-request vorda-config -j "$(nproc)"
  fi
  mkdir -p "$out" docs
  # shellcheck disable=SC2046
  g++ -std=c++17 -fPIC -O1 scripts/screenshot-grab.cpp -o "$out/grab" $(pkg-config --cflags --libs Qt6Gui)
  exec tests/support/session.sh --display=1024x768x24 --keyring "$0" --inner
fi
agent=$build/VordaClient/app/VordaClient
request=$build/tools/vorda-request/vorda-request
config=$build/tools/vorda-config/vorda-config
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "screenshots: $*" >&2; cat "$work"/*.log >&2 || true; exit 1; }
window() { # title
  timeout 15 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1
}

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1
export VORDA_PREFERENCES_DIR=$work/settings
mkdir -p "$VORDA_PREFERENCES_DIR"
"$config" set authMethod password >/dev/null
"$config" set isDHCPPrintRoamingEnabled on >/dev/null
"$config" set controlCommands @PJL-STATUS >/dev/null
printf '%s' 'example' | secret-tool store --label="VordaClient" service VordaClient account alice
unset LC_ALL LC_MESSAGES

start_agent() { # LANG
  LANG=$1 CUPS_SERVER="$work/no-cupsd.sock" "$agent" --socket-dir "$work" --request-pace-ms 0 \
    --browser-path /bin/true \
    >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  pids+=("$agent_pid")
  for _ in $(seq 100); do [[ -S $work/vorda-$(id -un) ]] && return 0; sleep 0.05; done
  fail "the agent did not start"
}

# The credential window in German, for a login that was remembered.
start_agent de_DE.UTF-8
"$request" --socket-dir "$work" --timeout 30 --type LoginAndPassword --job-id 2718 \
  >/dev/null 2>&1 &
pids+=($!)
id=$(window "Druckauftrag freigeben") || fail "no credential window"
sleep 0.5
"$out/grab" "$id" docs/credential-window-de.png || fail "could not grab the credential window"
python3 tests/support/wm-delete.py "$id"
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true

# The preferences window, opened the way users do without a tray: starting the agent again.
start_agent C.UTF-8
LANG=C.UTF-8 "$agent" --socket-dir "$work" >>"$work/second.log" 2>&1 || true
id=$(window "Vorda Printing Preferences") || fail "no preferences window"
sleep 0.5
"$out/grab" "$id" docs/preferences-window.png || fail "could not grab the preferences window"
echo "screenshots: docs/credential-window-de.png docs/preferences-window.png"
