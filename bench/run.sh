#!/usr/bin/env bash
# Builds every benchmark in Release (build/bench) and runs each one on a virtual display of its
# own; every program compares our code with a baseline in the same run and prints its ratio.
# The figures with an aim ("figure NAME: RATIO (aim <= AIM)") are summed up at the end, and
# the exit status is 1 when one is over its aim or a program failed. Extra arguments go to
# cmake, e.g. bash bench/run.sh -DVORDA_BUILD_GUI=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh
fi
# The agent runs uninstalled: it uses the browser, the held-job release program and the
# keychain module built beside it, as an installed agent uses the installed ones.
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVORDA_BUILD_TESTS=OFF \
  -DVORDA_BUILD_BENCH=ON -DVORDA_RUN_FROM_BUILD_TREE=ON "$@" >/dev/null
cmake --build build/bench --target vorda_benches -j "$(nproc)"

source tests/support/harness.sh
harness_init
open_display
# A session bus of their own with nothing on it: without one, GLib would start a bus (and a
# keyring on it) for the display that outlives the programs.
open_bus
output=$work/output
status=0
for b in build/bench/bench/bin/*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" 2>&1 | tee -a "$output" || status=1
done

echo "== figures"
summary=$(grep -E '^figure .*: [0-9.]+ \(aim <= [0-9.]+\)' "$output" || true)
if [[ -z $summary ]]; then
  echo "no figure was printed"
  exit 1
fi
while IFS= read -r line; do
  ratio=$(sed -E 's/^figure .*: ([0-9.]+) \(aim.*/\1/' <<<"$line")
  aim=$(sed -E 's/.*\(aim <= ([0-9.]+)\).*/\1/' <<<"$line")
  if awk -v r="$ratio" -v a="$aim" 'BEGIN { exit !(r <= a) }'; then
    echo "ok    ${line#figure }"
  else
    echo "OVER  ${line#figure }"
    status=1
  fi
done <<<"$summary"
exit $status
