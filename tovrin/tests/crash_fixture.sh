#!/bin/sh
# crash_fixture.sh setup|cleanup: a dump folder the crash test cannot make
# from inside Wine, made in the Wine prefix around it. Never fails the run.
#  - C:\qvcrashlinks\link: a Unix symbolic link (a reparse point to Wine
#    programs) to the real folder C:\qvcrashlinks\target.
[ -n "$WINEPREFIX" ] || exit 0
links="$WINEPREFIX/drive_c/qvcrashlinks"
case "$1" in
setup)
    rm -rf "$links"
    mkdir -p "$links/target"
    ln -s "$links/target" "$links/link"
    ;;
cleanup)
    rm -rf "$links"
    ;;
esac
exit 0
