#!/usr/bin/env bash
# The Debian packages, proved on this machine (as root): builds vorda and libvorda-dev with
# the "package" presets, checks their contents as one table (path, mode, conffile flag) and
# their control fields, runs lintian, installs both with apt-get, runs the installed programs
# in a private desktop session (the agent from its autostart entry serves a BrowserLink
# request from the installed vorda-request and starts the installed browser), checks
# dpkg --verify, builds a backend against the installed library, then purges and checks that
# nothing of ours is left. A trap purges on any failure.
#   package-check.sh [cmake configure arguments, e.g. the compiler cache]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# --- in the private desktop session (see the end of this script) -----------------------------
if [[ ${1:-} == --in-session ]]; then
  log=$2
  source tests/support/harness.sh
  harness_init
  show_on_failure "$log"

  # A page to show, on a free port.
  mkdir "$work/served" "$work/sockets"
  echo '<!doctype html><title>release</title><p>release' >"$work/served/release.html"
  start "$work/port" python3 -c '
import http.server, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(("127.0.0.1", 0), handler)
print(server.server_address[1], flush=True)
server.serve_forever()' "$work/served"
  wait_for 60 "the page server did not start" log_has "$work/port" '^[0-9]+$'
  port=$(head -n 1 "$work/port")

  # The agent as the session starts it: the autostart entry's Exec line, plus a private
  # socket folder so that the machine's own /tmp/vorda-LOGIN is never touched.
  exec_line=$(sed -n 's/^Exec=//p' /etc/xdg/autostart/com.norvik.VordaClient.desktop)
  read -ra agent <<<"$exec_line"
  [[ ${agent[0]} == /usr/bin/VordaClient ]] || fail "autostart Exec is \"$exec_line\""
  sockets=$work/sockets
  start_agent "$log" "$sockets/vorda-$(id -un)" env VORDA_BROWSER_REPORT_LOAD=1 "${agent[@]}" \
    --socket-dir "$sockets"

  link="http://127.0.0.1:$port/release.html"
  reply=$(/usr/bin/vorda-request --socket-dir "$sockets" --type BrowserLink --job-id 7 \
    --browser-link "$link" --timeout 60) || fail "vorda-request got no reply"
  [[ $reply == *'"messageType" : "BrowserLink"'* || $reply == *'"messageType": "BrowserLink"'* ]] ||
    fail "unexpected reply: $reply"

  wait_for 120 "the browser did not show $link" \
    grep -qF "VordaWebAppBrowser: loadFinished ok $link" "$log"
  browser=
  for child in $(ps -o pid= --ppid "$agent_pid"); do
    on_exit stop "$child"
    if [[ $(readlink "/proc/$child/exe" || true) == /usr/libexec/vorda/VordaWebAppBrowser ]]; then
      browser=$child
    fi
  done
  [[ -n $browser ]] || fail "no child of the agent runs /usr/libexec/vorda/VordaWebAppBrowser"
  echo "package-check: the installed agent served BrowserLink; the browser was /usr/libexec/vorda/VordaWebAppBrowser"
  exit 0
fi

# --- outside the session ------------------------------------------------------------------
fail() { echo "package-check: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || fail "installs packages: run as root"
# The step installs and purges these; a machine that has them (or settings for them) is not
# one to change.
for package in vorda libvorda-dev; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    fail "$package is installed here; remove it before running this step"
  fi
done
settings=/etc/norvik/com.norvik.VordaBackend.plist
[[ ! -e $settings ]] || fail "$settings exists here; purging the package would remove it"

work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then
    echo "package-check: purging the packages"
    apt-get purge -y -qq -o DPkg::Lock::Timeout=900 vorda libvorda-dev >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. Build. -----------------------------------------------------------------------------------
rm -f build/package/*.deb
cmake --preset package "$@" >/dev/null
cmake --build --preset package -j "$(nproc)"
cpack --preset package >/dev/null
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime_deb=$(ls build/package/vorda_*_"$arch".deb 2>/dev/null || true)
[[ -f $runtime_deb ]] || fail "cpack made: $(ls build/package/*.deb 2>/dev/null)"
version=$(dpkg-deb -f "$runtime_deb" Version)
dev_deb=build/package/libvorda-dev_${version}_${arch}.deb
[[ -f $dev_deb ]] || fail "cpack made: $(ls build/package/*.deb 2>/dev/null)"

# 2. Contents: one table of package, path, mode and conffile flag. A path is a file, or a
# folder that the package ships empty; "control:" rows are the control members.
expected=$(sort <<EOF
vorda control:control 0644 -
vorda control:md5sums 0644 -
vorda control:conffiles 0644 -
vorda control:postrm 0755 -
vorda /etc/norvik/ 0755 -
vorda /etc/xdg/autostart/com.norvik.VordaClient.desktop 0644 conffile
vorda /usr/bin/VordaClient 0755 -
vorda /usr/bin/vorda-config 0755 -
vorda /usr/bin/vorda-request 0755 -
vorda /usr/lib/cups/backend/vorda 0755 -
vorda /usr/libexec/vorda/VordaWebAppBrowser 0755 -
vorda /usr/libexec/vorda/vorda-release-held-jobs 0755 -
vorda /usr/lib/$multiarch/vorda/vorda-kerberos.so 0644 -
vorda /usr/lib/$multiarch/vorda/vorda-keychain.so 0644 -
vorda /usr/share/applications/com.norvik.VordaClient.desktop 0644 -
vorda /usr/share/applications/com.norvik.VordaWebAppBrowser.desktop 0644 -
vorda /usr/share/cups/model/vorda/vorda.ppd 0644 -
vorda /usr/share/doc/vorda/README.md.gz 0644 -
vorda /usr/share/doc/vorda/administration.md.gz 0644 -
vorda /usr/share/doc/vorda/agent.md.gz 0644 -
vorda /usr/share/doc/vorda/changelog.gz 0644 -
vorda /usr/share/doc/vorda/copyright 0644 -
vorda /usr/share/icons/hicolor/48x48/apps/com.norvik.VordaClient.png 0644 -
vorda /usr/share/icons/hicolor/scalable/apps/com.norvik.VordaClient.svg 0644 -
vorda /usr/share/icons/hicolor/scalable/status/com.norvik.VordaClient-tray-dark.svg 0644 -
vorda /usr/share/icons/hicolor/scalable/status/com.norvik.VordaClient-tray-light.svg 0644 -
vorda /usr/share/man/man1/VordaClient.1.gz 0644 -
vorda /usr/share/man/man1/VordaWebAppBrowser.1.gz 0644 -
vorda /usr/share/man/man8/vorda-config.8.gz 0644 -
vorda /usr/share/man/man1/vorda-request.1.gz 0644 -
vorda /usr/share/man/man8/vorda.8.gz 0644 -
libvorda-dev control:control 0644 -
libvorda-dev control:md5sums 0644 -
libvorda-dev /usr/include/vorda/AgentClient.h 0644 -
libvorda-dev /usr/include/vorda/AgentProtocol.h 0644 -
libvorda-dev /usr/include/vorda/BackendConfiguration.h 0644 -
libvorda-dev /usr/include/vorda/HeldJobs.h 0644 -
libvorda-dev /usr/include/vorda/JobInfo.h 0644 -
libvorda-dev /usr/include/vorda/KerberosTicket.h 0644 -
libvorda-dev /usr/include/vorda/LoggingFacility.h 0644 -
libvorda-dev /usr/include/vorda/PreferencesDomain.h 0644 -
libvorda-dev /usr/include/vorda/PrintServer.h 0644 -
libvorda-dev /usr/include/vorda/PropertyList.h 0644 -
libvorda-dev /usr/include/vorda/PropertyValue.h 0644 -
libvorda-dev /usr/include/vorda/SyslogSystemLog.h 0644 -
libvorda-dev /usr/include/vorda/SystemLog.h 0644 -
libvorda-dev /usr/include/vorda/Utf8.h 0644 -
libvorda-dev /usr/include/vorda/Wipe.h 0644 -
libvorda-dev /usr/lib/$multiarch/libvorda.a 0644 -
libvorda-dev /usr/lib/$multiarch/cmake/Vorda/VordaConfig.cmake 0644 -
libvorda-dev /usr/lib/$multiarch/cmake/Vorda/VordaConfigVersion.cmake 0644 -
libvorda-dev /usr/lib/$multiarch/cmake/Vorda/VordaTargets-release.cmake 0644 -
libvorda-dev /usr/lib/$multiarch/cmake/Vorda/VordaTargets.cmake 0644 -
libvorda-dev /usr/lib/$multiarch/pkgconfig/vorda.pc 0644 -
libvorda-dev /usr/share/doc/libvorda-dev/changelog.gz 0644 -
libvorda-dev /usr/share/doc/libvorda-dev/copyright 0644 -
EOF
)
octal() { # drwxr-xr-x -> 0755; set-id and sticky bits are refused
  local s=$1 n=0 i c
  [[ $s =~ [sStT] ]] && { echo "special:$s"; return; }
  for ((i = 1; i < 10; i++)); do
    c=${s:i:1}
    n=$((n * 2))
    [[ $c == - ]] || n=$((n + 1))
  done
  printf '0%o' "$n"
}
actual=$(
  for deb in "$runtime_deb" "$dev_deb"; do
    package=$(dpkg-deb -f "$deb" Package)
    control=$work/control-$package
    dpkg-deb -e "$deb" "$control"
    for member in "$control"/*; do
      printf '%s control:%s 0%s -\n' "$package" "$(basename "$member")" "$(stat -c '%a' "$member")"
    done
    listing=$(dpkg-deb -c "$deb")
    paths=$(awk '{print $6}' <<<"$listing" | sed 's|^\./|/|')
    while read -r mode owner _ _ _ path _; do
      path=${path#.}
      [[ $owner == root/root ]] || echo "$package $path owner $owner"
      if [[ $mode == d* ]]; then
        [[ $(octal "$mode") == 0755 ]] || echo "$package $path folder $(octal "$mode")"
        # Listed only when it holds nothing.
        grep -q "^${path//./\\.}." <<<"$paths" && continue
      fi
      flag=-
      grep -qxF "$path" "$control/conffiles" 2>/dev/null && flag=conffile
      echo "$package $path $(octal "$mode") $flag"
    done <<<"$listing"
  done | grep -v ' / 0755 -$' | sort
)
if [[ $actual != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$actual") | sed 's/^</expected:/; s/^>/found:   /' >&2 || true
  fail "the packages' contents differ from the table"
fi
echo "package-check: contents as in the table"
grep -E ' /usr/(local|etc)/' <<<"$actual" && fail "files under /usr/local or /usr/etc"

# Control fields.
field() { dpkg-deb -f "$1" "$2"; }
for want in 'libqt6svg6' 'libqt6gui6' 'hicolor-icon-theme' 'libzmq5' 'libsecret-1-0' \
  'libqt6webenginewidgets6'; do
  field "$runtime_deb" Depends | grep -q "$want" || fail "vorda does not depend on $want"
done
# Each package once: dpkg-shlibdeps's list and ours are joined.
dupes=$(field "$runtime_deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort | uniq -d)
[[ -z $dupes ]] || fail "vorda depends more than once on: $dupes"
field "$runtime_deb" Recommends | grep -q gnome-keyring || fail "vorda does not recommend gnome-keyring"
[[ $(field "$runtime_deb" Section) == utils && $(field "$dev_deb" Section) == libdevel ]] ||
  fail "sections: $(field "$runtime_deb" Section), $(field "$dev_deb" Section)"
for deb in "$runtime_deb" "$dev_deb"; do
  [[ $(field "$deb" Maintainer) == *'<'*'@'*'>' ]] || fail "$deb: no maintainer address"
  (($(field "$deb" Description | wc -l) > 3)) || fail "$deb: no extended description"
done
# Stripped programs: no symbol table, no debugging sections.
dpkg-deb -x "$runtime_deb" "$work/runtime"
for program in usr/bin/VordaClient usr/bin/vorda-config usr/bin/vorda-request \
  usr/libexec/vorda/VordaWebAppBrowser usr/libexec/vorda/vorda-release-held-jobs \
  usr/lib/cups/backend/vorda; do
  if readelf -S "$work/runtime/$program" | grep -qE '\.symtab|\.debug_'; then
    fail "$program is not stripped"
  fi
done

# lintian: no errors; every warning is one the developer's guide lists with its reason.
lintian_out=$(lintian --fail-on error --tag-display-limit 0 "$runtime_deb" "$dev_deb") ||
  { echo "$lintian_out" >&2; fail "lintian reports errors"; }
echo "$lintian_out"
while read -r tag; do
  [[ -z $tag ]] && continue
  grep -qF "\`$tag\`" docs/development.md || fail "lintian warning $tag is not explained in docs/development.md"
done < <(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' <<<"$lintian_out" | sort -u)

# 3. Install and run. ----------------------------------------------------------------------
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=900 "./$runtime_deb" "./$dev_deb" >/dev/null
[[ $(/usr/bin/VordaClient --version) == "VordaClient $version" ]] ||
  fail "/usr/bin/VordaClient --version: $(/usr/bin/VordaClient --version)"
man -w VordaClient | grep -q '^/usr/share/man/man1/VordaClient.1.gz$' ||
  fail "man does not find VordaClient(1)"
# The backend's page, as an administrator asks for it, and the README beside the changelog.
man -w 8 vorda | grep -q '^/usr/share/man/man8/vorda.8.gz$' || fail "man does not find vorda(8)"
MANWIDTH=80 man 8 vorda 2>/dev/null | grep -q 'lp -i job -H resume' || fail "man 8 vorda shows no page"
zcat /usr/share/doc/vorda/README.md.gz | grep -q '^# Vorda for Linux' ||
  fail "/usr/share/doc/vorda/README.md.gz is not the README"
# The guide the backend's page names.
backend_page=$(MANWIDTH=200 man 8 vorda 2>/dev/null)
grep -qF /usr/share/doc/vorda/administration.md.gz <<<"$backend_page" ||
  fail "man 8 vorda names no administrator's guide"
zcat /usr/share/doc/vorda/administration.md.gz | grep -q '^# Setting up a print host' ||
  fail "/usr/share/doc/vorda/administration.md.gz is not the administrator's guide"

session_log=$work/session.log
bash tests/support/session.sh --display=1280x1024x24 --keyring \
  bash "$root/scripts/package-check.sh" --in-session "$session_log"

verify=$(dpkg -V vorda libvorda-dev 2>&1) || true
[[ -z $verify ]] || fail "dpkg -V: $verify"

bash tests/install/consumer-check.sh /usr

# The settings file the package does not ship, as an administrator writes it.
/usr/bin/vorda-config set authMethod login >/dev/null
[[ -f $settings ]] || fail "vorda-config did not write $settings"

# 4. Purge. ------------------------------------------------------------------------------
ours=$(grep -v ' control:' <<<"$actual" | awk '{print $2}')
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=900 \
  vorda libvorda-dev >/dev/null
installed=0
[[ ! -e /etc/xdg/autostart/com.norvik.VordaClient.desktop ]] || fail "purge left the autostart file"
[[ ! -e $settings && ! -e /etc/norvik ]] || fail "purge left /etc/norvik"
left=$(while read -r path; do if [[ -e $path ]]; then echo "$path"; fi; done <<<"$ours")
[[ -z $left ]] || fail "purge left: $left"
echo "package-check: installed, served, verified and purged cleanly"
