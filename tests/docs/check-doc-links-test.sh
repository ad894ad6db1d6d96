#!/usr/bin/env bash
# The documents' link check on small documents of its own: each case is a file, whether the
# check must pass, and a piece of the fault line it must print. Run by the format step.
set -euo pipefail
checker=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-doc-links.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man" "$work/docs"
touch "$work/man/tool.8.h2m.in" "$work/man/backend.8.in" "$work/man/vorda-tool.1.in" "$work/docs/picture.png"
printf '# Guide\n\n## Setting up a queue\n\nText.\n' >"$work/docs/guide.md"
marker='<!-- commands: every sh block names its test -->'
fence='```'

# name | expected (pass/fail) | fault line fragment | file name | content (printf format)
cases=(
  "a link to a file|pass||docs/a.md|[guide](guide.md) ![p](picture.png) [up](../docs/)"
  "a broken link|fail|link to gone.md: no such file|docs/a.md|see [gone](gone.md)"
  "a broken image|fail|link to missing.png: no such file|docs/a.md|![shot](missing.png)"
  "an anchor that is a heading|pass||docs/a.md|[q](guide.md#setting-up-a-queue) [self](#top)\n# Top"
  "an anchor that is no heading|fail|no heading #setting-up|docs/a.md|[q](guide.md#setting-up)"
  "web addresses are not followed|pass||docs/a.md|[w](https://example.org/gone) [m](mailto:a@b)"
  "a link inside a code block is text|pass||docs/a.md|${fence}\n[gone](gone.md)\n${fence}"
  "our page in its section|pass||docs/a.md|see tool(8), backend(8), \`man 8 tool\` and \`man backend\`"
  "our page in a wrong section|fail|no manual page tool(1)|docs/a.md|see tool(1)"
  "man with a wrong section|fail|no manual page backend(1)|docs/a.md|run \`man 1 backend\`"
  "a page that is nowhere|fail|no manual page nosuchpage4711(7)|docs/a.md|see nosuchpage4711(7)"
  "a marked file's sh block without its test|fail|names no test|docs/a.md|${marker}\n${fence}sh\nls\n${fence}"
  "a marked file's sh blocks with their tests|pass||docs/a.md|${marker}\n${fence}sh run=one\nls\n${fence}\n${fence}sh test=package\nls\n${fence}\n${fence}\nplain\n${fence}"
  "an unmarked file's sh block|pass||docs/a.md|${fence}sh\nls\n${fence}"
  "a page source naming our page|pass||man/x.1.in|.BR tool (8),\n.BR vorda\\\\-tool (1)"
  "a page source naming a wrong section|fail|no manual page tool(1)|man/x.1.in|.BR tool (1),"
)

failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name expected fragment file content <<<"$entry"
  # shellcheck disable=SC2059 # the content is a format on purpose
  printf "$content\n" >"$work/$file"
  status=0
  out=$(python3 "$checker" --man-dir "$work/man" "$work/$file" 2>&1) || status=$?
  if [[ $expected == pass && $status -ne 0 ]]; then
    echo "FAIL: $name: the check failed: $out"
    failures=$((failures + 1))
  elif [[ $expected == fail && ($status -ne 1 || $out != *"$fragment"*) ]]; then
    echo "FAIL: $name: expected a fault with \"$fragment\", got status $status: $out"
    failures=$((failures + 1))
  fi
  rm -f "$work/$file"
done
((failures == 0)) || exit 1
echo "check-doc-links: ${#cases[@]} cases passed"
