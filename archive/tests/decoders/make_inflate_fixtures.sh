#!/bin/bash
# Makes Deflate and Deflate64 streams with the producers on this machine
# (7zz, zip, gzip, pigz) and extracts their raw streams for the inflate test:
#   make_inflate_fixtures.sh OUTDIR
# OUTDIR/manifest lists "method raw-file expected-file" per stream.
set -euo pipefail
out=$1
rm -rf "$out"
mkdir -p "$out/src"
cd "$out"

python3 - <<'PY'
import random
r = random.Random(4711)
words = [''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(2, 10))) for _ in range(500)]
def text(n):
    parts, size = [], 0
    while size < n:
        w = words[int(r.random() ** 2 * 500)]
        parts.append(w + (' ' if r.random() < 0.9 else '\n'))
        size += len(parts[-1])
    return ''.join(parts).encode()[:n]
def far_repeats(n):
    # pieces repeated 33..64 KiB back, with long runs: Deflate64 distances and lengths
    out = bytearray(r.randbytes(70000))
    while len(out) < n:
        d = r.randint(33000, 65536)
        ln = r.choice([r.randint(3, 300), r.randint(300, 70000)])
        for _ in range(ln):
            out.append(out[-d])
        out += r.randbytes(r.randint(1, 50))
    return bytes(out[:n])
def binary(n):
    out = bytearray()
    c = 0
    while len(out) < n:
        c += r.randint(0, 9)
        out += c.to_bytes(4, 'little') + bytes([r.randint(0, 15), 0])
    return bytes(out[:n])
files = {
    'empty.txt': b'',
    'one.txt': b'x',
    'text.txt': text(3_000_000),
    'far.bin': far_repeats(2_500_000),
    'zeros.bin': bytes(300_000),
    'binary.bin': binary(1_500_000),
    'random.bin': r.randbytes(200_000),
    'small.txt': text(5000),
}
for name, data in files.items():
    open('src/' + name, 'wb').write(data)

# Large members: slices of a text and a binary base, shuffled, so that
# matches reach far back.
import os
os.makedirs('big', exist_ok=True)
base = text(2_000_000) + binary(1_000_000)
def big(name, n):
    out = bytearray()
    while len(out) < n:
        at = r.randrange(len(base) - 70000)
        out += base[at:at + r.randint(1000, 70000)]
    open('big/' + name, 'wb').write(bytes(out[:n]))
big('m1.bin', 1 << 20)
big('m10p1.bin', (10 << 20) + 1)
big('m40.bin', 40 << 20)
# 24 MiB of 64 KiB runs: deflate blocks that each make several MiB.
runs = bytearray()
while len(runs) < 24 << 20:
    runs += bytes([r.randrange(256)]) * 65536
open('big/runs.bin', 'wb').write(bytes(runs))
PY

names=(empty.txt one.txt text.txt far.bin zeros.bin binary.bin random.bin small.txt)
( cd src
  7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=9 ../d64-mx9.zip "${names[@]}"
  7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=1 ../d64-mx1.zip "${names[@]}"
  7zz a -bd -bso0 -tzip -mm=Deflate -mx=9 ../d-7z.zip "${names[@]}"
  zip -q -9 ../zip9.zip "${names[@]}"
  zip -q -1 ../zip1.zip "${names[@]}"
  gzip -9 -n -c text.txt > ../text-gzip.gz
  pigz -6 -c binary.bin > ../binary-pigz.gz
  pigz -11 -c small.txt > ../small-zopfli.gz
)
( cd big
  zip -q -6 ../big-deflate.zip m1.bin m10p1.bin m40.bin
  zip -q -9 ../big-runs.zip runs.bin
  7zz a -bd -bso0 -tzip -mm=Deflate64 -mx=5 ../big-deflate64.zip m1.bin m10p1.bin m40.bin
)

python3 - <<'PY'
import zipfile, struct, glob, os
lines = []
def emit(tag, method, raw, data):
    open(tag + '.raw', 'wb').write(raw)
    open(tag + '.out', 'wb').write(data)
    lines.append('%d %s.raw %s.out' % (method, tag, tag))
for z in sorted(glob.glob('*.zip')):
    if z.startswith('big-'):
        continue
    blob = open(z, 'rb').read()
    with zipfile.ZipFile(z) as f:
        for info in f.infolist():
            if info.compress_type not in (8, 9):
                continue
            off = info.header_offset
            n, m = struct.unpack('<HH', blob[off + 26:off + 30])
            start = off + 30 + n + m
            raw = blob[start:start + info.compress_size]
            data = open('src/' + info.filename, 'rb').read()
            emit('%s-%s' % (z[:-4], info.filename), info.compress_type, raw, data)
for g in sorted(glob.glob('*.gz')):
    blob = open(g, 'rb').read()
    flags = blob[3]
    pos = 10
    if flags & 4:
        pos += 2 + struct.unpack('<H', blob[pos:pos + 2])[0]
    for bit in (8, 16):
        if flags & bit:
            pos = blob.index(b'\0', pos) + 1
    if flags & 2:
        pos += 2
    src = {'text-gzip': 'text.txt', 'binary-pigz': 'binary.bin', 'small-zopfli': 'small.txt'}[g[:-3]]
    emit(g[:-3], 8, blob[pos:-8], open('src/' + src, 'rb').read())
open('manifest', 'w').write('\n'.join(lines) + '\n')

# A deflated empty member, and a member whose last code ends the data with
# fewer bits than a table lookup reads (hand-built ZIP records).
import zlib
def zip_raw(path, members):
    out, central = bytearray(), bytearray()
    for name, method, raw, data in members:
        crc = zlib.crc32(data)
        n = name.encode()
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, method, 0, 0x21, crc,
                               len(raw), len(data), len(n), 0, 0, 0, 0, 0, len(out)) + n
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(raw), len(data),
                           len(n), 0) + n + raw
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), len(out), 0)
    open(path, 'wb').write(bytes(out + central + end))
short = bytes([0xed, 0xc1, 0x31, 0x0d, 0x00, 0x00, 0x00, 0xc3, 0xa0, 0x64,
               0xfe, 0x45, 0xd7, 0xc5, 0x2e, 0x60, 0x00, 0x00, 0xc0, 0x5b])
zip_raw('crafted.zip', [('empty.txt', 8, b'\x03\x00', b''),
                        ('short-end.bin', 8, short, zlib.decompress(short, -15)),
                        ('after.txt', 8, short, zlib.decompress(short, -15))])
PY

# What unzip makes of every ZIP member, and gzip of every gzip file.
for z in *.zip; do
    mkdir -p "oracle/$z"
    unzip -Z1 "$z" | while IFS= read -r m; do
        case "$m" in */) continue ;; esac
        unzip -p "$z" "$m" > "oracle/$z/$m"
    done
done
for g in *.gz; do gzip -dc "$g" > "oracle/$g"; done

# No oracle for this one: a Deflate64 entry recorded as 1000 bytes whose one
# fixed block holds 65536 matches of 65538 bytes (4 GiB of output).
python3 - <<'PY'
import struct
bits, n = 0, 0
out = bytearray()
def put(v, k):
    global bits, n
    bits |= v << n
    n += k
    while n >= 8:
        out.append(bits & 0xFF)
        bits >>= 8
        n -= 8
def code(c, k):   # Huffman codes go most significant bit first
    put(int(format(c, '0%db' % k)[::-1], 2), k)
put(1, 1); put(1, 2)                  # final, fixed
code(0x30 + ord('a'), 8)              # literal 'a'
for _ in range(65536):
    code(0xC0 + 5, 8)                 # length symbol 285
    put(0xFFFF, 16)                   # Deflate64: 3 + 65535
    code(0, 5)                        # distance 1
code(0, 7)                            # end of block
put(0, 7)
raw = bytes(out)
name = b'bomb.bin'
local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 21, 0, 9, 0, 0x21, 0, len(raw), 1000, len(name), 0) + name
central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 21, 21, 0, 9, 0, 0x21, 0, len(raw), 1000,
                      len(name), 0, 0, 0, 0, 0, 0) + name
data = local + raw
end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), len(data), 0)
open('bomb64.zip', 'wb').write(data + central + end)
PY
echo "inflate fixtures: $(wc -l < manifest) streams in $out"
