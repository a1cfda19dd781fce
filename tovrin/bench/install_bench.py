#!/usr/bin/env python3
"""Whole installation of a 200 MB package (about 50 MB of it deflated files,
the rest stored), and of a package of four deflated files of 25 MB each
(each larger than the archive library's whole-member buffer), with /S (copy, unpack, file check, digests, signature, the
setup program) by the launcher under Wine, beside cp + unzip + sha1sum of the
same package on the same machine. Prints wall time and peak memory (resident
set) of each, and where the launcher's time goes, phase by phase, read from
the time stamps of its own log lines; asserts nothing. The fixed waits of the
launcher (the pause after the install semaphore is released, the polls for
the install thread's end) are shown apart. Run inside scripts/test-env (see
scripts/tovrin-bench.sh):

    install_bench.py BUILD_DIR
    install_bench.py BUILD_DIR --baseline OTHER_LAUNCHER_EXE

With --baseline, another build of the launcher (the code before a change)
runs beside this build's one and the peer, round by round in turn
(BENCH_ROUNDS rounds, 5 by default): per round the seconds of each and each
launcher's ratio to the peer, then the median and range of every column.
"""
import datetime
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def measure(argv, env=None):
    """Wall seconds, peak resident KiB and exit status of one command."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_maxrss, proc.returncode


def wine_reg_add(key, name, value):
    subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f", "/reg:32"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Phases of one run: each begins at the first log line holding its text and
# ends where the next one begins. "wait" marks the fixed waits of the
# launcher, which the comparison with the peer leaves out.
PHASES = [
    ("process start (Wine) to the first log line", "", "LOGGING STARTED"),
    ("command line, unpack folder, events", "", "Success create event 'TOVRIN_GUI_CLOSE'"),
    ("pipe, hidden window (Wine's display driver)", "", "Start Windows Pump..."),
    ("install thread start", "", "RunInstall(): hInvisibleWnd="),
    ("install semaphore, events, set-up", "", "CopyPackageToUnpackDir()"),
    ("package copy (/S: and listing, checks before unpack)", "", "UnpackPackage()"),
    ("unpack", "", "DeletePackageFromUnpackDir()"),
    ("copy deletion", "", "VerifyFilesInManifest()"),
    ("file check", "", "Files verfied according to manifest file"),
    ("file digests", "", "Hash in manifest file is checked."),
    ("signature-file digests", "", "Hash in QVA signature file is checked."),
    ("signature (DSA)", "", "Digest signature in QVA file is checked."),
    ("setup start (to its process)", "", "' is created"),
    ("setup program run", "wait", " finished"),
    ("results, registry", "", "Cleanup ["),
    ("unpack folder cleaning", "", "Temporary directory cleaned"),
    ("end of the install thread", "", "Queue semaphore was released successfully"),
    ("pause after the semaphore release, thread-end polls", "wait", "Exit code from RunInstall() thread"),
    ("process end", "", None),
]
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) ")


def log_lines(folder):
    """(time, text) of every stamped line of the log files below folder."""
    lines = []
    for path in glob.glob(os.path.join(folder, "**", "*"), recursive=True):
        if not os.path.isfile(path):
            continue
        raw = open(path, "rb").read()
        text = raw.decode("utf-16-le", "replace") if raw[:2] == b"\xff\xfe" else raw.decode("latin-1")
        for line in text.splitlines():
            m = STAMP.match(line)
            if m:
                when = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
                lines.append((when, line[m.end():]))
    lines.sort(key=lambda x: x[0])
    return lines


def phases(lines, started, ended):
    """Seconds of each phase of PHASES, from the log of one run."""
    marks = [started]
    for _, _, text in PHASES[:-1]:
        found = next((when for when, line in lines if text in line and when >= marks[-1] - 0.0005), None)
        marks.append(found if found is not None else marks[-1])
    marks.append(ended)
    # the cost of one log line: the mean gap between the manifest-name
    # lines of the file check, which are written back to back (the stamps
    # count whole milliseconds)
    gaps = [b[0] - a[0] for a, b in zip(lines, lines[1:])
            if "Manifest file entry" in a[1] and "Manifest file entry" in b[1]]
    per_line = sum(gaps) / len(gaps) if gaps else 0.0
    return [max(0.0, b - a) for a, b in zip(marks, marks[1:])], len(lines), per_line


def install_once(root, exe, name="bench200.jar"):
    """One /S install of the benchmark package name (in root) by the launcher
    exe copied to root/bin: wall seconds, exit code, and the seconds less the
    fixed waits."""
    shutil.copy(os.path.join(root, name), os.path.join(root, "in", name))
    shutil.rmtree(os.path.join(root, "log"), ignore_errors=True)
    os.makedirs(os.path.join(root, "log"))
    started = time.time()
    seconds, _, code = measure(["wine", "C:\\qvbench\\bin\\" + exe, "/J:C:\\qvbench\\in\\" + name,
                                "/S", "/K:C:\\qvbench\\admin.pub", "/Q", "/C", "/NoSpawnProcess"])
    times, _, _ = phases(log_lines(os.path.join(root, "log")), started, started + seconds)
    waits = sum(t for t, p in zip(times, PHASES) if p[1] == "wait")
    return seconds, code, seconds - waits


def peer_once(package):
    """cp + unzip + sha1sum of the package: seconds in all, of each, and
    the peak resident KiB."""
    work = tempfile.mkdtemp(prefix="qvbench-")
    copy = os.path.join(work, "bench200.jar")
    t_cp, m_cp, _ = measure(["cp", package, copy])
    t_unzip, m_unzip, _ = measure(["unzip", "-q", copy, "-d", os.path.join(work, "x")])
    files = []
    for folder, _, names in os.walk(os.path.join(work, "x")):
        files += [os.path.join(folder, n) for n in names]
    t_sha, m_sha, _ = measure(["sha1sum"] + files)
    shutil.rmtree(work)
    return t_cp + t_unzip + t_sha, t_cp, t_unzip, t_sha, max(m_cp, m_unzip, m_sha)


def compare(root, package, exe, baseline, rounds):
    """Interleaved rounds of the baseline launcher, this build's and the peer."""
    name = os.path.basename(package)
    shutil.copy(package, os.path.join(root, name))
    shutil.copy(baseline, os.path.join(root, "bin", "baseline_" + exe))
    print("package: %s, %.1f MB" % (name, os.path.getsize(package) / 1e6))
    columns = ["old s", "new s", "peer s", "old/peer", "new/peer", "old counted/peer", "new counted/peer"]
    rows = []
    for run in range(rounds):
        # the order turns each round, so that no side always goes first
        order = ["old", "new", "peer"]
        order = order[run % 3:] + order[:run % 3]
        got = {}
        for side in order:
            if side == "peer":
                got[side] = peer_once(package)[0]
            else:
                got[side] = install_once(root, ("baseline_" if side == "old" else "") + exe, name)
        peer = got["peer"]
        row = [got["old"][0], got["new"][0], peer, got["old"][0] / peer, got["new"][0] / peer,
               got["old"][2] / peer, got["new"][2] / peer]
        codes = (got["old"][1], got["new"][1])
        rows.append(row)
        print("round %d (%s): %s  exit old %d new %d" % (run + 1, " ".join(order),
              "  ".join("%s %.2f" % (c, v) for c, v in zip(columns, row)), codes[0], codes[1]), flush=True)
    print("%-18s %8s %8s %8s" % ("column", "median", "min", "max"))
    for i, column in enumerate(columns):
        values = sorted(r[i] for r in rows)
        print("%-18s %8.2f %8.2f %8.2f" % (column, statistics.median(values), values[0], values[-1]))


def main():
    build = os.path.abspath(sys.argv[1])
    package = os.path.join(build, "testing/launcher-packages/bench/bench200.jar")
    # four deflated members of 25 MB, each larger than the whole-member buffer
    large_members = os.path.join(build, "testing/launcher-packages/bench/bench4x25.jar")
    key = os.path.join(build, "testing/launcher-packages/bench/admin.pub")
    prefix = os.environ["WINEPREFIX"]
    root = os.path.join(prefix, "drive_c", "qvbench")
    shutil.rmtree(root, ignore_errors=True)
    for sub in ("bin", "in", "log"):
        os.makedirs(os.path.join(root, sub))
    # the 32-bit launcher, or the x64 build's one
    exe = "tovrin_32.exe" if os.path.exists(os.path.join(build, "tovrin/tovrin_32.exe")) else "tovrin_64.exe"
    shutil.copy(os.path.join(build, "tovrin", exe), os.path.join(root, "bin"))
    shutil.copy(os.path.join(build, "testing/fake-qvclm/qvclm.dll"), os.path.join(root, "bin"))
    shutil.copy(key, root)
    wine_reg_add(r"HKLM\SOFTWARE\Quovex\NS\qvbench\Tellwyn", "InstallPath", "C:\\qvbench\\bin\\")
    wine_reg_add(r"HKLM\SOFTWARE\Quovex\NS\qvbench\LUMO\DelayLoad", "qvclm.dll", "C:\\qvbench\\bin\\qvclm.dll")
    wine_reg_add(r"HKLM\SOFTWARE\Quovex\LUMO\Logging", "RootPath", "C:\\qvbench\\log")

    if "--baseline" in sys.argv:
        baseline = sys.argv[sys.argv.index("--baseline") + 1]
        for each in (package, large_members):
            compare(root, each, exe, baseline, int(os.environ.get("BENCH_ROUNDS", "5")))
        return

    size = os.path.getsize(package)
    rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
    rows = []
    breakdowns = []
    peers = []
    for run in range(rounds):
        shutil.copy(package, os.path.join(root, "in", "bench200.jar"))
        shutil.rmtree(os.path.join(root, "log"), ignore_errors=True)
        os.makedirs(os.path.join(root, "log"))
        started = time.time()
        seconds, kib, code = measure(["wine", "C:\\qvbench\\bin\\" + exe, "/J:C:\\qvbench\\in\\bench200.jar",
                                      "/S", "/K:C:\\qvbench\\admin.pub", "/Q", "/C", "/NoSpawnProcess"])
        rows.append(("%s /S (run %d)" % (exe, run + 1), seconds, kib, code))
        breakdowns.append((seconds, code) + phases(log_lines(os.path.join(root, "log")), started, started + seconds))

    for run in range(rounds):
        total, t_cp, t_unzip, t_sha, kib = peer_once(package)
        rows.append(("cp + unzip + sha1sum (run %d)" % (run + 1), total, kib, 0))
        peers.append((total, t_cp, t_unzip, t_sha))

    print("package: %s, %.1f MB" % (os.path.basename(package), size / 1e6))
    print("%-32s %10s %14s %6s" % ("command", "seconds", "peak RSS MiB", "exit"))
    for name, seconds, kib, code in rows:
        print("%-32s %10.2f %14.1f %6d" % (name, seconds, kib / 1024.0, code))

    # the launcher's phases in its best run; the fixed waits apart
    good = [b for b in breakdowns if b[1] == 0] or breakdowns
    best = min(good, key=lambda b: b[0] - sum(t for t, p in zip(b[2], PHASES) if p[1] == "wait"))
    seconds, _, times, count, per_line = best
    waits = sum(t for t, p in zip(times, PHASES) if p[1] == "wait")
    print("phases of the best run (%.2f s; %d log lines at about %.2f ms each, %.3f s in all, spread over "
          "the phases):" % (seconds, count, per_line * 1000, count * per_line))
    for (name, kind, _), t in zip(PHASES, times):
        print("  %-52s %7.3f s%s" % (name, t, "  (fixed wait, not counted)" if kind == "wait" else ""))
    print("  %-52s %7.3f s" % ("counted (whole run less the fixed waits)", seconds - waits))

    total, t_cp, t_unzip, t_sha = min(peers)
    print("peer's best run (%.2f s): cp %.3f s, unzip %.3f s, sha1sum %.3f s" % (total, t_cp, t_unzip, t_sha))

    # the line that scripts/bench.sh collects: package MB/s, best of the runs,
    # the launcher's time counted without its fixed waits
    ours = seconds - waits if best[1] == 0 else None
    peer = min(r[1] for r in rows if r[0].startswith("cp"))
    print("row|install /S, %.0f MB package (whole process, fixed waits left out)|%.1f|cp+unzip+sha1sum=%.1f" % (
        size / 1e6, size / 1e6 / ours if ours else 0.0, size / 1e6 / peer))


if __name__ == "__main__":
    main()
