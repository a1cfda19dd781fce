#!/bin/sh
# small_drive.sh mount|unmount: a 2 MB tmpfs as drive Q: of the Wine prefix
# (a full disk for the launcher test). Mounting needs root; without it the
# drive is missing and the case is skipped. Never fails the run.
[ -n "$WINEPREFIX" ] || exit 0
dir="$WINEPREFIX/qv-small-drive"
link="$WINEPREFIX/dosdevices/q:"
case "$1" in
mount)
    mkdir -p "$dir"
    mountpoint -q "$dir" || mount -t tmpfs -o size=2m qvsmall "$dir" 2>/dev/null || { rmdir "$dir"; exit 0; }
    rm -f "$link" && ln -s "$dir" "$link"
    ;;
unmount)
    rm -f "$link"
    mountpoint -q "$dir" && umount "$dir"
    rmdir "$dir" 2>/dev/null
    ;;
esac
exit 0
