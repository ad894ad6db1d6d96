# The shared harness of the shell system tests (bash), sourced by each of them; the cases
# only act and check. At exit everything a test started is stopped (last started, first
# stopped), then its clean-up actions run (last added, first run), then its private folder
# goes (VORDA_KEEP_WORK=1 keeps it). Waits poll for the event a test needs (a file, a
# socket, a D-Bus name, a window, a log line) up to a generous deadline (60 s is the rule):
# a busy machine is slow, never wrong. Tests are run as root by CI, and by hand as anyone.
#
#   source "$(dirname "$0")/../support/harness.sh"
#   harness_init             $work: a private folder (0700); the EXIT trap runs the clean-up
#   on_exit COMMAND...       one more clean-up action; $harness_status is the test's exit
#                            status by then
#   show_on_failure FILE...  files whose last lines `fail` prints (every `start` log is one)
#   fail MESSAGE...          "FAIL [$case]: MESSAGE" (when $case is set), the logs, exit 1
#   start LOG COMMAND...     runs COMMAND in its own process group, output to LOG; its pid is
#                            $started; it is stopped at exit
#   stop PID...              TERM to the process group, KILL after 10 s; reaps it
#   finish SECONDS WHAT PID  waits for PID (started here) to end, fail "WHAT" at the
#                            deadline; returns its exit status
#   wait_for SECONDS WHAT COMMAND...   polls COMMAND (every 0.1 s) until it succeeds; fail
#                            "WHAT" at the deadline. `poll SECONDS COMMAND...` is the same but
#                            returns 1 instead of failing.
#   Predicates for both: alive PID, ended PID, log_has FILE REGEX (grep -E),
#   bus_has_name NAME (session bus), has_window NAME_REGEX; window_id NAME_REGEX prints the
#   first visible window of that name
#   start_agent LOG SOCKET COMMAND...   starts the agent (COMMAND is the program and its
#                            arguments) and waits for SOCKET; fails if the agent ends first.
#                            Sets $agent_pid.
#   private_home             HOME and the XDG folders (XDG_RUNTIME_DIR 0700) inside $work
#   open_display [WxHxD]     a virtual X display of its own (Xvfb picks a free number, so
#                            tests run in parallel); exports DISPLAY
#   open_bus [--activatable-keyring]   a private session bus (support/session.conf: nothing
#                            is started on demand); with the option the bus starts
#                            gnome-keyring on demand, as a desktop does. Exports
#                            DBUS_SESSION_BUS_ADDRESS; sets $bus_pid. Again for a new bus.
#   open_keyring             an unlocked gnome-keyring whose default collection is "login"
#                            (after private_home and open_bus); the password is in
#                            $VORDA_TEST_KEYRING_PASSWORD
#   open_window_manager      openbox (prevents focus stealing, as desktops do)
#   open_tray                a tray host (trayer, XEmbed); sets $tray_pid
#   session_user PREFIX      (root) a throwaway user PREFIX<pid> ($user) whose HOME
#                            ($work/home) and runtime folder ($work/run) are its own (0700);
#                            removed at exit with every process it still runs
#                            ${as_session_user[@]} COMMAND... runs COMMAND as that user in a
#                            clean environment (none of root's variables) with its HOME,
#                            runtime folder and the C.UTF-8 locale
# A whole program in such a session, without a script: support/session.sh.

support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
harness_cleanups=()
harness_pids=()
harness_logs=()

harness_init() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/vorda-test.XXXXXX")
    # The agent looks for held jobs in CUPS when it starts: unless a test brings its own
    # cupsd, it finds none listening here, and the machine's own printing is left alone.
    export CUPS_SERVER="${CUPS_SERVER:-$work/no-cupsd.sock}"
    trap harness_cleanup EXIT
    # Ended by a signal, the script still cleans up (bash runs the EXIT trap only on exit).
    trap 'exit 143' TERM
    trap 'exit 130' INT
    trap 'exit 129' HUP
    trap 'exit 141' PIPE
}

harness_cleanup() {
    local status=$? i
    harness_status=$status
    set +e
    for ((i = ${#harness_pids[@]} - 1; i >= 0; i--)); do
        stop "${harness_pids[i]}"
    done
    for ((i = ${#harness_cleanups[@]} - 1; i >= 0; i--)); do
        eval "${harness_cleanups[i]}"
    done
    [[ -n ${VORDA_KEEP_WORK:-} || -z ${work:-} ]] || rm -rf "$work"
    return $status
}

on_exit() {
    harness_cleanups+=("$(printf '%q ' "$@")")
}

show_on_failure() {
    harness_logs+=("$@")
}

fail() {
    echo "FAIL${case:+ [$case]}: $*" >&2
    local log
    for log in "${harness_logs[@]}"; do
        [[ -s $log ]] || continue
        echo "--- $log (last lines)" >&2
        tail -n 40 "$log" >&2
    done
    exit 1
}

start() { # log, command...
    local log=$1
    shift
    show_on_failure "$log"
    setsid "$@" >"$log" 2>&1 &
    started=$!
    harness_pids+=("$started")
}

alive() { # pid: running (a zombie is not)
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

ended() { ! alive "$1"; }

forget() { # pid: no longer stopped at exit (it has ended and was reaped)
    local i
    for i in "${!harness_pids[@]}"; do
        [[ ${harness_pids[i]} != "$1" ]] || unset 'harness_pids[i]'
    done
    harness_pids=("${harness_pids[@]}")
}

stop() { # pid...
    local pid
    for pid in "$@"; do
        [[ -n $pid ]] || continue
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "$@"; do
        [[ -n $pid ]] || continue
        poll 10 ended "$pid" || kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null ||
            true
        wait "$pid" 2>/dev/null || true
        forget "$pid"
    done
    return 0
}

finish() { # seconds, what, pid
    wait_for "$1" "$2" ended "$3"
    local status=0
    wait "$3" || status=$?
    forget "$3"
    return $status
}

poll() { # seconds, command...
    local seconds=$1 t
    shift
    for ((t = 0; t < seconds * 10; t++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

wait_for() { # seconds, what, command...
    local seconds=$1 what=$2
    shift 2
    poll "$seconds" "$@" || fail "$what (waited ${seconds} s)"
}

log_has() { # file, extended regex
    grep -qE -- "$2" "$1" 2>/dev/null
}

bus_has_name() { # name
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

window_id() { # name regex
    xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 | grep .
}

has_window() { window_id "$1" >/dev/null; }

start_agent() { # log, socket, agent, arguments...
    local log=$1 socket=$2
    shift 2
    start "$log" "$@"
    agent_pid=$started
    agent_up() { [[ -S $socket ]] || { ended "$agent_pid" && fail "the agent ended at start"; }; }
    wait_for 60 "the agent did not bind $socket" agent_up
}

private_home() {
    export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
        XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
    mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

open_display() { # [screen geometry]
    mkdir -p "$work/x"
    # -displayfd: Xvfb takes a free display number itself and writes it once it serves.
    start "$work/x/log" sh -c 'exec Xvfb -displayfd 3 -nolisten tcp -screen 0 "$2" 3>"$1"' \
        sh "$work/x/display" "${1:-1280x1024x24}"
    wait_for 60 "the virtual display did not start" test -s "$work/x/display"
    export DISPLAY=":$(head -n 1 "$work/x/display")"
    unset XAUTHORITY WAYLAND_DISPLAY
}

open_bus() { # [--activatable-keyring]
    local config=$support/session.conf folder
    folder=$(mktemp -d "$work/bus.XXXXXX")
    if [[ ${1-} == --activatable-keyring ]]; then
        mkdir "$folder/services"
        printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s --start --foreground --components=secrets\n' \
            "$(command -v gnome-keyring-daemon)" >"$folder/services/org.freedesktop.secrets.service"
        local prompter name
        for prompter in /usr/libexec/gcr-prompter /usr/lib/gcr/gcr-prompter; do
            [[ -x $prompter ]] || continue
            for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
                printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$name" "$prompter" \
                    >"$folder/services/$name.service"
            done
            break
        done
        sed "s|</busconfig>|  <servicedir>$folder/services</servicedir>\n</busconfig>|" \
            "$support/session.conf" >"$folder/session.conf"
        config=$folder/session.conf
    fi
    start "$folder/log" sh -c 'exec dbus-daemon --config-file="$1" --nofork --print-address=3 3>"$2"' \
        sh "$config" "$folder/address"
    bus_pid=$started
    wait_for 60 "the session bus did not start" test -s "$folder/address"
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$folder/address")
    export DBUS_SESSION_BUS_ADDRESS
}

default_collection() {
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null |
        sed -n 's/.*object path "\(.*\)"/\1/p' | grep -v '^/$' | grep .
}

open_keyring() {
    # The password only protects a throw-away keyring; the tests read it to unlock again.
    VORDA_TEST_KEYRING_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
    export VORDA_TEST_KEYRING_PASSWORD
    mkdir -p "$work/keyring"
    start "$work/keyring/log" sh -c \
        'printf %s "$VORDA_TEST_KEYRING_PASSWORD" | exec gnome-keyring-daemon --foreground --unlock --components=secrets'
    # The alias is asked for only once the daemon owns its name, so that a bus that starts
    # services on demand does not start a second one.
    wait_for 60 "gnome-keyring did not take its bus name" bus_has_name org.freedesktop.secrets
    has_default_collection() { default_collection >/dev/null; }
    wait_for 60 "gnome-keyring did not provide a default collection" has_default_collection
}

open_window_manager() {
    mkdir -p "$work/wm"
    start "$work/wm/log" openbox --sm-disable
    wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
    wait_for 60 "the window manager did not start" wm_ready
}

open_tray() {
    mkdir -p "$work/tray"
    start "$work/tray/log" trayer --edge top --align right --widthtype request --height 24 \
        --SetDockType false
    tray_pid=$started
    tray_ready() { xdotool search --classname trayer >/dev/null 2>&1; }
    wait_for 60 "the tray host did not start" tray_ready
}

session_user() { # prefix
    user=$1$$
    on_exit remove_session_user "$user"
    useradd --no-create-home --home-dir "$work/home" --shell /usr/sbin/nologin "$user"
    # The user passes through the work folder to its own HOME and runtime folder.
    chmod 755 "$work"
    install -d -m 700 -o "$user" -g "$user" "$work/home" "$work/run"
    as_session_user=(runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin
        HOME="$work/home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$work/run"
        TMPDIR="$work/home" LANG=C.UTF-8)
}

remove_session_user() { # user
    id "$1" >/dev/null 2>&1 || return 0
    # Only this run's user: whatever it still runs was started here.
    local pid
    for pid in $(pgrep -u "$1"); do kill -KILL "$pid" 2>/dev/null; done
    poll 10 bash -c "! pgrep -u $1 >/dev/null"
    userdel "$1"
}
