#!/bin/bash
# Sets up and builds every deliverable (32-bit Windows programs and libraries)
# and the same programs as x64, then installs a sample signed package with the
# launcher under Wine (scripts/tovrin-demo.sh): the 32-bit launcher where this
# machine runs 32-bit Windows programs, the x64 build's launcher otherwise.
# QV_FORCE_NO_32BIT=1 runs as on a machine without 32-bit code.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
build64=${QV_BUILD_DIR_X64:-$root/build-x64}
"$root/scripts/install-deps.sh"

echo "== building the 32-bit programs ($build)"
"$root/scripts/build.sh" x86 "$build"
echo "Built deliverables:"
"$root/scripts/check-deliverables.sh" "$build"
echo "== building the x64 programs ($build64)"
"$root/scripts/build.sh" x64 "$build64"

# The launcher end to end: the sample signed package (package generator,
# fake setup program, crypto DLL double) installed silently, with the
# progress dialog (screenshot) and, tampered, refused.
arches=$("$root/scripts/test-env" --probe | tail -n 1)
case " $arches " in
    *" x86 "*) arch=x86 dir=$build exe=tovrin_32.exe
               why="this machine runs 32-bit Windows programs" ;;
    *" x64 "*) arch=x64 dir=$build64 exe=tovrin_64.exe
               why="this machine runs no 32-bit Windows programs" ;;
    *) echo "main-job: this machine runs no Windows program under Wine" >&2; exit 1 ;;
esac
echo "== the demo runs the $arch launcher $dir/tovrin/$exe: $why"
"$root/scripts/build.sh" "$arch" "$dir" --target test_packages
"$root/scripts/test-env" --arch "$arch" "$root/scripts/tovrin-demo.sh" "$dir"
