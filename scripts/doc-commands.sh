#!/usr/bin/env bash
# Prints the commands of the blocks in a Markdown file that are marked to be run, so that a
# test runs what a document says and the two cannot drift apart. A block is marked by its
# info string, "```sh run=NAME"; several blocks of one NAME are printed in order.
#   doc-commands.sh FILE NAME
# Exits 1 when no block of that NAME is in FILE (a renamed block must fail its test, not
# run nothing).
set -euo pipefail
[[ $# -eq 2 ]] || { echo "usage: doc-commands.sh FILE NAME" >&2; exit 2; }
awk -v name="$2" '
  /^```/ {
    if (fence) { fence = 0; inside = 0; next }
    fence = 1
    if ($0 ~ "^```sh([ \t].*)?[ \t]run=" name "([ \t]|$)") { inside = 1; found = 1 }
    next
  }
  inside { print }
  END { exit found ? 0 : 1 }
' "$1" || { echo "doc-commands.sh: no block run=$2 in $1" >&2; exit 1; }
