# The administrator's guide, run as written; sourced by cups-e2e.sh at its end (it uses that
# script's servers, cupsd, helpers and vorda_config). Each `run=NAME` block of
# docs/administration.md is read from the file and run with the guide's example servers,
# fingerprint, job and installed PPD replaced by this test's own; then the queues it made
# must deliver, and a job held for an untrusted certificate must print once the guide's pin
# commands ran. A run= block this file does not run fails the test, so the guide cannot
# promise a check that is not made.
guide=$here/../../docs/administration.md
guide_tool=$here/../../scripts/doc-commands.sh
guide_ran=()

# Runs one block in a shell of its own (so that any failing line fails it); what it printed
# is in $work/guide.out. vorda-config is the built tool on this test's settings folder.
guide_run() { # block name, then pairs: text in the guide, this test's text
    local name=$1 text prelude
    shift
    text=$(bash "$guide_tool" "$guide" "$name") || fail "the guide has no block run=$name"
    text=${text//"/usr/share/cups/model/vorda/vorda.ppd"/"$vorda_ppd"}
    while (($#)); do
        text=${text//"$1"/"$2"}
        shift 2
    done
    printf -v prelude 'vorda-config() { VORDA_PREFERENCES_DIR=%q %q "$@"; }\n' \
        "$work/prefs" "$config_tool"
    guide_ran+=("$name")
    bash -euo pipefail -c "$prelude$text" >"$work/guide.out" || fail "the guide's run=$name commands failed: $text"
}

echo "== the administrator's guide: its queue and failover commands, as written"
guide_dead=$(free_port) # nothing listens here
guide_run queue printserver.example:631 "127.0.0.1:$port_open"
guide_run failover a.example:631 "127.0.0.1:$guide_dead" b.example:8631 "127.0.0.1:$port_open" \
    c.example 127.0.0.1
lpstat -v release | grep -qF "vorda://127.0.0.1:$port_open/ipp/print" ||
    fail "the guide's queue has another device URI: $(lpstat -v release)"

echo "== the administrator's guide: the methods and time limits are taken"
guide_run methods
grep -q "^agentWaitSeconds=300$" "$work/guide.out" ||
    fail "the guide's vorda-config show said: $(cat "$work/guide.out")"
guide_run time-limits
said=$(VORDA_PREFERENCES_DIR="$work/prefs" "$config_tool" show)
grep -q "^printServerTimeoutSeconds=60$" <<<"$said" || fail "the guide's time limit was not stored: $said"

echo "== the administrator's guide: a job held for an unpinned certificate prints once pinned"
vorda_config set authMethod owner
vorda_config set isEncryptionEnabled on
vorda_config set pinnedCertificates
begin_case guide-held release open
wait_job "$id" 60 no-window pending-held
expect_nothing_received open "$before"
guide_pin=$(server_pin "$port_open")
guide_run why-held
grep -qiF "$guide_pin" "$work/guide.out" ||
    fail "the guide's lpstat shows no entry to pin $guide_pin: $(cat "$work/guide.out")"
guide_run pin printserver.example:631=AB:CD:... "$guide_pin" JOB "$id"
wait_job "$id" 60 no-window completed
expect_received open "$document" "$job_user" "$before"

echo "== the administrator's guide: the failover queue delivers to the second server"
begin_case guide-failover release-failover open
expect_delivered_without_window open "$job_user"

guide_blocks=$(sed -n 's/^```sh.*[[:space:]]run=\([^[:space:]]*\).*/\1/p' "$guide" | sort -u)
for name in $guide_blocks; do
    [[ " ${guide_ran[*]} " == *" $name "* ]] || fail "the guide's block run=$name is run by no test"
done
