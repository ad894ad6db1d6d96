# A private printing environment for the CUPS tests and the printing benchmark, sourced by
# them (bash, as root) on top of tests/support/harness.sh (fail, start, wait_for, ...): one
# folder, free ports, a private system bus and avahi daemon where the machine runs none
# (ippeveprinter needs one), ippeveprinter print servers and a cupsd of its own. The
# machine's own printing is not touched. On exit everything started here is stopped, the
# users named in `users` are removed and the folder goes (VORDA_KEEP_WORK=1 keeps it).
#   source cups-env.sh; cups_env_init; start_avahi; start_print_server NAME [OPTIONS...];
#   start_cupsd BACKEND; add_test_user NAME; job_attributes ID; job_state ID

source "$(dirname "${BASH_SOURCE[0]}")/../support/harness.sh"
users=()
# The pass-through PPD that queues on the vorda backend use (lpadmin -P, as cups-driverd,
# which -m needs, comes with the full cups package only).
vorda_ppd=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../packaging/cups" && pwd)/vorda.ppd

cups_env_init() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "$(basename "$0"): needs root (it starts cupsd)" >&2
        exit 1
    fi
    local program
    for program in cupsd lpadmin lp ipptool ippeveprinter avahi-daemon dbus-daemon setsid unshare; do
        command -v "$program" >/dev/null || { echo "$program is missing" >&2; exit 1; }
    done
    harness_init
    mkdir -p "$work"/{bus,avahi,keys,prefs,sock} "$work"/cups/{etc,spool/tmp,cache,state,log,lib/backend}
    # CUPS runs backends as lp: every folder on their way must be open to it.
    chmod -R 755 "$work"
    on_exit cups_env_cleanup
}

# After everything started here has stopped.
cups_env_cleanup() {
    local user
    for user in "${users[@]}"; do
        pkill -KILL -u "$user" 2>/dev/null
        userdel "$user" 2>/dev/null
    done
    if ((harness_status)) && [[ -f $work/cups/log/error_log ]]; then
        echo "--- cupsd error_log (last lines)" >&2
        tail -n 60 "$work/cups/log/error_log" >&2
    fi
}

# A user of the test's own, removed at exit; a leftover of a crashed run goes first.
add_test_user() { # name
    if id "$1" >/dev/null 2>&1; then
        pkill -KILL -u "$1" 2>/dev/null || true
        userdel "$1"
    fi
    useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$1"
    users+=("$1")
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

listens() { # port
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# ippeveprinter finds avahi over the system bus: a private bus and a private avahi-daemon,
# whose pid file and socket live in a mount namespace of their own, so neither a running
# system daemon nor its init script ("avahi-daemon -k") meets ours.
start_avahi() {
    cat >"$work/bus/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    start "$work/bus/log" dbus-daemon --nofork --config-file="$work/bus/bus.conf"
    wait_for 60 "the private system bus did not start" test -S "$work/bus/socket"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus/socket"
    cat >"$work/avahi/avahi.conf" <<EOF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
EOF
    start "$work/avahi/log" unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run &&
        exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$1"' sh \
        "$work/avahi/avahi.conf"
    wait_for 60 "avahi-daemon did not start" grep -q "Server startup complete" "$work/avahi/log"
}

# An ippeveprinter on localhost (TLS offered; its certificate in ${keys_dir:-$work/keys}) that
# keeps what it receives in $work/NAME/spool
# and, per job, the document and the job's attributes (IPP_* variables) in $work/NAME/got
# as JOBID.doc and JOBID.env. Sets port_NAME.
start_print_server() { # name, ippeveprinter options...
    local name=$1 port
    shift
    mkdir -p "$work/$name/spool" "$work/$name/got"
    chmod 755 "$work/$name" "$work/$name/spool" "$work/$name/got"
    cat >"$work/$name/record.sh" <<EOF
#!/bin/sh
env | grep '^IPP_' >"$work/$name/got/\$IPP_JOB_ID.env"
cp "\$1" "$work/$name/got/\$IPP_JOB_ID.doc"
EOF
    chmod 755 "$work/$name/record.sh"
    port=${server_port:-$(free_port)}
    start "$work/$name/log" ippeveprinter "$@" -k -d "$work/$name/spool" -K "${keys_dir:-$work/keys}" \
        -c "$work/$name/record.sh" -f application/pdf,application/postscript,application/octet-stream \
        -n localhost -p "$port" "vorda-test-$name"
    wait_for 60 "the print server $name did not start" listens "$port"
    printf -v "port_$name" '%s' "$port"
}

# The backend's entry that pins the certificate a TLS server on a local port shows
# ("127.0.0.1:PORT=SHA-256 fingerprint"; ippeveprinter makes self-signed ones).
server_pin() { # port
    local fingerprint
    command -v openssl >/dev/null || fail "openssl is missing"
    fingerprint=$(openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null |
        openssl x509 -noout -fingerprint -sha256 | sed 's/^.*=//')
    [[ -n $fingerprint ]] || fail "no certificate on port $1"
    echo "127.0.0.1:$1=$fingerprint"
}

# A policy with the tests' job privacy; the second argument is the line that makes CUPS
# authenticate whoever creates a job or acts on one ("" for none).
cups_policy() { # name, job_auth
    local auth=${2:+$2$'\n'}
    cat <<EOF
<Policy $1>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit Create-Job Print-Job Print-URI Validate-Job>
$auth    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Cancel-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Authenticate-Job>
$auth    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default Pause-Printer Resume-Printer Enable-Printer Disable-Printer>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
}

# A cupsd of its own, with the backend installed in its own backend folder beside CUPS's
# ipp backend; CUPS_SERVER points the clients at it. Backends get VORDA_PREFERENCES_DIR and
# VORDA_SOCKET_DIR in $work, and the lines in $cups_files_extra (SetEnv ...), if any. Lines in
# cupsd_extra_conf go into cupsd.conf.
start_cupsd() { # backend
    local folder
    for folder in /usr/lib/cups/*; do
        [[ $(basename "$folder") == backend ]] || ln -s "$folder" "$work/cups/lib/"
    done
    install -m 0755 "$1" "$work/cups/lib/backend/vorda"
    ln -s /usr/lib/cups/backend/ipp "$work/cups/lib/backend/ipp"
    ln -s /usr/lib/cups/backend/ipp "$work/cups/lib/backend/ipps"
    cups_port=$(free_port)
    cat >"$work/cups/etc/cups-files.conf" <<EOF
ServerRoot $work/cups/etc
RequestRoot $work/cups/spool
TempDir $work/cups/spool/tmp
CacheDir $work/cups/cache
StateDir $work/cups/state
ServerBin $work/cups/lib
AccessLog $work/cups/log/access_log
ErrorLog $work/cups/log/error_log
PageLog $work/cups/log/page_log
Printcap $work/cups/printcap
FileDevice No
User lp
Group lp
SystemGroup root
SetEnv VORDA_PREFERENCES_DIR $work/prefs
SetEnv VORDA_SOCKET_DIR $work/sock
${cups_files_extra:-}
EOF
    cat >"$work/cups/etc/cupsd.conf" <<EOF
LogLevel ${VORDA_CUPS_LOG_LEVEL:-debug}
Listen 127.0.0.1:$cups_port
Listen $work/cups/socket
Browsing Off
BrowseLocalProtocols none
WebInterface No
DefaultAuthType Basic
PreserveJobHistory Yes
# cupsd's retries of a job, short: the backend must never leave a job to them.
JobRetryInterval 2
JobRetryLimit 1
${cupsd_extra_conf:-}
<Location />
  Order allow,deny
  Allow localhost
</Location>
$(cups_policy default "")
# As CUPS's own cupsd.conf has it, with the tests' job privacy: CUPS authenticates whoever
# creates a job (local users by their peer credentials). The vorda queues use it.
$(cups_policy authenticated "    AuthType Default")
DefaultPolicy authenticated
EOF
    mkdir -p "$work/cupsd"
    start "$work/cupsd/log" cupsd -f -c "$work/cups/etc/cupsd.conf" \
        -s "$work/cups/etc/cups-files.conf"
    export CUPS_SERVER="$work/cups/socket"
    wait_for 60 "cupsd did not start" listens "$cups_port"
}

# A job's state, reasons and printer message as root asks the private cupsd for them.
job_attributes() { # job id
    [[ -f $work/job.test ]] || cat >"$work/job.test" <<'EOF'
{
  NAME "job state"
  OPERATION Get-Job-Attributes
  GROUP operation
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri job-uri $uri
  ATTR name requesting-user-name root
  ATTR keyword requested-attributes job-state,job-state-reasons,job-printer-state-message
  STATUS successful-ok
  DISPLAY job-state
  DISPLAY job-state-reasons
  DISPLAY job-printer-state-message
}
EOF
    ipptool -T 10 -t "ipp://127.0.0.1:$cups_port/jobs/$1" "$work/job.test" 2>&1
}
job_state() { # job id
    job_attributes "$1" | sed -n 's/^ *job-state (enum) = //p'
}
