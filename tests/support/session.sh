#!/usr/bin/env bash
# Runs a command in a private desktop session made of the parts asked for, under a temporary
# HOME and XDG folders; everything is gone when the command has ended, whose exit status is
# returned. For test programs (a CMake launcher) and scripts that run a whole program.
#   session.sh [--display[=WxHxD]] [--window-manager] [--tray] [--bus]
#              [--keyring | --activatable-keyring] [--] command [args...]
# --keyring: an unlocked gnome-keyring ("login" is the default collection) on the bus.
# --activatable-keyring: the same, and the bus starts the daemon (and its unlock prompter,
# where installed) again on demand, as a desktop session does: a daemon that the command
# kills comes back at the next call, with its keyring locked. Both imply --bus; --tray and
# --window-manager imply --display.
set -euo pipefail
source "$(dirname "$0")/harness.sh"

display= geometry= wm=false tray=false bus=false keyring=
while (($#)); do
    case $1 in
    --display) display=yes ;;
    --display=*) display=yes geometry=${1#*=} ;;
    --window-manager) display=yes wm=true ;;
    --tray) display=yes tray=true ;;
    --bus) bus=true ;;
    --keyring) bus=true keyring=plain ;;
    --activatable-keyring) bus=true keyring=activatable ;;
    --) shift; break ;;
    -*) echo "session.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
    shift
done
(($#)) || { echo "session.sh: no command" >&2; exit 2; }

harness_init
private_home
[[ -z $display ]] || open_display ${geometry:+"$geometry"}
! $wm || open_window_manager
! $tray || open_tray
if $bus; then
    if [[ $keyring == activatable ]]; then open_bus --activatable-keyring; else open_bus; fi
fi
[[ -z $keyring ]] || open_keyring
status=0
"$@" || status=$?
exit $status
