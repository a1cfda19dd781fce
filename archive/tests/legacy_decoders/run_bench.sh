#!/bin/bash
# Decoder speed beside lhasa and unzip (figures only).
#   run_bench.sh BUILD_DIR [SIZE_MB]
# Makes LHA archives (-lh1-, -lh5-, -lh7-) with the Java LHA library and the
# implode/shrink ZIPs with the bench program, then times whole processes:
# lhasa -p / unzip -p (native) and the bench program under Wine, which also
# prints its own in-process figure.
set -e
build=$(cd "$1" && pwd)
size=$(( ${2:-16} * 1048576 ))
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=$build/decoder-bench
mkdir -p "$out"
bash "$root/testing/lha-archives/gen.sh" "$out" bench "$size" -lh1- -lh5- -lh7-
bench=$build/archive/tests/legacy_decoders/legacy_decoders_bench.exe
wine_run() { "$root/scripts/wine-run" "$@"; }
export WINEDEBUG=-all
"$root/scripts/test-env" bash -c "
set -e
cd '$out'
'$root/scripts/wine-run' '$bench' make-zip '$out'
for f in bench-lh1-.lzh bench-lh5-.lzh bench-lh7-.lzh; do
    s=\$(date +%s.%N); lhasa -pq \$f > /dev/null; e=\$(date +%s.%N)
    echo \"lhasa -p \$f: \$(echo \"\$e - \$s\" | bc) s (whole process)\"
    s=\$(date +%s.%N); '$root/scripts/wine-run' '$bench' read \$f; e=\$(date +%s.%N)
    echo \"  ours under Wine: \$(echo \"\$e - \$s\" | bc) s (whole process)\"
done
for f in implode.zip shrink.zip; do
    s=\$(date +%s.%N); unzip -p \$f > /dev/null; e=\$(date +%s.%N)
    echo \"unzip -p \$f: \$(echo \"\$e - \$s\" | bc) s (whole process)\"
    s=\$(date +%s.%N); '$root/scripts/wine-run' '$bench' read \$f; e=\$(date +%s.%N)
    echo \"  ours under Wine: \$(echo \"\$e - \$s\" | bc) s (whole process)\"
done
"
