#!/usr/bin/env bash
# From `lp` to the document stored by the print server: the vorda backend with the "owner"
# method against CUPS's own ipp backend, both sending the same file to the same ippeveprinter
# over TLS through the same private cupsd, alternating, in one run. Prints both medians and
# their ratio (vorda / ipp). Runs as root.
#   bench_cups_release.sh BACKEND VORDA_CONFIG [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
backend=$(realpath "$1")
config_tool=$(realpath "$2")
runs=${3:-15}

source "$here/../../tests/cups/cups-env.sh"
# Both queues pay the same logging; debug logging would dominate what is measured.
export VORDA_CUPS_LOG_LEVEL=warn
cups_env_init
start_avahi
start_print_server bench
start_cupsd "$backend"
VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" set authMethod owner >/dev/null
lpadmin -p vorda -E -v "vorda://127.0.0.1:$port_bench/ipp/print"
# CUPS's backend would otherwise wait for the job to finish before taking the next one.
lpadmin -p ipp -E -v "ipps://127.0.0.1:$port_bench/ipp/print?waitjob=false&waitprinter=false"

document="$work/bench.pdf"
{ printf '%%PDF-1.4\n'; head -c 65536 /dev/urandom; } >"$document"
chmod 644 "$document"
size=$(stat -c %s "$document")

# Documents in the server's spool (shell globbing only: polling must cost little).
spooled() {
    local files=("$work/bench/spool/"*.pdf)
    [[ -e ${files[0]} ]] && echo "${#files[@]}" || echo 0
}

# Milliseconds from lp to the new document stored whole.
one_run() { # queue
    local before start end newest t
    before=$(spooled)
    start=$(date +%s%N)
    lp -d "$1" "$document" >/dev/null
    for ((t = 0; t < 6000; t++)); do
        if (($(spooled) > before)); then
            newest=$(ls -t "$work/bench/spool/"*.pdf | head -n 1)
            while (($(stat -c %s "$newest") < size)); do
                sleep 0.002
            done
            end=$(date +%s%N)
            echo $(((end - start) / 1000000))
            return
        fi
        sleep 0.005
    done
    fail "the $1 queue did not deliver within 30 s"
}

median() {
    sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

one_run vorda >/dev/null # warm-up: caches, TLS keys
one_run ipp >/dev/null
vorda_times=()
ipp_times=()
for ((i = 0; i < runs; i++)); do
    vorda_times+=("$(one_run vorda)")
    ipp_times+=("$(one_run ipp)")
done
vorda_ms=$(printf '%s\n' "${vorda_times[@]}" | median)
ipp_ms=$(printf '%s\n' "${ipp_times[@]}" | median)
echo "lp to stored document, median of $runs (64 KiB, TLS, one private cupsd and ippeveprinter):"
echo "  vorda backend, owner method: $vorda_ms ms   (${vorda_times[*]})"
echo "  CUPS ipp backend:            $ipp_ms ms   (${ipp_times[*]})"
awk -v a="$vorda_ms" -v b="$ipp_ms" 'BEGIN {printf "ratio vorda/ipp: %.2f (aim <= 1.2)\n", a / b}'
