#!/usr/bin/env python3
"""Whole installation of a package of 50 MB of deflated files with /S (copy,
unpack, file check, digests, signature, the setup program) by tovrin_32.exe
under Wine, beside cp + unzip + sha1sum of the same package on the same
machine. Prints wall time and peak memory (resident set) of each; asserts
nothing. Run inside scripts/test-env (see scripts/tovrin-bench.sh):

    install_bench.py BUILD_DIR
"""
import os
import shutil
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


def main():
    build = os.path.abspath(sys.argv[1])
    package = os.path.join(build, "testing/launcher-packages/bench/bench50.jar")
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

    size = os.path.getsize(package)
    rows = []
    for run in range(3):
        shutil.copy(package, os.path.join(root, "in", "bench50.jar"))
        seconds, kib, code = measure(["wine", "C:\\qvbench\\bin\\" + exe, "/J:C:\\qvbench\\in\\bench50.jar",
                                      "/S", "/K:C:\\qvbench\\admin.pub", "/Q", "/C", "/NoSpawnProcess"])
        rows.append(("%s /S (run %d)" % (exe, run + 1), seconds, kib, code))

    for run in range(3):
        work = tempfile.mkdtemp(prefix="qvbench-")
        copy = os.path.join(work, "bench50.jar")
        t_cp, m_cp, _ = measure(["cp", package, copy])
        t_unzip, m_unzip, _ = measure(["unzip", "-q", copy, "-d", os.path.join(work, "x")])
        files = []
        for folder, _, names in os.walk(os.path.join(work, "x")):
            files += [os.path.join(folder, n) for n in names]
        t_sha, m_sha, _ = measure(["sha1sum"] + files)
        shutil.rmtree(work)
        rows.append(("cp + unzip + sha1sum (run %d)" % (run + 1), t_cp + t_unzip + t_sha,
                     max(m_cp, m_unzip, m_sha), 0))

    print("package: %s, %.1f MB compressed, 50 MB of deflated files" % (os.path.basename(package), size / 1e6))
    print("%-32s %10s %14s %6s" % ("command", "seconds", "peak RSS MiB", "exit"))
    for name, seconds, kib, code in rows:
        print("%-32s %10.2f %14.1f %6d" % (name, seconds, kib / 1024.0, code))
    # the line that scripts/bench.sh collects: package MB/s, best of the runs
    ours = min(r[1] for r in rows if r[0].startswith("tovrin") and r[3] == 0) if any(
        r[0].startswith("tovrin") and r[3] == 0 for r in rows) else None
    peer = min(r[1] for r in rows if r[0].startswith("cp"))
    print("row|install /S, %.0f MB package (whole process)|%.1f|cp+unzip+sha1sum=%.1f" % (
        size / 1e6, size / 1e6 / ours if ours else 0.0, size / 1e6 / peer))


if __name__ == "__main__":
    main()
