#!/bin/sh
# launcher_fixture.sh setup|cleanup: what the launcher test cannot make from
# inside Wine, made in the Wine prefix around it. Never fails the run.
#  - drive Q: a 2 MB tmpfs (a full disk); mounting needs root, without it the
#    drive is missing and the case is skipped;
#  - C:\qvlinks: folders reached through Unix symbolic links, which Wine
#    shows as reparse points: t1\IHTEMP is a link to C:\qvlinks\target, and
#    the real folder t2\IHTEMP holds the link "linked" to the same target;
#    t3\IHTEMP is a folder everyone may write to, with a planted DLL.
[ -n "$WINEPREFIX" ] || exit 0
small="$WINEPREFIX/qv-small-drive"
drive="$WINEPREFIX/dosdevices/q:"
links="$WINEPREFIX/drive_c/qvlinks"
case "$1" in
setup)
    mkdir -p "$small"
    if mountpoint -q "$small" || mount -t tmpfs -o size=2m qvsmall "$small" 2>/dev/null; then
        rm -f "$drive" && ln -s "$small" "$drive"
    else
        rmdir "$small"
    fi
    rm -rf "$links"
    mkdir -p "$links/target" "$links/t1" "$links/t2/IHTEMP"
    echo keep > "$links/target/keep.txt"
    ln -s "$links/target" "$links/t1/IHTEMP"
    ln -s "$links/target" "$links/t2/IHTEMP/linked"
    mkdir -p "$links/t3/IHTEMP/setup"
    echo planted > "$links/t3/IHTEMP/setup/version.dll"
    chmod 0777 "$links/t3/IHTEMP"
    ;;
cleanup)
    rm -f "$drive"
    mountpoint -q "$small" && umount "$small"
    rmdir "$small" 2>/dev/null
    rm -rf "$links"
    ;;
esac
exit 0
