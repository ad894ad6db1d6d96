#!/usr/bin/env bash
# Builds every benchmark in Release (build/bench) and runs each one; every program compares
# our code with a baseline in the same run and prints its ratio. Extra arguments go to cmake,
# e.g. bash bench/run.sh -DVORDA_BUILD_GUI=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVORDA_BUILD_TESTS=OFF \
  -DVORDA_BUILD_BENCH=ON "$@" >/dev/null
cmake --build build/bench --target vorda_benches -j "$(nproc)"
status=0
for b in build/bench/bench/bin/*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
