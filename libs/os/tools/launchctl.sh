#!/bin/bash
# Stand-in for launchctl: a job registry under the system root. Jobs are started from their
# plist's ProgramArguments (macOS locations mapped through LUMAVANE_SYSTEM_ROOT), each under a
# small supervisor that reaps it, and stopped by signalling the job's process group.
# Domains: "system" and "user/<uid>" always exist; "gui/<uid>" and "login/<asid>" exist when
# $STATE/domains/gui/<uid> or $STATE/domains/login/<asid> does; "print user/0" shows the
# login-window asid kept in $STATE/loginwindow_asid.
ROOT="${LUMAVANE_SYSTEM_ROOT:-}"
STATE="$ROOT/var/db/launchctl.standin"
mkdir -p "$STATE/jobs" "$STATE/domains"

map_path() {
    case "$1" in
        /Applications/*|/Library/*|/var/*|/private/*) echo "$ROOT$1" ;;
        *) echo "$1" ;;
    esac
}

# The plist's keys as "Key<TAB>value" lines and its ProgramArguments as "ARG<TAB>value" lines.
plist_fields() {
    awk -v RS='<' '
        function unxml(s) { gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&amp;/, "\\&", s); return s }
        /^key>/ { key = substr($0, 5); next }
        /^string>/ { v = unxml(substr($0, 8)); if (inargs) print "ARG\t" v; else if (key != "") print key "\t" v; key = ""; next }
        /^array>/ { inargs = (key == "ProgramArguments"); key = ""; next }
        /^\/array>/ { inargs = 0; next }
    ' "$1"
}

plist_value() { plist_fields "$1" | awk -F'\t' -v k="$2" '$1 == k { print substr($0, length(k) + 2); exit }'; }

domain_exists() {
    [ "$1" = system ] && return 0
    [[ "$1" =~ ^user/[0-9]+$ ]] && return 0
    [[ "$1" =~ ^(gui|login)/[0-9]+$ ]] && [ -e "$STATE/domains/$1" ]
}

job_dir() { echo "$STATE/jobs/${1//\//_}/$2"; }

job_pid() {
    local dir pid
    dir=$(job_dir "$1" "$2")
    [ -f "$dir/pid" ] || return 1
    pid=$(cat "$dir/pid")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 1
    echo "$pid"
}

start_job() {
    local domain="$1" plist="$2" label dir workdir out err
    label=$(plist_value "$plist" Label)
    [ -n "$label" ] || { echo "$plist: no Label" >&2; return 1; }
    dir=$(job_dir "$domain" "$label")
    if [ -d "$dir" ]; then
        echo "Bootstrap failed: 5: Input/output error" >&2
        return 5
    fi
    local -a args=()
    while IFS=$'\t' read -r kind value; do
        [ "$kind" = ARG ] && args+=("$(map_path "$value")")
    done < <(plist_fields "$plist")
    # "/bin/sh -c <path>" carries the program inside the command text
    if [ "${#args[@]}" -ge 3 ] && [ "${args[1]}" = "-c" ]; then args[2]=$(map_path "${args[2]}"); fi
    [ "${#args[@]}" -gt 0 ] || { echo "$plist: no ProgramArguments" >&2; return 1; }
    workdir=$(map_path "$(plist_value "$plist" WorkingDirectory)")
    out=$(plist_value "$plist" StandardOutPath); out=${out:+$(map_path "$out")}
    err=$(plist_value "$plist" StandardErrorPath); err=${err:+$(map_path "$err")}
    mkdir -p "$dir"
    echo "$plist" > "$dir/plist"
    (
        cd "${workdir:-/}" 2>/dev/null || cd /
        exec </dev/null >>"${out:-/dev/null}" 2>>"${err:-/dev/null}"
        setsid "${args[@]}" &
        echo $! > "$dir/pid.new" && mv "$dir/pid.new" "$dir/pid"
        wait $!
    ) &
    disown
    for _ in $(seq 1 200); do
        [ -f "$dir/pid" ] && return 0
        sleep 0.01
    done
    return 0
}

stop_job() {
    local dir pid
    dir=$(job_dir "$1" "$2")
    [ -d "$dir" ] || { echo "Boot-out failed: 3: No such process" >&2; return 3; }
    pid=$(cat "$dir/pid" 2>/dev/null)
    rm -rf "$dir"
    if [ -n "$pid" ]; then
        kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || return 0
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    fi
    return 0
}

# The domain a legacy load/unload acts on: the login window's session for "-S LoginWindow".
legacy_domain() {
    if [ "$1" = LoginWindow ]; then
        local asid
        asid=$(cat "$STATE/loginwindow_asid" 2>/dev/null)
        [ -n "$asid" ] && domain_exists "login/$asid" || return 1
        echo "login/$asid"
    else
        echo system
    fi
}

split_target() {  # domain/label -> "domain<TAB>label"
    case "$1" in
        system/*) printf 'system\t%s\n' "${1#system/}" ;;
        gui/*/*|user/*/*|login/*/*) printf '%s\t%s\n' "${1%/*}" "${1##*/}" ;;
        *) return 1 ;;
    esac
}

cmd="$1"; shift || true
case "$cmd" in
    print)
        target="$1"
        if domain_exists "$target"; then
            echo "$target = {"
            if [ "$target" = user/0 ] && [ -f "$STATE/loginwindow_asid" ]; then
                echo "	asid = $(cat "$STATE/loginwindow_asid")"
            fi
            echo "}"
            exit 0
        fi
        IFS=$'\t' read -r domain label < <(split_target "$target") || { echo "Bad request." >&2; exit 64; }
        dir=$(job_dir "$domain" "$label")
        if ! domain_exists "$domain" || [ ! -d "$dir" ]; then
            echo "Could not find service \"$label\" in domain for $domain" >&2
            exit 113
        fi
        echo "$target = {"
        echo "	path = $(cat "$dir/plist")"
        if pid=$(job_pid "$domain" "$label"); then
            echo "	state = running"
            echo "	pid = $pid"
        else
            echo "	state = not running"
        fi
        echo "}"
        ;;
    bootstrap)
        domain="$1"; plist="$2"
        domain_exists "$domain" || { echo "Bootstrap failed: 125: Domain does not support specified action" >&2; exit 125; }
        [ -f "$plist" ] || { echo "Bootstrap failed: 2: No such file or directory" >&2; exit 2; }
        start_job "$domain" "$plist"; exit $?
        ;;
    bootout)
        IFS=$'\t' read -r domain label < <(split_target "$1") || { echo "Bad request." >&2; exit 64; }
        stop_job "$domain" "$label"; exit $?
        ;;
    load|unload)
        session=""
        while [ $# -gt 1 ]; do
            case "$1" in
                -w|-F) shift ;;
                -S) session="$2"; shift 2 ;;
                *) break ;;
            esac
        done
        plist="$1"
        [ -f "$plist" ] || { echo "$plist: No such file or directory" >&2; exit 1; }
        domain=$(legacy_domain "$session") || { echo "Load failed: 5: Input/output error" >&2; exit 5; }
        label=$(plist_value "$plist" Label)
        if [ "$cmd" = load ]; then
            [ -d "$(job_dir "$domain" "$label")" ] && { echo "service already loaded" >&2; exit 0; }
            start_job "$domain" "$plist" || { echo "Load failed: 5: Input/output error" >&2; exit 5; }
        else
            stop_job "$domain" "$label" || { echo "Unload failed: 113: Could not find specified service" >&2; exit 113; }
        fi
        ;;
    asuser)
        shift
        exec "$@"
        ;;
    *)
        echo "Unrecognized subcommand: $cmd" >&2
        exit 64
        ;;
esac
