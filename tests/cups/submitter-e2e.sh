# Sourced by cups-e2e.sh once its agent runs: another local user prints in the name of the
# agent's user (lp -U). On a queue set up as the man page says, CUPS refuses the job; on a
# queue left with CUPS's default policy, the backend holds it unsent. Either way no window
# opens in the user's session and nothing reaches a print server in the user's name; the
# held job is not the agent's to release (agent-start-release.sh checks it stays held).

# Jobs CUPS has for the user, finished or not.
jobs_of_user() {
    lpstat -W all -o 2>/dev/null | awk -v user="$job_user" '$2 == user' | wc -l
}

echo "== lp -U in another's name on a queue that authenticates: refused, nothing sent, no window"
vorda_config set authMethod owner
before_open=$(received_count open)
before_jobs=$(jobs_of_user)
forged=$(new_document forged)
for forger in "$print_user" root; do
    # lp would ask for the named user's password on a terminal: it gets none.
    if out=$(setsid -w runuser -u "$forger" -- env CUPS_SERVER="$CUPS_SERVER" \
        timeout 60 lp -U "$job_user" -d vopen "$forged" </dev/null 2>&1); then
        fail "$forger printed as $job_user on a queue that authenticates: $out"
    fi
    [[ $out == *Unauthorized* || $out == *Forbidden* ]] || fail "lp as $forger said: $out"
done
[[ $(jobs_of_user) -eq $before_jobs ]] || fail "CUPS took a job in the name of $job_user"
expect_nothing_received open "$before_open"
! window_shown || fail "a credential window appeared"

echo "== lp -U in another's name on a queue left with the default policy: held unsent, no window"
vorda_config set authMethod password
out=$(runuser -u "$print_user" -- env CUPS_SERVER="$CUPS_SERVER" \
    lp -U "$job_user" -d vlegacy "$forged" </dev/null 2>&1) || fail "lp -U failed: $out"
[[ $out =~ request\ id\ is\ vlegacy-([0-9]+) ]] || fail "lp said: $out"
forged_held=${BASH_REMATCH[1]}
wait_job "$forged_held" 60 no-window pending-held
message=$(job_attributes "$forged_held")
[[ $message == *"Held, nothing sent: CUPS did not authenticate $job_user"* &&
    $message == *"lpadmin -p vlegacy -o printer-op-policy=authenticated"* ]] ||
    fail "the held job does not tell what to set: $message"
expect_nothing_received open "$before_open"
# The same with the owner method, which would send without asking.
vorda_config set authMethod owner
out=$(runuser -u "$print_user" -- env CUPS_SERVER="$CUPS_SERVER" \
    lp -U "$job_user" -d vlegacy "$forged" </dev/null 2>&1) || fail "lp -U failed: $out"
[[ $out =~ request\ id\ is\ vlegacy-([0-9]+) ]] || fail "lp said: $out"
wait_job "${BASH_REMATCH[1]}" 60 no-window pending-held
expect_nothing_received open "$before_open"
cancel "${BASH_REMATCH[1]}"

echo "== a credential request from lp (as any CUPS filter could send) for a made-up or held job: no window"
request_tool=$(dirname "$config_tool")/../vorda-request/vorda-request
[[ -x $request_tool ]] || fail "vorda-request is missing beside vorda-config"
install -m 0755 "$request_tool" "$work/vorda-request"
for made_up in 999999 "$forged_held"; do
    status=0
    runuser -u lp -- "$work/vorda-request" --user "$job_user" --socket-dir "$work/sock" \
        --type LoginAndPassword --job-id "$made_up" --login "$job_user" --timeout 60 \
        >/dev/null 2>&1 </dev/null || status=$?
    # 4: the agent answered with a refusal.
    [[ $status -eq 4 ]] || fail "a request from lp for job $made_up ended with $status, not 4 (refused)"
    ! window_shown || fail "a credential window appeared for job $made_up"
    wait_for 60 "the agent did not log the refusal: $(cat "$work/session/log")" \
        grep -q "Refused a credential request for job $made_up from uid $(id -u lp)" "$work/session/log"
done
