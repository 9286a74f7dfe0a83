#!/bin/sh
# Stand-in for macOS route(8): answers "route -n get default" in the macOS output format from
# the kernel's routing table.
if [ "$1" != "-n" ] || [ "$2" != "get" ] || [ "$3" != "default" ]; then
    echo "usage: route -n get default" >&2
    exit 64
fi
iface=$(awk 'NR > 1 && $2 == "00000000" { print $1; exit }' /proc/net/route 2>/dev/null)
if [ -z "$iface" ]; then
    echo "route: writing to routing socket: not in table" >&2
    exit 1
fi
gateway=$(awk -v i="$iface" 'NR > 1 && $1 == i && $2 == "00000000" {
    g = $3; printf "%d.%d.%d.%d", "0x" substr(g,7,2), "0x" substr(g,5,2), "0x" substr(g,3,2), "0x" substr(g,1,2); exit }' /proc/net/route)
printf '   route to: default\ndestination: default\n       mask: default\n    gateway: %s\n  interface: %s\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n' "$gateway" "$iface"
