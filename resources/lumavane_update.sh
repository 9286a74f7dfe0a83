#!/bin/sh
# Root update script: swaps the installed bundle for the staged one, lets the new executable
# write the launchd plists, reloads and verifies the daemon and agents, and rolls everything
# back (leaving the failure marker) when any step before the commit fails. The bundles trade
# places in one atomic exchange, so the application path holds a whole bundle at every
# moment, whenever the script is killed or the power fails.
{{ENVIRONMENT}}
LOG="{{TMP}}/lumavane_root_update.log"
SWAP="{{SWAP_TOOL}}"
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
        launchctl bootstrap "gui/$uid" "{{AGENT_PLIST}}" >/dev/null 2>&1 && return 0
        launchctl bootstrap "user/$uid" "{{AGENT_PLIST}}" >/dev/null 2>&1 && return 0
        launchctl load -w "{{AGENT_PLIST}}" >/dev/null 2>&1 && return 0
        return 1
    fi
    launchctl load -w -S LoginWindow "{{AGENT_PLIST}}" >/dev/null 2>&1 && return 0
    launchctl load -w "{{AGENT_PLIST}}" >/dev/null 2>&1 && return 0
    return 1
}

bootstrap_agents() {
    for uid in {{GUI_UIDS}}; do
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
    for uid in {{GUI_UIDS}}; do
        if [ "$uid" != "0" ]; then
            launchctl bootout "gui/$uid/{{AGENT_LABEL}}" >/dev/null 2>&1
            launchctl bootout "user/$uid/{{AGENT_LABEL}}" >/dev/null 2>&1
        else
            launchctl unload -w -S LoginWindow "{{AGENT_PLIST}}" >/dev/null 2>&1
            loginwindow_asid_value=$(loginwindow_asid)
            if [ -n "$loginwindow_asid_value" ]; then
                launchctl bootout "login/$loginwindow_asid_value/{{AGENT_LABEL}}" >/dev/null 2>&1
            fi
            launchctl bootout "user/0/{{AGENT_LABEL}}" >/dev/null 2>&1
            launchctl bootout "system/{{AGENT_LABEL}}" >/dev/null 2>&1
            launchctl unload -w "{{AGENT_PLIST}}" >/dev/null 2>&1
        fi
    done
    return 0
}

args_are_agent() {
    case "$1" in
        *"{{APP_PATH}}/Contents/MacOS/{{APP}}"*) ;;
        *) return 1 ;;
    esac
    echo "$1" | grep -Eq '(^|[[:space:]])--server([[:space:]]|$)'
}

find_agent_pid() {
    for pid in $(pgrep -u "$1" -x "{{APP}}" 2>/dev/null); do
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
    desc=$(launchctl print "gui/$uid/{{AGENT_LABEL}}" 2>/dev/null) || desc=$(launchctl print "user/$uid/{{AGENT_LABEL}}" 2>/dev/null) || return 1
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
    for uid in {{GUI_UIDS}}; do
        for pid in $(pgrep -u "$uid" -x "{{APP}}" 2>/dev/null); do
            if agent_process_matches "$uid" "$pid"; then
                stopping_agent_pids="$stopping_agent_pids $pid"
            fi
        done
    done
    return 0
}

terminate_agent_processes() {
    for uid in {{GUI_UIDS}}; do
        for pid in $(pgrep -u "$uid" -x "{{APP}}" 2>/dev/null); do
            if agent_process_matches "$uid" "$pid"; then
                kill -KILL "$pid" >/dev/null 2>&1
            fi
        done
    done
    return 0
}

bundle_process_pids() {
    for uid in {{GUI_UIDS}}; do
        for pid in $(pgrep -u "$uid" -x "{{APP}}" 2>/dev/null); do
            case "$(ps -p "$pid" -o args= 2>/dev/null)" in
                *"{{APP_PATH}}/"*) echo "$pid" ;;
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
    for attempt in $(/usr/bin/seq 1 30); do
        if user_bundle_processes_absent; then
            sleep {{SETTLE_SECONDS}}
            user_bundle_processes_absent && return 0
        else
            terminate_user_bundle_processes
        fi
        sleep {{STEP_SECONDS}}
    done
    return 1
}

agent_jobs_absent() {
    for uid in {{GUI_UIDS}}; do
        if [ "$uid" != "0" ]; then
            launchctl print "gui/$uid/{{AGENT_LABEL}}" >/dev/null 2>&1 && return 1
            launchctl print "user/$uid/{{AGENT_LABEL}}" >/dev/null 2>&1 && return 1
        else
            launchctl print "system/{{AGENT_LABEL}}" >/dev/null 2>&1 && return 1
            launchctl print "user/0/{{AGENT_LABEL}}" >/dev/null 2>&1 && return 1
            if [ -n "$loginwindow_asid_value" ]; then
                launchctl print "login/$loginwindow_asid_value/{{AGENT_LABEL}}" >/dev/null 2>&1 && return 1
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
    for attempt in $(/usr/bin/seq 1 30); do
        if agents_stopped; then
            sleep {{SETTLE_SECONDS}}
            agents_stopped && return 0
        else
            terminate_agent_processes
        fi
        sleep {{STEP_SECONDS}}
    done
    return 1
}

capture_agent_snapshot() {
    pairs=""
    for uid in {{GUI_UIDS}}; do
        pid=$(agent_pid_for_uid "$uid")
        [ -n "$pid" ] || return 1
        [ -e "/tmp/{{APP}}-$uid/ipc" ] || return 1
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
        [ -e "/tmp/{{APP}}-$uid/ipc" ] || return 1
        kill -0 "$pid" >/dev/null 2>&1 || return 1
        agent_process_matches "$uid" "$pid" || return 1
    done
    return 0
}

agent_ready() {
    for attempt in $(/usr/bin/seq 1 30); do
        if capture_agent_snapshot; then
            sleep {{SETTLE_SECONDS}}
            agent_snapshot_stable && return 0
        fi
        sleep {{STEP_SECONDS}}
    done
    return 1
}

daemon_job_pid() {
    launchctl print "system/{{DAEMON_LABEL}}" 2>/dev/null | grep -E '^[[:space:]]*pid = ' | head -n 1 | awk '{print $3}'
}

daemon_job_running() {
    launchctl print "system/{{DAEMON_LABEL}}" 2>/dev/null | grep -Eq '^[[:space:]]*state = running[[:space:]]*$'
}

daemon_snapshot_stable() {
    [ -n "$daemon_pid" ] || return 1
    [ "$(daemon_job_pid)" = "$daemon_pid" ] || return 1
    daemon_job_running || return 1
    [ -e "/tmp/{{APP}}-service/ipc_service" ] || return 1
    kill -0 "$daemon_pid" >/dev/null 2>&1
}

daemon_ready() {
    for attempt in $(/usr/bin/seq 1 30); do
        daemon_pid=$(daemon_job_pid)
        if [ -n "$daemon_pid" ] && daemon_job_running && [ -e "/tmp/{{APP}}-service/ipc_service" ] \
            && kill -0 "$daemon_pid" >/dev/null 2>&1; then
            sleep {{SETTLE_SECONDS}}
            daemon_snapshot_stable && return 0
        fi
        sleep {{STEP_SECONDS}}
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
    launchctl print "system/{{DAEMON_LABEL}}" >/dev/null 2>&1 && return 1
    return 0
}

stop_daemon() {
    capture_stopping_daemon_pid
    launchctl bootout "system/{{DAEMON_LABEL}}" >/dev/null 2>&1 || launchctl unload -w "{{DAEMON_PLIST}}" >/dev/null 2>&1
    for attempt in $(/usr/bin/seq 1 30); do
        if daemon_stopped; then
            sleep {{SETTLE_SECONDS}}
            daemon_stopped && return 0
        fi
        sleep {{STEP_SECONDS}}
    done
    return 1
}

write_new_plists() {
    "{{APP_PATH}}/Contents/MacOS/service" --write-plists > "{{TMP}}/write-plists.log" 2>&1 &
    writer=$!
    for attempt in $(/usr/bin/seq 1 60); do
        sleep {{STEP_SECONDS}}
        if ! kill -0 "$writer" >/dev/null 2>&1; then
            wait "$writer"
            return $?
        fi
    done
    kill -TERM "$writer" >/dev/null 2>&1
    sleep {{STEP_SECONDS}}
    kill -KILL "$writer" >/dev/null 2>&1
    wait "$writer" >/dev/null 2>&1
    return 124
}

verify_installed_signature() {
    codesign --verify --deep --strict -R="{{REQUIREMENT}}" "{{APP_PATH}}" >> "$LOG" 2>&1
}

restore_old_bundle() {
    [ "$bundle_swapped" = "1" ] || return 0
    if [ ! -d "$backup_path" ] || [ -L "$backup_path" ]; then
        log "[root-update] CRITICAL: valid application backup is unavailable"
        return 1
    fi
    # Back in one exchange as well; only an application path that is somehow gone is refilled
    # by a plain rename.
    if [ -e "{{APP_PATH}}" ] || [ -L "{{APP_PATH}}" ]; then
        "$SWAP" "$backup_path" "{{APP_PATH}}"
    else
        mv "$backup_path" "{{APP_PATH}}"
    fi
    restored=$?
    if [ "$restored" != "0" ]; then
        log "[root-update] CRITICAL: failed to restore application bundle"
        return 1
    fi
    bundle_swapped=0
    # The failed bundle now lies at the backup path.
    failed="$backup_path"
    if [ -d "$failed" ] && [ ! -e "{{APP_PATH}}.failed-update" ] && [ ! -L "{{APP_PATH}}.failed-update" ] \
        && mv "$failed" "{{APP_PATH}}.failed-update"; then
        failed="{{APP_PATH}}.failed-update"
    fi
    rm -rf "$failed"
    return 0
}

rollback_transaction() {
    [ "$rollback_done" = "0" ] || return 0
    rollback_done=1
    restore_failed=0
    stop_daemon || restore_failed=1
    capture_stopping_agent_pids
    stop_agents || restore_failed=1
    restore_old_bundle || restore_failed=1
    cp "{{DAEMON_PLIST_BACKUP}}" "{{DAEMON_PLIST}}" || restore_failed=1
    cp "{{AGENT_PLIST_BACKUP}}" "{{AGENT_PLIST}}" || restore_failed=1
    touch "{{FAILURE_MARKER}}" || restore_failed=1
    launchctl load -w "{{DAEMON_PLIST}}" >/dev/null 2>&1 || launchctl bootstrap system "{{DAEMON_PLIST}}" >/dev/null 2>&1 || restore_failed=1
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

for uid in {{GUI_UIDS}}; do
    for pid in $(pgrep -u "$uid" -x "{{APP}}" 2>/dev/null); do
        args=$(ps -p "$pid" -o args= 2>/dev/null)
        case "$args" in
            *"{{APP_PATH}}/"*) ;;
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
if [ -e "{{APP_PATH}}.staged" ] || [ -L "{{APP_PATH}}.staged" ] \
    || [ -e "{{APP_PATH}}.bak" ] || [ -L "{{APP_PATH}}.bak" ]; then
    log "[root-update] staged bundle path already exists, aborting"
    exit 1
fi
if ! ditto "{{STAGED_APP}}" "{{APP_PATH}}.staged"; then
    log "[root-update] ditto failed, aborting update"
    rm -rf "{{APP_PATH}}.staged"
    exit 1
fi
if [ ! -d "{{APP_PATH}}.staged/Contents/MacOS" ] || [ ! -f "{{APP_PATH}}.staged/Contents/MacOS/{{APP}}" ] \
    || [ ! -f "{{APP_PATH}}.staged/Contents/MacOS/service" ] || [ ! -f "{{APP_PATH}}.staged/Contents/Info.plist" ]; then
    log "[root-update] staged bundle validation failed, aborting"
    rm -rf "{{APP_PATH}}.staged"
    exit 1
fi
if ! "$SWAP" "{{APP_PATH}}.staged" "{{APP_PATH}}"; then
    log "[root-update] bundle swap failed, aborting"
    rm -rf "{{APP_PATH}}.staged"
    exit 1
fi
bundle_swapped=1
backup_path="{{APP_PATH}}.staged"
if ! mv "{{APP_PATH}}.staged" "{{APP_PATH}}.bak"; then
    log "[root-update] backup rename failed, restoring backup"
    exit 1
fi
backup_path="{{APP_PATH}}.bak"
if ! chown -R root:wheel "{{APP_PATH}}" || ! chmod -R go-w "{{APP_PATH}}"; then
    log "[root-update] chown failed, restoring backup"
    exit 1
fi
xattr -r -d com.apple.quarantine "{{APP_PATH}}" >/dev/null 2>&1
for item in "{{APP_PATH}}" "{{APP_PATH}}/Contents" "{{APP_PATH}}/Contents/MacOS" \
    "{{APP_PATH}}/Contents/MacOS/service" "{{APP_PATH}}/Contents/MacOS/{{APP}}"; do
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
    cat "{{TMP}}/write-plists.log" >> "$LOG" 2>/dev/null
    exit 1
fi
log "[root-update] Plist definitions written by new binary"
if ! launchctl load -w "{{DAEMON_PLIST}}" >/dev/null 2>&1 && ! launchctl bootstrap system "{{DAEMON_PLIST}}" >/dev/null 2>&1; then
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
if ! rm -rf "{{APP_PATH}}.bak"; then
    log "[root-update] WARNING: committed update but could not remove backup"
fi
for uid in $gui_uids; do
    launchctl asuser "$uid" open -a "{{APP_PATH}}" >/dev/null 2>&1
done
log "[root-update] Done!"
rm -rf "{{TMP}}"
exit 0
