#!/usr/bin/env python3
"""Writes the large members of big_members_test into DIR:
big3g.zip: one deflated member "big.bin" of 3 GiB, a pattern of period 4093
restarting every 64 MiB (each 64 MiB piece compressed once, fully flushed,
and repeated); big4g.gz: 4 GiB + 1 MiB of zeros, the trailer keeping the size
modulo 2^32 (1 MiB)."""
import os, struct, sys, zlib

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
PIECE = 64 << 20
ALPHABET = b"0123456789abcdefghijklmnopqrstuvwxyz\n"

def pattern_piece():
    period = bytes(ALPHABET[(i % 4093) % 37] + (i % 4093) // 37 % 3 for i in range(4093))
    whole = period * (PIECE // 4093 + 1)
    return whole[:PIECE]

def big_zip(path, pieces):
    piece = pattern_piece()
    co = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed_piece = co.compress(piece) + co.flush(zlib.Z_FULL_FLUSH)
    end = co.flush()
    crc = 0
    for _ in range(pieces):
        crc = zlib.crc32(piece, crc)
    size = PIECE * pieces
    packed = len(packed_piece) * pieces + len(end)
    name = b"big.bin"
    local = b"PK\x03\x04" + struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0x5021, crc, packed, size, len(name), 0) + name
    central = b"PK\x01\x02" + struct.pack("<HHHHHHIIIHHHHHII", 20, 20, 0, 8, 0, 0x5021, crc, packed, size,
                                          len(name), 0, 0, 0, 0, 0x20, 0) + name
    with open(path, "wb") as f:
        f.write(local)
        for _ in range(pieces):
            f.write(packed_piece)
        f.write(end)
        f.write(central)
        f.write(b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local) + packed, 0))

def big_gzip(path):
    co = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = bytes(PIECE)
    piece = co.compress(block) + co.flush(zlib.Z_FULL_FLUSH)
    tail = co.compress(bytes(1 << 20)) + co.flush()
    crc = 0
    for _ in range(64):
        crc = zlib.crc32(block, crc)
    crc = zlib.crc32(bytes(1 << 20), crc)
    with open(path, "wb") as f:
        f.write(b"\x1f\x8b\x08\x00" + bytes(4) + b"\x00\x03")
        for _ in range(64):
            f.write(piece)
        f.write(tail + struct.pack("<II", crc, 1 << 20))

if not os.path.exists(os.path.join(out, "big3g.zip")):
    big_zip(os.path.join(out, "big3g.zip"), 48)
if not os.path.exists(os.path.join(out, "big4g.gz")):
    big_gzip(os.path.join(out, "big4g.gz"))
