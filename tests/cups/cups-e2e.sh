#!/usr/bin/env bash
# The CUPS backend end to end, with real programs: a private cupsd whose queues use the vorda
# backend, two ippeveprinter print servers (one asks for HTTP Basic credentials through PAM,
# one takes jobs from anybody; both TLS), two test users, and the first user's agent on a
# virtual display with a private session bus and keyring. xdotool plays the user; `lp`, run
# as the first user, prints.
#   cups-e2e.sh BACKEND AGENT VORDA_CONFIG
# Runs as root. Everything lives in one private folder, on free ports; the machine's own
# printing is not touched. The users are created here and removed on exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
backend=$(realpath "$1")
agent=$(realpath "$2")
config_tool=$(realpath "$3")

source "$here/cups-env.sh"
cups_env_init
for program in cancel xvfb-run xdotool useradd userdel chpasswd runuser; do
    command -v "$program" >/dev/null || fail "$program is missing"
done

job_user=vordatest13  # prints, and runs the agent
print_user=vordatest13p # the account typed into the credential window
title="Release Print Job"

random_password() {
    head -c 18 /dev/urandom | base64 | tr -d '/+='
}

echo "== set-up in $work"
mkdir -p "$work/session"

# Test users: a leftover of a crashed run goes first.
job_password=$(random_password)
print_password=$(random_password)
for user in "$job_user" "$print_user"; do
    add_test_user "$user"
done
# chpasswd reads the passwords on standard input, never from a command line.
printf '%s:%s\n%s:%s\n' "$job_user" "$job_password" "$print_user" "$print_password" | chpasswd
chown "$job_user:" "$work/sock" "$work/session"

start_avahi
start_print_server secure -A # HTTP Basic through PAM
start_print_server open
start_cupsd "$backend"

# As the man page sets up a queue: CUPS authenticates who prints.
lpadmin -p vsecure -E -v "vorda://127.0.0.1:$port_secure/ipp/print" -P "$vorda_ppd" -o printer-error-policy=abort-job \
    -o printer-op-policy=authenticated
lpadmin -p vopen -E -v "vorda://127.0.0.1:$port_open/ipp/print" -P "$vorda_ppd" -o printer-error-policy=abort-job \
    -o printer-op-policy=authenticated
# A queue made before that advice: any client may name the job's user.
lpadmin -p vlegacy -E -v "vorda://127.0.0.1:$port_open/ipp/print" -P "$vorda_ppd" -o printer-error-policy=abort-job \
    -o printer-op-policy=default

vorda_config() {
    VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" "$@" >/dev/null
}
# The printer's web page would start the browser; not this test's subject.
vorda_config set isWebAppEnabled off
vorda_config set agentWaitSeconds 60
source "$here/trust-e2e.sh" # pins the servers' certificates; trust_cases below

# A job that ended does not still say it waits for its user (job attributes and lpstat).
expect_no_stale_wait() { # job id
    ! job_attributes "$1" | grep -q "job-printer-state-message.*Waiting for" ||
        fail "job $1 still says it waits: $(job_attributes "$1")"
    ! lpstat -W completed -l -o | grep -A3 -E -- "-$1 " | grep -q "Waiting for" ||
        fail "lpstat -W completed -l still says job $1 waits: $(lpstat -W completed -l -o)"
}
# Waits until the job is in one of the given states; fails the test on a window when none
# may appear.
wait_job() { # id, seconds, window policy (window-allowed|no-window), states...
    local id=$1 seconds=$2 policy=$3
    shift 3
    local state
    for ((t = 0; t < seconds * 10; t++)); do
        state=$(job_state "$id")
        for wanted in "$@"; do
            [[ $state == "$wanted" ]] && return 0
        done
        if [[ $policy == no-window ]] && window_shown; then
            fail "job $id: a credential window appeared"
        fi
        sleep 0.1
    done
    fail "job $id is $state, not $*: $(job_attributes "$id")"
}

# Prints as the job user; prints the job id.
print_as_user() { # queue, file, [title], [lp options...]
    local out queue=$1 file=$2 title=${3:-$(basename "$2")}
    shift $(($# < 3 ? $# : 3))
    out=$(runuser -u "$job_user" -- env CUPS_SERVER="$CUPS_SERVER" \
        lp -d "$queue" -t "$title" "$@" "$file") || fail "lp failed: $out"
    [[ $out =~ request\ id\ is\ $queue-([0-9]+) ]] || fail "lp said: $out"
    echo "${BASH_REMATCH[1]}"
}

# A fresh document per case: a PDF header (the servers check the format) and random bytes.
new_document() { # name
    local file="$work/$1.pdf"
    { printf '%%PDF-1.4\n%% %s\n' "$1"; head -c 4096 /dev/urandom; } >"$file"
    chmod 644 "$file"
    echo "$file"
}

# Documents the server has stored (it keeps each in its spool as JOBID-NAME.pdf on receipt).
received_count() { # server
    find "$work/$1/spool" -name '*.pdf' | wc -l
}

# The server stored exactly the document, and its job names the user.
expect_received() { # server, document, user, count before
    local server=$1 document=$2 user=$3 before=$4 stored job t
    [[ $(received_count "$server") -eq $((before + 1)) ]] ||
        fail "the $server server stored $(($(received_count "$server") - before)) documents, not one"
    stored=$(ls -t "$work/$server/spool/"*.pdf | head -n 1)
    cmp -s "$stored" "$document" || fail "the $server server stored other bytes than were printed"
    # The server's print command records the job's attributes once it processes the job.
    job=$(basename "$stored")
    job=${job%%-*}
    wait_for 60 "the $server server did not process job $job (spool: $(ls "$work/$server/spool" | tr '\n' ' '))" \
        test -s "$work/$server/got/$job.env"
    grep -qx "IPP_JOB_ORIGINATING_USER_NAME=$user" "$work/$server/got/$job.env" ||
        fail "the $server server has the job as $(grep ORIGINATING "$work/$server/got/$job.env"), not $user"
}

expect_nothing_received() { # server, count before
    [[ $(received_count "$1") -eq $2 ]] || fail "the $1 server stored a document"
}

window_shown() {
    [[ -n ${DISPLAY:-} ]] && xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1
}

wait_window() {
    local id
    wait_for 60 "no credential window appeared" window_shown
    id=$(window_id "^$title\$")
    xdotool windowfocus --sync "$id"
}

# Types into the window: the login, Tab, the password from standard input, Enter.
type_credentials() { # login (password on standard input)
    xdotool type --delay 20 "$1"
    xdotool key Tab
    xdotool type --delay 20 --file -
    xdotool key Return
}

# Starts a case: remembers what the server has received so far, then prints a fresh document
# as the job user. Sets before, document and id.
begin_case() { # name, queue, server, [title]
    before=$(received_count "$3")
    document=$(new_document "$1")
    id=$(print_as_user "$2" "$document" ${4:+"$4"})
}

# The job completes with no window shown, and the server holds the document under the user.
expect_delivered_without_window() { # server, user
    wait_job "$id" 60 no-window completed
    expect_received "$1" "$document" "$2" "$before"
}

echo "== no agent: the job is held with a reason, nothing is sent"
vorda_config set authMethod password
begin_case no-agent vsecure secure
wait_job "$id" 60 no-window pending-held
job_attributes "$id" | grep -q 'job-printer-state-message.*not running' ||
    fail "the held job shows no reason: $(job_attributes "$id")"
expect_nothing_received secure "$before"
cancel "$id"

echo "== the agent starts"
start "$work/session/log" runuser -u "$job_user" -- env -i PATH=/usr/bin:/bin CUPS_SERVER="$CUPS_SERVER" \
    bash "$here/agent-session.sh" "$work/session/display" "$agent" "$work/sock"
wait_for 60 "the agent did not bind its endpoint: $(cat "$work/session/log")" \
    test -S "$work/sock/vorda-$job_user"
read -r DISPLAY XAUTHORITY <"$work/session/display"
export DISPLAY XAUTHORITY

echo "== password: typed credentials deliver the document under the typed login"
begin_case password vsecure secure
wait_window
printf '%s' "$print_password" | type_credentials "$print_user"
wait_job "$id" 60 window-allowed completed
expect_received secure "$document" "$print_user" "$before"
expect_no_stale_wait "$id"

echo "== a wrong password first: the window comes back to retry, then the job goes out"
begin_case retry vsecure secure
wait_window
printf '%s' "wrong-$print_password" | type_credentials "$print_user"
# The window hides and comes back within a moment: wait for the backend's second request.
wait_for 60 "the backend did not ask again" grep -q \
    "\[Job $id\].*refused the credentials of $print_user; asking again" "$work/cups/log/error_log"
wait_window
expect_nothing_received secure "$before"
printf '%s' "$print_password" | type_credentials "$print_user"
wait_job "$id" 60 window-allowed completed
expect_received secure "$document" "$print_user" "$before"

echo "== Cancel: the job is cancelled and nothing is sent"
begin_case cancel vsecure secure
wait_window
xdotool key Escape
wait_job "$id" 60 window-allowed canceled
expect_nothing_received secure "$before"
expect_no_stale_wait "$id"

echo "== owner: no window, sent under the job's user"
vorda_config set authMethod owner
begin_case owner vopen open
expect_delivered_without_window open "$job_user"

echo "== text: no window, sent under the configured text"
vorda_config set authText frontdesk13
begin_case text vopen open
expect_delivered_without_window open frontdesk13

echo "== a control command: no window, even with the password method"
vorda_config set authMethod password
vorda_config set controlCommands "@VORDA13"
begin_case control vopen open "@VORDA13 status"
expect_delivered_without_window open "$job_user"

source "$here/submitter-e2e.sh"
source "$here/agent-start-release.sh"
source "$here/cups-citizen.sh"
trust_cases
source "$here/admin-guide.sh"

echo "== no password in CUPS's log"
for secret in "$print_password" "wrong-$print_password" "$job_password"; do
    ! grep -rqF -- "$secret" "$work/cups/log" || fail "a password is in CUPS's log"
done

echo "PASS"
