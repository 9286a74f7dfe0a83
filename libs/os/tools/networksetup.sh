#!/bin/sh
# Stand-in for macOS networksetup(8): answers "networksetup -getmacaddress <device>" in the macOS
# output format from the interface's link-layer address.
if [ "$1" != "-getmacaddress" ] || [ -z "$2" ]; then
    echo "usage: networksetup -getmacaddress <device>" >&2
    exit 64
fi
case "$2" in */*|.*) echo "$2 is not a hardware port." ; exit 0 ;; esac
if [ -r "/sys/class/net/$2/address" ]; then
    printf 'Ethernet Address: %s (Device: %s)\n' "$(cat "/sys/class/net/$2/address")" "$2"
else
    echo "$2 is not a hardware port."
fi
