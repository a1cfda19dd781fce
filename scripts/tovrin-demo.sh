#!/bin/bash
# Runs inside scripts/test-env: installs the launcher (tovrin_32.exe, or
# tovrin_64.exe when test-env runs the x64 suite) in C:\qvdemo\bin (its own
# namespace, whose delay-load key names the crypto DLL double), then installs
# the sample signed package made by the package generator three times:
#   1. silently (/S /R /Q /C /NoSpawnProcess): the exit code, the result
#      values, what the setup program saw, the log's main lines, then what it
#      installed: its files under Program Files and its registry entry;
#   2. with the progress dialog, shown by the GUI child as on Windows 10, and
#      a setup program that takes four seconds: a screenshot of the screen
#      while the dialog is up goes to BUILD_DIR/tovrin-demo-progress.png;
#   3. a tampered copy of the package (one byte of a payload file changed):
#      refused, and nothing installed.
# Exits non-zero when any of these does not come out as expected.
#   tovrin-demo.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
drive_c="$WINEPREFIX/drive_c"
demo="$drive_c/qvdemo"
packages="$build/testing/packages/out"
shot="$build/tovrin-demo-progress.png"
case "${QV_SUITE_ARCH:-x86}" in
    x64) exe=tovrin_64.exe program_files='Program Files' ;;
    *) exe=tovrin_32.exe program_files='Program Files (x86)' ;;
esac
# Where the sample's setup program installs (the program-files folder as a
# program of this architecture sees it) and the entry it writes.
installed_win="C:\\$program_files\\Quovex Demo"
installed="$drive_c/$program_files/Quovex Demo"
entry='HKLM\SOFTWARE\Quovex\Demo\Installed'
result='HKLM\SOFTWARE\Quovex\Demo\Result'
dialog_title='Quovex Setup'    # the progress dialog's title
launcher_timeout=120

failures=()
fail() {
    echo "demo: NOT AS EXPECTED: $*"
    failures+=("$*")
}

reg() { wine reg add "$1" /v "$2" /t REG_SZ /d "$3" /f /reg:32 >/dev/null 2>&1; }
reg_show() { wine reg query "$1" /s /reg:32 2>/dev/null | tr -d '\r' | sed '/^$/d'; }
# One value's data as reg prints it (DWORDs as 0x..), empty when absent.
reg_value() {
    wine reg query "$1" /v "$2" /reg:32 2>/dev/null | tr -d '\r' | sed -n "s/^    $2    REG_[A-Z_]*    //p"
}
reg_exists() { wine reg query "$1" /reg:32 >/dev/null 2>&1; }

rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/in" "$demo/log"
cp "$build/tovrin/$exe" "$build/testing/fake-qvclm/qvclm.dll" "$demo/bin/"
cp "$packages/admin.pub" "$demo/admin.pub"
reg 'HKLM\SOFTWARE\Quovex\NS\qvdemo\Tellwyn' InstallPath 'C:\qvdemo\bin\'
reg 'HKLM\SOFTWARE\Quovex\NS\qvdemo\LUMO\DelayLoad' qvclm.dll 'C:\qvdemo\bin\qvclm.dll'
reg 'HKLM\SOFTWARE\Quovex\LUMO\Logging' RootPath 'C:\qvdemo\log'
export QV_FAKE_LOG='C:\qvdemo\setup-records.txt'

# The payload files of the sample package: what its setup program installs.
payload=$(unzip -Z1 "$packages/install.jar" 'setup/*' | grep -v '/fake_setup\.exe$' | sed 's|^setup/||')
payload_count=$(echo "$payload" | wc -l)

# --- what each run shows -------------------------------------------------------

# A fresh start for one run: the package as C:\qvdemo\in\sample.jar, no log,
# no records of the setup program, no result values.
prepare_run() {
    rm -rf "$demo/log" "$demo/setup-records.txt"
    mkdir -p "$demo/log"
    cp "$1" "$demo/in/sample.jar"
    wine reg delete "$result" /f /reg:32 >/dev/null 2>&1
}

# Removes what the sample's setup program installs.
uninstall() {
    rm -rf "$installed"
    wine reg delete "$entry" /f /reg:32 >/dev/null 2>&1
}

# Runs the launcher with the arguments and waits for it to end by itself;
# `while_running` (when set) is called while it runs. A launcher still
# running after $launcher_timeout seconds (a message box nobody answers) is
# shot, ended and reported. Sets `code`.
while_running=
launch() {
    echo
    echo "== $exe $*"
    wine "C:\\qvdemo\\bin\\$exe" "$@" &
    local pid=$! end=$((SECONDS + launcher_timeout))
    [ -n "$while_running" ] && "$while_running" "$pid"
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
    if kill -0 "$pid" 2>/dev/null; then
        import -window root "$build/tovrin-demo-left-open.png" 2>/dev/null
        fail "$exe still running after $launcher_timeout s (screen: $build/tovrin-demo-left-open.png)"
        kill "$pid" 2>/dev/null
    fi
    wait "$pid"
    code=$?
    echo "exit code: $code"
}

show_result() {
    echo
    echo "== result values ($result, 32-bit view)"
    reg_show "$result"
}

show_records() {
    echo
    echo "== what the setup program saw"
    if grep -q '^fake_setup' "$demo/setup-records.txt" 2>/dev/null; then
        tr -d '\r' < "$demo/setup-records.txt" | grep '^fake_setup' | sed 's/ exe=.* cmdline=/ cmdline=/'
    else
        echo "(it did not run)"
    fi
}

# The main lines of the run's log files (the launcher's and its GUI child's).
# A failed hash check logs the two digests a byte a line: those lines are
# counted, not shown.
show_log() {
    echo
    echo "== main lines of the launcher's log"
    local log
    find "$demo/log" -name 'tovrin_*.log' | sort | while IFS= read -r log; do
        echo "(${log#"$drive_c/"})"
        tr -d '\r' < "$log" |
            grep -aE '\*E|\*F|Binary version|WinMain: (WinMain|Exit)|RunInstall: |CopyPackageToUnpackDir: The package|UnpackPackage: The package|Files verfied|Signature of the package|InstallPrograms: (Process|Exit)|SetRegistryKeys: |GetExitCodeFromInstallThread|TranslateExitCode: Translated|GUI process (created|returned|exiting)' |
            cut -c25- |
            awk '/::ComputeHash: .?$/ { bytes++; next }
                 { if (bytes) print "      (" bytes " lines of digest bytes)"; bytes = 0; print }
                 END { if (bytes) print "      (" bytes " lines of digest bytes)" }'
    done
}

log_has() { find "$demo/log" -name 'tovrin_*.log' -exec cat {} + 2>/dev/null | tr -d '\r' | grep -aqF -- "$1"; }

show_installed() {
    echo
    echo "== installed files ($installed_win, under drive_c)"
    if [ -d "$installed" ]; then
        ls -go --time-style=long-iso "$installed" | sed 1d
        echo "-- readme.txt:"
        tr -d '\r' < "$installed/readme.txt" 2>/dev/null | sed 's/^/   /'
    else
        echo "(no folder)"
    fi
    echo
    echo "== installed product's registry entry ($entry, 32-bit view)"
    if reg_exists "$entry"; then reg_show "$entry"; else echo "(no entry)"; fi
}

# The result values and the exit code: expected code and STATUS.
check_result() {
    local what=$1 want_code=$2 want_status=$3 status exit_code
    [ "$code" = "$want_code" ] || fail "$what: exit code $code instead of $want_code"
    status=$(reg_value "$result" STATUS)
    exit_code=$(reg_value "$result" EXIT_CODE)
    [ -n "$status" ] && [ "$((status))" = "$want_status" ] || fail "$what: STATUS is '${status:-absent}', not $want_status"
    [ -n "$exit_code" ] && [ "$((exit_code))" = "$want_code" ] || fail "$what: EXIT_CODE is '${exit_code:-absent}', not $want_code"
    reg_exists "$result\\ResultReady" || fail "$what: no ResultReady key"
}

# Every payload file installed with the package's content, nothing else, and
# the registry entry naming the folder, the version and the file count.
check_installed() {
    local what=$1 jar=$2 f count
    if [ ! -d "$installed" ]; then
        fail "$what: $installed_win was not made"
    else
        for f in $payload; do
            unzip -p "$jar" "setup/$f" | cmp -s - "$installed/$f" ||
                fail "$what: $installed_win\\$f is missing or not the package's"
        done
        count=$(find "$installed" -type f | wc -l)
        [ "$count" = "$payload_count" ] || fail "$what: $count files in $installed_win, not $payload_count"
    fi
    [ "$(reg_value "$entry" InstallLocation)" = "$installed_win" ] ||
        fail "$what: InstallLocation of $entry is '$(reg_value "$entry" InstallLocation)', not '$installed_win'"
    [ "$(reg_value "$entry" DisplayVersion)" = 1.2.0 ] || fail "$what: DisplayVersion of $entry is not 1.2.0"
    local n
    n=$(reg_value "$entry" FileCount)
    [ -n "$n" ] && [ "$((n))" = "$payload_count" ] || fail "$what: FileCount of $entry is '${n:-absent}'"
}

# Whether the progress dialog is on the screen.
# Its window (id, geometry, title) goes to dialog_window.
dialog_on_screen() { dialog_window=$("$here/x-windows.py" "$dialog_title" 2>/dev/null | head -n 1) && [ -n "$dialog_window" ]; }

# Windows of the launcher still on the screen (a box or a dialog left).
launcher_windows() { "$here/x-windows.py" Quovex 2>&1 | sed 's/^/   /'; }

# While the launcher with the GUI child runs: waits for the progress dialog,
# then for the setup program to start (the install step), and shoots the
# screen with the dialog on it.
shoot_progress() {
    local pid=$1 end=$((SECONDS + 60))
    dialog_seen=0
    until dialog_on_screen; do
        if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then return; fi
        sleep 0.2
    done
    dialog_seen=1
    end=$((SECONDS + 20))
    until grep -q '^fake_setup start' "$demo/setup-records.txt" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; do
        sleep 0.2
    done
    # The dialog repaints its step marks on the change of phase.
    sleep 1
    import -window root "$shot" 2>/dev/null
    dialog_on_screen && dialog_shot=1
}

# --- 1. silent installation ------------------------------------------------------

echo
echo "######## 1. installing the sample package silently"
uninstall
prepare_run "$packages/install.jar"
launch /J:C:\\qvdemo\\in\\sample.jar /R:SOFTWARE\\Quovex\\Demo\\Result /S /K:C:\\qvdemo\\admin.pub /Q /C /NoSpawnProcess
show_result
show_records
show_log
show_installed
check_result "silent installation" 0 0
log_has 'Signature of the package is checked successfully' ||
    fail "silent installation: no signature check in the log"
check_installed "silent installation" "$packages/install.jar"

# --- 2. installation with the progress dialog --------------------------------------

echo
echo "######## 2. installing it with the progress dialog (GUI child, Windows 10)"
uninstall
prepare_run "$packages/install_slow.jar"
rm -f "$shot" "$build/tovrin-demo-left-open.png"
# As on Windows 10: the launcher shows its dialog through a GUI child.
wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$exe" /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
dialog_seen=0 dialog_shot=0 dialog_window=
while_running=shoot_progress
launch /J:C:\\qvdemo\\in\\sample.jar /R:SOFTWARE\\Quovex\\Demo\\Result /S /K:C:\\qvdemo\\admin.pub /C
while_running=
wine reg delete "HKCU\\Software\\Wine\\AppDefaults\\$exe" /f >/dev/null 2>&1
show_records
show_log
show_installed
echo
if [ "$dialog_shot" = 1 ] && [ -s "$shot" ]; then
    echo "progress dialog on the screen during the install step: window $dialog_window"
    echo "screenshot with the progress dialog: $shot"
elif [ "$dialog_seen" = 1 ]; then
    fail "progress dialog: shown, but no screenshot taken while it was up"
else
    fail "progress dialog: never shown"
fi
left=$(launcher_windows)
[ -z "$left" ] || fail "progress dialog: launcher windows left after the run:
$left"
check_result "installation with the dialog" 0 0
log_has 'GUI process created' || fail "installation with the dialog: no GUI child"
log_has 'GUI process returned 0' || fail "installation with the dialog: the GUI child did not end with 0"
check_installed "installation with the dialog" "$packages/install_slow.jar"

# --- 3. a tampered package -------------------------------------------------------

echo
echo "######## 3. a tampered copy of the sample package"
uninstall
prepare_run "$packages/install.jar"
python3 - "$packages/install.jar" "$demo/in/sample.jar" <<'PY'
import sys, zipfile
source, target = sys.argv[1:3]
name = "setup/readme.txt"
with zipfile.ZipFile(source) as zin, zipfile.ZipFile(target, "w") as zout:
    for info in zin.infolist():
        data = zin.read(info)
        if info.filename == name:
            at = data.index(b"1.2.0") + 4
            first_line = data.splitlines()[0].decode()
            data = data[:at] + b"9" + data[at + 1:]
            print('changed byte %d of %s inside the archive: "%s" -> "%s"'
                  % (at, name, first_line, data.splitlines()[0].decode()))
        zout.writestr(info, data)
PY
launch /J:C:\\qvdemo\\in\\sample.jar /R:SOFTWARE\\Quovex\\Demo\\Result /S /K:C:\\qvdemo\\admin.pub /Q /C /NoSpawnProcess
show_result
show_records
show_log
show_installed
check_result "tampered package" 4 1
trapnum=$(reg_value "$result" TRAPNUM)
[ -n "$trapnum" ] && [ "$((trapnum))" = 103 ] || fail "tampered package: TRAPNUM is '${trapnum:-absent}', not 103"
log_has "Error: Can't check hash in manifest file." || fail "tampered package: no refusal in the log"
grep -q '^fake_setup start' "$demo/setup-records.txt" 2>/dev/null && fail "tampered package: its setup program ran"
[ ! -e "$installed" ] || fail "tampered package: $installed_win exists"
reg_exists "$entry" && fail "tampered package: $entry exists"

# --- summary ---------------------------------------------------------------------

echo
echo "######## summary ($exe)"
if [ ${#failures[@]} = 0 ]; then
    echo "installed silently: exit code 0, $payload_count files in $installed_win, entry $entry"
    echo "installed with the progress dialog: exit code 0, screenshot $shot"
    echo "tampered copy refused: exit code 4, TRAPNUM 103, \"Error: Can't check hash in manifest file.\", nothing installed"
    exit 0
fi
echo "${#failures[@]} thing(s) not as expected:"
printf '  %s\n' "${failures[@]}"
exit 1
