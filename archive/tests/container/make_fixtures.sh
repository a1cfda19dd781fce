#!/bin/bash
# Writes the archives that the container tests read into $1, using the real
# producers (zip, python zipfile, 7zz, jar, gzip), plus a few crafted files
# that no tool makes, and the oracle listings of the shared LHA archives
# (lhasa). Usage: make_fixtures.sh OUTDIR SHARED_FIXTURES_DIR
set -euo pipefail
out=$1
shared=$2
stamp="$out/.done"
here=$(cd "$(dirname "$0")" && pwd)
version=$(cat "$0" "$here/make_zip64.py" | md5sum | cut -d' ' -f1)
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && exit 0
rm -rf "$out"
mkdir -p "$out/src/dir" "$out/lha_x"
cd "$out"

# Inputs: fixed pseudo-random contents of the sizes that matter.
python3 - <<'EOF'
import random
r = random.Random(20261216)
def put(name, n, text=False):
    with open("src/" + name, "wb") as f:
        if text:
            line = b"The quick brown fox jumps over the lazy dog 0123456789.\n"
            f.write((line * (n // len(line) + 1))[:n])
        else:
            f.write(r.randbytes(n))
put("empty.txt", 0)
put("one.bin", 1)
put("small.txt", 100, True)
put("mid.bin", 70000)
put("big10m.bin", 10485760)
put("big10m1.bin", 10485761)
put("dir/inner.txt", 5000, True)
# Compressible text of many deflate blocks, larger than the whole-member buffer.
words = [bytes(r.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(3000)]
def text(name, n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(r.choice(words) for _ in range(12)) + b"\n"
    open("src/" + name, "wb").write(bytes(out[:n]))
text("text1m.txt", 1000000)
text("text12m.txt", 12582912 + 77)
EOF
touch -d '2021-03-04 05:06:08' src/small.txt

(cd src && zip -q -0 -X ../zip_stored.zip empty.txt one.bin small.txt mid.bin big10m.bin big10m1.bin dir dir/inner.txt)
(cd src && zip -q -9 -X ../zip_deflated.zip small.txt mid.bin dir/inner.txt)
(cd src && 7zz a -bso0 -bsp0 -tzip -mx0 ../7z_stored.zip small.txt mid.bin dir/inner.txt)
(cd src && 7zz a -bso0 -bsp0 -tzip -mm=Deflate64 ../7z_deflate64.zip small.txt mid.bin dir/inner.txt text1m.txt)
(cd src && zip -q -6 -X ../deflated_big.zip text12m.txt text1m.txt)
(cd src && 7zz a -bso0 -bsp0 -tzip -mm=BZip2 ../7z_bzip2.zip dir/inner.txt)
(cd src && jar --create --no-compress --file ../jar_stored.jar small.txt mid.bin)
(cd src && zip -q -0 -X -P secret ../encrypted.zip small.txt)
(cd src && zip -q -0 -X ../inner.zip small.txt mid.bin)
zip -q -0 -X bench_nested.zip zip_stored.zip

# Self-extracting programs: a program followed by a ZIP, offsets as written
# (relative to the ZIP) and adjusted by zip -A (absolute).
python3 - <<'EOF'
import random
r = random.Random(7)
stub = b"MZ" + r.randbytes(4998)
z = open("inner.zip", "rb").read()
open("sfx_plain.exe", "wb").write(stub + z)
open("sfx_adjusted.exe", "wb").write(stub + z)
EOF
zip -q -A sfx_adjusted.exe

python3 - "$shared" <<'EOF'
import struct, sys, zipfile, zlib, os
shared = sys.argv[1]

# Python's zipfile: stored members, a 300-byte name, a folder entry.
with zipfile.ZipFile("py_stored.zip", "w", zipfile.ZIP_STORED) as z:
    z.write("src/small.txt", "small.txt")
    z.write("src/mid.bin", "nested/mid.bin")
    z.writestr("L" * 300, b"long name member")
    z.writestr(zipfile.ZipInfo("folder/"), b"")
with zipfile.ZipFile("py_deflated.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write("src/small.txt", "small.txt")
# Deflated members of exactly the whole-member buffer's size and one more.
with zipfile.ZipFile("deflated_10m.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.write("src/big10m.bin", "big10m.bin")
    z.write("src/big10m1.bin", "big10m1.bin")

# A stored member written to a stream: sizes in a data descriptor.
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): pass
    def seekable(self): return False
    def tell(self): raise OSError
with open("descriptor.zip", "wb") as f:
    with zipfile.ZipFile(Stream(f), "w", zipfile.ZIP_STORED) as z:
        z.writestr("streamed.txt", b"streamed member" * 10)

def patch_central(path, field_offset, value, fmt="<I"):
    data = bytearray(open(path, "rb").read())
    at = data.rfind(b"PK\x01\x02")
    struct.pack_into(fmt, data, at + field_offset, value)
    open(path, "wb").write(bytes(data))

# Central size smaller than the stored data: listed with the packed size.
with zipfile.ZipFile("sizefix.zip", "w", zipfile.ZIP_STORED) as z:
    z.writestr("short.bin", b"x" * 1000)
patch_central("sizefix.zip", 24, 600)

# A deflated entry recorded smaller than it decodes to: listed with the
# decoded size (or, with sizes as recorded, opened with it).
with zipfile.ZipFile("deflated_sizefix.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("sizefix_a.txt", b"before " * 300)
    z.writestr("sizefix_short.bin", bytes(range(256)) * 20)
    z.writestr("sizefix_b.txt", b"after " * 400)
data = bytearray(open("deflated_sizefix.zip", "rb").read())
at = data.find(b"PK\x01\x02", data.find(b"PK\x01\x02") + 4)
struct.pack_into("<I", data, at + 24, 600)
open("deflated_sizefix.zip", "wb").write(bytes(data))

# A deflated entry of 100 MiB and more keeps its recorded size.
with zipfile.ZipFile("huge.zip", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    with z.open("zeros.bin", "w", force_zip64=False) as w:
        block = bytes(1 << 20)
        for _ in range(101):
            w.write(block)
import shutil
shutil.copy("huge.zip", "huge_small.zip")
patch_central("huge.zip", 24, 104857600 + 123)
# Recorded as 1000 bytes, decodes to 101 MiB: the listing pass gives up.
patch_central("huge_small.zip", 24, 1000)

# ZIP identification limits: total size, comment length, the end record
# across a 16 KiB block boundary, multi-disk parts, no members, a cut end.
def one_member_zip(name, data, comment=b""):
    local = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 10, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                                          len(data), len(name), 0) + name + data
    central = b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 10, 0, 0, 0, 0x21, zlib.crc32(data), len(data),
                                            len(data), len(name), 0, 0, 0, 0, 0x20, 0) + name
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local), len(comment)) + comment
    return local + central + end
open("size99.zip", "wb").write(one_member_zip(b"", b"x"))
open("size100.zip", "wb").write(one_member_zip(b"n", b""))   # a member is opened by its name
open("comment65535.zip", "wb").write(one_member_zip(b"c.txt", b"comment", bytes(65535)))
for tail in (16381, 16382, 16383):
    # local 30 + 1 + d, central 46 + 1: the end record starts at 16384 + tail
    d = 16384 + tail - 78
    open("boundary_%d.zip" % tail, "wb").write(one_member_zip(b"b", bytes(d)))
part = bytearray(one_member_zip(b"p.txt", b"part of a set" * 10))
struct.pack_into("<H", part, len(part) - 18, 1)
open("multidisk.zip", "wb").write(bytes(part))
open("nomembers.zip", "wb").write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 0, 0, 0, 0, 100) + bytes(100))
open("cutend.zip", "wb").write(one_member_zip(b"c.txt", b"cut" * 40)[:-5])

# A ZIP stored inside a ZIP, with a gzip and an LHA archive beside it.
def gzip_stored(name, payload, extra=b"", comment=None, fname=None):
    flags = 0
    head = b""
    if extra:
        flags |= 4
        head += struct.pack("<H", len(extra)) + extra
    if fname is not None:
        flags |= 8
        head += fname + b"\0"
    if comment is not None:
        flags |= 16
        head += comment + b"\0"
    data = b"\x1f\x8b" + bytes([0, flags]) + struct.pack("<I", 1600000000) + b"\0\x03" + head
    data += payload + struct.pack("<II", zlib.crc32(payload), len(payload))
    open(name, "wb").write(data)
    return data

mid = open("src/mid.bin", "rb").read()
gzip_stored("stored.gz", mid, extra=bytes(range(256)) * 8, comment=b"a comment", fname=b"stored.bin")
gzip_stored("noname.gz", b"no name here")
lha = os.path.join(shared, "lha", "lha213", "lh0.lzh")
with zipfile.ZipFile("nested.zip", "w", zipfile.ZIP_STORED) as z:
    z.write("inner.zip", "inner.zip")
    z.write("stored.gz", "deep/stored.gz")
    z.write(lha, "lh0.lzh")
    z.write("src/small.txt", "small.txt")

# LHA headers that no archiver writes: level-0 tails of every shape,
# trailing bytes, Unix folders and links, level-1 folder headers.
def lha0(name, data, tail, method=b"-lh0-", attr=0x20):
    body = method + struct.pack("<IIIBB", len(data), len(data), 0x52345678, attr, 0)
    body += bytes([len(name)]) + name + tail
    return bytes([len(body), sum(body) & 0xFF]) + body + data

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc

payload = b"level zero member data " * 3
c = struct.pack("<H", crc16(payload))
unix = c + b"U\0" + struct.pack("<IHHH", 1600000000, 0x81A4, 1000, 1000)
shapes = {
    "h0_d20.lzh": b"",
    "h0_d22.lzh": c,
    "h0_d24.lzh": c + b"M\0",
    "h0_d34.lzh": unix,
    "h0_d36.lzh": unix + b"\xAA\xBB",
}
for fname, tail in shapes.items():
    open(fname, "wb").write(lha0(b"member.txt", payload, tail) + b"\0")
for fname, tail in (("h0_d21.lzh", c[:1]), ("h0_d23.lzh", c + b"M")):
    open(fname, "wb").write(lha0(b"member.txt", payload, tail) + b"\0")
two = (lha0(b"first.txt", b"first data", struct.pack("<H", crc16(b"first data"))) +
       lha0(b"second.txt", b"second", struct.pack("<H", crc16(b"second"))))
open("trail_1.lzh", "wb").write(two + b"\0")
open("trail_21.lzh", "wb").write(two + bytes(21))
open("trail_22.lzh", "wb").write(two + bytes(22))
open("short_10.lzh", "wb").write(lha0(b"x", b"", b"")[:10])
open("short_6.lzh", "wb").write(lha0(b"x", b"", b"")[:6])

def lha2(name, data, osid, exts, method=b"-lh0-", attr=0x20):
    ext = b""
    for t, d in exts:
        ext += struct.pack("<H", 3 + len(d)) + bytes([t]) + d
    ext += b"\0\0"
    first, rest = ext[:2], ext[2:]
    fixed = method + struct.pack("<IIIBB", len(data), len(data), 1600000000, attr, 2)
    fixed += struct.pack("<H", crc16(data)) + osid + first
    total = 2 + len(fixed) + len(rest)
    return struct.pack("<H", total) + fixed + rest + data

mode = lambda m: struct.pack("<H", m)
entries = [
    lha2(b"", b"", b"U", [(2, b"folder\xff"), (0x50, mode(0x41ED))], method=b"-lhd-"),
    lha2(b"plain.txt", b"plain", b"U", [(1, b"plain.txt"), (2, b"folder\xff"), (0x50, mode(0x81A4))]),
    lha2(b"", b"", b"U", [(1, b"link|plain.txt"), (0x50, mode(0xA1FF))]),
    lha2(b"", b"dirbit", b"U", [(1, b"modedir.txt"), (0x50, mode(0x41ED))]),
    lha2(b"", b"fifo", b"U", [(1, b"fifo"), (0x50, mode(0x11A4))]),
    lha2(b"", b"odd", b"M", [(1, b"odd.txt")], method=b"-lhx-"),
]
open("unix_l2.lzh", "wb").write(b"".join(entries) + b"\0")

# Two long compressed members in one archive (read in turn): two archives
# joined, the second member renamed.
first = open(os.path.join(shared, "lha", "lha_unix114i", "lh6_long.lzh"), "rb").read()
second = bytearray(open(os.path.join(shared, "lha", "lha_unix114i", "lh7_long.lzh"), "rb").read())
assert first[-1] == 0 and second[22:22 + second[21]] == b"long.txt"
second[22:30] = b"LONG.TXT"
second[1] = sum(second[2:2 + second[0]]) & 0xFF
open("two_long.lzh", "wb").write(first[:-1] + bytes(second))

def lha1(name, data, osid, exts):
    ext = b""
    for t, d in exts:
        ext += struct.pack("<H", 3 + len(d)) + bytes([t]) + d
    ext += b"\0\0"
    body = b"-lh0-" + struct.pack("<IIIBB", len(data) + len(ext) - 2, len(data), 0x52345678, 0x20, 1)
    body += bytes([len(name)]) + name + struct.pack("<H", crc16(data)) + osid + ext[:2]
    return bytes([len(body), sum(body) & 0xFF]) + body + ext[2:] + data
open("l1_dir.lzh", "wb").write(lha1(b"file.txt", b"in a folder", b"M",
                                    [(2, b"top\\mid/low\xff")]) + b"\0")
# Forms of other LHA writers: level-2 headers whose size counts a padding
# byte behind the chain, level-0 headers of other systems with their own
# extension, folder entries whatever their system and attribute byte,
# padding behind the end byte, Macintosh names below a folder header.
def lha2pad(name, data, osid=b"U"):
    whole = bytearray(lha2(b"", data, osid, [(1, name)]))
    total = struct.unpack_from("<H", whole)[0]
    struct.pack_into("<H", whole, 0, total + 1)
    return bytes(whole[:total]) + b"\0" + data
open("l2_pad.lzh", "wb").write(lha2pad(b"first.txt", b"first member, behind a padded header") +
                               lha2pad(b"second.txt", b"second member") + b"\0")
os9 = lha0(b"os9.txt", payload, c + b"9\1" + struct.pack("<IHHH", 0x12345678, 0x0003, 5, 6))
open("h0_os9.lzh", "wb").write(os9 + b"\0")
open("folders.lzh", "wb").write(
    lha0(b"docs\\", b"", struct.pack("<H", 0) + b"M\0", method=b"-lhd-") +
    lha2(b"", b"", b"M", [(2, b"pics\xff")], method=b"-lhd-") +
    lha2(b"", b"odd", b"M", [(1, b"odd.bin")], method=b"-lh9-") +
    lha0(b"docs\\readme.txt", b"read me", struct.pack("<H", crc16(b"read me")) + b"M\0") + b"\0")
open("trail_pad.lzh", "wb").write(two + b"\0" + b"\x1a" * 127 + bytes(3968))
mac = b"mac member"
open("mac_l2.lzh", "wb").write(lha2(b"", mac, b"m", [(1, b"file/x.txt"), (2, b"top\xffsub\xff")]) +
                               lha1(b"disk:notes", b"notes", b"m", []) + b"\0")

# A ZIP whose second local header is damaged.
with zipfile.ZipFile("badlocal.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.write("src/small.txt", "one.txt")
    z.write("src/dir/inner.txt", "two.txt")
    z.write("src/mid.bin", "three.bin")
data = bytearray(open("badlocal.zip", "rb").read())
second = data.find(b"PK\x03\x04", 4)
data[second:second + 4] = b"XX\x03\x04"
open("badlocal.zip", "wb").write(bytes(data))
EOF

# gzip from the real tool, with and without a stored name.
cp src/small.txt named.txt && gzip -9 -f named.txt
gzip -n -c src/mid.bin > data.tar.gz
gzip -n -c src/small.txt > backup.TGZ
gzip -n -c src/small.txt > README
gzip -c src/empty.txt > emptyname.gz

# Members whose data disagree with what their records say: stored CRCs or
# sizes edited, data bytes flipped, gzip files with more than one member or
# bytes behind the trailer. The originals read right (unzip -t, gzip -t).
cp src/small.txt crc.txt && gzip -9 -n -c crc.txt > crc_ok.gz && rm crc.txt
gzip -n -c src/mid.bin > two1.gz
gzip -n -c src/small.txt > two2.gz
cat two1.gz two2.gz > two_members.gz
rm two1.gz two2.gz
(cd src && zip -q -0 -X ../crc_stored.zip small.txt mid.bin)
(cd src && zip -q -9 -X ../crc_deflated.zip mid.bin small.txt)
python3 - "$shared" <<'EOF'
import struct, sys, zlib
shared = sys.argv[1]
def edit(data, at, fmt, fn):
    (v,) = struct.unpack_from(fmt, data, at)
    struct.pack_into(fmt, data, at, fn(v))
def central(data, name):
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        n = struct.unpack_from("<H", data, at + 28)[0]
        if data[at + 46:at + 46 + n] == name:
            return at
        at = data.find(b"PK\x01\x02", at + 4)
    raise SystemExit("no central record " + name.decode())
def local(data, name):
    return struct.unpack_from("<I", data, central(data, name) + 42)[0]
# A stored member with one data byte changed.
d = bytearray(open("crc_stored.zip", "rb").read())
at = local(d, b"mid.bin")
d[at + 30 + 7 + 1000] ^= 0x55
open("crc_stored.zip", "wb").write(bytes(d))
# A deflated member whose stored CRC (local and central) is not its data's.
d = bytearray(open("crc_deflated.zip", "rb").read())
edit(d, local(d, b"mid.bin") + 14, "<I", lambda v: v ^ 1)
edit(d, central(d, b"mid.bin") + 16, "<I", lambda v: v ^ 1)
open("crc_deflated.zip", "wb").write(bytes(d))
# A stored member whose central CRC is not its local one (the data agree
# with the local record).
d = bytearray(open("crc_stored.zip", "rb").read())
edit(d, central(d, b"small.txt") + 16, "<I", lambda v: v ^ 1)
open("crc_records.zip", "wb").write(bytes(d))
# Imploded members whose central size was cut by 16 bytes, or to 0.
for size_name, fn in (("short", lambda v: v - 16), ("none", lambda v: 0)):
    d = bytearray(open(shared + "/zip-legacy/implode-4k-2trees.zip", "rb").read())
    edit(d, d.find(b"PK\x01\x02") + 24, "<I", fn)
    open("implode_" + size_name + ".zip", "wb").write(bytes(d))
# gzip: trailer CRC edited; trailer size edited; zero padding and other bytes
# behind the trailer; the header CRC (flag 0x02) after name and comment.
ok = open("crc_ok.gz", "rb").read()
d = bytearray(ok)
edit(d, len(d) - 8, "<I", lambda v: v ^ 1)
open("crc_bad.gz", "wb").write(bytes(d))
d = bytearray(ok)
edit(d, len(d) - 4, "<I", lambda v: v - 1)
open("size_bad.gz", "wb").write(bytes(d))
open("padded.gz", "wb").write(ok + bytes(512))
open("padded_short.gz", "wb").write(ok + bytes(3))
open("garbage.gz", "wb").write(ok + b"\0\0junk")
src = open("src/small.txt", "rb").read()
co = zlib.compressobj(9, zlib.DEFLATED, -15)
body = co.compress(src) + co.flush()
head = b"\x1f\x8b\x08" + bytes([0x02 | 0x08 | 0x10]) + struct.pack("<I", 1600000000) + b"\x00\x03"
head += b"hcrc.txt\0" + b"a comment\0"
head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
open("hcrc.gz", "wb").write(head + body + struct.pack("<II", zlib.crc32(src), len(src)))
# A member of 4 GiB + 1 MiB of zeros: one fully flushed piece of 64 MiB
# repeated (each piece stands alone), then the last MiB; the trailer keeps
# the size modulo 2^32, 1 MiB.
co = zlib.compressobj(9, zlib.DEFLATED, -15)
block = bytes(64 << 20)
piece = co.compress(block) + co.flush(zlib.Z_FULL_FLUSH)
tail = co.compress(bytes(1 << 20)) + co.flush()
crc = 0
for _ in range(64):
    crc = zlib.crc32(block, crc)
crc = zlib.crc32(bytes(1 << 20), crc)
with open("big4g.gz", "wb") as f:
    f.write(b"\x1f\x8b\x08\x00" + bytes(4) + b"\x00\x03")
    for _ in range(64):
        f.write(piece)
    f.write(tail + struct.pack("<II", crc, 1 << 20))
# LHA: members that declare 200 MiB but hold the data of 18 KB; the CRC-16
# of a -lh5- member edited; a data byte of a -lh0- member changed. Level-0
# headers, so the header checksum is made anew.
def lha0_edit(path, out, fn):
    d = bytearray(open(shared + "/lha/" + path, "rb").read())
    fn(d)
    d[1] = sum(d[2:2 + d[0]]) & 0xFF
    open(out, "wb").write(bytes(d))
for path, out in (("lharc113/lh1.lzh", "over_lh1.lzh"), ("lh2_222/lh5.lzh", "over_lh5.lzh"),
                  ("generated/lzs/lzs.lzs", "over_lzs.lzh"), ("larc333/lz5.lzs", "over_lz5.lzh")):
    lha0_edit(path, out, lambda d: struct.pack_into("<I", d, 11, 200 << 20))
def crc16_edit(d):
    edit(d, 22 + d[21], "<H", lambda v: v ^ 1)
lha0_edit("lh2_222/lh5.lzh", "crc_lh5.lzh", crc16_edit)
def flip_data(d):
    d[2 + d[0] + 100] ^= 0x55
lha0_edit("lha255e/lh0.lzh", "crc_lh0.lzh", flip_data)
EOF

# gzip files that end in their trailer (gzip, pigz; sizes whose trailer ends
# in zero bytes), all header fields, a stream of many flushes, an empty
# member; zero padding of several lengths; a second member behind padding,
# bytes behind the trailer that end in zeros, damage far into the stream.
head -c 65536 src/text1m.txt > src/text64k.txt
head -c 256 src/text1m.txt > src/text256.txt
head -c 16777216 /dev/zero > src/zeros16m.bin
head -c 1048576 /dev/zero > src/zeros1m.bin
head -c 20971520 /dev/zero > src/zeros20m.bin
gzip -9 -c src/text1m.txt > gz_text1m.gz
pigz -p 2 -n -c src/text12m.txt > gz_pigz12m.gz
gzip -1 -n -c src/mid.bin > gz_fast_mid.gz
gzip -6 -n -c src/text64k.txt > gz_64k.gz
gzip -6 -n -c src/text256.txt > gz_256.gz
gzip -9 -n -c src/zeros16m.bin > gz_zeros16m.gz
gzip -n -c src/empty.txt > gz_empty.gz
python3 - <<'EOF2'
import struct, zlib
def pad(name, data, n):
    open(name, "wb").write(data + bytes(n))
text1m = open("gz_text1m.gz", "rb").read()
pigz = open("gz_pigz12m.gz", "rb").read()
pad("gz_pad1_text1m.gz", text1m, 1)
pad("gz_pad5_mid.gz", open("gz_fast_mid.gz", "rb").read(), 5)
pad("gz_pad_pigz12m.gz", pigz, 4096 - len(pigz) % 4096)
pad("gz_pad8_empty.gz", open("gz_empty.gz", "rb").read(), 8)
def member(data, flags=0, extra=b"", name=None, comment=None, level=6, flush_every=0):
    head = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 1600000000) + b"\x00\x03"
    if flags & 4:
        head += struct.pack("<H", len(extra)) + extra
    if flags & 8:
        head += name + b"\0"
    if flags & 16:
        head += comment + b"\0"
    if flags & 2:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    co = zlib.compressobj(level, zlib.DEFLATED, -15)
    if flush_every:
        body = b"".join(co.compress(data[i:i + flush_every]) + co.flush(zlib.Z_SYNC_FLUSH)
                        for i in range(0, len(data), flush_every)) + co.flush()
    else:
        body = co.compress(data) + co.flush()
    return head + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
mid = open("src/mid.bin", "rb").read()
open("gz_all_flags.gz", "wb").write(member(mid, 1 | 2 | 4 | 8 | 16, bytes(range(200)) * 3, b"all.bin", b"every flag"))
open("gz_syncflush.gz", "wb").write(member(open("src/dir/inner.txt", "rb").read(), flush_every=3))
zeros1m = open("src/zeros1m.bin", "rb").read()
open("gz_pad1_zeros1m.gz", "wb").write(member(zeros1m, level=9) + bytes(1))
zeros20m = member(open("src/zeros20m.bin", "rb").read(), level=9)
open("gz_pad5_zeros20m.gz", "wb").write(zeros20m + bytes(5))
open("gz_zeros20m_junk.gz", "wb").write(zeros20m + b"junk" + bytes(8))
open("gz_garbage_zeros.gz", "wb").write(open("crc_ok.gz", "rb").read() + b"junk" + bytes(8))
open("gz_second_after_padding.gz", "wb").write(text1m + bytes(16) + text1m)
# A whole stream of text12m (flushed to a byte boundary), then a stored
# block whose length check fails; the trailer claims 100 bytes more.
text12m = open("src/text12m.txt", "rb").read()
co = zlib.compressobj(6, zlib.DEFLATED, -15)
body = co.compress(text12m) + co.flush(zlib.Z_FULL_FLUSH)
body += b"\x00" + struct.pack("<HH", 100, 100) + bytes(100)
tail = text12m + bytes(100)
open("gz_damaged_far.gz", "wb").write(b"\x1f\x8b\x08\x00" + bytes(4) + b"\x00\x03" + body +
                                      struct.pack("<II", zlib.crc32(tail), len(tail)))
# A package that holds gzip files as stored members.
import zipfile
with zipfile.ZipFile("pkg_gz.zip", "w", zipfile.ZIP_STORED) as z:
    z.write("gz_text1m.gz", "data/text1m.txt.gz")
EOF2

# Oracle listings and contents of the shared LHA archives.
python3 - "$shared/lha" <<'EOF'
import os, re, subprocess, sys
root = sys.argv[1]
row = re.compile(r"(\d+) +(\d+) +\S+ (-[a-z0-9]{3}-) ([0-9a-f]{4}) (.{12}) (.*)$")
with open("lha_listing.tsv", "w") as out:
    for dirpath, _, files in sorted(os.walk(root)):
        for f in sorted(files):
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, root)
            try:
                text = subprocess.run(["lhasa", "v", path], capture_output=True, timeout=60).stdout.decode("latin-1")
            except Exception:
                continue
            index = 0
            for line in text.splitlines()[2:]:
                if line.startswith("----------"):
                    break
                m = row.search(line)
                if not m:
                    continue
                out.write("\t".join([rel, str(index), m.group(6), m.group(1), m.group(2), m.group(3), m.group(4)]) + "\n")
                index += 1
            dest = os.path.join("lha_x", rel)
            os.makedirs(dest, exist_ok=True)
            subprocess.run(["lhasa", "xqw=" + dest, path], capture_output=True, timeout=60)
EOF
# Listing limits: a member of over a million deflate blocks (a sync flush
# every 8 bytes) between two short ones; 70,000 entries (zip64 end record);
# Info-ZIP's forced zip64 records; entries sharing one local record or
# starting inside another's data; a valid archive whose central directory
# runs backwards; a ZIP nested 31 levels deep.
(cd src && zip -q -fz -X ../zip64_forced.zip small.txt mid.bin dir/inner.txt text1m.txt)
(cd src && zip -q -fz -0 -X ../zip64_forced_stored.zip small.txt mid.bin dir/inner.txt)
python3 - <<'EOF'
import random, struct, zipfile, zlib
r = random.Random(28)

def raw_zip(path, entries, central_order=None):
    """entries: (name, method, packed, crc, size); central records in
    central_order (indexes), or in file order; returns the local offsets."""
    body = b""
    offsets = []
    for name, method, packed, crc, size in entries:
        offsets.append(len(body))
        body += b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0x21, crc, len(packed), size,
                                              len(name), 0) + name + packed
    central = b""
    for i in (central_order if central_order is not None else range(len(entries))):
        name, method, packed, crc, size = entries[i]
        central += b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, method, 0, 0x21, crc, len(packed),
                                                size, len(name), 0, 0, 0, 0, 0x20, offsets[i]) + name
    n = central_order and len(central_order) or len(entries)
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, n, n, len(central), len(body), 0)
    open(path, "wb").write(body + central + end)
    return offsets

def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

def flushed(data, every):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    out = []
    for i in range(0, len(data), every):
        out.append(c.compress(data[i:i + every]))
        out.append(c.flush(zlib.Z_SYNC_FLUSH))
    out.append(c.flush())
    return b"".join(out)

def entry(name, data, packed=None, method=8):
    if packed is None:
        packed = deflated(data)
    return (name, method, packed, zlib.crc32(data), len(data))

letters = b"abcdefghijklmnopqrstuvwxyz      \n"
many = bytes(r.choice(letters) for _ in range(8 * 560000))
open("src/many_blocks.bin", "wb").write(many)
head = b"listed before the member of many blocks\n" * 20
tail = b"listed after the member of many blocks\n" * 20
open("src/before.txt", "wb").write(head)
open("src/after.txt", "wb").write(tail)
raw_zip("sync_flush.zip", [entry(b"before.txt", head), entry(b"many_blocks.bin", many, flushed(many, 8)),
                           entry(b"after.txt", tail)])
# 3 MB in 600,000 blocks (a sync flush every 10 bytes): the listing cost of
# many small blocks (container_bench).
bench = bytes(r.choice(letters) for _ in range(10 * 300000))
raw_zip("bench_blocks.zip", [entry(b"blocks.bin", bench, flushed(bench, 10))])

with zipfile.ZipFile("entries_70000.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(70000):
        z.writestr("e/%05d.txt" % i, b"entry %d\n" % i)
# Its end records as other tools get them wrong: a zip64 count kept in 16
# bits (4,464), the zip64 locator damaged (the classic record's 0xFFFF
# marker is all that is left), no zip64 records and a classic count kept in
# 16 bits; and a zip64 count above what the directory holds.
full = open("entries_70000.zip", "rb").read()
z64 = full.rfind(b"PK\x06\x06")
loc = full.rfind(b"PK\x06\x07")
end = full.rfind(b"PK\x05\x06")
def with_count(data, at, count, width):
    fmt = "<Q" if width == 8 else "<H"
    data[at:at + width] = struct.pack(fmt, count)
    data[at + width:at + 2 * width] = struct.pack(fmt, count)
v = bytearray(full)
with_count(v, z64 + 24, 4464, 8)
open("entries_70000_zip64_count_4464.zip", "wb").write(v)
v = bytearray(full)
v[loc:loc + 4] = b"XK\x06\x07"
open("entries_70000_locator_damaged.zip", "wb").write(v)
size_cd, offset_cd = struct.unpack("<II", full[end + 12:end + 20])
classic = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 4464, 4464, size_cd, offset_cd, 0)
open("entries_70000_classic_count_4464.zip", "wb").write(full[:z64] + classic)
v = bytearray(full)
with_count(v, z64 + 24, 70001, 8)
open("entries_70000_zip64_count_70001.zip", "wb").write(v)
# The last central record's name (1,000 bytes by its length) runs past the
# file's end.
v = bytearray(full)
last = full.rfind(b"PK\x01\x02")
v[last + 28:last + 30] = struct.pack("<H", 1000)
open("entries_70000_last_name_past_end.zip", "wb").write(v)

# Three entries whose central directory or end record is damaged where the
# listing must not end as if the directory were done.
with zipfile.ZipFile("three_entries.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for name, n in ((b"one.txt", 900), (b"two.txt", 440), (b"three.txt", 880)):
        z.writestr(name.decode(), (name + b" ") * (n // (len(name) + 1)))
three = open("three_entries.zip", "rb").read()
cd_size, cd_offset = struct.unpack("<II", three[-10:-2])
records = []
p = cd_offset
while three[p:p + 4] == b"PK\x01\x02":
    records.append(p)
    p += 46 + sum(struct.unpack("<HHH", three[p + 28:p + 34]))
def variant(name, patch):
    v = bytearray(three)
    patch(v)
    open(name, "wb").write(v)
variant("three_entries_last_name_past_end.zip",        # the third name: 300 bytes
        lambda v: v.__setitem__(slice(records[2] + 28, records[2] + 30), struct.pack("<H", 300)))
variant("three_entries_second_name_past_end.zip",      # the second name: 2,000 bytes
        lambda v: v.__setitem__(slice(records[1] + 28, records[1] + 30), struct.pack("<H", 2000)))
variant("three_entries_last_extra_past_end.zip",       # the third extra field: 5,000 bytes
        lambda v: v.__setitem__(slice(records[2] + 30, records[2] + 32), struct.pack("<H", 5000)))
variant("three_entries_last_comment_past_end.zip",     # the third comment: 5,000 bytes
        lambda v: v.__setitem__(slice(records[2] + 32, records[2] + 34), struct.pack("<H", 5000)))
def count_two(v):                                      # count and size of two records
    v[-14:-10] = struct.pack("<HH", 2, 2)
    v[-10:-6] = struct.pack("<I", records[2] - cd_offset)
variant("three_entries_counted_two.zip", count_two)

# 1,000 central records of one local record.
bomb = b"shared local record " * 4000
raw = deflated(bomb)
local = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x21, zlib.crc32(bomb), len(raw), len(bomb), 1, 0)
local += b"s" + raw
central = b""
for i in range(1000):
    name = b"s%03d" % i
    central += b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, 8, 0, 0x21, zlib.crc32(bomb), len(raw),
                                            len(bomb), len(name), 0, 0, 0, 0, 0x20, 0) + name
open("shared_local.zip", "wb").write(local + central + b"PK\x05\x06" +
                                     struct.pack("<HHHHIIH", 0, 0, 1000, 1000, len(central), len(local), 0))

# The second entry's local record starts inside the first entry's data.
first = bytes(r.randbytes(3000))
inner = entry(b"inner.bin", b"inside")
inner_local = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x21, inner[3], len(inner[2]), inner[4],
                                            len(inner[0]), 0) + inner[0] + inner[2]
outer_data = first[:1000] + inner_local + first[1000:]
offsets = raw_zip("inside_data.zip", [(b"outer.bin", 0, outer_data, zlib.crc32(outer_data), len(outer_data))])
data = bytearray(open("inside_data.zip", "rb").read())
cd = data.rfind(b"PK\x01\x02")
end = data.rfind(b"PK\x05\x06")
extra = b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, 8, 0, 0x21, inner[3], len(inner[2]), inner[4],
                                      len(inner[0]), 0, 0, 0, 0, 0x20, 30 + 9 + 1000) + inner[0]
central = bytes(data[cd:end]) + extra
open("inside_data.zip", "wb").write(bytes(data[:cd]) + central + b"PK\x05\x06" +
                                    struct.pack("<HHHHIIH", 0, 0, 2, 2, len(central), cd, 0))

# A valid archive whose central records run from the last entry to the first.
parts = [entry(b"r%d.txt" % i, (b"backwards %d\n" % i) * (50 + i)) for i in range(6)]
raw_zip("central_reversed.zip", parts, central_order=list(range(5, -1, -1)))
for i in range(6):
    open("src/r%d.txt" % i, "wb").write((b"backwards %d\n" % i) * (50 + i))

# Eleven entries of 99 MiB of zeros (over 1 GiB of listing-time decoding),
# then one recorded as 1000 bytes that decodes to 1 MiB.
zeros = deflated(bytes(99 << 20))
zero_crc = zlib.crc32(bytes(99 << 20))
last = bytes(r.choice(letters) for _ in range(1 << 20))
open("src/budget_last.bin", "wb").write(last[:1000])
raw_zip("listing_budget.zip", [(b"z%02d.bin" % i, 8, zeros, zero_crc, 99 << 20) for i in range(11)] +
        [(b"budget_last.bin", 8, deflated(last), zlib.crc32(last[:1000]), 1000)])

# 31 levels: each ZIP holds the next as its one deflated member.
with zipfile.ZipFile("level31.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("deepest.txt", b"the deepest member\n" * 10)
for level in range(30, 0, -1):
    blob = open("level%d.zip" % (level + 1), "rb").read()
    with zipfile.ZipFile("level%d.zip" % level, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("level%d.zip" % (level + 1), blob)
EOF
# Entries of 4 GiB and more beside small ones (zip64 values beyond 32 bits).
python3 "$here/make_zip64.py" "$out/zip64"
echo "$version" > "$stamp"
