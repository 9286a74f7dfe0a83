#!/bin/sh
# Root update script: swaps the installed bundle for the staged one, lets the new executable
# write the launchd plists, reloads and verifies the daemon and agents, and rolls everything
# back (leaving the failure marker) when any step before the commit fails. The bundles trade
# places in one atomic exchange, so the application path holds a whole bundle at every
# moment, whenever the script is killed or the power fails.
#
# The service fills in the values below, each placeholder once and quoted for its single
# quotes, before the script runs; the rest of the script uses only these variables.
tool_dir='{{TOOL_DIR}}'
PATH=/usr/bin:/bin:/usr/sbin:/sbin
if [ -n "$tool_dir" ]; then
    PATH="$tool_dir:$PATH"
fi
export PATH
system_root='{{SYSTEM_ROOT}}'
if [ -n "$system_root" ]; then
    LUMAVANE_SYSTEM_ROOT="$system_root"
    export LUMAVANE_SYSTEM_ROOT
fi
app='{{APP}}'
app_path='{{APP_PATH}}'
staged_app='{{STAGED_APP}}'
update_dir='{{TMP}}'
daemon_plist='{{DAEMON_PLIST}}'
agent_plist='{{AGENT_PLIST}}'
daemon_plist_backup='{{DAEMON_PLIST_BACKUP}}'
agent_plist_backup='{{AGENT_PLIST_BACKUP}}'
daemon_label='{{DAEMON_LABEL}}'
agent_label='{{AGENT_LABEL}}'
session_uids='{{GUI_UIDS}}'  # decimal user ids, single spaces
failure_marker='{{FAILURE_MARKER}}'
requirement='{{REQUIREMENT}}'
SWAP='{{SWAP_TOOL}}'
step_seconds='{{STEP_SECONDS}}'
settle_seconds='{{SETTLE_SECONDS}}'

LOG="$update_dir/lumavane_root_update.log"
rollback_done=0
bundle_swapped=0
backup_path=""
restore_failed=0
stopping_daemon_pid=""
stopping_agent_pids=""
daemon_pid=""
agent_pids=""
loginwindow_asid_value=""
gui_uids=""

log() {
    echo "$1" >> "$LOG"
}

bootstrap_agent() {
    uid="$1"
    if [ "$uid" != "0" ]; then
        launchctl bootstrap "gui/$uid" "$agent_plist" >/dev/null 2>&1 && return 0
        launchctl bootstrap "user/$uid" "$agent_plist" >/dev/null 2>&1 && return 0
        launchctl load -w "$agent_plist" >/dev/null 2>&1 && return 0
        return 1
    fi
    launchctl load -w -S LoginWindow "$agent_plist" >/dev/null 2>&1 && return 0
    launchctl load -w "$agent_plist" >/dev/null 2>&1 && return 0
    return 1
}

bootstrap_agents() {
    for uid in $session_uids; do
        bootstrap_agent "$uid" || return 1
    done
    return 0
}

loginwindow_asid() {
    asid=$(launchctl print user/0 2>/dev/null | grep -E '^[[:space:]]*asid = [0-9]+[[:space:]]*$' | head -n 1 | awk '{print $3}')
    case "$asid" in
        ''|*[!0-9]*) return 1 ;;
    esac
    echo "$asid"
}

bootout_agents() {
    for uid in $session_uids; do
        if [ "$uid" != "0" ]; then
            launchctl bootout "gui/$uid/$agent_label" >/dev/null 2>&1
            launchctl bootout "user/$uid/$agent_label" >/dev/null 2>&1
        else
            launchctl unload -w -S LoginWindow "$agent_plist" >/dev/null 2>&1
            loginwindow_asid_value=$(loginwindow_asid)
            if [ -n "$loginwindow_asid_value" ]; then
                launchctl bootout "login/$loginwindow_asid_value/$agent_label" >/dev/null 2>&1
            fi
            launchctl bootout "user/0/$agent_label" >/dev/null 2>&1
            launchctl bootout "system/$agent_label" >/dev/null 2>&1
            launchctl unload -w "$agent_plist" >/dev/null 2>&1
        fi
    done
    return 0
}

args_are_agent() {
    case "$1" in
        *"$app_path/Contents/MacOS/$app"*) ;;
        *) return 1 ;;
    esac
    echo "$1" | grep -Eq '(^|[[:space:]])--server([[:space:]]|$)'
}

find_agent_pid() {
    for pid in $(pgrep -u "$1" -x "$app" 2>/dev/null); do
        args=$(ps -p "$pid" -o args= 2>/dev/null)
        if args_are_agent "$args"; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

launchd_agent_pid() {
    uid="$1"
    desc=$(launchctl print "gui/$uid/$agent_label" 2>/dev/null) || desc=$(launchctl print "user/$uid/$agent_label" 2>/dev/null) || return 1
    pid=$(echo "$desc" | grep -E '^[[:space:]]*pid = ' | head -n 1 | awk '{print $3}')
    [ -n "$pid" ] || return 1
    echo "$desc" | grep -Eq '^[[:space:]]*state = running[[:space:]]*$' || return 1
    echo "$pid"
}

agent_pid_for_uid() {
    if [ "$1" = "0" ]; then
        find_agent_pid 0
    else
        launchd_agent_pid "$1"
    fi
}

agent_process_matches() {
    owner=$(ps -p "$2" -o uid= 2>/dev/null | tr -d '[:space:]')
    [ "$owner" = "$1" ] || return 1
    args=$(ps -p "$2" -o args= 2>/dev/null)
    args_are_agent "$args"
}

capture_stopping_agent_pids() {
    stopping_agent_pids=""
    for uid in $session_uids; do
        for pid in $(pgrep -u "$uid" -x "$app" 2>/dev/null); do
            if agent_process_matches "$uid" "$pid"; then
                stopping_agent_pids="$stopping_agent_pids $pid"
            fi
        done
    done
    return 0
}

terminate_agent_processes() {
    for uid in $session_uids; do
        for pid in $(pgrep -u "$uid" -x "$app" 2>/dev/null); do
            if agent_process_matches "$uid" "$pid"; then
                kill -KILL "$pid" >/dev/null 2>&1
            fi
        done
    done
    return 0
}

bundle_process_pids() {
    for uid in $session_uids; do
        for pid in $(pgrep -u "$uid" -x "$app" 2>/dev/null); do
            case "$(ps -p "$pid" -o args= 2>/dev/null)" in
                *"$app_path/"*) echo "$pid" ;;
            esac
        done
    done
}

terminate_user_bundle_processes() {
    for pid in $(bundle_process_pids); do
        kill -KILL "$pid" >/dev/null 2>&1
    done
    return 0
}

user_bundle_processes_absent() {
    [ -z "$(bundle_process_pids)" ]
}

stop_user_bundle_processes() {
    terminate_user_bundle_processes
    for _ in $(/usr/bin/seq 1 30); do
        if user_bundle_processes_absent; then
            sleep "$settle_seconds"
            user_bundle_processes_absent && return 0
        else
            terminate_user_bundle_processes
        fi
        sleep "$step_seconds"
    done
    return 1
}

agent_jobs_absent() {
    for uid in $session_uids; do
        if [ "$uid" != "0" ]; then
            launchctl print "gui/$uid/$agent_label" >/dev/null 2>&1 && return 1
            launchctl print "user/$uid/$agent_label" >/dev/null 2>&1 && return 1
        else
            launchctl print "system/$agent_label" >/dev/null 2>&1 && return 1
            launchctl print "user/0/$agent_label" >/dev/null 2>&1 && return 1
            if [ -n "$loginwindow_asid_value" ]; then
                launchctl print "login/$loginwindow_asid_value/$agent_label" >/dev/null 2>&1 && return 1
            fi
        fi
        find_agent_pid "$uid" >/dev/null 2>&1 && return 1
    done
    return 0
}

captured_agent_pids_gone() {
    for pid in $stopping_agent_pids; do
        kill -0 "$pid" >/dev/null 2>&1 && return 1
    done
    return 0
}

agents_stopped() {
    captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
    bootout_agents
    terminate_agent_processes
    for _ in $(/usr/bin/seq 1 30); do
        if agents_stopped; then
            sleep "$settle_seconds"
            agents_stopped && return 0
        else
            terminate_agent_processes
        fi
        sleep "$step_seconds"
    done
    return 1
}

capture_agent_snapshot() {
    pairs=""
    for uid in $session_uids; do
        pid=$(agent_pid_for_uid "$uid")
        [ -n "$pid" ] || return 1
        [ -e "/tmp/$app-$uid/ipc" ] || return 1
        kill -0 "$pid" >/dev/null 2>&1 || return 1
        agent_process_matches "$uid" "$pid" || return 1
        pairs="$pairs $uid:$pid"
    done
    agent_pids="$pairs"
    return 0
}

agent_snapshot_stable() {
    for pair in $agent_pids; do
        uid=$(echo "$pair" | cut -d: -f1)
        pid=$(echo "$pair" | cut -d: -f2)
        now=$(agent_pid_for_uid "$uid")
        [ "$now" = "$pid" ] || return 1
        [ -e "/tmp/$app-$uid/ipc" ] || return 1
        kill -0 "$pid" >/dev/null 2>&1 || return 1
        agent_process_matches "$uid" "$pid" || return 1
    done
    return 0
}

agent_ready() {
    for _ in $(/usr/bin/seq 1 30); do
        if capture_agent_snapshot; then
            sleep "$settle_seconds"
            agent_snapshot_stable && return 0
        fi
        sleep "$step_seconds"
    done
    return 1
}

daemon_job_pid() {
    launchctl print "system/$daemon_label" 2>/dev/null | grep -E '^[[:space:]]*pid = ' | head -n 1 | awk '{print $3}'
}

daemon_job_running() {
    launchctl print "system/$daemon_label" 2>/dev/null | grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}

daemon_snapshot_stable() {
    [ -n "$daemon_pid" ] || return 1
    [ "$(daemon_job_pid)" = "$daemon_pid" ] || return 1
    daemon_job_running || return 1
    [ -e "/tmp/$app-service/ipc_service" ] || return 1
    kill -0 "$daemon_pid" >/dev/null 2>&1
}

daemon_ready() {
    for _ in $(/usr/bin/seq 1 30); do
        daemon_pid=$(daemon_job_pid)
        if [ -n "$daemon_pid" ] && daemon_job_running && [ -e "/tmp/$app-service/ipc_service" ] \
            && kill -0 "$daemon_pid" >/dev/null 2>&1; then
            sleep "$settle_seconds"
            daemon_snapshot_stable && return 0
        fi
        sleep "$step_seconds"
    done
    return 1
}

capture_stopping_daemon_pid() {
    stopping_daemon_pid=$(daemon_job_pid)
    return 0
}

daemon_stopped() {
    if [ -n "$stopping_daemon_pid" ]; then
        kill -0 "$stopping_daemon_pid" >/dev/null 2>&1 && return 1
    fi
    launchctl print "system/$daemon_label" >/dev/null 2>&1 && return 1
    return 0
}

stop_daemon() {
    capture_stopping_daemon_pid
    launchctl bootout "system/$daemon_label" >/dev/null 2>&1 || launchctl unload -w "$daemon_plist" >/dev/null 2>&1
    for _ in $(/usr/bin/seq 1 30); do
        if daemon_stopped; then
            sleep "$settle_seconds"
            daemon_stopped && return 0
        fi
        sleep "$step_seconds"
    done
    return 1
}

write_new_plists() {
    "$app_path/Contents/MacOS/service" --write-plists > "$update_dir/write-plists.log" 2>&1 &
    writer=$!
    for _ in $(/usr/bin/seq 1 60); do
        sleep "$step_seconds"
        if ! kill -0 "$writer" >/dev/null 2>&1; then
            wait "$writer"
            return $?
        fi
    done
    kill -TERM "$writer" >/dev/null 2>&1
    sleep "$step_seconds"
    kill -KILL "$writer" >/dev/null 2>&1
    wait "$writer" >/dev/null 2>&1
    return 124
}

verify_installed_signature() {
    codesign --verify --deep --strict -R="$requirement" "$app_path" >> "$LOG" 2>&1
}

# shellcheck disable=SC2317  # reached from the EXIT trap only
restore_old_bundle() {
    [ "$bundle_swapped" = "1" ] || return 0
    if [ ! -d "$backup_path" ] || [ -L "$backup_path" ]; then
        log "[root-update] CRITICAL: valid application backup is unavailable"
        return 1
    fi
    # Back in one exchange as well; only an application path that is somehow gone is refilled
    # by a plain rename.
    if [ -e "$app_path" ] || [ -L "$app_path" ]; then
        "$SWAP" "$backup_path" "$app_path"
    else
        mv "$backup_path" "$app_path"
    fi
    restored=$?
    if [ "$restored" != "0" ]; then
        log "[root-update] CRITICAL: failed to restore application bundle"
        return 1
    fi
    bundle_swapped=0
    # The failed bundle now lies at the backup path.
    failed="$backup_path"
    if [ -d "$failed" ] && [ ! -e "$app_path.failed-update" ] && [ ! -L "$app_path.failed-update" ] \
        && mv "$failed" "$app_path.failed-update"; then
        failed="$app_path.failed-update"
    fi
    rm -rf "$failed"
    return 0
}

# shellcheck disable=SC2317  # the EXIT trap
rollback_transaction() {
    [ "$rollback_done" = "0" ] || return 0
    rollback_done=1
    restore_failed=0
    stop_daemon || restore_failed=1
    capture_stopping_agent_pids
    stop_agents || restore_failed=1
    restore_old_bundle || restore_failed=1
    cp "$daemon_plist_backup" "$daemon_plist" || restore_failed=1
    cp "$agent_plist_backup" "$agent_plist" || restore_failed=1
    touch "$failure_marker" || restore_failed=1
    launchctl load -w "$daemon_plist" >/dev/null 2>&1 || launchctl bootstrap system "$daemon_plist" >/dev/null 2>&1 || restore_failed=1
    daemon_ready || restore_failed=1
    bootstrap_agents || restore_failed=1
    agent_ready || restore_failed=1
    if [ "$restore_failed" = "0" ]; then
        daemon_snapshot_stable || restore_failed=1
        agent_snapshot_stable || restore_failed=1
    fi
    if [ "$restore_failed" = "0" ]; then
        log "[root-update] Rollback daemon and agents verified healthy"
    else
        log "[root-update] CRITICAL: rollback restoration failed"
    fi
}

trap rollback_transaction EXIT

for uid in $session_uids; do
    for pid in $(pgrep -u "$uid" -x "$app" 2>/dev/null); do
        args=$(ps -p "$pid" -o args= 2>/dev/null)
        case "$args" in
            *"$app_path/"*) ;;
            *) continue ;;
        esac
        echo "$args" | grep -Eq '(^|[[:space:]])(--server|--service|--update)([[:space:]]|$)' && continue
        case " $gui_uids " in
            *" $uid "*) ;;
            *) gui_uids="$gui_uids $uid" ;;
        esac
    done
done

if ! capture_agent_snapshot; then
    log "[root-update] old LaunchAgent readiness check failed before shutdown"
    exit 1
fi
capture_stopping_agent_pids
if ! stop_daemon; then
    log "[root-update] daemon did not stop before bundle swap"
    exit 1
fi
if ! stop_agents; then
    log "[root-update] old LaunchAgent did not stop before bundle swap"
    exit 1
fi
if ! stop_user_bundle_processes; then
    log "[root-update] Lumavane GUI process did not stop before bundle swap"
    exit 1
fi
# The staging copy lies beside the application, on its file system, so that the two can be
# exchanged atomically.
if [ -e "$app_path.staged" ] || [ -L "$app_path.staged" ] \
    || [ -e "$app_path.bak" ] || [ -L "$app_path.bak" ]; then
    log "[root-update] staged bundle path already exists, aborting"
    exit 1
fi
if ! ditto "$staged_app" "$app_path.staged"; then
    log "[root-update] ditto failed, aborting update"
    rm -rf "$app_path.staged"
    exit 1
fi
if [ ! -d "$app_path.staged/Contents/MacOS" ] || [ ! -f "$app_path.staged/Contents/MacOS/$app" ] \
    || [ ! -f "$app_path.staged/Contents/MacOS/service" ] || [ ! -f "$app_path.staged/Contents/Info.plist" ]; then
    log "[root-update] staged bundle validation failed, aborting"
    rm -rf "$app_path.staged"
    exit 1
fi
if ! "$SWAP" "$app_path.staged" "$app_path"; then
    log "[root-update] bundle swap failed, aborting"
    rm -rf "$app_path.staged"
    exit 1
fi
bundle_swapped=1
backup_path="$app_path.staged"
if ! mv "$app_path.staged" "$app_path.bak"; then
    log "[root-update] backup rename failed, restoring backup"
    exit 1
fi
backup_path="$app_path.bak"
if ! chown -R root:wheel "$app_path" || ! chmod -R go-w "$app_path"; then
    log "[root-update] chown failed, restoring backup"
    exit 1
fi
xattr -r -d com.apple.quarantine "$app_path" >/dev/null 2>&1
for item in "$app_path" "$app_path/Contents" "$app_path/Contents/MacOS" \
    "$app_path/Contents/MacOS/service" "$app_path/Contents/MacOS/$app"; do
    if ! chown root:wheel "$item" || ! chmod 755 "$item"; then
        log "[root-update] hardening failed, restoring backup"
        exit 1
    fi
done
# Nothing of the new bundle runs before its signature is checked where it now lies.
if ! verify_installed_signature; then
    log "[root-update] code signature check failed, restoring backup"
    exit 1
fi
if ! write_new_plists; then
    log "[root-update] CRITICAL: new binary failed to write plists"
    cat "$update_dir/write-plists.log" >> "$LOG" 2>/dev/null
    exit 1
fi
log "[root-update] Plist definitions written by new binary"
if ! launchctl load -w "$daemon_plist" >/dev/null 2>&1 && ! launchctl bootstrap system "$daemon_plist" >/dev/null 2>&1; then
    log "[root-update] CRITICAL: daemon reload failed, restoring backup"
    exit 1
fi
if ! daemon_ready; then
    log "[root-update] CRITICAL: daemon failed readiness check, restoring"
    exit 1
fi
if ! bootstrap_agents || ! agent_ready; then
    log "[root-update] CRITICAL: agent bootstrap failed, rolling back"
    exit 1
fi
if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
    log "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
    exit 1
fi
rollback_done=1
bundle_swapped=0
if ! rm -rf "$app_path.bak"; then
    log "[root-update] WARNING: committed update but could not remove backup"
fi
for uid in $gui_uids; do
    launchctl asuser "$uid" open -a "$app_path" >/dev/null 2>&1
done
log "[root-update] Done!"
rm -rf "$update_dir"
exit 0
