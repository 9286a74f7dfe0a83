#!/bin/sh
# Stand-in for hdiutil: a disk image is a tar archive. "attach" unpacks it onto the mount
# point, "detach" empties the mount point again, "create -srcfolder" makes one.
cmd="$1"; shift
case "$cmd" in
    attach)
        mountpoint=""; image=""
        while [ $# -gt 0 ]; do
            case "$1" in
                -mountpoint) mountpoint="$2"; shift 2 ;;
                -*) shift ;;
                *) image="$1"; shift ;;
            esac
        done
        if [ -z "$mountpoint" ] || [ ! -d "$mountpoint" ]; then
            echo "hdiutil: attach failed - No such file or directory" >&2
            exit 1
        fi
        [ -f "$image" ] || { echo "hdiutil: attach failed - No such file or directory" >&2; exit 1; }
        if ! tar -xf "$image" -C "$mountpoint" --no-same-owner --no-overwrite-dir 2>/dev/null; then
            find "$mountpoint" -mindepth 1 -delete 2>/dev/null
            echo "hdiutil: attach failed - image not recognized" >&2
            exit 1
        fi
        echo "/dev/disk9s1	Apple_HFS	$mountpoint"
        ;;
    detach)
        mountpoint="$1"
        [ -d "$mountpoint" ] || { echo "hdiutil: detach failed - No such file or directory" >&2; exit 1; }
        find "$mountpoint" -mindepth 1 -delete 2>/dev/null
        echo "\"disk9\" ejected."
        ;;
    create)
        src=""; out=""
        while [ $# -gt 0 ]; do
            case "$1" in
                -srcfolder) src="$2"; shift 2 ;;
                -volname|-format|-fs) shift 2 ;;
                -*) shift ;;
                *) out="$1"; shift ;;
            esac
        done
        if [ ! -d "$src" ] || [ -z "$out" ]; then
            echo "hdiutil: create failed - invalid arguments" >&2
            exit 1
        fi
        tar -cf "$out" -C "$src" . || exit 1
        echo "created: $out"
        ;;
    *)
        echo "hdiutil: unknown verb $cmd" >&2
        exit 1
        ;;
esac
