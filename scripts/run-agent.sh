#!/usr/bin/env bash
# Installs what is missing, builds the programs (Release, into build/run) and starts the agent
# for the calling user. Without a display it makes one and says so: a virtual X display
# (Xvfb), a private session bus and a gnome-keyring unlocked with a password fed on its
# standard input (VORDA_KEYRING_PASSWORD, or a fresh random one for a keyring kept only for
# this run). Arguments go to VordaClient, e.g. --request-pace-ms 0 (see --help).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
agent="$root/build/run/VordaClient/app/VordaClient"

if [[ ${1:-} == --inside-session ]]; then
  shift
  # The keyring reads its password from standard input and prints where it listens.
  if [[ -n ${VORDA_KEYRING_PASSWORD:-} ]]; then
    password=$VORDA_KEYRING_PASSWORD
  else
    password=$(head -c 24 /dev/urandom | base64)
    XDG_DATA_HOME=$(mktemp -d)
    export XDG_DATA_HOME
    echo "run-agent: the keyring of this run is new and lives in $XDG_DATA_HOME"
  fi
  eval "$(printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # The agent and the browsers it starts need not carry the keyring's password.
  unset password VORDA_KEYRING_PASSWORD
  exec "$agent" "$@"
fi

bash scripts/install-deps.sh
# The "run" preset: Release, programs only, the agent starts the browser built beside it.
cmake --preset run >/dev/null
cmake --build --preset run --target VordaClient VordaWebAppBrowser vorda-request vorda-config \
  -j "$(nproc)"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  echo "run-agent: starting VordaClient on the current display"
  exec "$agent" "$@"
fi

echo "run-agent: no display here; starting VordaClient on a virtual X display (Xvfb) with a"
echo "run-agent: private session bus and an unlocked gnome-keyring. It has no tray there."
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
fi
if [[ $(id -u) -eq 0 ]]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec xvfb-run -a dbus-run-session -- bash "$root/scripts/run-agent.sh" --inside-session "$@"
