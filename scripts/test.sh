#!/bin/bash
# Sets up, builds and runs the whole test suite under Wine, once for each
# architecture this machine can run: the 32-bit programs (build/) and the
# same programs built as x86_64 (build-x64/). Where Wine can run no 32-bit
# code, the x64 suite alone runs; the 32-bit deliverables are built and
# checked on every machine.
#   scripts/test.sh [ctest arguments...]
# QV_FORCE_NO_32BIT=1 runs as on a machine without 32-bit code.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
build64=${QV_BUILD_DIR_X64:-$root/build-x64}
"$root/scripts/install-deps.sh"
# Each step's heading carries the seconds since the start.
step() { echo "== [${SECONDS} s] $*"; }

step "building the 32-bit programs ($build)"
"$root/scripts/build.sh" x86 "$build"
step "the deliverables"
"$root/scripts/check-deliverables.sh" "$build"
step "building the x64 programs ($build64)"
"$root/scripts/build.sh" x64 "$build64"

arches=$("$root/scripts/test-env" --probe | tail -n 1)
[ -n "$arches" ] || { echo "test.sh: this machine runs no Windows program" >&2; exit 1; }

passed=0 failed=0 status=0 first=1
for arch in $arches; do
    dir=$build
    [ "$arch" = x64 ] && dir=$build64
    # The host's own tests (native fuzzing) are the same in every suite.
    extra=()
    [ "$first" = 1 ] || extra=(-LE host)
    first=0
    step "the $arch suite ($dir)"
    # On a loaded machine Wine now and then fails a program that has printed
    # its whole result to end, or a process start (error 1359): a failed test
    # gets one more run, and ctest lists each one that needed it. A test that
    # fails twice fails the suite.
    log=$(mktemp)
    set +e
    (cd "$dir" && "$root/scripts/test-env" --arch "$arch" \
        ctest --output-on-failure --repeat until-pass:2 -j"$(nproc)" "${extra[@]}" "$@") 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    [ "$rc" = 0 ] || status=1
    # "100% tests passed, 0 tests failed out of 62"
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
        f=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
        n=$(echo "$summary" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
        passed=$((passed + n - f))
        failed=$((failed + f))
        echo "== the $arch suite: $summary"
    else
        echo "== the $arch suite ended without a summary (exit code $rc)"
        failed=$((failed + 1))
    fi
    rm -f "$log"
done
step "suites run: $arches"
echo "total: $passed passed, $failed failed"
exit $status
