#!/bin/sh
# Stand-in for open: "open [-n] -a <bundle>" and "open [-n] <bundle>" start the bundle's
# executable detached (every start is a new instance here, with or without -n).
bundle=""
while [ $# -gt 0 ]; do
    case "$1" in
        -n) shift ;;
        -a) [ $# -ge 2 ] || break; bundle="$2"; shift 2 ;;
        -*) echo "open: unsupported option $1" >&2; exit 1 ;;
        *) bundle="$1"; shift ;;
    esac
done
[ -n "$bundle" ] || { echo "usage: open [-n] [-a] <application>" >&2; exit 1; }
name=$(basename "$bundle" .app)
exe="$bundle/Contents/MacOS/$name"
[ -x "$exe" ] || { echo "Unable to find application named '$bundle'" >&2; exit 1; }
setsid "$exe" </dev/null >/dev/null 2>&1 &
exit 0
