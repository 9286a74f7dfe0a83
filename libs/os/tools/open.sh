#!/bin/sh
# Stand-in for open: "-a <bundle>" starts the bundle's executable detached.
[ "$1" = "-a" ] || { echo "usage: open -a <application>" >&2; exit 1; }
bundle="$2"
name=$(basename "$bundle" .app)
exe="$bundle/Contents/MacOS/$name"
[ -x "$exe" ] || { echo "Unable to find application named '$bundle'" >&2; exit 1; }
setsid "$exe" </dev/null >/dev/null 2>&1 &
exit 0
