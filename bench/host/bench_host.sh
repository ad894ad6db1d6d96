#!/usr/bin/env bash
# A shared print host at scale: N users (default 200, created here and removed on exit), each
# with their own agent in their own session (virtual display, session bus, keyring, runtime
# folder), all started at once as a login storm; then M of them (default 50) submit K jobs
# each (default 10) at once through one client cupsd to one print server (ippeveprinter over
# TLS), half with the owner method, half with the password method answered in each user's own
# window by keyboard. The same owner load then goes through CUPS's own ipp backend.
#
# Hard failure (exit 1): a job not stored exactly once, or stored under another identity than
# its user's; an agent that does not start. Prints: lp -> stored p50/p95/p99 of the owner jobs
# against ipp's, the password jobs' for information; the agents' PSS and USS against the same
# number of minimal trays serving ZeroMQ; the host's peak memory; the agents' idle wake-ups
# per second; the storm's time until every agent serves. Runs as root.
#   bench_host.sh BACKEND AGENT VORDA_CONFIG SERVING_TRAY
# VORDA_HOST_USERS, VORDA_HOST_PRINTING, VORDA_HOST_JOBS set N, M and K.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
backend=$(realpath "$1")
agent=$(realpath "$2")
config_tool=$(realpath "$3")
serving_tray=$(realpath "$4")
n_users=${VORDA_HOST_USERS:-200}
n_printing=${VORDA_HOST_PRINTING:-50}
n_jobs=${VORDA_HOST_JOBS:-10}
((n_printing <= n_users)) || { echo "bench_host: more printing users than users" >&2; exit 2; }
title="Release Print Job"
idle_window=10

source "$here/../../tests/cups/cups-env.sh"
export VORDA_CUPS_LOG_LEVEL=warn
cups_env_init
for program in xdotool sha256sum; do
    command -v "$program" >/dev/null || fail "$program is missing"
done
mem_used() { awk '/^MemTotal:/ {t = $2} /^MemAvailable:/ {a = $2} END {print t - a}' /proc/meminfo; }
mem_before=$(mem_used)
# The host's memory in use, sampled until the end (KiB, the largest seen).
(
    peak=0
    while :; do
        now=$(mem_used)
        ((now > peak)) && peak=$now && echo "$peak" >"$work/mem-peak"
        sleep 0.5
    done
) &
on_exit kill "$!"

# Nothing in this cupsd may hide the backend's own cost: no cap on jobs (all are kept in the
# history), on clients (every lp is one), and descriptors enough for them all.
ulimit -n "$(ulimit -Hn)"
cupsd_extra_conf="MaxJobs 0
MaxJobsPerPrinter 0
MaxJobsPerUser 0
MaxClients 4096
MaxClientsPerHost 4096
MaxLogSize 0"
start_avahi
start_print_server host
start_cupsd "$backend"
pin=$(server_pin "$port_host")
for prefs in prefs prefs-password; do
    mkdir -p "$work/$prefs"
    VORDA_PREFERENCES_DIR="$work/$prefs" "$config_tool" set pinnedCertificates "$pin" >/dev/null
    VORDA_PREFERENCES_DIR="$work/$prefs" "$config_tool" set agentWaitSeconds 600 >/dev/null
done
VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" set authMethod owner >/dev/null
VORDA_PREFERENCES_DIR="$work/prefs-password" "$config_tool" set authMethod password >/dev/null
chmod -R a+rX "$work/prefs" "$work/prefs-password"
# The settings are the backend's, one set per cupsd: the password queues reach the same
# backend through a scheme of their own, whose wrapper gives it the other settings.
cat >"$work/cups/lib/backend/vordapw" <<WRAP
#!/bin/sh
[ \$# -ge 5 ] || exit 0
DEVICE_URI="vorda://\${DEVICE_URI#vordapw://}" VORDA_PREFERENCES_DIR="$work/prefs-password" \
    exec "$work/cups/lib/backend/vorda" "\$@"
WRAP
chmod 755 "$work/cups/lib/backend/vordapw"

# One queue per printing user and backend, so that jobs run side by side as on a host where
# each user prints to a queue of their own.
printing_users=()
for ((i = 1; i <= n_printing; i++)); do
    scheme=vorda
    ((i % 2 == 0)) && scheme=vordapw
    lpadmin -p "vh$i" -E -v "$scheme://127.0.0.1:$port_host/ipp/print" -P "$vorda_ppd" \
        -o printer-error-policy=abort-job
    lpadmin -p "ih$i" -E -v "ipps://127.0.0.1:$port_host/ipp/print?waitjob=false&waitprinter=false" \
        -P "$vorda_ppd"
done

# The users; a leftover of a crashed run goes first.
chown root: "$work/sock"
chmod 1777 "$work/sock"
all_users=()
for ((i = 1; i <= n_users; i++)); do
    user=vordahost$i
    if id "$user" >/dev/null 2>&1; then
        pkill -KILL -u "$user" 2>/dev/null || true
        userdel "$user"
    fi
    useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    users+=("$user")
    all_users+=("$user")
    mkdir -p "$work/u-$user"
    chown "$user:" "$work/u-$user"
    ((i <= n_printing)) && printing_users+=("$user")
done

echo "== login storm: $n_users agents started at once"
storm_start=$(date +%s%N)
sessions=()
for user in "${all_users[@]}"; do
    start "$work/u-$user/log" runuser -u "$user" -- env -i PATH=/usr/bin:/bin \
        bash "$here/../../tests/cups/agent-session.sh" "$work/u-$user/display" "$agent" "$work/sock"
    sessions+=("$started")
done
# Every agent serves: its socket is there and accepts a connection.
serving() {
    local user
    for user in "${all_users[@]}"; do
        [[ -S $work/sock/vorda-$user ]] || return 1
    done
    python3 -c '
import socket, sys
for path in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.close()
' "${all_users[@]/#/$work/sock/vorda-}" 2>/dev/null
}
poll 900 serving || fail "not every agent started within 900 s; without a socket:" \
    "$(for u in "${all_users[@]}"; do [[ -S $work/sock/vorda-$u ]] || echo -n "$u "; done)"
storm_ms=$((($(date +%s%N) - storm_start) / 1000000))
for user in "${all_users[@]}"; do
    wait_for 60 "the session of $user wrote no display" test -s "$work/u-$user/display"
done

agent_pids=()
for user in "${all_users[@]}"; do
    pid=$(pgrep -u "$user" -x VordaClient | head -n 1) || fail "no agent process of $user"
    agent_pids+=("$pid")
done

# Memory: the agents' PSS and USS (private pages), against as many minimal trays serving a
# ZeroMQ endpoint, all on one display and one bus of their own.
memory_of() { # pids...: "pss uss" in KiB, summed
    local pid pss=0 uss=0 p u
    for pid in "$@"; do
        read -r p u < <(awk '/^Pss:/ {p = $2} /^Private_(Clean|Dirty):/ {u += $2} END {print p, u}' \
            "/proc/$pid/smaps_rollup")
        pss=$((pss + p)) uss=$((uss + u))
    done
    echo "$pss $uss"
}
sleep_until_idle=$(( $(date +%s) + 5 ))
while (($(date +%s) < sleep_until_idle)); do sleep 0.5; done
read -r agents_pss agents_uss < <(memory_of "${agent_pids[@]}")

# Idle wake-ups: context switches of every agent thread over a quiet window.
switches() {
    local pid total=0 s
    for pid in "$@"; do
        s=$(cat /proc/"$pid"/task/*/status 2>/dev/null |
            awk '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print n + 0}')
        total=$((total + s))
    done
    echo "$total"
}
before_switches=$(switches "${agent_pids[@]}")
idle_end=$(( $(date +%s) + idle_window ))
while (($(date +%s) < idle_end)); do sleep 1; done
after_switches=$(switches "${agent_pids[@]}")
wakeups=$(awk -v d=$((after_switches - before_switches)) -v n="$n_users" -v w="$idle_window" \
    'BEGIN {printf "%.2f", d / w / n}')

open_display
open_bus
floor_pids=()
for ((i = 1; i <= n_users; i++)); do
    start "$work/floor-$i.log" "$serving_tray" --serve "$work/floor-$i"
    floor_pids+=("$started")
done
for ((i = 1; i <= n_users; i++)); do
    wait_for 300 "a serving tray did not start" test -S "$work/floor-$i"
done
settle_end=$(( $(date +%s) + 5 ))
while (($(date +%s) < settle_end)); do sleep 0.5; done
memory_of "${floor_pids[@]}" >"$work/floor-memory"
kill "${floor_pids[@]}"
read -r floor_pss floor_uss <"$work/floor-memory"

# Each password user answers their own windows: the login "USER-ok" and a password.
for ((i = 2; i <= n_printing; i += 2)); do
    user=${printing_users[i - 1]}
    start "$work/u-$user/answers" bash "$here/../../tests/cups/answer-windows.sh" \
        "$work/u-$user/display" "$title" "$work/stop-answering" "$user-ok" "secret-$user"
done

# Submits every job of one backend at once; waits until the server has stored them all.
# Writes per job "KEY LP_START_NS" to $work/sent-PREFIX and the document's checksum.
declare -A expected_identity=() document_sum=()
submit_all() { # queue prefix
    local prefix=$1 i k user key document pids=() before
    before=$(ls "$work/host/spool/" | grep -c '\.pdf$' || true)
    for ((i = 1; i <= n_printing; i++)); do
        user=${printing_users[i - 1]}
        for ((k = 1; k <= n_jobs; k++)); do
            key=$prefix-$user-$k
            document=$work/u-$user/$key.pdf
            { printf '%%PDF-1.4\n%% %s\n' "$key"; head -c 32768 /dev/urandom; } >"$document"
            chmod 644 "$document"
            document_sum[$(sha256sum "$document" | cut -c1-64)]=$key
            if [[ $prefix == vh && $((i % 2)) -eq 0 ]]; then
                expected_identity[$key]=$user-ok
            else
                expected_identity[$key]=$user
            fi
            (
                echo "$key $(date +%s%N)" >>"$work/sent-$prefix"
                runuser -u "$user" -- env CUPS_SERVER="$CUPS_SERVER" \
                    lp -d "$prefix$i" -t "$key" "$document" >/dev/null 2>"$work/u-$user/$key.lp" ||
                    echo "$key" >>"$work/lp-failed"
            ) &
            pids+=($!)
        done
    done
    wait "${pids[@]}"
    [[ ! -s $work/lp-failed ]] || fail "lp failed for: $(tr '\n' ' ' <"$work/lp-failed")"
    local total=$((n_printing * n_jobs))
    stored_enough() { (($(ls "$work/host/spool/" | grep -c '\.pdf$' || true) >= before + total)); }
    poll 1800 stored_enough || fail "the server stored $(($(ls "$work/host/spool/" |
        grep -c '\.pdf$' || true) - before)) of $total $prefix jobs within 1800 s"
}

# Every stored document: which job it is (by its checksum), when it was stored, and under
# which identity. A job stored twice, not at all, or under another identity fails the run.
declare -A stored_at=() stored_count=()
check_stored() { # prefix
    local prefix=$1 file sum key server_job identity
    for file in "$work/host/spool/"*.pdf; do
        sum=$(sha256sum "$file" | cut -c1-64)
        key=${document_sum[$sum]:-}
        [[ -n $key ]] || fail "the server stored a document nobody sent: $file"
        [[ $key == "$prefix"-* ]] || continue
        stored_count[$key]=$((${stored_count[$key]:-0} + 1))
        stored_at[$key]=$(stat -c %.9Y "$file" | tr -d .)
        server_job=$(basename "$file")
        server_job=${server_job%%-*}
        wait_for 60 "the server did not record the job of $key" test -s "$work/host/got/$server_job.env"
        identity=$(sed -n 's/^IPP_JOB_ORIGINATING_USER_NAME=//p' "$work/host/got/$server_job.env")
        [[ $identity == "${expected_identity[$key]}" ]] ||
            fail "the job $key is stored under \"$identity\", not \"${expected_identity[$key]}\""
    done
    local user k
    for user in "${printing_users[@]}"; do
        for ((k = 1; k <= n_jobs; k++)); do
            key=$prefix-$user-$k
            [[ ${stored_count[$key]:-0} -eq 1 ]] ||
                fail "the job $key was stored ${stored_count[$key]:-0} times, not once"
        done
    done
}

# Milliseconds lp -> stored of the jobs of a prefix whose key matches a pattern, one a line.
latencies() { # prefix, pattern
    local key start
    while read -r key start; do
        [[ $key =~ $2 ]] || continue
        echo $(((stored_at[$key] - start) / 1000000))
    done <"$work/sent-$1"
}
percentiles() { # values on stdin: "p50 p95 p99"
    sort -n | awk '{v[NR] = $1} END {
        n = NR; if (n == 0) {print "0 0 0"; exit}
        split("50 95 99", q, " ")
        for (i = 1; i <= 3; i++) {r = int((q[i] / 100) * n + 0.999999); if (r < 1) r = 1; printf "%s%s", v[r], (i < 3 ? " " : "\n")}
    }'
}

echo "== $n_printing users x $n_jobs jobs at once through the vorda backend (half owner, half password)"
submit_all vh
touch "$work/stop-answering"
check_stored vh
echo "== the same users' jobs at once through CUPS's ipp backend"
submit_all ih
check_stored ih

# Owner jobs are the odd printing users' (the even ones answer windows).
owner_pattern='^[a-z]+-vordahost[0-9]*[13579]-'
read -r v50 v95 v99 < <(latencies vh "$owner_pattern" | percentiles)
read -r i50 i95 i99 < <(latencies ih "$owner_pattern" | percentiles)
read -r p50 p95 p99 < <(latencies vh '^[a-z]+-vordahost[0-9]*[02468]-' | percentiles)
mem_peak=$(cat "$work/mem-peak" 2>/dev/null || echo "$mem_before")

echo "Shared print host: $n_users users with agents, $n_printing printing $n_jobs jobs each at once"
echo "(one client cupsd: MaxJobs, MaxJobsPerPrinter, MaxJobsPerUser unlimited,"
echo " MaxClients 4096, descriptors $(ulimit -n); one queue per user and backend; ippeveprinter over TLS)"
echo "  every job stored exactly once, under its own user's identity"
printf '  lp -> stored, owner jobs: vorda p50 %s p95 %s p99 %s ms; ipp p50 %s p95 %s p99 %s ms\n' \
    "$v50" "$v95" "$v99" "$i50" "$i95" "$i99"
printf '  lp -> stored, password jobs (window typed by xdotool, for information): p50 %s p95 %s p99 %s ms\n' \
    "$p50" "$p95" "$p99"
printf '  agents: PSS %s KiB in all, USS %s KiB per agent; serving trays: PSS %s KiB in all, USS %s KiB each\n' \
    "$agents_pss" "$((agents_uss / n_users))" "$floor_pss" "$((floor_uss / n_users))"
printf '  host memory in use at its peak: %s MiB more than before the run\n' "$(((mem_peak - mem_before) / 1024))"
printf '  login storm: every agent served %s ms after the first started\n' "$storm_ms"
printf '  idle wake-ups: %s per agent per second over %s s (floor 0)\n' "$wakeups" "$idle_window"
awk -v a="$v99" -v b="$i99" 'BEGIN {printf "figure host lp to stored p99: %.2f (aim <= 1.0)\n", a / (b > 0 ? b : 1)}'
awk -v a="$agents_uss" -v b="$floor_uss" 'BEGIN {printf "figure host agent USS: %.2f (aim <= 1.1)\n", a / b}'
awk -v a="$agents_pss" -v b="$floor_pss" 'BEGIN {printf "host agent PSS against the serving trays: %.2f\n", a / b}'
echo "figure host idle wake-ups per agent per second: $wakeups (aim <= 0.0)"
# All sessions at once: one by one, as the exit does, would take a second each.
stop "${sessions[@]}"
