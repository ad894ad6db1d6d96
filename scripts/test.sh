#!/usr/bin/env bash
# The test command: installs what is missing, checks formatting, then builds and runs every
# test: the full build (Qt included), the Qt-free tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded ones under ThreadSanitizer, and a short fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== format"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || true)
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}"
fi

status=0
configure_build() { # dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DVORDA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== full build and tests"
configure_build build/ci
(cd build/ci && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1

echo "== Qt-free tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build build/asan -DVORDA_BUILD_GUI=OFF -DVORDA_BUILD_BENCH=OFF -DVORDA_SANITIZE=address,undefined
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE no-asan) || status=1

echo "== threaded tests under ThreadSanitizer"
configure_build build/tsan -DVORDA_BUILD_GUI=OFF -DVORDA_BUILD_BENCH=OFF -DVORDA_SANITIZE=thread
# ThreadSanitizer in this toolchain needs a fixed address layout.
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j "$jobs" -L threaded) || status=1

echo "== fuzzing"
CC=clang CXX=clang++ cmake -S "$root" -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORDA_WERROR=ON -DVORDA_BUILD_GUI=OFF -DVORDA_BUILD_TESTS=OFF -DVORDA_BUILD_BENCH=OFF \
  -DVORDA_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs"
for f in build/fuzz/fuzz/fuzz_*; do
  [[ -x $f ]] || continue
  name=$(basename "$f")
  corpus=$(mktemp -d)
  cp -r "fuzz/corpus/${name#fuzz_}/." "$corpus/" 2>/dev/null || true
  # Crash inputs go next to the log, not into the source tree.
  if "$f" -max_total_time="${VORDA_FUZZ_SECONDS:-30}" -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/$name-" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "$name: passed"
  else
    echo "$name: FAILED"; tail -40 "build/fuzz/$name.log"; status=1
  fi
  rm -rf "$corpus"
done

if ((status)); then
  echo "SOME TESTS FAILED"
fi
exit $status
