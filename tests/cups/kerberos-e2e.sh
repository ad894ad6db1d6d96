#!/usr/bin/env bash
# Kerberos single sign-on end to end, with real programs: a throwaway realm on loopback (krb5kdc
# and kadmind as child processes, with configuration files of their own), a private print
# server cupsd that requires HTTP Negotiate for jobs, the client cupsd whose queue uses the vorda
# backend with the method kerberos, two test users and their agents on virtual displays.
#   kerberos-e2e.sh BACKEND AGENT VORDA_CONFIG VORDA_REQUEST KERBEROS_MODULE HANDED_TICKET
# Runs as root. The machine's own Kerberos files are never used (KRB5_CONFIG and
# KRB5_KDC_PROFILE point at the test's); the one line added to /etc/hosts (the print server's
# name on the IPv4-mapped loopback address, which libcups does not count as local) is taken
# out again at exit. The users are created here and removed on exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
backend=$(realpath "$1")
agent=$(realpath "$2")
config_tool=$(realpath "$3")
request_tool=$(realpath "$4")
module=$(realpath "$5")
handed_ticket=$(realpath "$6")

source "$here/cups-env.sh"
cups_env_init
for program in krb5kdc kadmind kdb5_util kadmin.local kinit klist kvno runuser useradd userdel \
    xdotool cupsenable cupsdisable; do
    command -v "$program" >/dev/null || fail "$program is missing"
done

realm=VORDA.TEST
server_host=print.vorda.test
server_address=::ffff:127.0.0.2
hosts_line="$server_address $server_host"
user1=vordakrb1 # has a ticket
user2=vordakrb2 # has none at first

random_password() {
    head -c 18 /dev/urandom | base64 | tr -d '/+='
}

echo "== the realm $realm in $work/krb"
krb=$work/krb
mkdir -p "$krb/cc" "$krb/rcache" "$work/server"
chmod 755 "$krb"
chmod 1777 "$krb/cc"
kdc_port=$(free_port)
kadmin_port=$(free_port)
kpasswd_port=$(free_port)
cat >"$krb/krb5.conf" <<EOF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    default_ccache_name = FILE:$krb/cc/krb5cc_%{uid}
[realms]
    $realm = {
        kdc = 127.0.0.1:$kdc_port
        admin_server = 127.0.0.1:$kadmin_port
    }
[domain_realm]
    .vorda.test = $realm
EOF
cat >"$krb/kdc.conf" <<EOF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$kdc_port
    kdc_tcp_listen = 127.0.0.1:$kdc_port
[realms]
    $realm = {
        database_name = $krb/principal
        acl_file = $krb/kadm5.acl
        key_stash_file = $krb/stash
        kadmind_listen = 127.0.0.1:$kadmin_port
        kpasswd_listen = 127.0.0.1:$kpasswd_port
        max_life = 10h 0m 0s
        default_principal_flags = +preauth
    }
[logging]
    kdc = FILE:$krb/kdc.log
    admin_server = FILE:$krb/kadmind.log
EOF
echo "*/admin@$realm *" >"$krb/kadm5.acl"
chmod 644 "$krb/krb5.conf"
export KRB5_CONFIG=$krb/krb5.conf KRB5_KDC_PROFILE=$krb/kdc.conf
# Root's own tools here have no cache of their own.
export KRB5CCNAME=FILE:$krb/cc/root-none
kdb5_util create -s -r "$realm" -P "$(random_password)" >/dev/null
password1=$(random_password)
password2=$(random_password)
for query in "addprinc -pw $password1 $user1" "addprinc -pw $password2 $user2" \
    "addprinc -randkey HTTP/$server_host" "addprinc -randkey host/$server_host" \
    "ktadd -k $work/server/http.keytab HTTP/$server_host"; do
    kadmin.local -q "$query" >"$krb/kadmin.out" 2>&1 || fail "kadmin.local failed: $(cat "$krb/kadmin.out")"
done
chmod 600 "$work/server/http.keytab"
start "$krb/krb5kdc.out" krb5kdc -n -P "$krb/krb5kdc.pid"
start "$krb/kadmind.out" env KRB5RCACHEDIR="$krb/rcache" kadmind -nofork -P "$krb/kadmind.pid"
show_on_failure "$krb/kdc.log"
wait_for 60 "the KDC did not start" listens "$kdc_port"
wait_for 60 "kadmind did not start" listens "$kadmin_port"

# The print server's name, on an address libcups offers Negotiate to.
remove_hosts_line() {
    local kept
    kept=$(grep -vxF -- "$hosts_line" /etc/hosts || true)
    # Written in place: /etc/hosts may be a mount point that cannot be replaced.
    printf '%s\n' "$kept" >/etc/hosts
}
on_exit remove_hosts_line
grep -qxF -- "$hosts_line" /etc/hosts || printf '%s\n' "$hosts_line" >>/etc/hosts

echo "== the print server: cupsd on [$server_address], Negotiate for jobs"
server=$work/server
mkdir -p "$server"/{etc,spool/tmp,cache,state,log,ssl}
server_port=$(free_port)
cat >"$server/etc/cups-files.conf" <<EOF
ServerRoot $server/etc
RequestRoot $server/spool
TempDir $server/spool/tmp
CacheDir $server/cache
StateDir $server/state
ServerKeychain $server/ssl
ServerBin /usr/lib/cups
DataDir /usr/share/cups
Printcap $server/printcap
ErrorLog $server/log/error_log
AccessLog $server/log/access_log
PageLog $server/log/page_log
User lp
Group lp
SystemGroup root
FileDevice Yes
EOF
cat >"$server/etc/cupsd.conf" <<EOF
IdleExitTimeout 0
LogLevel debug
ServerName $server_host
ServerAlias *
GSSServiceName HTTP
DefaultAuthType Negotiate
Browsing No
WebInterface No
DefaultEncryption Never
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit Print-Job Create-Job Send-Document Validate-Job>
    AuthType Negotiate
    Require valid-user
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >"$server/etc/printers.conf" <<'EOF'
<Printer test>
Info Negotiate test queue
State Idle
Accepting Yes
DeviceURI file:///dev/null
</Printer>
EOF
chmod 600 "$server/etc/printers.conf"
start "$server/log/cupsd.out" env KRB5_KTNAME="FILE:$server/http.keytab" \
    KRB5RCACHEDIR="$krb/rcache" python3 "$here/cupsd-on-socket.py" "$server_address" \
    "$server_port" "$server/cups.sock" cupsd -f -l -c "$server/etc/cupsd.conf" -s "$server/etc/cups-files.conf"
show_on_failure "$server/log/error_log"
# cupsd started on demand writes its pid to a fixed file of CUPS's cache folder; it is ours to
# remove when it names this cupsd.
server_pid=$started
remove_keepalive_file() {
    local file=/var/cache/cups/org.cups.cupsd
    [[ ! -f $file || $(cat "$file") != "$server_pid" ]] || rm -f "$file"
}
on_exit remove_keepalive_file
server_listens() {
    python3 -c 'import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 2)' \
        "$server_address" "$server_port" 2>/dev/null
}
wait_for 60 "the print server did not start" server_listens

# Operations the server did for a principal: "Print-Job" etc. in column 3 of its access_log.
server_did_as() { # principal, operation regex
    awk -v who="$1" '$3 == who' "$server/log/access_log" | grep -qE -- "$2 successful-ok"
}

echo "== the client: cupsd with a vorda queue using kerberos, the users and their agents"
cups_files_extra="SetEnv KRB5_CONFIG $krb/krb5.conf"
start_cupsd "$backend"
lpadmin -p vkrb -E -v "vorda://$server_host:$server_port/printers/test" -P "$vorda_ppd" \
    -o printer-error-policy=abort-job
vorda_config() {
    VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" "$@" >/dev/null
}
vorda_config set authMethod kerberos
vorda_config set isWebAppEnabled off
# cupsd of the test serves no TLS; the certificate check is the TLS tests' subject.
vorda_config set isEncryptionEnabled off
vorda_config set agentWaitSeconds 60

for user in "$user1" "$user2"; do
    add_test_user "$user"
done
# Both users' agents bind in one folder; the sticky bit keeps each socket its owner's.
chmod 1777 "$work/sock"

as_user() { # user, command...
    local user=$1
    shift
    # Nothing of root's environment (its KRB5CCNAME) goes along.
    runuser -u "$user" -- env -i PATH=/usr/bin:/bin KRB5_CONFIG="$KRB5_CONFIG" \
        CUPS_SERVER="$CUPS_SERVER" "$@"
}
login_with_kerberos() { # user, password, [lifetime]
    printf '%s\n' "$2" | as_user "$1" kinit ${3:+-l "$3"} "$1" >/dev/null ||
        fail "kinit as $1 failed"
}

start_user_agent() { # user
    mkdir -p "$work/session-$1"
    chown "$1:" "$work/session-$1"
    start "$work/session-$1/log" runuser -u "$1" -- env -i PATH=/usr/bin:/bin \
        KRB5_CONFIG="$KRB5_CONFIG" CUPS_SERVER="$CUPS_SERVER" VORDA_PREFERENCES_DIR="$work/prefs" \
        bash "$here/agent-session.sh" "$work/session-$1/display" "$agent" "$work/sock"
    wait_for 60 "the agent of $1 did not bind its endpoint" test -S "$work/sock/vorda-$1"
    wait_for 60 "the agent of $1 did not say its display" test -s "$work/session-$1/display"
}
window_on_display_of() { # user
    local display xauthority
    read -r display xauthority <"$work/session-$1/display"
    DISPLAY=$display XAUTHORITY=$xauthority xdotool search --onlyvisible --name "Release Print Job" \
        >/dev/null 2>&1
}
no_window_anywhere() {
    ! window_on_display_of "$user1" && ! window_on_display_of "$user2"
}

job_is() { # id, state
    [[ $(job_state "$1") == "$2" ]]
}
# Waits for the job's state, failing at once when a credential window shows.
wait_job() { # id, state
    local t
    for ((t = 0; t < 600; t++)); do
        job_is "$1" "$2" && return 0
        no_window_anywhere || fail "job $1: a credential window appeared"
        sleep 0.1
    done
    fail "job $1 is $(job_state "$1"), not $2: $(job_attributes "$1")"
}
print_as() { # user; prints the job id
    local out document="$work/doc-$RANDOM.txt"
    printf 'a document of %s\n' "$1" >"$document"
    chmod 644 "$document"
    out=$(as_user "$1" lp -d vkrb "$document") || fail "lp as $1 failed: $out"
    [[ $out =~ request\ id\ is\ vkrb-([0-9]+) ]] || fail "lp said: $out"
    echo "${BASH_REMATCH[1]}"
}

start_user_agent "$user1"
start_user_agent "$user2"

echo "== a user with a ticket prints without a window, as the user's principal"
login_with_kerberos "$user1" "$password1"
id1=$(print_as "$user1")
wait_job "$id1" completed
server_did_as "$user1@$realm" "(Print-Job|Send-Document)" ||
    fail "the print server did not record the job as $user1@$realm: $(tail -n 5 "$server/log/access_log")"
log_has "$work/session-$user1/log" "Handed a ticket for HTTP/$server_host as $user1@$realm for job $id1" ||
    fail "the agent of $user1 did not log the ticket it handed"

echo "== a user without a ticket: the job is held, saying what to do; nothing reaches the server"
id2=$(print_as "$user2")
wait_job "$id2" pending-held
job_attributes "$id2" | grep -q "job-printer-state-message.*no Kerberos ticket.*kinit.*lp -i $id2 -H resume" ||
    fail "the held job does not say what to do: $(job_attributes "$id2")"
! awk -v who="$user2@$realm" '$3 == who' "$server/log/access_log" | grep -q . ||
    fail "the print server saw $user2"

echo "== another user's agent is never asked, and refuses when it is"
! grep -q "job $id2\b" "$work/session-$user1/log" || fail "the agent of $user1 was asked for job $id2"
set +e
refusal=$(VORDA_PREFERENCES_DIR="$work/prefs" "$request_tool" --socket-dir "$work/sock" --user "$user1" --timeout 60 \
    --ticket "$server_host" --job-id "$id2" --login "$user2")
refused_status=$?
set -e
[[ $refused_status -eq 9 && $refusal == "refused: this agent hands tickets only for jobs of $user1" ]] ||
    fail "the agent of $user1 answered for $user2's job ($refused_status): $refusal"
set +e
refusal=$(VORDA_PREFERENCES_DIR="$work/prefs" "$request_tool" --socket-dir "$work/sock" --user "$user1" --timeout 60 \
    --ticket "$server_host" --job-id "$id1")
refused_status=$?
set -e
[[ $refused_status -eq 9 && $refusal == *"not being printed now"* ]] ||
    fail "the agent of $user1 handed a ticket for a finished job ($refused_status): $refusal"

echo "== after kinit, the documented release sends the held job as its user"
login_with_kerberos "$user2" "$password2"
as_user "$user2" lp -i "$id2" -H resume >/dev/null || fail "lp -i $id2 -H resume failed"
wait_job "$id2" completed
server_did_as "$user2@$realm" "(Print-Job|Send-Document)" || fail "the server did not record $user2@$realm"

echo "== the handed ticket is good for the print service only"
handed=FILE:$krb/cc/handed-$user1
as_user "$user1" "$handed_ticket" "$module" HTTP "$server_host" "$handed" >/dev/null ||
    fail "the module handed no ticket to $user1"
klist -c "$handed" >"$work/handed.list" || fail "the handed cache cannot be listed"
grep -q "HTTP/$server_host@$realm" "$work/handed.list" || fail "no print service ticket: $(cat "$work/handed.list")"
! grep -q krbtgt "$work/handed.list" || fail "the handed cache holds a ticket-granting ticket"
kvno -c "$handed" "HTTP/$server_host" >/dev/null 2>&1 || fail "the handed ticket is not usable"
! kvno -c "$handed" "host/$server_host" >/dev/null 2>&1 || fail "the handed ticket got a ticket for host/"

echo "== a ticket that expires before the job runs: the job is held, not lost, and goes out later"
login_with_kerberos "$user1" "$password1" 15s
cupsdisable vkrb
id3=$(print_as "$user1")
user_has_ticket() { as_user "$user1" klist -s; }
wait_for 60 "the ticket of $user1 did not expire" eval '! user_has_ticket'
cupsenable vkrb
wait_job "$id3" pending-held
job_attributes "$id3" | grep -q "job-printer-state-message.*expired.*kinit" ||
    fail "the held job does not say the ticket expired: $(job_attributes "$id3")"
login_with_kerberos "$user1" "$password1"
as_user "$user1" lp -i "$id3" -H resume >/dev/null || fail "lp -i $id3 -H resume failed"
wait_job "$id3" completed
[[ $(awk -v who="$user1@$realm" '$3 == who' "$server/log/access_log" | grep -cE '(Print-Job|Send-Document) successful-ok') -ge 2 ]] ||
    fail "the server did not get the second job of $user1@$realm"

echo "== no password in any log"
for secret in "$password1" "$password2"; do
    ! grep -rqF -- "$secret" "$work/cups/log" "$server/log" "$work"/session-*/log ||
        fail "a password is in a log"
done
echo "PASS"
