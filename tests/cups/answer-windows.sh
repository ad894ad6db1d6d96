#!/usr/bin/env bash
# Plays one user at their own display: in each credential window titled TITLE, types LOGIN
# (over what the field holds), then with a PASSWORD Tab and the password, and confirms, until
# the file STOP exists. The display comes from DISPLAY_FILE ("DISPLAY XAUTHORITY").
#   answer-windows.sh DISPLAY_FILE TITLE STOP LOGIN [PASSWORD]
set -uo pipefail
read -r display xauthority <"$1"
export DISPLAY=$display XAUTHORITY=$xauthority
title=$2 stop=$3 login=$4 password=${5-}
while [[ ! -e $stop ]]; do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1) || true
    if [[ -z $id ]]; then
        sleep 0.1
        continue
    fi
    xdotool windowfocus --sync "$id" 2>/dev/null || continue
    xdotool key ctrl+a
    xdotool type --delay 10 "$login"
    if [[ -n $password ]]; then
        xdotool key Tab
        xdotool type --delay 10 "$password"
    fi
    xdotool key Return
    # The same window comes back for the user's next job: wait for this one to go.
    for ((t = 0; t < 100; t++)); do
        xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1 || break
        sleep 0.1
    done
done
