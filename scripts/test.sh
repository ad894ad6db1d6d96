#!/usr/bin/env bash
# The test command: installs what is missing, then runs every step (docs/development.md says
# what each proves): the formatting and the documents' links, the full build and its tests, the
# Qt-free tests under AddressSanitizer/UndefinedBehaviorSanitizer, the threaded ones under
# ThreadSanitizer, a fuzz run from the corpus in fuzz/corpus (which it extends), the Debian
# packages, printing end to end through private cupsd instances, and the desktop sessions.
# With step names as arguments it runs only those steps. The step `load`, not among the
# defaults, runs the full step's tests while stress-ng keeps every core busy: a test that
# needs an idle machine fails there. Each build is a CMake preset (CMakePresets.json); this
# script adds only the compiler cache.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

all_steps=(format full asan tsan fuzz package cups kerberos wayland atspi gnome kde)
extra_steps=(load)
steps=("$@")
((${#steps[@]})) || steps=("${all_steps[@]}")
for s in "${steps[@]}"; do
  [[ " ${all_steps[*]} ${extra_steps[*]} " == *" $s "* ]] ||
    { echo "unknown step: $s (steps: ${all_steps[*]} ${extra_steps[*]})" >&2; exit 2; }
done
# A compiler cache, where the machine has one, makes repeated runs cheap.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
wants() { [[ " ${steps[*]} " == *" $1 "* ]]; }

status=0
passed=0
failed=0

step_format() {
echo "== format (and the translation files)"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || true)
if ((${#sources[@]})); then
  clang-format --dry-run --Werror "${sources[@]}" || status=1
fi
echo "== translation files up to date"
bash scripts/update-translations.sh --check || status=1
echo "== the documents' links and manual pages"
bash tests/docs/check-doc-links-test.sh || status=1
python3 scripts/check-doc-links.py --man-dir packaging/man README.md docs/*.md packaging/man/*.in ||
  status=1
}

# Runs ctest (the command given, from the source folder) and adds its counts to the totals.
run_ctest() { # command...
  local log
  log=$(mktemp)
  if "$@" 2>&1 | tee "$log"; then :; else status=1; fi
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    bad=${BASH_REMATCH[1]}; total=${BASH_REMATCH[2]}
    passed=$((passed + total - bad)); failed=$((failed + bad))
  else
    status=1
  fi
  rm -f "$log"
}
configure_build() { # preset
  cmake --preset "$1" "${launcher[@]}" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

step_full() {
echo "== full build and tests"
configure_build testing
run_ctest ctest --preset testing -j "$jobs"
}

# One busy loop per core (stress-ng), stopped however the script ends.
load_pid=
start_load() {
  setsid stress-ng --cpu "${VORDA_LOAD_CPUS:-$jobs}" --quiet &
  load_pid=$!
  trap stop_load EXIT
}
stop_load() {
  [[ -n $load_pid ]] || return 0
  kill -TERM -- "-$load_pid" 2>/dev/null || true
  wait "$load_pid" 2>/dev/null || true
  load_pid=
}

step_load() {
echo "== the full build's tests while stress-ng keeps every core busy"
configure_build testing
start_load
run_ctest ctest --preset testing -j "$jobs"
stop_load
}

step_asan() {
echo "== Qt-free tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build asan
run_ctest ctest --preset asan -j "$jobs"
}

step_tsan() {
echo "== threaded tests under ThreadSanitizer"
configure_build tsan
# ThreadSanitizer in this toolchain needs a fixed address layout.
run_ctest setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"
}

step_fuzz() {
echo "== fuzzing"
configure_build fuzz
for f in build/fuzz/fuzz/fuzz_*; do
  [[ -x $f ]] || continue
  name=$(basename "$f")
  kept="fuzz/corpus/${name#fuzz_}"
  mkdir -p "$kept"
  corpus=$(mktemp -d)
  cp -r "$kept/." "$corpus/"
  # Crash inputs go next to the log, not into the source tree.
  if "$f" -max_total_time="${VORDA_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 \
    -artifact_prefix="build/fuzz/$name-" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "$name: passed"; passed=$((passed + 1))
    # The inputs that reached new code join the tree's corpus (commit them), so the next run
    # starts where this one ended.
    if ! "$f" -merge=1 -rss_limit_mb=2048 "$kept" "$corpus" >>"build/fuzz/$name.log" 2>&1; then
      echo "$name: could not merge its new inputs into $kept"
    fi
  else
    echo "$name: FAILED"; tail -40 "build/fuzz/$name.log"; status=1; failed=$((failed + 1))
  fi
  rm -rf "$corpus"
done
}

# Runs one system-test script (its command) and counts it as one test.
count_script() { # name command...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "$name: FAILED"; status=1; failed=$((failed + 1))
  fi
}
build_testing() { # target...
  cmake --preset testing "${launcher[@]}" >/dev/null
  cmake --build --preset testing -j "$jobs" --target "$@"
}

step_package() {
echo "== Debian packages: build, check, install, run, purge"
count_script package bash scripts/package-check.sh "${launcher[@]}"
}

step_cups() {
echo "== printing end to end: a private cupsd, the vorda backend, IPP print servers, the agent"
build_testing vorda-cups-backend VordaClient vorda-config vorda-request
count_script cups bash tests/cups/cups-e2e.sh build/testing/backend/vorda \
  build/testing/VordaClient/app/VordaClient build/testing/tools/vorda-config/vorda-config
}

step_kerberos() {
echo "== single sign-on: a throwaway Kerberos realm, a Negotiate print server, the agents' tickets"
build_testing vorda-cups-backend VordaClient vorda-config vorda-request vorda-kerberos \
  kerberos-handed-ticket
count_script kerberos bash tests/cups/kerberos-e2e.sh build/testing/backend/vorda \
  build/testing/VordaClient/app/VordaClient build/testing/tools/vorda-config/vorda-config \
  build/testing/tools/vorda-request/vorda-request build/testing/VordaClient/kerberos/vorda-kerberos.so \
  build/testing/tests/agent/kerberos-handed-ticket
}

step_wayland() {
echo "== the agent and the browser in a headless Wayland session: sway, its tray, wtype"
build_testing VordaClient vorda-request VordaWebAppBrowser wayland-activation-token
count_script wayland bash tests/wayland/run-wayland-session.sh \
  build/testing/VordaClient/app/VordaClient build/testing/tools/vorda-request/vorda-request \
  build/testing/VordaWebAppBrowser/VordaWebAppBrowser \
  build/testing/tests/wayland/wayland-activation-token
}

step_atspi() {
echo "== the credential window through the accessibility bus (AT-SPI), keyboard only"
build_testing VordaClient vorda-request
count_script atspi bash tests/credentials/atspi-credentials.sh \
  build/testing/VordaClient/app/VordaClient build/testing/tools/vorda-request/vorda-request
}

step_gnome() {
echo "== the agent and the browser in a headless GNOME Shell, with and without its tray extension"
bash scripts/install-deps.sh scripts/packages-gnome.txt
build_testing VordaClient vorda-request VordaWebAppBrowser
count_script gnome bash tests/desktops/run-desktop-session.sh gnome \
  build/testing/VordaClient/app/VordaClient build/testing/tools/vorda-request/vorda-request \
  build/testing/VordaWebAppBrowser/VordaWebAppBrowser
}

step_kde() {
echo "== the agent and the browser in a headless KDE Plasma: KWin, plasmashell's tray"
bash scripts/install-deps.sh scripts/packages-kde.txt
build_testing VordaClient vorda-request VordaWebAppBrowser kwin-type
count_script kde bash tests/desktops/run-desktop-session.sh kde \
  build/testing/VordaClient/app/VordaClient build/testing/tools/vorda-request/vorda-request \
  build/testing/VordaWebAppBrowser/VordaWebAppBrowser build/testing/tests/desktops/kwin-type
}

for s in "${all_steps[@]}" "${extra_steps[@]}"; do
  if wants "$s"; then "step_$s"; fi
done

if ((status)); then
  echo "SOME TESTS FAILED"
fi
echo "total: $passed passed, $failed failed"
exit $status
