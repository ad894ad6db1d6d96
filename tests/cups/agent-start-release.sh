# Sourced by cups-e2e.sh once its agent runs: the agent releases, when it starts, the jobs of
# its user that were held because no agent answered, and tells the user once; a job held
# for another reason, and another user's job, stay held.

echo "== the agent releases at its start the jobs held while it was not running or at its logout"
vorda_config set authMethod password
# Logged out with the window open: the job is held, marked for the agent's next start.
# Its title is markup with a link: the notification that names it must show it as text.
begin_case logout vsecure secure '<a href="https://x.example/">pay</a> & <b>now</b>'
wait_window
logout_job=$id
logout_document=$document
# The running agent's session ends as a logout ends it.
session=
for pid in "${harness_pids[@]}"; do
    grep -qa agent-session.sh "/proc/$pid/cmdline" 2>/dev/null && session=$pid
done
[[ -n $session ]] || fail "no agent session to end"
stop "$session"
wait_for 30 "the agent did not end" bash -c "! test -e '$work/sock/vorda-$job_user'"
wait_job "$logout_job" 60 no-window pending-held
job_attributes "$logout_job" | grep -q "job-printer-state-message.*ended before the job was decided; released when the Vorda agent starts" ||
    fail "the job held at logout is not marked for the agent: $(job_attributes "$logout_job")"
expect_nothing_received secure "$before"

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

# Both released jobs ask again, one window after the other (CUPS runs one job of a queue at
# a time): the second window comes once the first job has gone out.
released_out() { # at least this many of the two completed
    local n=0 job
    for job in "$held_for_agent" "$logout_job"; do
        [[ $(job_state "$job") == completed ]] && n=$((n + 1))
    done
    ((n >= $1))
}
for round in 1 2; do
    wait_window
    printf '%s' "$print_password" | type_credentials "$print_user"
    wait_for 60 "no released job went out after window $round" released_out "$round"
done
wait_job "$held_for_agent" 60 window-allowed completed
wait_job "$logout_job" 60 window-allowed completed
# Each printed once, with its own bytes.
[[ $(received_count secure) -eq $((held_before + 2)) ]] ||
    fail "the secure server stored $(($(received_count secure) - held_before)) documents, not two"
for printed in "$held_document" "$logout_document"; do
    matches=0
    for stored in "$work/secure/spool/"*.pdf; do
        cmp -s "$stored" "$printed" && matches=$((matches + 1))
    done
    [[ $matches -eq 1 ]] || fail "$(basename "$printed") was stored $matches times"
done
grep -q "Released print job $logout_job on vsecure" "$work/session/log2" ||
    fail "the agent did not log the release of the job held at logout: $(cat "$work/session/log2")"
grep -q "Released print job $held_for_agent on vsecure" "$work/session/log2" ||
    fail "the agent did not log the release: $(cat "$work/session/log2")"
wait_for 20 "the user was not told: $(cat "$notes")" grep -q 'Print jobs released' "$notes"
grep -q "job $held_for_agent on vsecure" "$notes" || fail "the notification names no job: $(cat "$notes")"
grep -qF '&lt;a href=&quot;https://x.example/&quot;&gt;pay&lt;/a&gt; &amp; &lt;b&gt;now&lt;/b&gt;' "$notes" &&
    ! grep -qF '<a href=' "$notes" || fail "the job's name is not escaped in the notification: $(cat "$notes")"
# Told once (the session has no tray, so the agent also says it runs without one).
[[ $(grep -c '"Print jobs released"' "$notes") -eq 1 ]] || fail "not told once: $(cat "$notes")"
for kept in "$held_by_user" "$other_user" "$forged_held"; do
    [[ $(job_state "$kept") == pending-held ]] || fail "job $kept was released: $(job_attributes "$kept")"
done
grep -q "2 held print job(s) of this user are held for another reason" "$work/session/log2" ||
    fail "the agent did not count its user's other held jobs alone: $(cat "$work/session/log2")"
cancel "$held_by_user" "$other_user" "$forged_held"
