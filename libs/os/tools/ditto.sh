#!/bin/sh
# Stand-in for ditto: copies a file tree, keeping links, modes and times; a directory source's
# contents land in the destination directory, which is created.
while [ $# -gt 2 ]; do shift; done
src="$1"; dst="$2"
if [ -z "$src" ] || [ -z "$dst" ]; then
    echo "usage: ditto src dst" >&2
    exit 1
fi
[ -e "$src" ] || [ -L "$src" ] || { echo "ditto: $src: No such file or directory" >&2; exit 1; }
if [ -d "$src" ] && [ ! -L "$src" ]; then
    mkdir -p "$dst" && cp -a "$src/." "$dst/"
else
    cp -a "$src" "$dst"
fi
