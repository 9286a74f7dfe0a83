#!/bin/sh
# Stand-in for chown: macOS's group "wheel" is group 0, which this system calls otherwise.
i=0
for arg; do
    case "$arg" in
        *:wheel) arg="${arg%:wheel}:0" ;;
    esac
    if [ $i -eq 0 ]; then set --; i=1; fi
    set -- "$@" "$arg"
done
exec /bin/chown "$@"
