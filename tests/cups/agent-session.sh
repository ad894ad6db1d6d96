#!/usr/bin/env bash
# Runs the agent as the calling user on a virtual display with a private session bus and
# keyring, and writes "DISPLAY XAUTHORITY" to a file so the test can drive the window.
#   agent-session.sh DISPLAY_FILE AGENT SOCKET_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1-} == --inner ]]; then
    # The private display asks for no authorization.
    printf '%s %s\n' "$DISPLAY" "${XAUTHORITY:-/dev/null}" >"$2"
    exec "$3" --socket-dir "$4"
fi
exec "$here/../support/session.sh" --display=1024x768x24 --keyring \
    bash "$here/agent-session.sh" --inner "$@"
