# Sourced by cups-e2e.sh once its agent runs: the agent releases, when it starts, the jobs of
# its user that were held because no agent answered, and tells the user once; a job held
# for another reason, and another user's job, stay held.

echo "== the agent releases at its start the jobs held while it was not running"
vorda_config set authMethod password
# The running agent's session ends as a logout ends it.
session=
for pid in "${harness_pids[@]}"; do
    grep -qa agent-session.sh "/proc/$pid/cmdline" 2>/dev/null && session=$pid
done
[[ -n $session ]] || fail "no agent session to end"
stop "$session"
wait_for 30 "the agent did not end" bash -c "! test -e '$work/sock/vorda-$job_user'"

begin_case held-for-agent vsecure secure
wait_job "$id" 30 no-window pending-held
job_attributes "$id" | grep -q 'job-printer-state-message.*released when the Vorda agent starts' ||
    fail "the job held for the agent does not say the agent releases it: $(job_attributes "$id")"
held_for_agent=$id
held_document=$document
held_before=$before

# Held by its user before it ran: not the agent's to release.
out=$(runuser -u "$job_user" -- env CUPS_SERVER="$CUPS_SERVER" \
    lp -d vsecure -H indefinite "$(new_document held-by-user)") || fail "lp -H failed: $out"
[[ $out =~ request\ id\ is\ vsecure-([0-9]+) ]] || fail "lp said: $out"
held_by_user=${BASH_REMATCH[1]}
wait_job "$held_by_user" 30 no-window pending-held

# Held for its own user's absent agent: not this agent's.
out=$(runuser -u "$print_user" -- env CUPS_SERVER="$CUPS_SERVER" \
    lp -d vsecure "$(new_document other-user)") || fail "lp as $print_user failed: $out"
[[ $out =~ request\ id\ is\ vsecure-([0-9]+) ]] || fail "lp said: $out"
other_user=${BASH_REMATCH[1]}
wait_job "$other_user" 30 no-window pending-held

# The user logs in again; the notifications the agent sends are recorded.
notes="$work/session/notifications"
start "$work/session/log2" runuser -u "$job_user" -- env -i PATH=/usr/bin:/bin \
    CUPS_SERVER="$CUPS_SERVER" VORDA_TEST_NOTIFY_LOG="$notes" \
    bash "$here/agent-session.sh" "$work/session/display2" "$agent" "$work/sock"
wait_for 30 "the agent did not bind its endpoint again: $(cat "$work/session/log2")" \
    test -S "$work/sock/vorda-$job_user"
wait_for 10 "no display" test -s "$work/session/display2"
read -r DISPLAY XAUTHORITY <"$work/session/display2"
export DISPLAY XAUTHORITY

wait_window
printf '%s' "$print_password" | type_credentials "$print_user"
wait_job "$held_for_agent" 30 window-allowed completed
expect_received secure "$held_document" "$print_user" "$held_before"
grep -q "Released print job $held_for_agent on vsecure" "$work/session/log2" ||
    fail "the agent did not log the release: $(cat "$work/session/log2")"
wait_for 20 "the user was not told: $(cat "$notes")" grep -q 'Print jobs released' "$notes"
grep -q "job $held_for_agent on vsecure" "$notes" || fail "the notification names no job: $(cat "$notes")"
# Told once (the session has no tray, so the agent also says it runs without one).
[[ $(grep -c '"Print jobs released"' "$notes") -eq 1 ]] || fail "not told once: $(cat "$notes")"
for kept in "$held_by_user" "$other_user"; do
    [[ $(job_state "$kept") == pending-held ]] || fail "job $kept was released: $(job_attributes "$kept")"
done
cancel "$held_by_user" "$other_user"
