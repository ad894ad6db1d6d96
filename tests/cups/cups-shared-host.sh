# A print host shared by many users, sourced by cups-citizen.sh: three users, each with their
# own agent on their own virtual display, print ten jobs each, all submitted at once, on
# three queues of one cupsd. Each user confirms an identity of their own in their own
# window; every job must be stored once, with its own bytes, under its user's identity.

shared_users=(vordatest19a vordatest19b vordatest19c)
shared_jobs=10
shared_queues=(vshared1 vshared2 vshared3)

echo "== a shared print host: ${#shared_users[@]} users x $shared_jobs jobs at once on ${#shared_queues[@]} queues"
vorda_config set authMethod login
vorda_config set agentWaitSeconds 120
for queue in "${shared_queues[@]}"; do
    lpadmin -p "$queue" -E -v "vorda://127.0.0.1:$port_open/ipp/print" -P "$vorda_ppd" \
        -o printer-error-policy=abort-job
done
# Every user's agent binds its own socket in the one folder, which is root's and sticky, as
# /tmp is (the backend refuses a folder another user may change).
chown root: "$work/sock"
chmod 1777 "$work/sock"
for user in "${shared_users[@]}"; do
    if id "$user" >/dev/null 2>&1; then
        pkill -KILL -u "$user" 2>/dev/null || true
        userdel "$user"
    fi
    useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
    users+=("$user")
    mkdir -p "$work/shared-$user"
    chown "$user:" "$work/shared-$user"
    # One at a time: xvfb-run -a picks its display number by looking, so two starting
    # together can pick the same one.
    start "$work/shared-$user/log" runuser -u "$user" -- env -i PATH=/usr/bin:/bin CUPS_SERVER="$CUPS_SERVER" \
        bash "$here/agent-session.sh" "$work/shared-$user/display" "$agent" "$work/sock"
    wait_for 60 "the agent of $user did not bind its endpoint: $(cat "$work/shared-$user/log")" \
        test -S "$work/sock/vorda-$user"
    wait_for 60 "the agent session of $user wrote no display" test -s "$work/shared-$user/display"
done

rm -f "$work/shared-stop"
for user in "${shared_users[@]}"; do
    # Each user confirms an identity of their own.
    start "$work/shared-$user/answers" bash "$here/answer-windows.sh" "$work/shared-$user/display" \
        "$title" "$work/shared-stop" "$user-ok"
done

shared_before=$(received_count open)
declare -A shared_document=() shared_job=()
submit_pids=()
u=0
for user in "${shared_users[@]}"; do
    for ((i = 0; i < shared_jobs; i++)); do
        document=$(new_document "shared-$user-$i")
        shared_document[$user-$i]=$document
        queue=${shared_queues[(u + i) % ${#shared_queues[@]}]}
        runuser -u "$user" -- env CUPS_SERVER="$CUPS_SERVER" lp -d "$queue" -t "$user-$i" "$document" \
            >"$work/shared-$user/lp-$i" 2>&1 &
        submit_pids+=($!)
    done
    u=$((u + 1))
done
for pid in "${submit_pids[@]}"; do
    wait "$pid" || fail "an lp of the shared host failed"
done
for user in "${shared_users[@]}"; do
    for ((i = 0; i < shared_jobs; i++)); do
        [[ $(cat "$work/shared-$user/lp-$i") =~ request\ id\ is\ vshared[0-9]-([0-9]+) ]] ||
            fail "lp said: $(cat "$work/shared-$user/lp-$i")"
        shared_job[$user-$i]=${BASH_REMATCH[1]}
    done
done
for key in "${!shared_job[@]}"; do
    wait_job "${shared_job[$key]}" 300 window-allowed completed
done
touch "$work/shared-stop"

total=$((${#shared_users[@]} * shared_jobs))
[[ $(received_count open) -eq $((shared_before + total)) ]] ||
    fail "the server stored $(($(received_count open) - shared_before)) documents, not $total"
# Each document once, under the identity its own user confirmed.
mapfile -t stored_files < <(ls -t "$work/open/spool/"*.pdf | head -n "$total")
for key in "${!shared_document[@]}"; do
    user=${key%-*}
    matches=()
    for stored in "${stored_files[@]}"; do
        cmp -s "$stored" "${shared_document[$key]}" && matches+=("$stored")
    done
    [[ ${#matches[@]} -eq 1 ]] || fail "job $key was stored ${#matches[@]} times"
    server_job=$(basename "${matches[0]}")
    server_job=${server_job%%-*}
    wait_for 60 "the server did not process the job of $key" test -s "$work/open/got/$server_job.env"
    grep -qx "IPP_JOB_ORIGINATING_USER_NAME=$user-ok" "$work/open/got/$server_job.env" ||
        fail "the job of $key is stored as $(grep ORIGINATING "$work/open/got/$server_job.env"), not $user-ok"
done
echo "   $total jobs stored once each, under their own users' identities"
