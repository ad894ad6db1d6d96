#!/usr/bin/env bash
# Refreshes the German and French translation files (translations/*.ts) from the texts in the
# agent's and the browser's sources. With --check it changes nothing and fails when a refresh
# would change a file: a text was added, changed or removed without its translation entry.
set -euo pipefail
cd "$(dirname "$0")/.."
lupdate=$(qtpaths6 --query QT_HOST_BINS)/lupdate
sources=(VordaClient VordaWebAppBrowser)
options=(-no-obsolete -locations none -silent)
if [[ ${1-} == --check ]]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  cp translations/*.ts "$tmp/"
  "$lupdate" "${options[@]}" "${sources[@]}" -ts "$tmp"/*.ts
  status=0
  for ts in translations/*.ts; do
    if ! diff -u "$ts" "$tmp/$(basename "$ts")"; then
      echo "$ts is out of date: run bash scripts/update-translations.sh and translate" \
        "the new entries" >&2
      status=1
    fi
  done
  if grep -l 'type="unfinished"' translations/*.ts; then
    echo "these translation files have entries without a translation" >&2
    status=1
  fi
  exit $status
fi
"$lupdate" "${options[@]}" "${sources[@]}" -ts translations/*.ts
