#!/usr/bin/env python3
"""Writes big3g.zip into DIR for big_members_test: one deflated member
"big.bin" of 3 GiB + 100,000 bytes, a pattern of period 4093 that restarts
after the first 100,000 bytes and then every 64 MiB (each 64 MiB piece
compressed once, fully flushed, and repeated; the head puts 2 GiB inside a
deflate block)."""
import os, struct, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
PIECE = 64 << 20
ALPHABET = b"0123456789abcdefghijklmnopqrstuvwxyz\n"

def pattern_piece():
    period = bytes(ALPHABET[(i % 4093) % 37] + (i % 4093) // 37 % 3 for i in range(4093))
    whole = period * (PIECE // 4093 + 1)
    return whole[:PIECE]

HEAD = 100000

def big_zip(path, pieces):
    piece = pattern_piece()
    co = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed_head = co.compress(piece[:HEAD]) + co.flush(zlib.Z_FULL_FLUSH)
    packed_piece = co.compress(piece) + co.flush(zlib.Z_FULL_FLUSH)
    end = co.flush()
    crc = zlib.crc32(piece[:HEAD])
    for _ in range(pieces):
        crc = zlib.crc32(piece, crc)
    size = HEAD + PIECE * pieces
    packed = len(packed_head) + len(packed_piece) * pieces + len(end)
    name = b"big.bin"
    local = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x5021, crc, packed, size, len(name), 0) + name
    central = b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, 8, 0, 0x5021, crc, packed, size,
                                          len(name), 0, 0, 0, 0, 0x20, 0) + name
    with open(path, "wb") as f:
        f.write(local + packed_head)
        for _ in range(pieces):
            f.write(packed_piece)
        f.write(end)
        f.write(central)
        f.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local) + packed, 0))

# (written aside and renamed: the 64-bit and the -m32 runs may start together)
target = os.path.join(out, "big3g.zip")
if not os.path.exists(target):
    big_zip(target + ".%d" % os.getpid(), 48)
    os.replace(target + ".%d" % os.getpid(), target)
