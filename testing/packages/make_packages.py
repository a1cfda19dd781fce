#!/usr/bin/env python3
"""Writes the launcher's test packages: signed JAR-style ZIP archives with
package.ini, package.hdr, a product settings file, setup programs and a
META-INF folder (CR LF manifest with SHA-1 digests, the signature files
all.sf/admin.sf and DSA signature blocks all.kxs/admin.kxs), variants that
break one part each, and unsigned archives with hostile member names.

    make_packages.py OUT_DIR SETUP_EXE

OUT_DIR receives:
  admin.pub, other.pub      public keys (BCRYPT_DSA_PUBLIC_BLOB, DSA 1024/160)
  <variant>.jar             the package
  <variant>/                the same files unpacked (signature variants)
  install.jar               a package whose setup installs a small product
                            (three files and a registry entry)
  install_slow.jar          the same, its setup taking four seconds first
"""
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import zipfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa


def bcrypt_public_blob(key):
    numbers = key.public_key().public_numbers()
    params = numbers.parameter_numbers
    size = 128

    def be(value, length):
        return value.to_bytes(length, "big")

    return (struct.pack("<II", 0x42505344, size) + b"\xff" * 4 + b"\xff" * 20 + be(params.q, 20) +
            be(params.p, size) + be(params.g, size) + be(numbers.y, size))


def sha1_b64(data):
    return base64.b64encode(hashlib.sha1(data).digest()).decode()


def payload(setup_exe):
    """The files of a good package, in archive order."""
    with open(setup_exe, "rb") as f:
        setup = f.read()
    return [
        ("package.ini", b"[Run]\r\nProgram1=setup\\fake_setup.exe /name:p1\r\n"),
        ("package.hdr", b"[QVMA]\r\nprodsettFile=settings/prodsett.ini\r\n"),
        ("settings/prodsett.ini", b"[Silent Setup]\r\nRebootExt=0\r\nRebootTime=0\r\n"),
        ("setup/fake_setup.exe", setup),
        ("data/empty.txt", b""),
        ("data/block10240.bin", bytes((i * 7 + 3) & 0xFF for i in range(10240))),
        ("data/block10241.bin", bytes((i * 13 + 1) & 0xFF for i in range(10241))),
        ("data/deep/er/text.txt", b"nested text\r\n" * 100),
    ]


def install_payload(setup_exe, sleep_ms=0):
    """The files of a package whose setup program installs a small product:
    the files beside it in setup/ go to <Program Files>\\Quovex Demo and the
    product's registry entry is written (fake_setup.exe /install)."""
    with open(setup_exe, "rb") as f:
        setup = f.read()
    wait = " /sleep:%d" % sleep_ms if sleep_ms else ""
    run = 'Program1=setup\\fake_setup.exe /name:demo%s /version:1.2.0 "/install:Quovex Demo"' % wait
    return [
        ("package.ini", ("[Run]\r\n%s\r\n" % run).encode()),
        ("package.hdr", b"[QVMA]\r\nprodsettFile=settings/prodsett.ini\r\n"),
        ("settings/prodsett.ini", b"[Silent Setup]\r\nRebootExt=0\r\nRebootTime=0\r\n"),
        ("setup/fake_setup.exe", setup),
        ("setup/readme.txt", b"Quovex Demo 1.2.0\r\n\r\nInstalled from a signed package by the install launcher.\r\n"
                             b"Settings are read from qvdemo.ini in this folder.\r\n"),
        ("setup/qvdemo.ini", b"[Demo]\r\nGreeting=Hello from the sample package\r\nLogLevel=2\r\n"
                             b"UpdateChannel=stable\r\n"),
        ("setup/license.txt", b"Quovex Demo sample terms: for demonstration only.\r\n"),
    ]


class Package:
    """One package: its payload files, manifest, signature files and blocks."""

    def __init__(self, files, key, digest_name="SHA1-Digest"):
        self.files = list(files)
        self.key = key
        self.digest_name = digest_name
        self.manifest_extra = {}   # name -> extra lines of its section
        self.meta = {}             # extra META-INF files
        self.sf_skip = set()       # manifest sections not named in the .sf files
        self.section_edit = None   # (name, section bytes) -> the section as written and signed

    def manifest_sections(self):
        sections = []
        for name, data in self.files:
            lines = ["Name: " + name, self.digest_name + ": " + sha1_b64(data)]
            lines += self.manifest_extra.get(name, [])
            section = ("\r\n".join(lines) + "\r\n\r\n").encode()
            if self.section_edit:
                section = self.section_edit(name, section)
            sections.append((name, section))
        return sections

    def build(self):
        head = b"Manifest-Version: 1.0\r\nCreated-By: test generator\r\n\r\n"
        sections = self.manifest_sections()
        self.manifest = head + b"".join(s for _, s in sections)
        sf = ["Signature-Version: 1.0", "SHA1-Digest-Manifest: " + sha1_b64(self.manifest), ""]
        for name, section in sections:
            if name in self.sf_skip:
                continue
            sf += ["Name: " + name, "SHA1-Digest: " + sha1_b64(section), ""]
        self.sf = {"all": "\r\n".join(sf).encode() + b"\r\n", "admin": "\r\n".join(sf).encode() + b"\r\n"}
        self.sign()

    def sign(self, key=None):
        key = key or self.key
        self.kxs = {pair: key.sign(self.sf[pair], hashes.SHA1()) for pair in ("all", "admin")}

    def members(self):
        out = list(self.files)
        out.append(("META-INF/MANIFEST.MF", self.manifest))
        for pair in ("all", "admin"):
            out.append(("META-INF/%s.sf" % pair, self.sf[pair]))
            out.append(("META-INF/%s.kxs" % pair, self.kxs[pair]))
        out += sorted(self.meta.items())
        return out


def write_tree(folder, members):
    shutil.rmtree(folder, ignore_errors=True)
    for name, data in members:
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def write_zip(path, members, folders=False, method=zipfile.ZIP_DEFLATED, stored=()):
    seen = set()
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members:
            if folders:
                parts = name.split("/")[:-1]
                for i in range(1, len(parts) + 1):
                    folder = "/".join(parts[:i]) + "/"
                    if folder not in seen:
                        seen.add(folder)
                        info = zipfile.ZipInfo(folder)
                        info.external_attr = 0x10
                        z.writestr(info, b"")
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_STORED if name in stored else method
            z.writestr(info, data)


def shrink_recorded_sizes(path, names, size=1):
    """Records each named member's uncompressed size as size in the central
    directory (its local header keeps the true one)."""
    data = bytearray(open(path, "rb").read())
    for at, sig, name_at, name_len in list(zip_headers(data)):
        if sig == CENTRAL_HEADER and bytes(data[name_at:name_at + name_len]) in names:
            struct.pack_into("<I", data, at + 24, size)
    open(path, "wb").write(bytes(data))


def continue_name_line(split_at):
    """A section edit: a "Name: " line longer than split_at bytes broken there and
    continued on a line that begins with a blank, as signed-JAR manifests
    may continue a line."""
    def edit(name, section):
        line = ("Name: " + name).encode()
        if len(line) <= split_at:
            return section
        return section.replace(line + b"\r\n", line[:split_at] + b"\r\n " + line[split_at:] + b"\r\n", 1)
    return edit


LOCAL_HEADER = b"PK\x03\x04"
CENTRAL_HEADER = b"PK\x01\x02"


def zip_headers(blob):
    """(offset, signature, name offset, name length) of every local and
    central header found in the bytes of a ZIP."""
    for sig, name_len_at, name_at in ((LOCAL_HEADER, 26, 30), (CENTRAL_HEADER, 28, 46)):
        at = blob.find(sig)
        while at >= 0:
            yield at, sig, at + name_at, struct.unpack_from("<H", blob, at + name_len_at)[0]
            at = blob.find(sig, at + 4)


def write_zip_raw_names(path, members, utf8=()):
    """A ZIP whose member names are the given bytes as they stand (no UTF-8
    flag but for the names in utf8): each written under a placeholder of the
    same length, then patched in the local and the central header."""
    def placeholder(i, name):
        return bytes([ord("A") + i]) * len(name)

    with zipfile.ZipFile(path, "w") as z:
        for i, (name, data) in enumerate(members):
            z.writestr(placeholder(i, name).decode(), data)
    blob = bytearray(open(path, "rb").read())
    markers = {placeholder(i, name): name for i, (name, _) in enumerate(members)}
    for at, sig, name_at, name_len in list(zip_headers(blob)):
        marker = bytes(blob[name_at:name_at + name_len])
        if marker in markers:
            blob[name_at:name_at + name_len] = markers[marker]
            if markers[marker] in utf8:
                flags_at = at + (8 if sig == CENTRAL_HEADER else 6)
                struct.pack_into("<H", blob, flags_at, struct.unpack_from("<H", blob, flags_at)[0] | 0x800)
    open(path, "wb").write(bytes(blob))


def ansi_named(files, key, names):
    """A signed package some of whose files have names in bytes of an ANSI
    code page: names maps a file's name in files to (the name as the
    manifest and the .sf files list it, the name as the archive stores it).
    Returns the package and its members with bytes for names, for
    write_zip_raw_names."""
    def line(name):
        return b"Name: " + name + b"\r\n"
    p = Package(files, key)
    p.section_edit = lambda name, section: (
        section.replace(line(name.encode()), line(names[name][0]), 1) if name in names else section)
    p.build()
    for pair in ("all", "admin"):
        for name, (listed, _) in names.items():
            p.sf[pair] = p.sf[pair].replace(line(name.encode()), line(listed), 1)
    p.sign()
    return p, [(names[n][1] if n in names else n.encode(), d) for n, d in p.members()]


def write_overlapping_zip(path, count, data):
    """A ZIP whose count central entries all point at one local record
    (deflated data): small on disk, count times len(data) when unpacked."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("m%02d.bin" % 0, data)
    blob = open(path, "rb").read()
    cd = blob.rfind(b"PK\x01\x02")
    eocd = blob.rfind(b"PK\x05\x06")
    local, central = blob[:cd], blob[cd:eocd]
    name = b"m00.bin"
    entries = b"".join(central.replace(name, b"m%02d.bin" % i) for i in range(count))
    end = bytearray(blob[eocd:])
    struct.pack_into("<HHII", end, 8, count, count, len(entries), len(local))
    open(path, "wb").write(local + entries + bytes(end))


def write_jdk_jar(path, tree):
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["jar", "--create", "--file", path, "--no-manifest", "-C", tree, "."], check=True,
                   stdout=subprocess.DEVNULL)


def main():
    out, setup_exe = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    key = dsa.generate_private_key(key_size=1024)
    other = dsa.generate_private_key(key_size=1024)
    with open(os.path.join(out, "admin.pub"), "wb") as f:
        f.write(bcrypt_public_blob(key))
    with open(os.path.join(out, "other.pub"), "wb") as f:
        f.write(bcrypt_public_blob(other))
    files = payload(setup_exe)

    variants = {}

    def variant(name, **kw):
        p = Package(files, key, kw.get("digest_name", "SHA1-Digest"))
        variants[name] = p
        return p

    variant("signed").build()
    variant("sha_digest", digest_name="SHA-Digest").build()

    p = variant("payload_changed")
    p.build()
    p.files = [(n, d + b"!" if n == "data/deep/er/text.txt" else d) for n, d in p.files]

    p = variant("section_changed")
    p.build()
    p.manifest = p.manifest.replace(b"Name: data/empty.txt\r\n", b"Name: data/empty.txt\r\nX-Extra: 1\r\n")

    p = variant("sf_changed")
    p.build()
    for pair in ("all", "admin"):
        p.sf[pair] = p.sf[pair].replace(b"Signature-Version: 1.0", b"Signature-Version: 1.1")

    p = variant("admin_sf_changed")
    p.build()
    p.sf["admin"] = p.sf["admin"].replace(b"Signature-Version: 1.0", b"Signature-Version: 1.1")

    p = variant("other_key")
    p.build()
    p.sign(other)

    p = variant("sf_missing_entry")
    p.sf_skip = {"data/empty.txt"}
    p.build()

    p = variant("extra_metainf")
    p.build()
    p.meta["META-INF/unsigned.exe"] = b"MZ not signed"

    p = variant("sha256_only")
    p.manifest_extra = {}
    p.build()
    p.manifest = p.manifest.replace(b"Name: data/empty.txt\r\nSHA1-Digest:", b"Name: data/empty.txt\r\nSHA-256-Digest:")

    p = variant("digest_19_bytes")
    p.build()
    short = base64.b64encode(hashlib.sha1(b"").digest()[:19])
    p.manifest = p.manifest.replace(
        b"Name: data/empty.txt\r\nSHA1-Digest: " + sha1_b64(b"").encode(),
        b"Name: data/empty.txt\r\nSHA1-Digest: " + short)

    p = variant("long_section")
    p.manifest_extra = {"data/empty.txt": ["X-Padding-%d: %s" % (i, "p" * 200) for i in range(4)]}
    p.build()

    # Hostile manifests built from a correctly signed package whose .sf and
    # .kxs files stay as signed: an extra DLL that only the file check would
    # have seen.
    dll = b"MZ planted beside the setup program"

    p = variant("second_entry_extra_name")
    p.build()
    signed_section = dict(p.manifest_sections())["setup/fake_setup.exe"]
    p.manifest += signed_section[:-2] + b"Name: setup/version.dll\r\n\r\n"
    p.meta["setup/version.dll"] = dll

    p = variant("nul_in_main_section")
    p.build()
    head = b"Manifest-Version: 1.0\r\nCreated-By: test generator\r\n"
    pad = b"X-Padding: " + b"p" * (1000 - len(head)) + b"\r\n"
    fill = b"\0" + b"q" * (1024 - len(head) - len(pad) - 1)
    assert len(head + pad + fill) == 1024
    p.manifest = head + pad + fill + b"Name: setup/version.dll\r\n\r\n" + p.manifest[len(head) + 2:]
    p.meta["setup/version.dll"] = dll

    p = variant("two_names_in_entry")
    p.manifest_extra = {"data/empty.txt": ["Name: setup/version.dll"]}
    p.build()
    p.meta["setup/version.dll"] = dll

    p = variant("name_listed_twice")
    p.build()
    p.manifest += dict(p.manifest_sections())["data/empty.txt"]

    p = variant("name_listed_twice_case")
    p.build()
    p.manifest += dict(p.manifest_sections())["data/empty.txt"].replace(b"data/empty.txt", b"DATA/Empty.txt")

    p = variant("nul_in_sf")
    p.build()
    for pair in ("all", "admin"):
        p.sf[pair] = p.sf[pair].replace(b"Signature-Version: 1.0", b"Signature-Version: 1.0\0")
    p.sign()

    # Name lines continued on the next line, signed as written: a long name
    # split at 72 bytes, and a name whose continuation names another file
    # than the one read from its first line.
    p = variant("name_continued_long")
    p.files = p.files + [("data/" + "n" * 90 + ".txt", b"long name")]
    p.section_edit = continue_name_line(72)
    p.build()

    p = variant("name_continued_other")
    p.files = p.files + [("setup/version.dl", b"MZ signed as setup/version.dll")]
    p.section_edit = lambda name, section: section.replace(
        b"Name: setup/version.dl\r\n", b"Name: setup/version.dl\r\n l\r\n", 1)
    p.build()

    p = variant("main_section_changed")
    p.build()
    p.manifest = p.manifest.replace(b"Created-By: test generator", b"Created-By: someone else")

    for name, p in variants.items():
        members = p.members()
        write_tree(os.path.join(out, name), members)
        if name == "signed":
            write_zip(os.path.join(out, name + ".jar"), members)

    # A package that installs something: the main job's demonstration.
    for name, sleep_ms in (("install", 0), ("install_slow", 4000)):
        p = Package(install_payload(setup_exe, sleep_ms), key)
        p.build()
        write_zip(os.path.join(out, name + ".jar"), p.members())

    # Extraction: folder entries, stored and deflated members, a JDK jar.
    good = variants["signed"].members()
    write_zip(os.path.join(out, "with_folders.jar"), good, folders=True,
              stored={"data/block10240.bin", "data/empty.txt"})
    write_zip(os.path.join(out, "stored.jar"), good, method=zipfile.ZIP_STORED)
    write_jdk_jar(os.path.join(out, "jdk.jar"), os.path.join(out, "signed"))
    # The signed package with the manifest and a payload file recorded in the
    # central directory as one byte each: both decode to their whole size.
    write_zip(os.path.join(out, "recorded_small.jar"), good)
    shrink_recorded_sizes(os.path.join(out, "recorded_small.jar"), {b"META-INF/MANIFEST.MF", b"data/block10241.bin"})

    # Hostile and odd member names, one archive each.
    hostile = {
        "parent": "../escape.txt", "parent_inner": "a/../../escape.txt", "parent_end": "a/..",
        "rooted": "/rooted.txt", "rooted_back": "\\rooted.txt", "drive": "C:drive.txt",
        "colon": "a/b:stream.txt", "dots": "a/.../x.txt", "blank": "a/ /x.txt",
        "dot_blank": "a/. ./x.txt", "device": "con", "device_ext": "sub/aux.txt",
        "device_com": "COM1.log", "device_lpt": "x/Lpt9", "long_name": "d/" + "n" * 300,
        "device_conin": "CONIN$", "device_conout": "sub/conout$.txt", "device_clock": "Clock$..",
        "device_com0": "com0", "device_lpt0": "x/LPT0.log", "device_blank_ext": "con .txt",
        "device_dot_blank": "nul. ", "device_conin_blank": "CONIN$ .log",
        "device_com_sup1_utf8": "COM\u00b9", "device_lpt_sup2_utf8": "x/lpt\u00b2.txt",
        "device_com_sup3_utf8": "com\u00b3 . ",
        # Names Windows would not take as written: dots or blanks at the end
        # of a folder or of the file, a stream, characters no file name may
        # hold, a short (8.3) name form, a file that another member needs as
        # a folder.
        "folder_blank": "data /x.txt", "folder_dot": "data./x.txt", "folder_dot_blank": "a. ./b/x.txt",
        "trailing_dot": "data/x.txt.", "trailing_blank": "x.txt ", "stream": "x.txt::$DATA",
        "wildcard": "a*.txt", "question": "a?.txt", "quote": "a\".txt", "angle": "a<b>.txt", "pipe": "a|b.txt",
        "control": "a\x01b.txt", "short_folder": "PROGRA~1/x.txt", "short_file": "longna~1.txt",
        "file_as_folder": "first.txt/x.txt", "copy_name": "BAD_copy_name.jar",
        "copy_folder": "Bad_Copy_Folder.jar/x.txt",
    }
    for label, name in hostile.items():
        with zipfile.ZipFile(os.path.join(out, "bad_%s.jar" % label), "w") as z:
            z.writestr("first.txt", b"first")
            z.writestr(zipfile.ZipInfo(name), b"x")
    # Device names with a superscript digit as bytes of the ANSI code page
    # (Windows-1252: 0xB9, 0xB2, 0xB3).
    for label, name in (("device_com_sup1", b"COM\xb9"), ("device_lpt_sup2", b"sub/lpt\xb2.log"),
                        ("device_lpt_sup3", b"LPT\xb3 ..")):
        write_zip_raw_names(os.path.join(out, "bad_%s.jar" % label), [(b"first.txt", b"first"), (name, b"x")])
    # Names that are fine.
    with zipfile.ZipFile(os.path.join(out, "fine_names.jar"), "w") as z:
        for name in ("a..b.txt", "..a", "cone/x.txt", "comx.txt", "lpt10.txt", "x/.hidden", "conin.txt",
                     "clock.txt", "com.txt"):
            z.writestr(name, b"fine")
    # Two members that come to one file on Windows, in both orders.
    duplicates = {
        "same": ("data/a.txt", "data/a.txt"), "case": ("data/a.txt", "DATA/A.TXT"),
        "backslash": ("data/a.txt", "data\\a.txt"), "dot": ("data/a.txt", "data/a.txt."),
        "blank": ("data/a.txt", "data/a.txt  "), "dot_blank": ("data/a.txt", "data/a.txt . ."),
        "folder_dot": ("data/a.txt", "Data./a.txt"), "double_slash": ("data/a.txt", "data//a.txt"),
    }
    for label, (first, second) in duplicates.items():
        for order, names in (("ab", (first, second)), ("ba", (second, first))):
            with zipfile.ZipFile(os.path.join(out, "dup_%s_%s.jar" % (label, order)), "w") as z:
                z.writestr("first.txt", b"first")
                for i, name in enumerate(names):
                    z.writestr(zipfile.ZipInfo(name), b"copy %d" % i)
    # The same with letters outside A to Z in ANSI bytes (Windows-1252: e
    # acute 0xE9, E acute 0xC9), which the file system folds too.
    for order, names in (("ab", (b"data/\xe9.txt", b"DATA/\xc9.TXT")), ("ba", (b"DATA/\xc9.TXT", b"data/\xe9.txt"))):
        write_zip_raw_names(os.path.join(out, "dup_latin_case_%s.jar" % order),
                            [(b"first.txt", b"first")] + [(name, b"copy %d" % i) for i, name in enumerate(names)])
    # 21 central entries over one local record of 1 MiB of zeros.
    write_overlapping_zip(os.path.join(out, "overlap.jar"), 21, bytes(1 << 20))
    # A member whose data is cut short: the central size says more than the
    # stored data holds.
    with zipfile.ZipFile(os.path.join(out, "short_member.jar"), "w") as z:
        info = zipfile.ZipInfo("whole.txt")
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, b"w" * 100)
    data = bytearray(open(os.path.join(out, "short_member.jar"), "rb").read())
    cd = data.rfind(b"PK\x01\x02")
    struct.pack_into("<I", data, cd + 24, 5000)   # uncompressed size in the central header
    struct.pack_into("<I", data, 22, 5000)        # and in the local header
    open(os.path.join(out, "short_member.jar"), "wb").write(bytes(data))
    # Small when packed, 2 MiB when unpacked: fills a small drive.
    with zipfile.ZipFile(os.path.join(out, "big.jar"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("small.txt", b"small")
        z.writestr("big.bin", bytes(2 * 1024 * 1024))
    # Not a ZIP: a plain file.
    with open(os.path.join(out, "plain.jar"), "wb") as f:
        f.write(b"this is not an archive\r\n" * 10)

    # The signed package with members added, renamed or left out, each as
    # listing_<label>.jar: what the file check makes of each member.
    def renamed(old, new):
        return [(new if n == old else n, d) for n, d in good]
    listing = {
        "signed": good,
        "second_signer": good + [("META-INF/VENDOR.SF", b"Signature-Version: 1.0\r\n\r\n"),
                                 ("META-INF/VENDOR.RSA", b"\x30\x82 block")],
        "metainf_lower_case": good + [("meta-inf/vendor.sf", b"Signature-Version: 1.0\r\n\r\n")],
        "unlisted": good + [("data/unlisted.txt", b"x")],
        "info_iad": good + [("INFO.iad", b"x")],
        "info_iad_below": good + [("data/info.iad", b"x")],
        "thumbs_db": good + [("data/deep/Thumbs.db", b"x")],
        "desktop_ini": good + [("DESKTOP.INI", b"x")],
        "thumbs_db_alone": good + [("other/thumbs.db", b"x")],
        "backslash": renamed("data/block10240.bin", "data\\block10240.bin"),
        "no_manifest": [(n, d) for n, d in good if n != "META-INF/MANIFEST.MF"],
    }
    for label, members in listing.items():
        write_zip(os.path.join(out, "listing_%s.jar" % label), members)
    # Names in bytes of an ANSI code page, listed in one letter case and
    # stored in another (Windows-1252: e acute 0xE9, E acute 0xC9; code page
    # 932: full-width a 0x82 0x81, full-width A 0x82 0x60), and names whose
    # bytes differ only where a letter's case would differ: e acute against
    # E; katakana A (0x83 0x41) against katakana DI (0x83 0x61), whose trail
    # bytes are the letters A and a.
    ansi = {
        "cp1252_case": (b"data/\xe9t\xe9.txt", b"DATA/\xc9T\xc9.TXT"),
        "cp1252_unaccented": (b"data/\xe9t\xe9.txt", b"data/ETE.txt"),
        "cp932_full_width": (b"data/\x82\x81.txt", b"DATA/\x82\x60.TXT"),
        "cp932_trail_byte": (b"data/\x83\x41.txt", b"data/\x83\x61.txt"),
        # Katakana SO, whose trail byte is a backslash, is no separator.
        "cp932_trail_backslash": (b"data/\x83\x5c.txt", b"DATA/\x83\x5c.TXT"),
        # A pair that is no character of code page 932, listed as stored.
        "cp932_invalid_pair": (b"data/\x81\x20.txt", b"data/\x81\x20.txt"),
        # Stored in UTF-8 (with the archive's UTF-8 flag): E acute as 0xC3 0x89.
        "cp1252_utf8_member": (b"data/\xe9t\xe9.txt", "DATA/\u00c9T\u00c9.TXT".encode()),
        # Under code page 65001 (UTF-8): e acute 0xC3 0xA9, E acute 0xC3
        # 0x89; Greek alpha 0xCE 0xB1, capital 0xCE 0x91; full-width a
        # 0xEF 0xBD 0x81, capital 0xEF 0xBC 0xA1.
        "cp65001_case": ("data/\u00e9t\u00e9 \u03b1\uff41.txt".encode(), "DATA/\u00c9T\u00c9 \u0391\uff21.TXT".encode()),
        "cp65001_unaccented": ("data/\u00e9t\u00e9.txt".encode(), b"data/ETE.txt"),
    }
    for label, names in ansi.items():
        _, members = ansi_named(files + [("data/ansi.txt", b"ansi")], key, {"data/ansi.txt": names})
        write_zip_raw_names(os.path.join(out, "listing_%s.jar" % label), members,
                            utf8={names[1]} if label.endswith("utf8_member") else ())
    with zipfile.ZipFile(os.path.join(out, "listing_empty_folder.jar"), "w") as z:
        for name, data in good:
            z.writestr(name, data)
        info = zipfile.ZipInfo("empty/")
        info.external_attr = 0x10
        z.writestr(info, b"")


if __name__ == "__main__":
    main()
