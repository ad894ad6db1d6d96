#!/usr/bin/env bash
# Runs desktop_session_test.py in a real headless desktop, GNOME Shell or KDE Plasma, as a
# throwaway user with its own HOME and runtime folder, inside a private session bus; the
# user and everything it runs are gone at exit. Needs root (it makes the user).
# Usage: run-desktop-session.sh gnome AGENT REQUEST BROWSER
#        run-desktop-session.sh kde AGENT REQUEST BROWSER KWIN_TYPE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/harness.sh"
if [[ $(id -u) -ne 0 ]]; then
  echo "$(basename "$0"): needs root (it makes a test user)" >&2
  exit 1
fi
desktop=${1-}
case $desktop in
gnome) (($# == 4)) || { echo "usage: $0 gnome AGENT REQUEST BROWSER" >&2; exit 2; }
  programs=(gnome-shell gjs gsettings /usr/libexec/dconf-service) ;;
kde) (($# == 5)) || { echo "usage: $0 kde AGENT REQUEST BROWSER KWIN_TYPE" >&2; exit 2; }
  programs=(kwin_wayland kded5 plasmashell kbuildsycoca5) ;;
*) echo "usage: $0 gnome|kde AGENT REQUEST BROWSER [KWIN_TYPE]" >&2; exit 2 ;;
esac
for program in "${programs[@]}" dbus-run-session dbus-daemon runuser useradd userdel; do
  command -v "$program" >/dev/null || { echo "$program is missing" >&2; exit 1; }
done
agent=$(realpath "$2") request=$(realpath "$3") browser=$(realpath "$4")

harness_init
session_user "vorda${desktop:0:2}"
home=$work/home
extra=()
# The agent is installed for this user as the package installs it: the desktop files the
# shell uses to tie its windows and notifications to the program.
apps=$home/.local/share/applications
install -d -o "$user" -g "$user" "$home/.local" "$home/.local/share" "$apps"
sed -e "s|@VORDA_AGENT_PATH@|$agent|g" -e 's|@VORDA_ICON_NAME@|com.norvik.VordaClient|' \
  "$here/../../packaging/desktop/application.desktop.in" >"$apps/com.norvik.VordaClient.desktop"
chown "$user:$user" "$apps/com.norvik.VordaClient.desktop"
if [[ $desktop == gnome ]]; then
  # The shell answers Eval and Introspect (windows, focus, the message tray) only in its
  # unsafe mode, which a user extension turns on; the shell finds it only at start.
  ext=$home/.local/share/gnome-shell/extensions/unsafe-mode@tests.vorda
  install -d -o "$user" -g "$user" "$home/.local/share/gnome-shell" \
    "$home/.local/share/gnome-shell/extensions" "$ext"
  install -o "$user" -g "$user" -m 644 "$here/gnome-unsafe-mode/metadata.json" \
    "$here/gnome-unsafe-mode/extension.js" "$ext/"
else
  kwin_type=$(realpath "$5")
  # kwin_wayland carries a file capability (cap_sys_resource) that a container's bounding
  # set may lack, and then it cannot be run at all: a plain copy has none.
  cp /usr/bin/kwin_wayland "$work/kwin_wayland"
  # KWin offers its fake keyboard only to a program a .desktop file grants it.
  printf '[Desktop Entry]\nType=Application\nName=kwin-type\nExec=%s\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n' \
    "$kwin_type" >"$apps/vorda-test-kwin-type.desktop"
  chown "$user:$user" "$apps/vorda-test-kwin-type.desktop"
  extra=(--kwin "$work/kwin_wayland" --kwin-type "$kwin_type")
fi

start "$work/session.log" "${as_session_user[@]}" \
  dbus-run-session --config-file="$here/../support/session.conf" -- \
  /usr/bin/python3 "$here/desktop_session_test.py" --desktop "$desktop" --agent "$agent" \
  --request "$request" --browser "$browser" "${extra[@]}"
session=$started
status=0
finish 900 "the $desktop session test to end" "$session" || status=$?
cat "$work/session.log"
exit $status
