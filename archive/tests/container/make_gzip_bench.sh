#!/bin/bash
# Writes the inputs of gzip_bench into $1: gzip files of about 150 MB and
# 200 MB (word text that deflates to about 42%, made by pigz), the 150 MB one
# followed by 4 KiB of zero padding, and a package holding the 150 MB file as
# a stored member. Usage: make_gzip_bench.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
python3 - <<'EOF'
import random
r = random.Random(35)
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(3000)]
lines, n = [], 0
while n < 40_000_000:
    line = b" ".join(r.choices(words, k=12)) + b"\n"
    lines.append(line)
    n += len(line)
open("words40m.txt", "wb").write(b"".join(lines))
EOF
# The window is 32 KiB: repeating the text does not make it deflate better.
for copies in 9 12; do
    for _ in $(seq $copies); do cat words40m.txt; done | pigz -p 2 -6 -n > big$copies.gz
done
mv big9.gz big150.gz
mv big12.gz big200.gz
cp big150.gz big150_padded.gz && head -c 4096 /dev/zero >> big150_padded.gz
rm -f package_gz.zip
python3 -c 'import zipfile; zipfile.ZipFile("package_gz.zip", "w", zipfile.ZIP_STORED).write("big150.gz", "data/big150.gz")'
rm words40m.txt
ls -l big150.gz big200.gz big150_padded.gz package_gz.zip
