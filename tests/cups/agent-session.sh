#!/usr/bin/env bash
# Runs the agent as the calling user on a virtual display with a private session bus and
# keyring, and writes "DISPLAY XAUTHORITY" to a file so the test can drive the window.
#   agent-session.sh DISPLAY_FILE AGENT SOCKET_DIR
# With VORDA_TEST_NOTIFY_LOG set, the desktop notifications sent on that bus go to that file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1-} == --inner ]]; then
    if [[ -n ${VORDA_TEST_NOTIFY_LOG-} ]]; then
        # Records the desktop notifications; listening before the agent starts.
        dbus-monitor --session "type='method_call',interface='org.freedesktop.Notifications',member='Notify'" \
            >"$VORDA_TEST_NOTIFY_LOG" 2>&1 &
        for _ in $(seq 100); do
            [[ -s $VORDA_TEST_NOTIFY_LOG ]] && break
            sleep 0.1
        done
    fi
    # The private display asks for no authorization.
    printf '%s %s\n' "$DISPLAY" "${XAUTHORITY:-/dev/null}" >"$2"
    exec "$3" --socket-dir "$4"
fi
exec "$here/../support/session.sh" --display=1024x768x24 --keyring \
    bash "$here/agent-session.sh" --inner "$@"
