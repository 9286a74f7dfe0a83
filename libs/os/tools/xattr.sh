#!/bin/sh
# Stand-in for xattr: this file system keeps no quarantine attributes, so "-d" has nothing to
# remove; the paths must exist.
for last; do :; done
[ -e "$last" ] || { echo "xattr: No such file: $last" >&2; exit 1; }
exit 0
