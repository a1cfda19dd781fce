#!/usr/bin/env python3
"""Writes the packages of the launcher's end-to-end tests and benchmark,
signed with the key of the package generator (testing/packages):

    make_launcher_packages.py OUT_DIR SETUP_EXE [--bench]

Every package is a signed JAR-style ZIP whose package.ini runs the fake
setup program with the arguments of its case. OUT_DIR receives admin.pub,
other.pub and one <name>.jar per case; with --bench only bench200.jar (200 MB,
about 50 MB of it deflated files, the rest stored), bench4x25.jar (four
deflated files of 25 MB) and their key.
"""
import base64
import hashlib
import os
import random
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packages"))
import make_packages as mp  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import dsa  # noqa: E402


def files_for(setup, program_args, prodsett=b"[Silent Setup]\r\nRebootExt=0\r\nRebootTime=0\r\n", ini=None,
              extra=()):
    if ini is None:
        ini = ("[Run]\r\nProgram1=setup\\fake_setup.exe " + program_args + "\r\n").encode()
    files = [
        ("package.ini", ini),
        ("package.hdr", b"[QVMA]\r\nprodsettFile=settings/prodsett.ini\r\n"),
        ("settings/prodsett.ini", prodsett),
        ("setup/fake_setup.exe", setup),
        ("data/text.txt", b"payload\r\n" * 50),
    ]
    return files + list(extra)


# Unsigned one-byte members of the many_tiny package.
TINY_COUNT = 2000
# One-byte members that a forged manifest lists.
FORGED_TINY_COUNT = 3000
# The member that forged and unreadable manifests would let be written.
BIG_SIZE = 256 * 1024 * 1024

# The benchmark package and the sizes of its deflated and stored files.
BENCH_PACKAGE = "bench200.jar"
BENCH_TEXT_SIZE = 9900000
BENCH_STORED_SIZE = 50000000
# The package of four deflated files larger than the whole-member buffer.
BENCH_LARGE_PACKAGE = "bench4x25.jar"
BENCH_LARGE_SIZE = 25000000


def compressible_block(rng, size=1 << 20):
    """Words of a small alphabet, one in ten followed by 8 random bytes
    instead of a blank: deflates to about half."""
    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randint(2, 9))) for _ in range(4000)]
    out = []
    n = 0
    while n < size:
        picks = rng.choices(words, k=65536)
        noise = rng.randbytes(8 * 65536)
        blanks = rng.choices((True, False), weights=(9, 1), k=65536)
        for i, (word, blank) in enumerate(zip(picks, blanks)):
            out.append(word)
            out.append(b" " if blank else noise[8 * i:8 * i + 8])
            n += len(word) + (1 if blank else 8)
    return b"".join(out)[:size]


def write_signed(path, files, key, edit=None):
    p = mp.Package(files, key)
    p.build()
    if edit:
        edit(p)
    mp.write_zip(path, p.members())


def write_bombed(path, members, names, recorded):
    """A ZIP of the members in which each member of names holds 95 MiB of
    zeros deflated in place of its data, its size recorded as recorded in the
    central and local records."""
    bomb = bytes(95 * 1024 * 1024)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, bomb if name in names else data)
    data = bytearray(open(path, "rb").read())
    wanted = {n.encode() for n in names}
    for at, sig, name_at, name_len in list(mp.zip_headers(data)):
        if bytes(data[name_at:name_at + name_len]) in wanted:
            struct.pack_into("<I", data, at + (24 if sig == mp.CENTRAL_HEADER else 22), recorded)
    open(path, "wb").write(bytes(data))


def damage_member(path, name):
    """Makes the named member's deflated data unreadable: its first block
    becomes a final block of the reserved type."""
    data = bytearray(open(path, "rb").read())
    at, name_at, name_len = next((at, name_at, name_len) for at, sig, name_at, name_len in mp.zip_headers(data)
                                 if sig == mp.LOCAL_HEADER and bytes(data[name_at:name_at + name_len]) == name.encode())
    data[name_at + name_len + struct.unpack_from("<H", data, at + 28)[0]] = 0xFF
    open(path, "wb").write(bytes(data))


def record_size(path, name, size):
    """Records the named member's uncompressed size as size in its local and
    central headers."""
    data = bytearray(open(path, "rb").read())
    for at, sig, name_at, name_len in list(mp.zip_headers(data)):
        if bytes(data[name_at:name_at + name_len]) == name.encode():
            struct.pack_into("<I", data, at + (24 if sig == mp.CENTRAL_HEADER else 22), size)
    open(path, "wb").write(bytes(data))


# A million empty deflate blocks (fixed Huffman codes, not final: 10 bits
# each, so four fill 5 bytes and a million end on a byte boundary).
EMPTY_BLOCKS = b"\x02\x08\x20\x80\x00" * 250000


def write_raw_zip(path, entries):
    """A ZIP of (name, deflated bytes or None for stored, data, recorded size,
    bytes of the recorded CRC-32) as given: the deflated bytes are written as
    they stand."""
    out = bytearray()
    central = bytearray()
    for name, deflated, data, recorded, crc_of in entries:
        packed = data if deflated is None else deflated
        method = 0 if deflated is None else 8
        crc = zlib.crc32(crc_of)
        offset = len(out)
        n = name.encode()
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(packed), recorded, len(n), 0)
        out += n + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, len(packed),
                               recorded, len(n), 0, 0, 0, 0, 0, offset) + n
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    open(path, "wb").write(bytes(out + central + end))


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Unseekable:
    """A file that can only be written: zipfile then writes a data
    descriptor after each member's data."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()


def add_zip64_end(path):
    """Puts a zip64 end record and its locator before the end record, whose
    counts and offset then say to read them there (0xFFFF, 0xFFFFFFFF)."""
    data = bytearray(open(path, "rb").read())
    eocd = data.rfind(b"PK\x05\x06")
    _, _, _, _, count, cd_size, cd_offset, _ = struct.unpack_from("<IHHHHIIH", data, eocd)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, eocd, 1)
    struct.pack_into("<HHII", data, eocd + 8, 0xFFFF, 0xFFFF, cd_size, 0xFFFFFFFF)
    open(path, "wb").write(bytes(data[:eocd]) + record + locator + bytes(data[eocd:]))


def main():
    out, setup_exe = sys.argv[1], sys.argv[2]
    bench = "--bench" in sys.argv[3:]
    os.makedirs(out, exist_ok=True)
    key = dsa.generate_private_key(key_size=1024)
    with open(os.path.join(out, "admin.pub"), "wb") as f:
        f.write(mp.bcrypt_public_blob(key))
    with open(setup_exe, "rb") as f:
        setup = f.read()

    if bench:
        # 200 MB: ten deflated files of mixed compressibility (about 50 MB
        # once deflated) and three stored files of random bytes (150 MB, like
        # media that is compressed already).
        rng = random.Random(50)
        blocks = [compressible_block(rng) for _ in range(8)]
        extra = []
        for i in range(10):
            data = b"".join(rng.choice(blocks) for _ in range(BENCH_TEXT_SIZE // len(blocks[0]) + 1))
            extra.append(("payload/part%d.bin" % i, data[:BENCH_TEXT_SIZE]))
        stored = []
        for i in range(3):
            stored.append("payload/media%d.cab" % i)
            extra.append((stored[-1], rng.randbytes(BENCH_STORED_SIZE)))
        p = mp.Package(files_for(setup, "/name:bench", extra=extra), key)
        p.build()
        mp.write_zip(os.path.join(out, BENCH_PACKAGE), p.members(), stored=stored)
        # Four deflated files of 25 MB, each larger than the archive
        # library's whole-member buffer (10 MiB).
        extra = []
        for i in range(4):
            data = b"".join(rng.choice(blocks) for _ in range(BENCH_LARGE_SIZE // len(blocks[0]) + 1))
            extra.append(("payload/large%d.bin" % i, data[:BENCH_LARGE_SIZE]))
        p = mp.Package(files_for(setup, "/name:bench", extra=extra), key)
        p.build()
        mp.write_zip(os.path.join(out, BENCH_LARGE_PACKAGE), p.members())
        return

    other = dsa.generate_private_key(key_size=1024)

    cases = {
        "ok": "/name:ok",
        "fail1603": "/name:fail /desc:broken /uid:U-1 /exit:1603",
        "result173": "/name:cont /result:173",
        "slow": "/name:slow /sleep:30000",
        "pause": "/name:pause /sleep:3000",
        "own303": "/name:own303 /exit:303",
        "reboot1": "/name:reboot1 /reboot:1",
    }
    for name, args in cases.items():
        write_signed(os.path.join(out, name + ".jar"), files_for(setup, args), key)
    # Only the setup program reads the language; two programs in turn.
    ini = (b"[Run]\r\nProgram1=setup\\fake_setup.exe /name:first\r\n"
           b"Program2=setup\\fake_setup.exe /name:second\r\n")
    write_signed(os.path.join(out, "two.jar"), files_for(setup, "", ini=ini), key)

    # A setup program in a folder whose name holds a blank, named unquoted
    # as Windows finds it.
    blank = [(n.replace("setup/", "My Setup/") if n == "setup/fake_setup.exe" else n, d)
             for n, d in files_for(setup, "", ini=b"[Run]\r\nProgram1=My Setup\\fake_setup.exe /name:blank"
                                                  b" \"/x:a b\"\r\n")]
    write_signed(os.path.join(out, "blank_folder.jar"), blank, key)

    # Files whose names are in the ANSI code page (Windows-1252: e acute
    # 0xE9, E acute 0xC9), listed in one letter case and stored in the
    # other: setup/\u00e9t\u00e9.txt stored as setup/\u00c9T\u00c9.txt, and the setup
    # program listed as setup/s\u00e9tup.exe, stored and named in package.ini
    # as setup/S\u00c9TUP.EXE.
    ini = b"[Run]\r\nProgram1=setup\\S\xc9TUP.EXE /name:latin_case\r\n"
    _, members = mp.ansi_named(files_for(setup, "", ini=ini, extra=[("setup/ansi.txt", b"accented\r\n")]), key,
                               {"setup/ansi.txt": (b"setup/\xe9t\xe9.txt", b"setup/\xc9T\xc9.txt"),
                                "setup/fake_setup.exe": (b"setup/s\xe9tup.exe", b"setup/S\xc9TUP.EXE")})
    mp.write_zip_raw_names(os.path.join(out, "latin_case.jar"), members)
    # The same in UTF-8 bytes (code page 65001): setup/\u00e9t\u00e9.txt stored as
    # setup/\u00c9T\u00c9.txt, the setup program listed as setup/s\u00e9tup.exe and
    # stored as setup/S\u00c9TUP.EXE, and setup/\u00f1ame.txt stored as listed.
    ini = "[Run]\r\nProgram1=setup\\S\u00c9TUP.EXE /name:utf8_case\r\n".encode()
    _, members = mp.ansi_named(files_for(setup, "", ini=ini, extra=[("setup/ansi.txt", b"accented\r\n"),
                                                                     ("setup/same.txt", b"same\r\n")]), key,
                               {"setup/ansi.txt": ("setup/\u00e9t\u00e9.txt".encode(), "setup/\u00c9T\u00c9.txt".encode()),
                                "setup/fake_setup.exe": ("setup/s\u00e9tup.exe".encode(), "setup/S\u00c9TUP.EXE".encode()),
                                "setup/same.txt": ("setup/\u00f1ame.txt".encode(), "setup/\u00f1ame.txt".encode())})
    mp.write_zip_raw_names(os.path.join(out, "utf8_case.jar"), members)
    # The same in code page 932: full-width a (0x82 0x81) stored as full-width
    # A (0x82 0x60), and katakana SO, whose trail byte is a backslash, stored
    # as listed.
    ini = b"[Run]\r\nProgram1=setup\\S\x82\x60TUP.EXE /name:sjis_case\r\n"
    _, members = mp.ansi_named(files_for(setup, "", ini=ini, extra=[("setup/ansi.txt", b"full width\r\n"),
                                                                     ("setup/same.txt", b"same\r\n")]), key,
                               {"setup/ansi.txt": (b"setup/\x82\x81.txt", b"setup/\x82\x60.TXT"),
                                "setup/fake_setup.exe": (b"setup/s\x82\x81tup.exe", b"setup/S\x82\x60TUP.EXE"),
                                "setup/same.txt": (b"setup/\x83\x5c.txt", b"setup/\x83\x5c.txt")})
    mp.write_zip_raw_names(os.path.join(out, "sjis_case.jar"), members)

    # Signed lines that leave the unpack folder: a program, and the product
    # settings file (the test plants both in <temp>\planted).
    write_signed(os.path.join(out, "escape_program.jar"),
                 files_for(setup, "", ini=b"[Run]\r\nProgram1=..\\planted\\x.exe /name:planted\r\n"), key)
    escape_hdr = [(n, b"[QVMA]\r\nprodsettFile=../planted/prodsett.ini\r\n" if n == "package.hdr" else d)
                  for n, d in files_for(setup, "/name:settings")]
    write_signed(os.path.join(out, "escape_settings.jar"), escape_hdr, key)

    # No package.ini at all.
    write_signed(os.path.join(out, "noini.jar"), [f for f in files_for(setup, "") if f[0] != "package.ini"], key)

    # Hostile: a changed file, another key, an added file with its own
    # manifest section that no signature file names.
    write_signed(os.path.join(out, "changed.jar"), files_for(setup, "/name:changed"), key,
                 edit=lambda p: p.files.__setitem__(4, ("data/text.txt", b"changed\r\n")))
    write_signed(os.path.join(out, "otherkey.jar"), files_for(setup, "/name:otherkey"), key,
                 edit=lambda p: p.sign(other))

    def add_unsigned(p):
        evil = b"MZ added later"
        p.files.append(("setup/added.exe", evil))
        p.manifest += ("Name: setup/added.exe\r\nSHA1-Digest: " + mp.sha1_b64(evil) + "\r\n\r\n").encode()
    write_signed(os.path.join(out, "added.jar"), files_for(setup, "/name:added"), key, edit=add_unsigned)

    # Signed packages edited afterwards, .sf and .kxs as signed: a DLL beside
    # the setup program that only a second reading of the manifest named.
    dll = b"MZ planted beside the setup program"

    def second_entry(p):
        section = dict(p.manifest_sections())["setup/fake_setup.exe"]
        p.manifest += section[:-2] + b"Name: setup/version.dll\r\n\r\n"
        p.meta["setup/version.dll"] = dll
    write_signed(os.path.join(out, "second_entry.jar"), files_for(setup, "/name:second_entry"), key,
                 edit=second_entry)

    def nul_main(p):
        head = b"Manifest-Version: 1.0\r\nCreated-By: test generator\r\n"
        pad = b"X-Padding: " + b"p" * (1000 - len(head)) + b"\r\n"
        fill = b"\0" + b"q" * (1024 - len(head) - len(pad) - 1)
        p.manifest = head + pad + fill + b"Name: setup/version.dll\r\n\r\n" + p.manifest[len(head) + 2:]
        p.meta["setup/version.dll"] = dll
    write_signed(os.path.join(out, "nul_main.jar"), files_for(setup, "/name:nul_main"), key, edit=nul_main)

    def nul_sf(p):
        for pair in ("all", "admin"):
            p.sf[pair] = p.sf[pair].replace(b"Signature-Version: 1.0", b"Signature-Version: 1.0\0")
        p.sign()
    write_signed(os.path.join(out, "nul_sf.jar"), files_for(setup, "/name:nul_sf"), key, edit=nul_sf)

    def two_names(p):
        p.manifest = p.manifest.replace(b"Name: data/text.txt\r\n",
                                        b"Name: data/text.txt\r\nName: setup/version.dll\r\n")
        p.meta["setup/version.dll"] = dll
    write_signed(os.path.join(out, "two_names.jar"), files_for(setup, "/name:two_names"), key, edit=two_names)

    def listed_twice(p):
        p.manifest += dict(p.manifest_sections())["data/text.txt"].replace(b"data/text.txt", b"DATA/Text.txt")
    write_signed(os.path.join(out, "listed_twice.jar"), files_for(setup, "/name:listed_twice"), key,
                 edit=listed_twice)

    # An extra file in no manifest entry, and one under META-INF.
    write_signed(os.path.join(out, "extra_file.jar"), files_for(setup, "/name:extra_file"), key,
                 edit=lambda p: p.meta.__setitem__("setup/version.dll", dll))
    write_signed(os.path.join(out, "extra_metainf.jar"), files_for(setup, "/name:extra_metainf"), key,
                 edit=lambda p: p.meta.__setitem__("META-INF/version.dll", dll))

    # A changed main section (the whole-manifest digest), a changed entry
    # section, a changed .sf.
    write_signed(os.path.join(out, "main_changed.jar"), files_for(setup, "/name:main_changed"), key,
                 edit=lambda p: setattr(p, "manifest", p.manifest.replace(b"test generator", b"someone else")))
    write_signed(os.path.join(out, "section_changed.jar"), files_for(setup, "/name:section_changed"), key,
                 edit=lambda p: setattr(p, "manifest", p.manifest.replace(
                     b"Name: data/text.txt\r\n", b"Name: data/text.txt\r\nX-Extra: 1\r\n")))

    def sf_changed(p):
        for pair in ("all", "admin"):
            p.sf[pair] = p.sf[pair].replace(b"Signature-Version: 1.0", b"Signature-Version: 1.1")
    write_signed(os.path.join(out, "sf_changed.jar"), files_for(setup, "/name:sf_changed"), key, edit=sf_changed)

    # Signed with another key whose public half is planted beside the
    # unpack folder (the test puts other.pub there as admin.pub).
    with open(os.path.join(out, "other.pub"), "wb") as f:
        f.write(mp.bcrypt_public_blob(other))
    write_signed(os.path.join(out, "planted_key.jar"), files_for(setup, "/name:planted_key"), other)

    # A truncated archive: the good package cut in half.
    with open(os.path.join(out, "ok.jar"), "rb") as f:
        whole = f.read()
    with open(os.path.join(out, "truncated.jar"), "wb") as f:
        f.write(whole[:len(whole) // 2])

    # A signed package whose payload file, a member before the manifest, has
    # deflated data that no inflater reads (a block of the reserved type).
    path = os.path.join(out, "damaged_member.jar")
    write_signed(path, files_for(setup, "/name:damaged_member"), key)
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at, name_at, name_len = next((at, name_at, name_len) for at, sig, name_at, name_len in mp.zip_headers(data)
                                 if sig == mp.LOCAL_HEADER and bytes(data[name_at:name_at + name_len]) == b"data/text.txt")
    data[name_at + name_len + struct.unpack_from("<H", data, at + 28)[0]] = 0xFF   # final block, reserved type 3
    with open(path, "wb") as f:
        f.write(bytes(data))

    # Deflate bombs: 64 MiB of zeros (about 1000 to 1) stated honestly, not
    # in the manifest, and the same stream stated as 1 KiB.
    zeros = b"\0" * (64 * 1024 * 1024)
    def add_bomb(p):
        p.meta["bomb.bin"] = zeros
    write_signed(os.path.join(out, "bomb.jar"), files_for(setup, "/name:bomb"), key, edit=add_bomb)
    bomb = open(os.path.join(out, "bomb.jar"), "rb").read()
    data = bytearray(bomb)
    for at, sig, name_at, name_len in list(mp.zip_headers(data)):
        if bytes(data[name_at:name_at + name_len]) == b"bomb.bin":
            struct.pack_into("<I", data, at + (24 if sig == mp.CENTRAL_HEADER else 22), 1024)
    with open(os.path.join(out, "bomb_lying.jar"), "wb") as f:
        f.write(bytes(data))

    # 2,000 unsigned members of one byte each, in no manifest entry.
    def add_tiny(p):
        for i in range(TINY_COUNT):
            p.meta["tiny%05d.bin" % i] = b"t"
    write_signed(os.path.join(out, "many_tiny.jar"), files_for(setup, "/name:many_tiny"), key, edit=add_tiny)

    # Manifests that no signature holds, each with a member that would fill
    # the unpack folder (256 MiB of zeros, about 256 KB deflated): a section
    # added to a signed manifest, the same without any signature file, and
    # 3,000 one-byte members listed in a forged manifest, the manifest first.
    big = bytes(BIG_SIZE)

    def add_big_section(p):
        p.files.append(("data/big.bin", big))
        p.manifest += ("Name: data/big.bin\r\nSHA1-Digest: " + mp.sha1_b64(big) + "\r\n\r\n").encode()
    write_signed(os.path.join(out, "forged_section.jar"), files_for(setup, "/name:forged"), key,
                 edit=add_big_section)
    p = mp.Package(files_for(setup, "/name:forged"), key)
    p.build()
    add_big_section(p)
    mp.write_zip(os.path.join(out, "forged_unsigned.jar"),
                 [m for m in p.members() if not m[0].endswith((".sf", ".kxs"))])

    def add_tiny_listed(p):
        for i in range(FORGED_TINY_COUNT):
            name, data = "tiny/t%04d.bin" % i, b"t"
            p.files.append((name, data))
            p.manifest += ("Name: %s\r\nSHA1-Digest: %s\r\n\r\n" % (name, mp.sha1_b64(data))).encode()
    p = mp.Package(files_for(setup, "/name:forged"), key)
    p.build()
    add_tiny_listed(p)
    members = p.members()
    mp.write_zip(os.path.join(out, "forged_tiny.jar"), members[-5:-4] + members[:-5] + members[-4:])

    # Signed with another key, with the big member signed too.
    write_signed(os.path.join(out, "otherkey_big.jar"),
                 files_for(setup, "/name:otherkey", extra=[("data/big.bin", big)]), key,
                 edit=lambda p: p.sign(other))

    # A signed package with the big member before its manifest, the manifest
    # or the signature file then flagged as encrypted or given a method
    # without a decoder.
    p = mp.Package(files_for(setup, "/name:unreadable", extra=[("data/big.bin", big)]), key)
    p.build()
    mp.write_zip(os.path.join(out, "unreadable_base.jar"), p.members())
    base = open(os.path.join(out, "unreadable_base.jar"), "rb").read()
    os.remove(os.path.join(out, "unreadable_base.jar"))
    for label, member, flags, method in (("manifest_encrypted", b"META-INF/MANIFEST.MF", 1, None),
                                         ("manifest_method99", b"META-INF/MANIFEST.MF", 0, 99),
                                         ("sf_encrypted", b"META-INF/admin.sf", 1, None)):
        data = bytearray(base)
        for at, sig, name_at, name_len in list(mp.zip_headers(data)):
            if bytes(data[name_at:name_at + name_len]) != member:
                continue
            flags_at = at + (8 if sig == mp.CENTRAL_HEADER else 6)
            struct.pack_into("<H", data, flags_at, struct.unpack_from("<H", data, flags_at)[0] | flags)
            if method is not None:
                struct.pack_into("<H", data, flags_at + 2, method)
        with open(os.path.join(out, label + ".jar"), "wb") as f:
            f.write(bytes(data))

    # A second signer's signature file and block beside the package's own,
    # in no manifest entry (as a second signer adds them); and a setup
    # program under META-INF that package.ini names.
    def second_signer(p):
        p.meta["META-INF/VENDOR.SF"] = b"Signature-Version: 1.0\r\nCreated-By: another signer\r\n\r\n"
        p.meta["META-INF/VENDOR.RSA"] = random.Random(3).randbytes(1200)
    write_signed(os.path.join(out, "second_signer.jar"), files_for(setup, "/name:second_signer"), key,
                 edit=second_signer)

    # The manifest, a signature file, package.ini and the setup program
    # recorded in the central directory as one byte each: each decodes to its
    # whole size, and the package installs.
    path = os.path.join(out, "recorded_small.jar")
    write_signed(path, files_for(setup, "/name:recorded_small"), key)
    mp.shrink_recorded_sizes(path, {b"META-INF/MANIFEST.MF", b"META-INF/admin.sf", b"package.ini",
                                    b"setup/fake_setup.exe"})

    def metainf_program(p):
        second_signer(p)
        p.meta["META-INF/run.exe"] = setup
    write_signed(os.path.join(out, "metainf_program.jar"),
                 files_for(setup, "", ini=b"[Run]\r\nProgram1=META-INF\\run.exe /name:metainf\r\n"), key,
                 edit=metainf_program)

    # Member names that try to leave the unpack folder, in a signed package.
    for label, name in (("parent", "../escape.txt"), ("inner", "data/../../escape.txt"),
                        ("rooted", "/escape.txt"), ("backslash", "\\escape.txt"),
                        ("drive", "C:escape.txt"), ("deep", "a/b/../../../escape.txt")):
        def hostile(p, name=name):
            p.meta[name] = b"escaped"
        write_signed(os.path.join(out, "escape_%s.jar" % label), files_for(setup, "/name:escape"), key,
                     edit=hostile)

    # 21 central entries over one local record of 1 MiB of zeros: 2 KB on
    # disk that would unpack to 21 MiB.
    mp.write_overlapping_zip(os.path.join(out, "overlap.jar"), 21, bytes(1 << 20))

    # A signed package with a second, unsigned copy of the setup program
    # under the same name in other letter case, before the signed one.
    p = mp.Package(files_for(setup, "/name:duplicate"), key)
    p.build()
    mp.write_zip(os.path.join(out, "duplicate_signed_last.jar"),
                 [("SETUP/FAKE_SETUP.EXE", b"MZ not signed")] + p.members())

    # A signed package with a folder entry named like a DLL beside the setup
    # program.
    p = mp.Package(files_for(setup, "/name:folder_entry"), key)
    p.build()
    mp.write_zip(os.path.join(out, "folder_entry.jar"), p.members())
    with zipfile.ZipFile(os.path.join(out, "folder_entry.jar"), "a") as z:
        info = zipfile.ZipInfo("setup/version.dll/")
        info.external_attr = 0x10
        z.writestr(info, b"")

    # Name lines continued on the next line, signed as written: a long name
    # split at 72 bytes, and a name whose continuation names another file.
    p = mp.Package(files_for(setup, "/name:continued_long", extra=[("data/" + "n" * 90 + ".txt", b"long")]), key)
    p.section_edit = mp.continue_name_line(72)
    p.build()
    mp.write_zip(os.path.join(out, "name_continued_long.jar"), p.members())
    p = mp.Package(files_for(setup, "/name:continued_other", extra=[("setup/version.dl", dll)]), key)
    p.section_edit = lambda name, section: section.replace(
        b"Name: setup/version.dl\r\n", b"Name: setup/version.dl\r\n l\r\n", 1)
    p.build()
    mp.write_zip(os.path.join(out, "name_continued_other.jar"), p.members())

    # Signed packages with one more member named like a device.
    for label, name in (("conout", "CONOUT$"), ("com_sup1", "data/com\u00b9.txt"), ("clock", "setup/clock$ .dll")):
        p = mp.Package(files_for(setup, "/name:device"), key)
        p.build()
        mp.write_zip(os.path.join(out, "device_%s.jar" % label), p.members() + [(name, b"device")])

    # For the full disk: about 700 KB that do not compress, stored.
    rnd = random.Random(7).randbytes(700 * 1024)
    p = mp.Package(files_for(setup, "/name:full", extra=[("data/random.bin", rnd)]), key)
    p.build()
    mp.write_zip(os.path.join(out, "big_stored.jar"), p.members(), method=zipfile.ZIP_STORED)

    # Signed packages whose members the manifest lists, their data replaced
    # afterwards by 95 MiB of zeros deflated (about 95 KB), the central and
    # local records keeping the signed size (18 bytes) or giving 0: one such
    # member, three, twelve; and an unlisted file under META-INF recorded as
    # 10 bytes that decodes to 95 MiB, placed first, in a package whose setup
    # program was changed after signing.
    small = b"signed data 18 b\r\n"
    assert len(small) == 18
    for label, count, recorded in (("bomb_listed", 1, 18), ("bomb_listed_zero", 1, 0), ("bomb_listed_three", 3, 18),
                                   ("bomb_listed_twelve", 12, 18)):
        names = ["setup/data.txt"] + ["setup/data%02d.txt" % i for i in range(1, count)]
        p = mp.Package(files_for(setup, "/name:" + label, extra=[(n, small) for n in names]), key)
        p.build()
        write_bombed(os.path.join(out, label + ".jar"), p.members(), names, recorded)
    p = mp.Package(files_for(setup, "/name:bomb_metainf"), key)
    p.build()
    p.files = [(n, d + b"changed" if n == "setup/fake_setup.exe" else d) for n, d in p.files]
    write_bombed(os.path.join(out, "bomb_metainf.jar"), [("META-INF/junk.bin", b"0123456789")] + p.members(),
                 ["META-INF/junk.bin"], 10)
    # The same bomb under META-INF, last, in a package that lacks one member
    # its manifest lists: the folder check of that name must refuse it before
    # the file under META-INF is written.
    p = mp.Package(files_for(setup, "/name:bomb_missing"), key)
    p.build()
    write_bombed(os.path.join(out, "bomb_missing.jar"),
                 [m for m in p.members() if m[0] != "data/text.txt"] + [("META-INF/junk.bin", b"0123456789")],
                 ["META-INF/junk.bin"], 10)
    # Members at the edges of the size the check holds in memory (32 MiB):
    # one of that size and one a byte larger, each changed in its last byte
    # after signing; and a package with both unchanged behind another of
    # 32 MiB, which installs.
    edge = 32 * 1024 * 1024
    held, streamed = ("data/held.bin", bytes(edge)), ("data/streamed.bin", bytes(edge + 1))
    for label, extra, changed in (("edge_sizes", [("data/first.bin", bytes(edge)), held, streamed], None),
                                  ("edge_held_changed", [held], held[0]),
                                  ("edge_streamed_changed", [streamed], streamed[0])):
        p = mp.Package(files_for(setup, "/name:" + label, extra=extra), key)
        p.build()
        if changed:
            p.files = [(n, d[:-1] + b"x" if n == changed else d) for n, d in p.files]
        mp.write_zip(os.path.join(out, label + ".jar"), p.members())

    # Members that the check keeps in memory up to 64 MiB together: three of
    # 24 MiB (the third passes that) and a small one behind them, which
    # installs.
    budget = [("data/part%d.bin" % i, bytes(24 * 1024 * 1024)) for i in range(3)] + [("data/small.bin", b"s" * 1024)]
    p = mp.Package(files_for(setup, "/name:edge_budget", extra=budget), key)
    p.build()
    mp.write_zip(os.path.join(out, "edge_budget.jar"), p.members())
    # A genuine member of 20 MB that does not compress, stored, before a
    # member changed after signing: the setup program, or a member larger
    # than the check keeps in memory at all (64 MiB + 1), its last byte.
    genuine = ("data/genuine.bin", random.Random(48).randbytes(20 * 1000 * 1000))
    large = ("data/large.bin", bytes(64 * 1024 * 1024 + 1))
    for label, extra, changed in (("genuine_before_changed", [genuine], "setup/fake_setup.exe"),
                                  ("genuine_before_changed_large", [genuine, large], large[0])):
        p = mp.Package(files_for(setup, "/name:" + label, extra=extra), key)
        p.build()
        p.files = [genuine] + [(n, d[:-1] + b"x" if n == changed else d) for n, d in p.files if n != genuine[0]]
        mp.write_zip(os.path.join(out, label + ".jar"), p.members(), stored=[genuine[0]])


    # Genuinely signed packages whose member names were changed after
    # signing, nothing else touched: a blank or dots at the end of a folder
    # of the name, before '/' or '\'; three members so renamed. And '\' for
    # '/' alone, which names the same file: that package installs.
    for label, renames in (("renamed_blank", {"data/text.txt": "data /text.txt"}),
                           ("renamed_blank_backslash", {"data/text.txt": "data \\text.txt"}),
                           ("renamed_dots", {"data/text.txt": "data../text.txt"}),
                           ("renamed_three", {"settings/prodsett.ini": "settings /prodsett.ini",
                                              "setup/fake_setup.exe": "setup /fake_setup.exe",
                                              "data/text.txt": "data /text.txt"}),
                           ("renamed_backslash", {"data/text.txt": "data\\text.txt"})):
        p = mp.Package(files_for(setup, "/name:" + label), key)
        p.build()
        mp.write_zip(os.path.join(out, label + ".jar"), [(renames.get(n, n), d) for n, d in p.members()])

    # Genuinely signed packages with unlisted members added under META-INF:
    # a damaged one last; 95 MiB of zeros before it; 300 MiB of zeros
    # recorded as 0xFFFFFFF0 before it.
    for label, before in (("damaged_unlisted_last", []),
                          ("junk_then_damaged", [("META-INF/junk.bin", bytes(95 * 1024 * 1024))]),
                          ("huge_recorded_then_damaged", [("META-INF/huge.bin", bytes(300 * 1024 * 1024))])):
        p = mp.Package(files_for(setup, "/name:" + label), key)
        p.build()
        path = os.path.join(out, label + ".jar")
        mp.write_zip(path, p.members() + before + [("META-INF/zz.bin", b"zz" * 50000)])
        damage_member(path, "META-INF/zz.bin")
        if label.startswith("huge"):
            record_size(path, "META-INF/huge.bin", 0xFFFFFFF0)
    # Five small listed members each re-encoded behind a million empty
    # deflate blocks (their bytes genuine), then a listed 40 MiB member that
    # decodes to 60 MiB (the first 40 genuine) recorded as 40 MiB with the
    # CRC-32 of its genuine 40 MiB.
    small = [("data/s%d.txt" % i, b"small %d\r\n" % i) for i in range(5)]
    big = ("data/big.bin", bytes(40 * 1024 * 1024))
    p = mp.Package(files_for(setup, "/name:budget_spent", extra=small + [big]), key)
    p.build()
    entries = []
    for name, data in p.members():
        if name in dict(small):
            entries.append((name, EMPTY_BLOCKS + raw_deflate(data), data, len(data), data))
        elif name == big[0]:
            entries.append((name, raw_deflate(bytes(60 * 1024 * 1024)), data, len(data), data))
        else:
            entries.append((name, raw_deflate(data), data, len(data), data))
    entries.sort(key=lambda e: e[0] != "META-INF/MANIFEST.MF" and e[0] not in dict(small))
    write_raw_zip(os.path.join(out, "budget_spent.jar"), entries)

    # Packages that install, laid out as other tools write them: a file in
    # a folder below META-INF; data descriptors after each member's data; a
    # zip64 end record; bytes before the archive.
    write_signed(os.path.join(out, "metainf_subfolder.jar"), files_for(setup, "/name:metainf_subfolder"), key,
                 edit=lambda p: p.meta.__setitem__("META-INF/maven/org/pom.properties", b"version=1\r\n"))
    p = mp.Package(files_for(setup, "/name:descriptors"), key)
    p.build()
    with open(os.path.join(out, "descriptors.jar"), "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in p.members():
                z.writestr(name, data)
    p = mp.Package(files_for(setup, "/name:zip64_end"), key)
    p.build()
    mp.write_zip(os.path.join(out, "zip64_end.jar"), p.members())
    add_zip64_end(os.path.join(out, "zip64_end.jar"))
    p = mp.Package(files_for(setup, "/name:prefixed"), key)
    p.build()
    with open(os.path.join(out, "prefixed.jar"), "wb") as f:
        f.write(b"MZ" + bytes(4094))
    with zipfile.ZipFile(os.path.join(out, "prefixed.jar"), "a", zipfile.ZIP_DEFLATED) as z:
        for name, data in p.members():
            z.writestr(name, data)

    # Not a ZIP.
    with open(os.path.join(out, "notzip.jar"), "wb") as f:
        f.write(b"not an archive\r\n" * 64)


if __name__ == "__main__":
    main()
