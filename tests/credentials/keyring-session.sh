#!/bin/sh
# Runs a command in a private D-Bus session, by default with an unlocked gnome-keyring whose
# "login" collection is the default one, under a temporary HOME and XDG folders. The daemon
# and the bus are gone when the command has ended; the command's exit status is returned.
# With --activatable the bus starts the keyring daemon (and its unlock prompter, where it is
# installed) on demand, as a desktop session does: a daemon that the command kills comes back
# at the next call, with its keyring locked.
#   keyring-session.sh [--no-keyring | --activatable] command [args...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1-}" = --inner ]; then
    shift
    mode=$1
    shift
    if [ "$mode" = keyring ]; then
        # The password only protects a throw-away keyring; the tests read it to unlock again.
        printf '%s' "$VORDA_TEST_KEYRING_PASSWORD" |
            gnome-keyring-daemon --foreground --unlock --components=secrets \
                >"$XDG_RUNTIME_DIR/keyring.out" 2>"$XDG_RUNTIME_DIR/keyring.err" &
        daemon=$!
        trap 'kill "$daemon" 2>/dev/null || true' EXIT INT TERM
        alias_path=/
        i=0
        while [ $i -lt 100 ]; do
            # Ask for the alias only once the daemon owns its name, so that a bus that starts
            # services on demand does not start a second one.
            if ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
                grep -q 'boolean true'; then
                i=$((i + 1))
                sleep 0.1
                continue
            fi
            alias_path=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets \
                /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
                string:default 2>/dev/null | sed -n 's/.*object path "\(.*\)"/\1/p') || true
            [ -n "$alias_path" ] && [ "$alias_path" != / ] && break
            i=$((i + 1))
            sleep 0.1
        done
        if [ -z "$alias_path" ] || [ "$alias_path" = / ]; then
            echo "keyring-session: gnome-keyring did not provide a default collection" >&2
            cat "$XDG_RUNTIME_DIR/keyring.err" >&2 || true
            exit 1
        fi
        status=0
        "$@" || status=$?
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
        trap - EXIT INT TERM
        exit $status
    fi
    exec "$@"
fi

mode=keyring
config="$here/session.conf"
activatable=false
case "${1-}" in
--no-keyring)
    mode=none
    shift
    ;;
--activatable)
    activatable=true
    shift
    ;;
esac
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorda-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
if $activatable; then
    mkdir "$tmp/services"
    printf '[D-BUS Service]\nName=org.freedesktop.secrets\nExec=%s --start --foreground --components=secrets\n' \
        "$(command -v gnome-keyring-daemon)" >"$tmp/services/org.freedesktop.secrets.service"
    for prompter in /usr/libexec/gcr-prompter /usr/lib/gcr/gcr-prompter; do
        [ -x "$prompter" ] || continue
        for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
            printf '[D-BUS Service]\nName=%s\nExec=%s\n' "$name" "$prompter" \
                >"$tmp/services/$name.service"
        done
        break
    done
    sed "s|</busconfig>|  <servicedir>$tmp/services</servicedir>\n</busconfig>|" "$here/session.conf" \
        >"$tmp/session.conf"
    config="$tmp/session.conf"
fi
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
    XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
VORDA_TEST_KEYRING_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export VORDA_TEST_KEYRING_PASSWORD
status=0
dbus-run-session --config-file="$config" -- "$here/keyring-session.sh" --inner "$mode" "$@" ||
    status=$?
exit $status
