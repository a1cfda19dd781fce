#!/usr/bin/env python3
"""Writes ZIP archives whose middle entry has zip64 sizes, into OUTDIR (the
small entries' contents into OUTDIR/src).

Each archive holds before.txt, big.bin, after1.txt and after2.bin. big.bin is
a deflated run of zero bytes, made cheaply: a 1 MiB block of zeros flushed
to a byte boundary compresses to the same bytes every time, so the stream is
that block repeated (about 1 KiB per MiB), a shorter block for the rest and
an empty last block. Its CRC-32 comes from zlib's crc32_combine. The records
are written as Python's zipfile writes a member of more than 2 GiB - 1 bytes
(both 32-bit sizes 0xFFFFFFFF, both in the zip64 field of the central and
the local record), then varied: only some values marked, a field cut short,
a disk-start value behind them, an offset in the field.

  make_zip64.py OUTDIR
"""
import ctypes
import ctypes.util
import os
import struct
import sys
import zlib

MIB = 1 << 20
GIB = 1 << 30

_z = ctypes.CDLL(ctypes.util.find_library("z"))
_z.crc32_combine.restype = ctypes.c_ulong
_z.crc32_combine.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long]


def zeros_crc(n):
    """CRC-32 of n zero bytes, by doubling."""
    crc, piece, piece_len = 0, zlib.crc32(b"\0"), 1
    while n:
        if n & 1:
            crc = _z.crc32_combine(crc, piece, piece_len)
        piece = _z.crc32_combine(piece, piece, piece_len)
        piece_len *= 2
        n >>= 1
    return crc


def deflated_zeros(n):
    """A raw deflate stream of n zero bytes."""
    def flushed(length):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(bytes(length)) + c.flush(zlib.Z_FULL_FLUSH)
    block = flushed(MIB)
    out = bytearray(block * (n // MIB))
    if n % MIB:
        out += flushed(n % MIB)
    out += b"\x03\x00"  # an empty last block of fixed codes
    return bytes(out)


def zip64_field(values, disk_start=None):
    body = b"".join(struct.pack("<Q", v) for v in values)
    if disk_start is not None:
        body += struct.pack("<I", disk_start)
    return struct.pack("<HH", 1, len(body)) + body


class Entry:
    def __init__(self, name, data=None, packed=None, size=None, crc=None, method=8):
        self.name = name.encode()
        if data is not None:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush() if method == 8 else data
            size, crc = len(data), zlib.crc32(data)
        self.packed, self.size, self.crc, self.method = packed, size, crc, method
        # what the records say; None: the plain 32-bit value
        self.central_fields = None  # (uncompressed, compressed, offset) markers written, see write()
        self.central_extra = b""
        self.local_extra = b""
        self.central_sizes = None
        self.local_sizes = None
        self.disk = 0


def write(path, entries):
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        e.offset = offset
        csize, usize = e.local_sizes or (len(e.packed), e.size)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, e.method, 0, 0x5A21, e.crc, csize, usize,
                           len(e.name), len(e.local_extra))
        out += e.name + e.local_extra + e.packed
    start = len(out)
    for e in entries:
        csize, usize = e.central_sizes or (len(e.packed), e.size)
        local = getattr(e, "central_offset", e.offset)
        extra = e.central_extra(e) if callable(e.central_extra) else e.central_extra
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45, 0, e.method, 0, 0x5A21, e.crc,
                               csize, usize, len(e.name), len(extra), 0, e.disk, 0, 0o100644 << 16, local)
        central += e.name + extra
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), start, 0)
    with open(path, "wb") as f:
        f.write(out)


def archive(path, big_size, variant):
    before_data = b"before the big member\n" * 40
    after1_data = b"after it, the first\n" * 300
    after2_data = bytes((i * 7 + i // 251) & 0xFF for i in range(70000))
    before = Entry("before.txt", before_data)
    after1 = Entry("after1.txt", after1_data)
    after2 = Entry("after2.bin", after2_data)
    big = Entry("big.bin", packed=deflated_zeros(big_size), size=big_size, crc=zeros_crc(big_size))
    marked = (0xFFFFFFFF, 0xFFFFFFFF)
    both = zip64_field([big.size, len(big.packed)])
    big.local_sizes = marked
    big.local_extra = both
    big.central_sizes = marked
    big.central_extra = both
    if variant == "size_only":
        # only the uncompressed size is marked; the compressed one fits
        big.central_sizes = (len(big.packed), 0xFFFFFFFF)
        big.central_extra = zip64_field([big.size])
    elif variant == "cut_short":
        # both marked, the field holds only the first value
        big.central_extra = zip64_field([big.size])
    elif variant == "disk_start":
        # the disk-start value follows the sizes
        big.disk = 0xFFFF
        big.central_extra = zip64_field([big.size, len(big.packed)], disk_start=0)
    elif variant == "offset_too":
        # the next entry's local offset is in the zip64 field as well
        after1.central_offset = 0xFFFFFFFF
        after1.central_extra = lambda e: zip64_field([e.offset])
    elif variant == "packed_only":
        # the size fits and stands in its 32-bit field; only the packed size
        # is marked
        big.central_sizes = (0xFFFFFFFF, big.size)
        big.central_extra = zip64_field([len(big.packed)])
    elif variant == "empty_field":
        # both marked, the zip64 field holds nothing
        big.central_extra = zip64_field([])
    elif variant == "unmarked_field":
        # nothing marked (the values fit), a zip64 field all the same
        big.central_sizes = (len(big.packed), big.size)
        big.central_extra = zip64_field([0x1234, 0x5678])
    elif variant == "offset_beyond":
        # after1.txt's offset marked, its zip64 value past 4 GiB
        after1.central_offset = 0xFFFFFFFF
        after1.central_extra = lambda e: zip64_field([e.offset + (1 << 32)])
    elif variant == "no_field":
        # both marked, no extra field at all
        big.central_extra = b""
    elif variant == "packed_only_no_field":
        # only the packed size marked, no extra field
        big.central_sizes = (0xFFFFFFFF, big.size)
        big.central_extra = b""
    elif variant == "size_only_no_field":
        # only the size marked, no extra field
        big.central_sizes = (len(big.packed), 0xFFFFFFFF)
        big.central_extra = b""
    elif variant == "field_past_end":
        # the zip64 field says 16 bytes; the extra field ends after 8 of them
        big.central_extra = struct.pack("<HH", 1, 16) + struct.pack("<Q", big.size)
    elif variant == "other_field_only":
        # both marked, an unrelated field and no zip64 one
        big.central_extra = struct.pack("<HH", 0x5455, 5) + b"\x01\0\0\0\0"
    elif variant == "offset_no_field":
        # after1.txt's offset marked, no extra field to give it
        after1.central_offset = 0xFFFFFFFF
    elif variant == "other_field_first":
        # an unrelated field before the zip64 one
        big.central_extra = struct.pack("<HH", 0x5455, 5) + b"\x01\0\0\0\0" + both
    write(path, [before, big, after1, after2])
    for e, data in ((before, before_data), (after1, after1_data), (after2, after2_data)):
        with open(os.path.join(os.path.dirname(path), "src", e.name.decode()), "wb") as f:
            f.write(data)


def main():
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "src"), exist_ok=True)
    cases = [
        ("zip64_5g.zip", 5 * GIB, "python"),
        ("zip64_4g_less1.zip", 4 * GIB - 1, "python"),
        ("zip64_4g.zip", 4 * GIB, "python"),
        ("zip64_4g_plus1.zip", 4 * GIB + 1, "python"),
        ("zip64_5g_size_only.zip", 5 * GIB, "size_only"),
        ("zip64_5g_cut_short.zip", 5 * GIB, "cut_short"),
        ("zip64_5g_disk_start.zip", 5 * GIB, "disk_start"),
        ("zip64_5g_offset_too.zip", 5 * GIB, "offset_too"),
        ("zip64_5g_other_field_first.zip", 5 * GIB, "other_field_first"),
        ("zip64_3g_size_only.zip", 3 * GIB, "size_only"),
        ("zip64_3g_packed_only.zip", 3 * GIB, "packed_only"),
        ("zip64_3g_unmarked_field.zip", 3 * GIB, "unmarked_field"),
        ("zip64_5g_empty_field.zip", 5 * GIB, "empty_field"),
        ("zip64_5g_offset_beyond.zip", 5 * GIB, "offset_beyond"),
        ("zip64_5g_no_field.zip", 5 * GIB, "no_field"),
        ("zip64_3g_packed_only_no_field.zip", 3 * GIB, "packed_only_no_field"),
        ("zip64_3g_size_only_no_field.zip", 3 * GIB, "size_only_no_field"),
        ("zip64_5g_field_past_end.zip", 5 * GIB, "field_past_end"),
        ("zip64_5g_other_field_only.zip", 5 * GIB, "other_field_only"),
        ("zip64_5g_offset_no_field.zip", 5 * GIB, "offset_no_field"),
    ]
    for name, size, variant in cases:
        archive(os.path.join(out, name), size, variant)


if __name__ == "__main__":
    main()
