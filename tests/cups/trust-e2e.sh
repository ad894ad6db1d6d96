# The backend's trust, end to end; sourced by cups-e2e.sh (bash, as root) after its print
# servers, cupsd, queues and vorda_config exist. Sourcing pins the certificates of those
# servers (ippeveprinter makes self-signed ones); trust_cases runs the cases, with the
# agent running:
#   - a server with an untrusted certificate hears nothing (no Authorization, no document),
#     the job is held and its message shows the entry to pin; pinning lets it through;
#   - the agent ends (logout) with the window open and a second request waiting: both jobs
#     are held at once; another test user binds the path and listens: a released job is held
#     again and that user receives nothing, nor does vorda-request of the job user send to it;
#     the agent starts again and the first job, released, prints;
#   - a silent server ends the exchange after the limit, and cancelling a job (SIGTERM) ends
#     the backend at once.
request_tool=$(realpath "$(dirname "$config_tool")/../vorda-request/vorda-request")
[[ -x $request_tool ]] || fail "vorda-request is missing at $request_tool"

trust_pins=()
for trust_port in "$port_secure" "$port_open"; do
    trust_pins+=("$(server_pin "$trust_port")")
done
vorda_config set pinnedCertificates "${trust_pins[@]}"

# The held message of a job.
job_message() { # id
    job_attributes "$1" | sed -n 's/^ *job-printer-state-message (textWithoutLanguage) = //p'
}

# Waits for the job's backend to have asked the agent (its "waiting" line in CUPS's log).
wait_asked() { # id
    wait_for 30 "job $1 did not ask the agent" grep -q \
        "\[Job $1\].*Waiting for $job_user to release the job" "$work/cups/log/error_log"
}

agent_pid() {
    pgrep -u "$job_user" -x VordaClient | head -n 1
}

start_agent() { # log name
    rm -f "$work/session/$1.display"
    start "$work/session/$1" runuser -u "$job_user" -- env -i PATH=/usr/bin:/bin CUPS_SERVER="$CUPS_SERVER" \
        bash "$here/agent-session.sh" "$work/session/$1.display" "$agent" "$work/sock"
    wait_for 30 "the agent did not bind its endpoint: $(cat "$work/session/$1")" \
        test -S "$work/sock/vorda-$job_user"
    wait_for 30 "the agent's display is unknown" test -s "$work/session/$1.display"
    read -r DISPLAY XAUTHORITY <"$work/session/$1.display"
    export DISPLAY XAUTHORITY
}

resume() { # id
    lp -i "$1" -H resume >/dev/null || fail "job $1 could not be released"
}

trust_cases() {
    echo "== an untrusted certificate: nothing reaches the server, the job is held"
    mkdir -p "$work/rogue"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=rogue.example" \
        -keyout "$work/rogue/key" -out "$work/rogue/crt" >/dev/null 2>&1 ||
        fail "openssl could not make a certificate"
    local rogue_port rogue_fp
    rogue_port=$(free_port)
    rogue_fp=$(openssl x509 -noout -fingerprint -sha256 -in "$work/rogue/crt" | sed 's/^.*=//')
    # s_server writes what it receives as it comes; its standard input stays open.
    start "$work/rogue/log" sh -c 'sleep 100000 | exec openssl s_server -quiet -accept "$1" \
        -cert "$2" -key "$3" >"$4"' sh "$rogue_port" "$work/rogue/crt" "$work/rogue/key" \
        "$work/rogue/received"
    wait_for 10 "the rogue server did not start" listens "$rogue_port"
    lpadmin -p vrogue -E -v "vorda://127.0.0.1:$rogue_port/ipp/print" -o printer-error-policy=abort-job
    # The backend looks for a server that answers before it asks the user: the untrusted one
    # does not count, so no window appears and no password exists to leak.
    vorda_config set authMethod password
    document=$(new_document untrusted)
    id=$(print_as_user vrogue "$document")
    wait_job "$id" 60 no-window pending-held
    job_message "$id" | grep -q "not trusted" || fail "no reason: $(job_message "$id")"
    job_message "$id" | grep -qF "127.0.0.1:$rogue_port=$rogue_fp" ||
        fail "the message shows no entry to pin ($rogue_fp): $(job_message "$id")"
    [[ ! -s $work/rogue/received ]] ||
        fail "the untrusted server received: $(head -c 300 "$work/rogue/received" | tr -c '[:print:]\n' .)"
    cancel "$id"

    echo "== pinning the certificate shown lets the held job through"
    mkdir -p "$work/keys-fresh"
    keys_dir=$work/keys-fresh start_print_server fresh
    lpadmin -p vfresh -E -v "vorda://127.0.0.1:$port_fresh/ipp/print" -o printer-error-policy=abort-job
    vorda_config set authMethod owner
    begin_case pin vfresh fresh
    wait_job "$id" 60 no-window pending-held
    local pin
    pin=$(job_message "$id" | sed -n 's/.*vorda-config set pinnedCertificates \([^ ;]*\).*/\1/p')
    [[ $pin == "$(server_pin "$port_fresh")" ]] ||
        fail "the entry to pin is \"$pin\": $(job_message "$id")"
    expect_nothing_received fresh "$before"
    vorda_config set pinnedCertificates "${trust_pins[@]}" "$pin"
    resume "$id"
    wait_job "$id" 60 no-window completed
    expect_received fresh "$document" "$job_user" "$before"

    echo "== logout with the window open and a second request waiting: both jobs held"
    vorda_config set authMethod password
    local first first_document second before_secure
    before_secure=$(received_count secure)
    first_document=$(new_document logout-first)
    first=$(print_as_user vsecure "$first_document")
    wait_window
    # A queue prints one job at a time: the second waits on a queue of its own.
    lpadmin -p vsecure2 -E -v "vorda://127.0.0.1:$port_secure/ipp/print" \
        -o printer-error-policy=abort-job
    second=$(print_as_user vsecure2 "$(new_document logout-second)")
    wait_asked "$second"
    kill -TERM "$(agent_pid)"
    wait_for 30 "the agent did not end" sh -c "! pgrep -u $job_user -x VordaClient >/dev/null"
    wait_job "$first" 30 window-allowed pending-held
    wait_job "$second" 30 window-allowed pending-held
    job_message "$first" | grep -qi "agent" || fail "no reason: $(job_message "$first")"

    echo "== another user binds the agent's path: a released job is held, nothing goes there"
    # A shared folder like /tmp, where any user may bind a socket.
    chown root:root "$work/sock"
    chmod 1777 "$work/sock"
    mkdir -p "$work/squatter"
    chown "$print_user:" "$work/squatter"
    start "$work/squatter/log" runuser -u "$print_user" -- python3 -c '
import os, socket, sys
path, record = sys.argv[1], sys.argv[2]
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
open(record + ".ready", "w").close()
while True:
    connection, _ = server.accept()
    with open(record, "ab") as out:
        out.write(b"connection\n")
        while True:
            data = connection.recv(4096)
            if not data:
                break
            out.write(data)
' "$work/sock/vorda-$job_user" "$work/squatter/received"
    local squatter=$started
    wait_for 10 "the squatter did not bind" test -e "$work/squatter/received.ready"
    resume "$second"
    wait_for 60 "the released job was not held again" sh -c \
        "grep -q '\[Job $second\].*belongs to another user' '$work/cups/log/error_log'"
    wait_job "$second" 30 window-allowed pending-held
    [[ ! -e $work/squatter/received ]] ||
        fail "the other user's socket received: $(tr -c '[:print:]\n' . <"$work/squatter/received")"

    echo "== vorda-request refuses the other user's socket"
    local status=0
    printf 'pw\n' | runuser -u "$job_user" -- "$request_tool" --socket-dir "$work/sock" \
        --type LoginAndPassword --job-id 9 --password-stdin --timeout 10 \
        >/dev/null 2>"$work/squatter/request.err" || status=$?
    [[ $status == 6 ]] || fail "vorda-request ended with $status: $(cat "$work/squatter/request.err")"
    [[ ! -e $work/squatter/received ]] || fail "vorda-request sent to the other user's socket"
    expect_nothing_received secure "$before_secure"

    echo "== the agent starts again: the first job, released, prints"
    stop "$squatter"
    rm -f "$work/sock/vorda-$job_user"
    chown "$job_user:" "$work/sock"
    chmod 755 "$work/sock"
    start_agent agent2.log
    resume "$first"
    wait_window
    printf '%s' "$print_password" | type_credentials "$print_user"
    wait_job "$first" 60 window-allowed completed
    document=$first_document
    expect_received secure "$first_document" "$print_user" "$before_secure"
    cancel "$second"

    echo "== a silent server: the exchange ends after the limit; a cancel ends the backend at once"
    local silent_port
    silent_port=$(free_port)
    mkdir -p "$work/silent"
    start "$work/silent/log" python3 -c '
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    with open(sys.argv[2], "a") as out:
        out.write("accepted\n")
' "$silent_port" "$work/silent/accepted"
    wait_for 10 "the silent server did not start" listens "$silent_port"
    lpadmin -p vsilent -E -v "vorda://127.0.0.1:$silent_port/ipp/print"
    vorda_config set authMethod owner
    vorda_config set isEncryptionEnabled off
    vorda_config set printServerTimeoutSeconds 3
    local start_ns end_ns
    start_ns=$(date +%s%N)
    id=$(print_as_user vsilent "$(new_document silent)")
    wait_for 60 "the silent exchange did not end" grep -q \
        "\[Job $id\].*the server was silent for 3 s" "$work/cups/log/error_log"
    end_ns=$(date +%s%N)
    echo "   print to the end of the silent exchange: $(((end_ns - start_ns) / 1000000)) ms (limit 3 s)"
    cancel "$id" 2>/dev/null || true
    cupsenable vsilent

    vorda_config set printServerTimeoutSeconds 600
    local accepted backend_pid
    accepted=$(wc -l <"$work/silent/accepted")
    id=$(print_as_user vsilent "$(new_document cancelled)")
    wait_for 30 "the backend did not connect" \
        sh -c "[ \$(wc -l <'$work/silent/accepted') -gt $accepted ]"
    backend_pid=$(pgrep -u lp -f "^vorda://127.0.0.1:$silent_port/" | head -n 1)
    [[ -n $backend_pid ]] || fail "the backend of job $id is not running"
    start_ns=$(date +%s%N)
    cancel "$id"
    wait_for 20 "the backend did not end after the cancel" sh -c "! kill -0 $backend_pid 2>/dev/null"
    end_ns=$(date +%s%N)
    echo "   cancel to the backend's end: $(((end_ns - start_ns) / 1000000)) ms"
    vorda_config set isEncryptionEnabled on
    vorda_config set printServerTimeoutSeconds 60
}
