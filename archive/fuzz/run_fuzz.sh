#!/bin/bash
# Builds the host fuzzing build and runs its targets for a bounded time.
#   run_fuzz.sh build DIR FIXTURES      configure and build into DIR, make the seeds
#   run_fuzz.sh run DIR TARGET SECONDS  fuzz one target (archive, deflate,
#                                       zip_legacy, lha); fails on any finding
# The working corpus DIR/corpus/TARGET grows from run to run; findings go to
# DIR/findings/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1
dir=$2

case "$mode" in
build)
    fixtures=$3
    cmake -S "$here" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build "$dir" -j4
    "$here/make_corpus.sh" "$dir/seeds" "$fixtures"
    ;;
run)
    target=$3
    seconds=$4
    case "$target" in
    deflate|zip_legacy) max_len=16384 ;;
    *) max_len=65536 ;;
    esac
    mkdir -p "$dir/corpus/$target" "$dir/findings"
    log="$dir/findings/$target.log"
    status=0
    # One process; any finding (crash, sanitizer report, leak, memory, an
    # input slower than -timeout) ends the run and fails it. The timeout is
    # generous: the listing decodes up to 100 MiB per entry, so that a small
    # archive can take seconds under the sanitizers.
    "$dir/fuzz_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=120 \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$dir/findings/$target-" \
        "$dir/corpus/$target" "$dir/seeds/$target" >"$log" 2>&1 || status=$?
    grep -E '^#[0-9]+ +DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
    if [ $status -ne 0 ]; then
        grep -E -A30 'ERROR:|^qvfuzz: ' "$log" | head -60
        echo "fuzz $target: FOUND a failure (exit $status); see $log and $dir/findings/"
        exit 1
    fi
    echo "fuzz $target: clean for $seconds s"
    ;;
*)
    echo "usage: run_fuzz.sh build DIR FIXTURES | run DIR TARGET SECONDS" >&2
    exit 2
    ;;
esac
