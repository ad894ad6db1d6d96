# The backend as CUPS expects it, sourced by cups-e2e.sh after its own cases (it uses that
# script's users, servers, agent and helpers): queues made with the documented commands, the
# failover form through the real lpadmin, the pass-through PPD, each exit status seen once
# from the real cupsd, a dropped upload, and the job's story in error_log. Then the print
# host shared by many users (cups-shared-host.sh).

error_log=$work/cups/log/error_log

# The lines cupsd logged for one job.
job_log() { # id
    grep -F "[Job $1]" "$error_log" || true
}

expect_job_log() { # id, pattern (grep -E), what
    job_log "$1" | grep -qE -- "$2" || fail "job $1: error_log does not tell $3"
}

expect_job_log_quiet() { # id, pattern (grep -E)
    job_log "$1" | grep -qE -- "$2"
}

queue_enabled() { # queue
    lpstat -p "$1" | grep -q "enabled"
}

# The credential window of a job whose backend stopped waiting closes by itself.
expect_window_closed() {
    wait_for 60 "the credential window of a job nobody waits for stayed open" \
        bash -c '! xdotool search --onlyvisible --name "^$0\$" >/dev/null 2>&1' "$title"
}

echo "== lpadmin takes the documented failover form with the pass-through PPD; no raw-queue warning"
dead_port=$(free_port) # nothing listens here
said=$(lpadmin -p vfail -E -v "vorda://127.0.0.1:$dead_port/ipp/print?failover=127.0.0.1:$port_open" \
    -P "$vorda_ppd" -o printer-error-policy=abort-job 2>&1) || fail "lpadmin refused the failover form: $said"
# CUPS 2.4's lpadmin calls every PPD deprecated ("Printer drivers are deprecated"); a PPD
# queue is what keeps it from being a raw queue. Nothing else may be said.
! grep -v "Printer drivers are deprecated" <<<"$said" | grep -q . || fail "lpadmin warned: $said"
lpoptions -p vfail | grep -q "printer-make-and-model='Vorda Print Release" ||
    fail "the queue is not made from the PPD: $(lpoptions -p vfail)"
lpstat -v vfail | grep -qF "vorda://127.0.0.1:$dead_port/ipp/print?failover=127.0.0.1:$port_open" ||
    fail "cupsd keeps another device URI: $(lpstat -v vfail)"
# Why the query form exists: CUPS refuses a port before a comma.
! lpadmin -p vold -v "vorda://127.0.0.1:$dead_port,127.0.0.1/ipp/print" -P "$vorda_ppd" 2>/dev/null ||
    fail "lpadmin took a port before a comma; the documented reason is gone"

echo "== a dead first server: the job goes to the failover server, PDF unchanged; error_log tells the story"
vorda_config set authMethod owner
vorda_config set isEncryptionEnabled on
begin_case failover vfail open
expect_delivered_without_window open "$job_user"
expect_job_log "$id" "Sending to 127.0.0.1:$dead_port .*as $job_user" "the first server tried"
expect_job_log "$id" "127.0.0.1:$dead_port answered: unreachable" "the first server's answer"
expect_job_log "$id" "Sending to 127.0.0.1:$port_open " "the failover server tried"
expect_job_log "$id" "127.0.0.1:$port_open answered: accepted, IPP status 0" "the failover server's answer"
expect_job_log "$id" "Ends with CUPS_BACKEND_OK" "the exit status"

echo "== a down server: waited for in the run, the reason shown, then held (never aborted); it prints once back"
lpadmin -p vdown -E -v "vorda://127.0.0.1:$dead_port/ipp/print" -P "$vorda_ppd" -o printer-error-policy=retry-job
vorda_config set serverWaitSeconds 8
begin_case down vdown open
wait_for 30 "lpstat -l -o does not say why the job waits: $(lpstat -l -o vdown)" \
    bash -c 'lpstat -l -o "$0" | grep -qE "Status: No print server can be reached .*; trying again in"' vdown
echo "   lpstat -l -o: $(lpstat -l -o vdown | grep Status:)"
# Longer than cupsd's whole retry budget (JobRetryInterval 2 x JobRetryLimit 1).
wait_job "$id" 60 no-window pending-held
expect_job_log "$id" "Held: no print server could be reached" "why the job is held"
! job_log "$id" | grep -q "Ends with CUPS_BACKEND_RETRY" || fail "job $id was left to cupsd's retries"
lpstat -l -o vdown | grep -q "Status: Held: no print server could be reached" ||
    fail "lpstat -l -o does not say why the job is held: $(lpstat -l -o vdown)"
expect_nothing_received open "$before"
vorda_config set serverWaitSeconds 3600
server_port=$dead_port start_print_server back
before_back=$(received_count back)
# Plain IPP: the new server's certificate is nobody's concern here.
vorda_config set isEncryptionEnabled off
lp -i "$id" -H resume >/dev/null
wait_job "$id" 60 no-window completed
expect_received back "$document" "$job_user" "$before_back"
vorda_config set isEncryptionEnabled on
lpadmin -x vdown

echo "== PostScript passes through the PPD queue unchanged"
ps_document="$work/postscript.ps"
{ printf '%%!PS-Adobe-3.0\n%% %s\n' "$(head -c 24 /dev/urandom | base64)"; printf 'showpage\n'; } >"$ps_document"
chmod 644 "$ps_document"
id=$(print_as_user vopen "$ps_document")
wait_job "$id" 30 no-window completed
# The server keeps what it received as JOBID-NAME.ps (and its print command's output as .prn).
wait_for 60 "the open server stored no PostScript document: $(ls "$work/open/spool")" \
    compgen -G "$work/open/spool/*-postscript_ps.ps" >/dev/null
stored=$(compgen -G "$work/open/spool/*-postscript_ps.ps" | head -n 1)
cmp -s "$stored" "$ps_document" || fail "the PostScript document arrived changed ($stored)"

echo "== the user's options reach a print server that supports them"
start_print_server duplex -2
lpadmin -p vduplex -E -v "vorda://127.0.0.1:$port_duplex/ipp/print" -P "$vorda_ppd" -o printer-error-policy=abort-job
before=$(received_count duplex)
vorda_config set isEncryptionEnabled off # a new server: its certificate is not the point
document=$(new_document options)
id=$(print_as_user vduplex "$document" options.pdf -n 2 -o sides=two-sided-long-edge \
    -o print-color-mode=monochrome -o media=iso_a4_210x297mm)
wait_job "$id" 60 no-window completed
expect_received duplex "$document" "$job_user" "$before"
got=$(ls -t "$work/duplex/got/"*.env | head -n 1)
for attribute in IPP_COPIES=2 IPP_SIDES=two-sided-long-edge IPP_PRINT_COLOR_MODE=monochrome \
    IPP_MEDIA=iso_a4_210x297mm; do
    grep -qx "$attribute" "$got" || fail "the server's job lacks $attribute: $(cat "$got")"
done
vorda_config set isEncryptionEnabled on
lpadmin -x vduplex

echo "== a wrong queue path stops the queue; the job waits for the administrator"
lpadmin -p vmissing -E -v "vorda://127.0.0.1:$port_open/ipp/no-such-queue" -P "$vorda_ppd"
begin_case missing vmissing open
wait_for 60 "the queue with a wrong path was not stopped: $(lpstat -p vmissing)" bash -c '! lpstat -p vmissing | grep -q enabled'
lpstat -l -p vmissing | grep -q "printer configuration is incorrect" ||
    fail "the stopped queue does not say why: $(lpstat -l -p vmissing)"
[[ $(job_state "$id") == pending ]] || fail "job $id is $(job_state "$id"), not waiting"
expect_nothing_received open "$before"
cancel "$id"
lpadmin -x vmissing

echo "== a malformed failover server (lpadmin takes any query) stops the queue with an ERROR: line"
lpadmin -p vbaduri -E -v "vorda://127.0.0.1:$port_open/ipp/print?failover=127.0.0.1:1x" -P "$vorda_ppd"
begin_case bad-uri vbaduri open
wait_for 60 "the queue with a malformed URI was not stopped: $(lpstat -p vbaduri)" bash -c '! lpstat -p vbaduri | grep -q enabled'
grep -qE "^E .*\[Job $id\] The printer configuration is incorrect: bad device URI: the server .*127\.0\.0\.1:1x" "$error_log" ||
    fail "no ERROR: line names the faulty server: $(job_log "$id" | tail -n 5)"
[[ $(job_state "$id") == pending ]] || fail "job $id is $(job_state "$id"), not waiting"
expect_nothing_received open "$before"
cancel "$id"
lpadmin -x vbaduri

# A stand-in print server that loses its answer to the document, in MODE, with the open
# server behind it; sets stand_port and stand_dir.
start_stand_in() { # name, mode
    stand_dir=$work/$1
    mkdir -p "$stand_dir"
    chmod 755 "$stand_dir"
    start "$stand_dir/log" python3 "$here/dropping-server.py" "$stand_dir/port" "$stand_dir/drops" "$2" "$stand_dir"
    wait_for 60 "the $1 server did not start" test -s "$stand_dir/port"
    stand_port=$(head -n 1 "$stand_dir/port")
    lpadmin -p "v$1" -E -v "vorda://127.0.0.1:$stand_port/ipp/print?failover=127.0.0.1:$port_open" \
        -P "$vorda_ppd" -o printer-error-policy=abort-job
}

# The job is held, says where it may be, and went nowhere else.
expect_held_where_it_may_be() { # stand-in port
    wait_job "$id" 60 no-window pending-held
    expect_job_log "$id" "Held: the job may already be at 127\.0\.0\.1:$1" "where the job may be"
    expect_nothing_received open "$before"
}

# The stand-in servers speak plain IPP.
vorda_config set isEncryptionEnabled off

echo "== a dropped Print-Job upload: held with where it may be, never sent to the second"
start_stand_in dropping print-job
begin_case dropped vdropping open
expect_held_where_it_may_be "$stand_port"
[[ $(wc -l <"$stand_dir/drops") -eq 1 ]] || fail "the first server did not see one upload begin"
cancel "$id"

echo "== stored, then the connection dropped: the server is asked, the job counts as sent, once"
start_stand_in stored-dropping drop-after-store
begin_case stored-dropped vstored-dropping open
wait_job "$id" 60 no-window completed
[[ $(ls "$stand_dir" | grep -c '^stored-') -eq 1 ]] || fail "the first server did not store the job once"
cmp -s "$stand_dir/stored-1" "$document" || fail "the first server stored other bytes than were printed"
expect_nothing_received open "$before"
expect_job_log "$id" "answered: accepted, .*stored as job 101 though its answer to the document was lost" \
    "that the server was asked"

echo "== stored, then silent: held with where it may be, never sent to the second"
vorda_config set printServerTimeoutSeconds 3
start_stand_in stored-silent silent-after-store
begin_case stored-silent vstored-silent open
expect_held_where_it_may_be "$stand_port"
[[ $(ls "$stand_dir" | grep -c '^stored-') -eq 1 ]] || fail "the first server did not store the job once"
expect_job_log "$id" "may hold it as job 101" "the server's job id"
cancel "$id"
vorda_config set printServerTimeoutSeconds 60

echo "== an account over its quota: the job is held with the server's reason"
start_stand_in over-quota over-quota
begin_case over-quota vover-quota open
wait_job "$id" 60 no-window pending-held
job_attributes "$id" | grep -q "job-printer-state-message.*refused the job for the account (the page quota is used up)" ||
    fail "the held job does not give the server's reason: $(job_attributes "$id")"
expect_nothing_received open "$before"
cancel "$id"
vorda_config set isEncryptionEnabled on

echo "== cancel while the window waits: the backend ends with OK, the queue stays as it was"
vorda_config set authMethod password
begin_case cancel-wait vsecure secure
wait_window
cancel "$id"
wait_job "$id" 30 window-allowed canceled
backend_pid=$(job_log "$id" | sed -n 's|.*Started backend .*/vorda (PID \([0-9]*\)).*|\1|p' | tail -n 1)
[[ -n $backend_pid ]] || fail "job $id: no backend started: $(job_log "$id" | tail -n 5)"
# cupsd's own word on the exit status (with or without the job's prefix once it is gone).
wait_for 60 "the backend of job $id did not end with OK: $(grep -F "PID $backend_pid " "$error_log")" \
    grep -qE "PID $backend_pid \(.*/backend/vorda\) exited with no errors" "$error_log"
! job_log "$id" | grep -q "Held" || fail "the cancelled job $id was reported held"
expect_no_stale_wait "$id"
queue_enabled vsecure || fail "cancelling job $id changed the queue: $(lpstat -p vsecure)"
expect_window_closed
expect_nothing_received secure "$before"

echo "== credentials refused after the retries: the job is held with the reason, the queue unchanged"
begin_case refused vsecure secure
for ((round = 1; round <= 4; round++)); do
    wait_window
    printf '%s' "wrong$round-$print_password" | type_credentials "$print_user"
    if ((round < 4)); then
        wait_for 60 "the backend did not ask again (round $round)" bash -c \
            '(( $(grep -cE "\[Job $1\].*refused the credentials of $2; asking again" "$3") >= $4 ))' \
            _ "$id" "$print_user" "$error_log" "$round"
    fi
done
wait_job "$id" 30 window-allowed pending-held
job_attributes "$id" | grep -q "job-printer-state-message.*refused the credentials of $print_user" ||
    fail "the held job does not say why: $(job_attributes "$id")"
# A job's hold is the job's business: the queue's message, which every user sees, keeps no login.
! lpstat -l -p vsecure | grep -qF "$print_user" ||
    fail "the queue's message names the job's login: $(lpstat -l -p vsecure)"
queue_enabled vsecure || fail "refused credentials changed the queue: $(lpstat -p vsecure)"
# cupsd lists auth-info-required only once something set it.
auth_info=$(lpoptions -p vsecure | grep -oE "auth-info-required=[^ ]*" || true)
[[ -z $auth_info || $auth_info == auth-info-required=none ]] ||
    fail "the queue's auth-info-required changed: $auth_info"
expect_nothing_received secure "$before"
cancel "$id"

for secret in "$print_password" "wrong1-$print_password" "wrong4-$print_password"; do
    ! grep -rqF -- "$secret" "$work/cups/log" || fail "a password is in CUPS's log"
done

source "$here/cups-shared-host.sh"
