#!/usr/bin/env bash
# The vorda backend ("owner" method) against CUPS's own ipp backend, both sending the same
# file to the same ippeveprinter over TLS through the same private cupsd, alternating, in one
# run. Per job: the time from lp to the document stored by the server, and the backend
# process's own wall time and peak RSS (each backend runs under /usr/bin/time). Once one job
# at a time, once with 4 jobs submitted together on 4 queues per backend. Prints the
# medians and their ratios (vorda / ipp). Runs as root.
#   bench_cups_release.sh BACKEND VORDA_CONFIG [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
backend=$(realpath "$1")
config_tool=$(realpath "$2")
runs=${3:-15}
parallel=4

source "$here/../../tests/cups/cups-env.sh"
# Both queues pay the same logging; debug logging would dominate what is measured.
export VORDA_CUPS_LOG_LEVEL=warn
cups_env_init
command -v /usr/bin/time >/dev/null || fail "/usr/bin/time is missing (package time)"
start_avahi
start_print_server bench
start_cupsd "$backend"
VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" set authMethod owner >/dev/null
# The backend sends only to a server whose certificate it trusts.
VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" set pinnedCertificates \
    "$(server_pin "$port_bench")" >/dev/null

# Each backend behind a wrapper that measures it: wall time (ms) and peak RSS (KiB) per job,
# in $work/measure/NAME-JOB.{ms,rss}.
mkdir -p "$work/measure"
chmod 1777 "$work/measure"
for name in vorda ipps; do
    folder=$work/cups/lib/backend
    mv "$folder/$name" "$folder/$name.real"
    cat >"$folder/$name" <<WRAP
#!/bin/sh
[ \$# -ge 5 ] || exec "\$0.real" "\$@"
out=$work/measure/$name-\$1
start=\$(date +%s%N)
/usr/bin/time -f %M -o "\$out.rss" "\$0.real" "\$@"
status=\$?
end=\$(date +%s%N)
echo \$(((end - start) / 1000000)) >"\$out.ms"
exit \$status
WRAP
    chmod 755 "$folder/$name"
done

# One queue per backend for the serial runs, $parallel more for the parallel ones. CUPS's
# backend would otherwise wait for the job to finish before taking the next one.
vorda_uri="vorda://127.0.0.1:$port_bench/ipp/print"
ipp_uri="ipps://127.0.0.1:$port_bench/ipp/print?waitjob=false&waitprinter=false"
for suffix in "" $(seq "$parallel"); do
    lpadmin -p "vorda$suffix" -E -v "$vorda_uri" -P "$vorda_ppd" 2>/dev/null
    lpadmin -p "ipp$suffix" -E -v "$ipp_uri" -P "$vorda_ppd" 2>/dev/null
done

document="$work/bench.pdf"
{ printf '%%PDF-1.4\n'; head -c 65536 /dev/urandom; } >"$document"
chmod 644 "$document"
size=$(stat -c %s "$document")

# Documents in the server's spool (shell globbing only: polling must cost little).
spooled() {
    local files=("$work/bench/spool/"*.pdf)
    [[ -e ${files[0]} ]] && echo "${#files[@]}" || echo 0
}

# Waits until `count` more documents than `before` are stored whole.
wait_stored() { # before, count, what
    local t newest
    for ((t = 0; t < 6000; t++)); do
        if (($(spooled) >= $1 + $2)); then
            for newest in $(ls -t "$work/bench/spool/"*.pdf | head -n "$2"); do
                while (($(stat -c %s "$newest") < size)); do
                    sleep 0.002
                done
            done
            return
        fi
        sleep 0.005
    done
    fail "$3 did not deliver within 30 s"
}

# Milliseconds from lp to the new document(s) stored: one job on QUEUE, or with a count, one
# job on each of QUEUE1..QUEUEn, submitted together.
one_run() { # queue, [users]
    local before start end k pids=()
    before=$(spooled)
    start=$(date +%s%N)
    if [[ -z ${2:-} ]]; then
        lp -d "$1" "$document" >/dev/null
    else
        for ((k = 1; k <= $2; k++)); do
            # CUPS authenticates who prints on these queues: no lp -U in another's name.
            lp -d "$1$k" "$document" >/dev/null &
            pids+=($!)
        done
        wait "${pids[@]}"
    fi
    wait_stored "$before" "${2:-1}" "the $1 queue"
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

median() {
    sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

# The measured backends' figures, once every job's wrapper has written them; then cleared.
backend_figures() { # name, jobs expected, extension
    local t files
    for ((t = 0; t < 300; t++)); do
        files=("$work/measure/$1"-*."$3")
        [[ -e ${files[0]} ]] && ((${#files[@]} >= $2)) && break
        sleep 0.1
    done
    cat "$work/measure/$1"-*."$3" | median
}
clear_figures() {
    rm -f "$work/measure/"*
}

declare -A lp_ms=() wall_ms=() rss_kib=()
measure_mode() { # mode, users (empty: serial)
    local mode=$1 users=${2:-} i vorda_times=() ipp_times=()
    one_run vorda ${users:+"$users"} >/dev/null # warm-up: caches, TLS keys
    one_run ipp ${users:+"$users"} >/dev/null
    sleep 1
    clear_figures
    for ((i = 0; i < runs; i++)); do
        vorda_times+=("$(one_run vorda ${users:+"$users"})")
        ipp_times+=("$(one_run ipp ${users:+"$users"})")
    done
    local jobs=$((runs * ${users:-1}))
    lp_ms[$mode-vorda]=$(printf '%s\n' "${vorda_times[@]}" | median)
    lp_ms[$mode-ipp]=$(printf '%s\n' "${ipp_times[@]}" | median)
    wall_ms[$mode-vorda]=$(backend_figures vorda "$jobs" ms)
    wall_ms[$mode-ipp]=$(backend_figures ipps "$jobs" ms)
    rss_kib[$mode-vorda]=$(backend_figures vorda "$jobs" rss)
    rss_kib[$mode-ipp]=$(backend_figures ipps "$jobs" rss)
    clear_figures
}

measure_mode serial
measure_mode parallel "$parallel"

echo "Per job, median of $runs rounds (64 KiB PDF, TLS, one private cupsd and ippeveprinter;"
echo "parallel: $parallel jobs submitted together on $parallel queues per backend):"
printf '  %-9s %-6s %14s %18s %18s\n' mode backend "lp to stored" "backend wall" "backend peak RSS"
for mode in serial parallel; do
    for name in vorda ipp; do
        printf '  %-9s %-6s %11s ms %15s ms %14s KiB\n' "$mode" "$name" "${lp_ms[$mode-$name]}" \
            "${wall_ms[$mode-$name]}" "${rss_kib[$mode-$name]}"
    done
done
for mode in serial parallel; do
    awk -v m="$mode" -v a="${lp_ms[$mode-vorda]}" -v b="${lp_ms[$mode-ipp]}" \
        -v c="${wall_ms[$mode-vorda]}" -v d="${wall_ms[$mode-ipp]}" \
        -v e="${rss_kib[$mode-vorda]}" -v f="${rss_kib[$mode-ipp]}" \
        'BEGIN {printf "ratio vorda/ipp, %s: lp to stored %.2f, backend wall %.2f, peak RSS %.2f\n", m, a / b, c / d, e / f}'
done
# The figures bench/run.sh sums up: peak RSS per job, the larger of the two modes.
awk -v a="${rss_kib[serial-vorda]}" -v b="${rss_kib[serial-ipp]}" \
    -v c="${rss_kib[parallel-vorda]}" -v d="${rss_kib[parallel-ipp]}" \
    'BEGIN {s = a / b; p = c / d; printf "figure backend peak RSS: %.2f (aim <= 1.1)\n", (s > p) ? s : p}'
