#!/bin/bash
# Writes the seed inputs of the fuzz targets into OUTDIR/<target>/: the
# shared fixtures, archives made by zip, 7zz and gzip, and the member data
# of those archives in the framing of the single-method targets.
#   make_corpus.sh OUTDIR SHARED_FIXTURES_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shared=$2
stamp="$out/.done"
version=$(cat "$0" "$here"/regressions/*/* | md5sum | cut -d' ' -f1)
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && exit 0
rm -rf "$out"
mkdir -p "$out/archive" "$out/deflate" "$out/zip_legacy" "$out/lha" "$out/work/src/dir"
cd "$out/work"

python3 - <<'PY'
import random
r = random.Random(15)
line = b"The quick brown fox jumps over the lazy dog 0123456789.\n"
open("src/text.txt", "wb").write(line * 40)
open("src/random.bin", "wb").write(r.randbytes(3000))
open("src/runs.bin", "wb").write(b"a" * 5000 + b"b" * 300 + bytes(range(256)) * 4)
open("src/dir/inner.txt", "wb").write(line * 3)
open("src/empty.txt", "wb").write(b"")
PY
(cd src && zip -q -0 -X ../stored.zip text.txt dir dir/inner.txt empty.txt)
(cd src && zip -q -9 -X ../deflated.zip text.txt random.bin runs.bin dir/inner.txt)
(cd src && zip -q -1 -X ../fast.zip text.txt runs.bin)
(cd src && zip -q -0 -X -P secret ../encrypted.zip text.txt)
(cd src && 7zz a -bso0 -bsp0 -tzip -mm=Deflate64 ../deflate64.zip text.txt random.bin runs.bin)
(cd src && 7zz a -bso0 -bsp0 -tzip -mx0 ../7z_stored.zip text.txt dir/inner.txt)
zip -q -0 -X nested.zip deflated.zip
gzip -9 -n -c src/text.txt > text.gz
gzip -1 -c src/runs.bin > runs.gz
# gzip members back to back, zero padding and other bytes behind the trailer
cat text.gz runs.gz > two_members.gz
(cat text.gz; head -c 512 /dev/zero) > padded.gz
(cat text.gz; printf 'trailing') > trailing.gz
python3 - <<'PY'
# Name, comment and the header CRC (flag 0x02) behind them.
import struct, zlib
data = open("src/text.txt", "rb").read()
co = zlib.compressobj(9, zlib.DEFLATED, -15)
head = b"\x1f\x8b\x08\x1a" + struct.pack("<I", 1600000000) + b"\x00\x03" + b"text.txt\0comment\0"
head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
open("hcrc.gz", "wb").write(head + co.compress(data) + co.flush() + struct.pack("<II", zlib.crc32(data), len(data)))
PY
python3 - <<'PY'
# A program stub in front of a ZIP, as self-extracting archives are made.
open("sfx.exe", "wb").write(b"MZ" + bytes(510) + open("deflated.zip", "rb").read())
PY
cp ./*.zip ./*.gz sfx.exe "$out/archive/"

python3 - "$out" "$shared" <<'PY'
import os, struct, sys, zipfile, zlib, hashlib
out, shared = sys.argv[1], sys.argv[2]
limit = 65536

def seed(target, data):
    if len(data) <= limit:
        name = hashlib.sha1(data).hexdigest()[:16]
        open(os.path.join(out, target, name), "wb").write(data)

# Archives from the shared fixtures.
for base, dirs, files in os.walk(shared):
    for f in files:
        path = os.path.join(base, f)
        if f.lower().endswith((".zip", ".lzh", ".lzs", ".exe", ".com", ".lha")):
            seed("archive", open(path, "rb").read())

# Raw Deflate of several producers and levels; byte 0 frames it.
srcs = [open("src/" + n, "rb").read() for n in ("text.txt", "random.bin", "runs.bin", "dir/inner.txt", "empty.txt")]
for data in srcs:
    for level in (0, 1, 6, 9):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        stream = c.compress(data) + c.flush()
        seed("deflate", b"\x00" + stream)
        seed("deflate", b"\x0e" + stream)   # 7-byte pieces

def members(path):
    """(method, flags, size, raw data) of each member of a ZIP."""
    blob = open(path, "rb").read()
    with zipfile.ZipFile(path) as z:
        for info in z.infolist():
            o = info.header_offset
            n, e = struct.unpack("<HH", blob[o + 26:o + 30])
            start = o + 30 + n + e
            yield info.compress_type, info.flag_bits, info.file_size, blob[start:start + info.compress_size]

for method, flags, size, raw in members("deflate64.zip"):
    if method == 9:
        seed("deflate", b"\x01" + raw)
for method, flags, size, raw in members("deflated.zip"):
    if method == 8:
        seed("deflate", b"\x00" + raw)

legacy = os.path.join(shared, "zip-legacy")
for f in sorted(os.listdir(legacy)):
    if f.endswith(".zip"):
        for method, flags, size, raw in members(os.path.join(legacy, f)):
            if method in (1, 6):
                head = (1 if method == 6 else 0) | (flags & 6)
                for extra in (0, 16300):
                    framed = struct.pack("<I", size)[:3] + struct.pack("<H", extra) + raw
                    seed("zip_legacy", bytes([head]) + framed)
                    seed("zip_legacy", bytes([head | 8]) + framed)

# LHA member data, framed for the method target.
order = [b"-lh1-", b"-lh2-", b"-lh3-", b"-lh4-", b"-lh5-", b"-lh6-", b"-lh7-", b"-lzs-", b"-lz5-", b"-lh0-", b"-lz4-"]
def lha_members(blob):
    p = 0
    while p + 22 <= len(blob):
        b = blob[p:p + 26]
        method = b[2:7]
        if method not in order:
            return
        packed, size = struct.unpack("<II", b[7:15])
        level = b[20]
        if level == 0:
            data = p + 2 + b[0]
        elif level == 1:
            data = p + 2 + b[0]
            ext = struct.unpack("<H", blob[data - 2:data])[0]
            while ext:
                data += ext
                packed -= ext
                ext = struct.unpack("<H", blob[data - 2:data])[0]
        elif level == 2:
            data = p + struct.unpack("<H", b[0:2])[0]
        else:
            return
        yield method, size, blob[data:data + packed]
        p = data + packed

for base, dirs, files in os.walk(os.path.join(shared, "lha")):
    for f in files:
        if f.lower().endswith((".lzh", ".lzs")):
            try:
                for method, size, raw in lha_members(open(os.path.join(base, f), "rb").read()):
                    seed("lha", bytes([order.index(method)]) + struct.pack("<I", size)[:3] + raw)
                    if method == b"-lh5-":   # -lh4- codes the same way with a smaller window
                        seed("lha", bytes([3]) + struct.pack("<I", size)[:3] + raw)
            except (struct.error, IndexError):
                pass
PY
rm -rf "$out/work"
# Inputs that once found a fault.
for t in archive deflate zip_legacy lha; do
    if [ -d "$here/regressions/$t" ]; then
        cp "$here/regressions/$t/"* "$out/$t/"
    fi
done
echo "$version" > "$stamp"
for t in archive deflate zip_legacy lha; do
    echo "make_corpus: $t: $(ls "$out/$t" | wc -l) seeds"
done
