#!/bin/sh
# Stand-in for PlistBuddy: answers "-c 'Print :<key>'" for a top-level string key.
[ "$1" = "-c" ] || { echo "Usage: PlistBuddy -c <command> <file>" >&2; exit 1; }
command="$2"; file="$3"
case "$command" in
    "Print :"*) key="${command#Print :}" ;;
    *) echo "Unrecognized Command" >&2; exit 1 ;;
esac
[ -r "$file" ] || { echo "Error Reading File: $file" >&2; exit 1; }
value=$(awk -v RS='<' -v want="$key" '
    /^key>/ { key = substr($0, 5); next }
    /^string>/ { if (key == want) { print substr($0, 8); found = 1; exit } key = ""; next }
    /^[a-z]/ { key = "" }
    END { exit found ? 0 : 1 }' "$file") || { echo "Print: Entry, \":$key\", Does Not Exist" >&2; exit 1; }
printf '%s\n' "$value"
