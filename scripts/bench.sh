#!/bin/bash
# Runs every benchmark and prints one table: workload, our MB/s, each peer's
# MB/s and the ratio (ours / peer). Figures only: it asserts nothing.
#   scripts/bench.sh [WORKLOAD...]
# Workloads: inflate (raw inflate under Wine and natively: as 32-bit code
# when the 32-bit build is measured), read (Deflate and
# Deflate64 ZIP members through the archive API), legacy (LHA, explode,
# unshrink), container (stored reads), log (multi-process log), install.
# Default: all of them. The 32-bit build (build/) runs where this machine runs
# 32-bit Windows programs, else the x64 build (build-x64/); BENCH_ARCH=x64
# measures the x64 build where both run. The table goes
# to BUILD/bench/bench.csv as well. Each figure is the best of BENCH_ROUNDS
# runs (3); whole processes are timed as whole processes.
set -eu
# copies lines to stderr and the rows among them ("row|...") to the file $1
collect() {
    local l
    while IFS= read -r l; do
        echo "$l" >&2
        case $l in row\|*) echo "$l" >> "$1" ;; esac
    done
}
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${BENCH_ROUNDS:-3}
export BENCH_ROUNDS=$rounds

# --inside: the Wine part, run by the outer call inside scripts/test-env.
if [ "${1:-}" = --inside ]; then
    shift
    build=$1 work=$2 rows=$3
    shift 3
    wr() { "$root/scripts/wine-run" "$@"; }
    # best wall seconds of $rounds runs of a command (output dropped);
    # nothing when the command fails (a peer without that method)
    best() {
        local b= s e t
        for _ in $(seq "$rounds"); do
            s=$(date +%s.%N); "$@" > /dev/null 2>&1 || return 0; e=$(date +%s.%N)
            t=$(echo "$e - $s" | bc)
            if [ -z "$b" ] || [ "$(echo "$t < $b" | bc)" = 1 ]; then b=$t; fi
        done
        echo "$b"
    }
    mbs() { [ -n "$2" ] && echo "scale=1; $1 / 1000000 / $2" | bc || echo failed; }
    for w in "$@"; do
        case $w in
        inflate)
            (cd "$build/archive/tests/decoders" &&
             wr ./inflate_bench.exe "$work/text.corpus" "$work/binary.corpus") | collect "$rows" ;;
        read)
            for m in deflate deflate64; do
                # best first pass (fresh memory, as in a whole process) of $rounds processes
                ours=
                for _ in $(seq "$rounds"); do
                    out=$(cd "$build/archive/tests/decoders" && wr ./inflate_read_bench.exe "$work/$m.zip" member.txt)
                    echo "$out" >&2
                    v=$(echo "$out" | sed -n 's/.*listing and reading together: .*, \([0-9.]*\) MB\/s.*/\1/p')
                    if [ -n "$v" ] && { [ -z "$ours" ] || [ "$(echo "$v > $ours" | bc)" = 1 ]; }; then ours=$v; fi
                done
                size=$(stat -c %s "$work/member.txt")
                t7=$(best 7zz e -so "$work/$m.zip" member.txt)
                row="row|$m member, 50 MiB, list + 10,240-byte reads (API in process vs whole process)|${ours:-0}"
                row="$row|7zz e -so=$(mbs "$size" "$t7")"
                if [ $m = deflate ]; then
                    tu=$(best unzip -p "$work/$m.zip" member.txt)
                    row="$row|unzip -p=$(mbs "$size" "$tu")"
                fi
                echo "$row" >> "$rows"
            done ;;
        legacy)
            bench=$build/archive/tests/legacy_decoders/legacy_decoders_bench.exe
            cd "$work"
            wr "$bench" make-zip "$work" >&2
            for f in bench-lh5-.lzh bench-lh6-.lzh bench-lh7-.lzh bench-lh1-.lzh implode.zip shrink.zip; do
                size=$(wr "$bench" read "$f" | sed -n 's/.*: \([0-9]*\) bytes in.*/\1/p')
                [ -n "$size" ] || continue
                to=$(best "$root/scripts/wine-run" "$bench" read "$f")
                row="row|$f, whole process|$(mbs "$size" "$to")"
                case $f in
                *.lzh) row="$row|lhasa -p=$(mbs "$size" "$(best lhasa -pq "$f")")"
                       row="$row|7zz e -so=$(mbs "$size" "$(best 7zz e -so "$f")")" ;;
                *) row="$row|unzip -p=$(mbs "$size" "$(best unzip -p "$f")")" ;;
                esac
                echo "$row" >> "$rows"
            done ;;
        container)
            out=$(cd "$build/archive/tests/container" &&
                  wr ./container_bench.exe "$work/stored.zip" "$work/nested.zip")
            echo "$out" >&2
            # best of the rounds for each line
            pick() { echo "$out" | grep "^$1 " | awk '{print $(NF-6)}' | sort -g | tail -1; }
            echo "row|members of a stored ZIP, 10,240-byte reads|$(pick 'members of the stored zip')|ReadFile=$(pick 'plain ReadFile, stored zip')" >> "$rows"
            echo "row|members of a ZIP stored in a ZIP|$(pick 'members of the zip in a zip')|ReadFile=$(pick 'plain ReadFile, nested zip')" >> "$rows"
            # the member CRC check: reads with it against reads without it
            # (ratio = the share of the speed kept), also by the slower ways
            # where the processor has a faster one; and CRC-32 alone by each way
            off="check off=$(pick 'stored members, check off')"
            echo "row|members of a stored ZIP, CRC check on vs off|$(pick 'stored members, check on')|$off" >> "$rows"
            for way in '128-bit carry-less' table; do
                v=$(pick "stored members, check by $way")
                [ -z "$v" ] || echo "row|members of a stored ZIP, CRC check by $way vs off|$v|$off" >> "$rows"
            done
            table="table=$(pick 'CRC-32 by table')"
            for way in '256-bit carry-less' '128-bit carry-less'; do
                v=$(pick "CRC-32 by $way")
                [ -z "$v" ] || echo "row|CRC-32 of 10,240-byte pieces in cache, $way vs table|$v|$table" >> "$rows"
            done
            ;;
        log)
            out=$(cd "$build/logging/tests" && wr ./logging_bench.exe 5000)
            echo "$out" >&2
            # lines/s, not MB/s: the one figure without a peer
            p=$(echo "$out" | grep '4 processes' | head -1 | awk '{print $3}')
            echo "row|multi-process log, 4 processes (lines/s, no peer)|$p" >> "$rows" ;;
        install)
            python3 "$root/tovrin/bench/install_bench.py" "$build" | collect "$rows" ;;
        esac
    done
    exit 0
fi

workloads=("$@")
[ ${#workloads[@]} -gt 0 ] || workloads=(inflate read legacy container log install)
has() { local w; for w in "${workloads[@]}"; do [ "$w" = "$1" ] && return 0; done; return 1; }

"$root/scripts/install-deps.sh"
if [ "${BENCH_ARCH:-}" = x64 ]; then
    arch=x64 build=$root/build-x64
elif "$root/scripts/test-env" --probe 2>/dev/null | tail -1 | grep -qw x86; then
    arch=x86 build=$root/build
else
    arch=x64 build=$root/build-x64
fi
echo "== bench: the $arch build ($build), best of $rounds" >&2
targets=()
has inflate && targets+=(inflate_bench)
has read && targets+=(inflate_read_bench)
has legacy && targets+=(legacy_decoders_bench)
has container && targets+=(container_bench)
has log && targets+=(logging_bench)
has install && targets+=(tovrin_32 qvclm launcher_bench_package)
QV_JOBS=${QV_JOBS:-4} "$root/scripts/build.sh" $arch "$build" --target "${targets[@]}" >&2

out=$build/bench
mkdir -p "$out"
work=$(mktemp -d /tmp/qvbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
rows=$work/rows
: > "$rows"

# inputs: 48 MB of text and of binary code from this machine
size=$((48 * 1000 * 1000))
find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $size > "$work/text.corpus"
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | LC_ALL=C sort | xargs cat 2>/dev/null |
    head -c $size > "$work/binary.corpus"
if has read; then
    find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $((50 << 20)) > "$work/member.txt"
    (cd "$work" && zip -q -6 deflate.zip member.txt && 7zz a -bd -tzip -mm=Deflate64 deflate64.zip member.txt > /dev/null)
fi
if has legacy; then
    bash "$root/testing/lha-archives/gen.sh" "$work" bench $((16 << 20)) -lh1- -lh5- -lh6- -lh7- >&2
fi
if has container; then
    (cd "$work" && zip -q -0 stored.zip text.corpus binary.corpus && zip -q -0 nested.zip stored.zip)
fi

# natively: our decoder compiled for the host beside the host's zlib and
# libdeflate; for the 32-bit build as 32-bit code (-m32, the code generation
# of the i686 build: gcc, -march=pentiumpro -O3, no position-independent
# code, which would take a register) beside their 32-bit builds
if has inflate; then
    native=$out/native_inflate_bench
    if [ $arch = x86 ]; then
        need=()
        for p in libc6-dev-i386 lib32stdc++-12-dev zlib1g-dev:i386 libdeflate-dev:i386; do
            dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
        done
        if [ ${#need[@]} -gt 0 ]; then
            echo "bench: installing ${need[*]}" >&2
            dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
            apt-get update -qq >&2
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
        fi
        native_cxx=(g++ -m32 -march=pentiumpro -O3 -fno-pie -no-pie)
    else
        native_cxx=(clang++ -O2)
    fi
    "${native_cxx[@]}" -std=c++17 -I"$root/archive/src" -I"$root/archive/fuzz/compat" \
        -I"$root/archive/tests/decoders" \
        "$root/archive/tests/decoders/native_inflate_bench.cpp" "$root/archive/src/decoders/inflate.cpp" \
        "$root/archive/tests/decoders/plain_table_pool.cpp" -lz -ldeflate -o "$native"
    echo "== native rows: ${native_cxx[*]} ($(file -b "$native" | cut -d, -f1-2))" >&2
    if [ $arch = x86 ]; then
        "$native" "$work/text.corpus" "$work/binary.corpus" | sed 's/(native)/(native -m32)/' | collect "$rows"
    else
        "$native" "$work/text.corpus" "$work/binary.corpus" | collect "$rows"
    fi
fi

wine_workloads=()
for w in "${workloads[@]}"; do
    [ "$w" = native ] || wine_workloads+=("$w")
done
"$root/scripts/test-env" --arch $arch bash "$0" --inside "$build" "$work" "$rows" "${wine_workloads[@]}" >&2 || true

# the table, on stdout and as CSV
python3 - "$rows" "$out/bench.csv" "$arch" <<'EOF'
import csv, sys
rows, path, arch = sys.argv[1], sys.argv[2], sys.argv[3]
table = []
for line in open(rows):
    f = line.rstrip("\n").split("|")[1:]
    if len(f) < 2:
        continue
    try:
        ours = float(f[1] or 0)
    except ValueError:
        ours = 0.0
    peers = [p.split("=", 1) for p in f[2:]] or [["", ""]]
    for name, value in peers:
        try:
            v = float(value) if value else 0.0
        except ValueError:
            v = 0.0   # "failed": the peer could not do it
        ratio = "%.2f" % (ours / v) if v else ""
        table.append([f[0], "%.1f" % ours, name, "%.1f" % v if v else value, ratio])
head = ["workload", "ours MB/s", "peer", "peer MB/s", "ratio"]
with open(path, "w", newline="") as out:
    w = csv.writer(out)
    w.writerow(head)
    w.writerows(table)
widths = [max(len(r[i]) for r in table + [head]) for i in range(5)]
print("benchmark figures (%s build), ratio = ours / peer" % arch)
for r in [head] + table:
    print("  ".join(c.ljust(widths[i]) if i in (0, 2) else c.rjust(widths[i]) for i, c in enumerate(r)))
print("csv: %s" % path)
EOF
