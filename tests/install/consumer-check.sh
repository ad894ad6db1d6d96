#!/usr/bin/env bash
# Builds the consumer project (consumer/) against an installed libvorda only, once through
# find_package(Vorda) and once through pkg-config, runs both, and checks that every installed
# header compiles with nothing but the standard library.
#   consumer-check.sh PREFIX                      the library installed under PREFIX (/usr)
#   consumer-check.sh --stage BUILD_DIR PREFIX    first install BUILD_DIR's "dev" component
#                                                 into a temporary root (DESTDIR), PREFIX as
#                                                 configured there
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=
if [[ $1 == --stage ]]; then
  root=$work/root
  DESTDIR=$root cmake --install "$2" --component dev >/dev/null
  shift 2
fi
prefix=$root$1
cxx=${CXX:-c++}

fail() { echo "consumer-check: $*" >&2; exit 1; }

# 1. Headers: all of them in one unit, and nothing included from outside our folder and the
# C/C++ runtime (so spdlog, libplist and the JSON library stay behind the interface).
includedir=$prefix/include
[[ -d $includedir/vorda ]] || fail "no headers in $includedir/vorda"
for header in "$includedir"/vorda/*.h; do
  echo "#include <vorda/$(basename "$header")>"
done >"$work/all-headers.cpp"
included=$("$cxx" -std=c++20 -fsyntax-only -H -I"$includedir" "$work/all-headers.cpp" 2>&1 |
  sed -n 's/^\.\+ //p') || fail "the headers do not compile alone"
ours=$(realpath -m "$includedir")/vorda
while read -r path; do
  case $(realpath -m "$path") in
    "$ours"/*) ;;
    /usr/include/c++/* | /usr/include/*-linux-gnu/* | /usr/lib/gcc/* | /usr/include/linux/* | \
      /usr/include/asm-generic/*) ;;
    /usr/include/*/*) fail "the public headers include $path" ;;
    /usr/include/*) ;;
    *) fail "the public headers include $path" ;;
  esac
done <<<"$included"

# What a backend run prints, with a settings folder of its own (no settings file: defaults).
settings=$work/settings
mkdir -p "$settings"
check_run() { # program
  local out
  out=$(VORDA_PREFERENCES_DIR=$settings DEVICE_URI=vorda://print.example.org:9101/office \
    "$1" 17 alice report.pdf 2 "sides=one-sided" /tmp/job 2>/dev/null) || fail "$1 failed"
  local expected="job 17 of alice, title report.pdf, queue office
server print.example.org port 9101
syslog: No configuration found
syslog: Authentication method: password
settings global={authMethod='password';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';isDHCPPrintRoamingEnabled='0';controlCommands=();};
log: Received file with name: report.pdf
control command no"
  [[ $out == "$expected" ]] || fail "$1 printed:
$out
expected:
$expected"
}

# 2. CMake package.
cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" ||
  { cat "$work/cmake.log"; fail "configuring against find_package(Vorda) failed"; }
grep -q "Vorda package: $prefix/" "$work/cmake.log" ||
  fail "find_package(Vorda) did not find the package under $prefix: $(grep 'Vorda package' "$work/cmake.log")"
cmake --build "$work/cmake" >/dev/null || fail "building against find_package(Vorda) failed"
check_run "$work/cmake/vorda-consumer"

# 3. pkg-config; the library is static, so --static brings its own dependencies.
pcdir=$(dirname "$(find "$prefix" -name vorda.pc -path '*/pkgconfig/*' | head -n 1)")
[[ -f $pcdir/vorda.pc ]] || fail "no vorda.pc under $prefix"
pc=(env PKG_CONFIG_PATH="$pcdir" pkg-config --define-variable=prefix="$prefix")
flags=$("${pc[@]}" --cflags --libs --static vorda) || fail "pkg-config vorda failed"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++20 -o "$work/pc-consumer" "$here/consumer/main.cpp" $flags ||
  fail "building with pkg-config flags failed: $flags"
check_run "$work/pc-consumer"
echo "consumer-check: find_package(Vorda) and pkg-config vorda under $prefix work"
