#!/bin/bash
# Runs inside scripts/test-env: installs tovrin_32.exe in C:\qvdemo\bin (its
# own namespace, whose delay-load key names the crypto DLL double), copies the
# sample signed package made by the package generator, runs the launcher with
# /S and /R and shows its exit code, the result values and the log's main lines.
#   tovrin-demo.sh BUILD_DIR
set -u
build=$1
drive_c="$WINEPREFIX/drive_c"
demo="$drive_c/qvdemo"
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/in" "$demo/log"
cp "$build/tovrin/tovrin_32.exe" "$build/testing/fake-qvclm/qvclm.dll" "$demo/bin/"
cp "$build/testing/packages/out/signed.jar" "$demo/in/sample.jar"
cp "$build/testing/packages/out/admin.pub" "$demo/admin.pub"

reg() { wine reg add "$1" /v "$2" /t REG_SZ /d "$3" /f /reg:32 >/dev/null 2>&1; }
reg 'HKLM\SOFTWARE\Quovex\NS\qvdemo\Tellwyn' InstallPath 'C:\qvdemo\bin\'
reg 'HKLM\SOFTWARE\Quovex\NS\qvdemo\LUMO\DelayLoad' qvclm.dll 'C:\qvdemo\bin\qvclm.dll'
reg 'HKLM\SOFTWARE\Quovex\LUMO\Logging' RootPath 'C:\qvdemo\log'

args='/J:C:\qvdemo\in\sample.jar /R:SOFTWARE\Quovex\Demo\Result /S /K:C:\qvdemo\admin.pub /Q /C /NoSpawnProcess'
echo
echo "== tovrin_32.exe $args"
export QV_FAKE_LOG='C:\qvdemo\setup-records.txt'
wine 'C:\qvdemo\bin\tovrin_32.exe' $args
code=$?
echo "exit code: $code"
echo
echo "== result values (HKLM\\SOFTWARE\\Quovex\\Demo\\Result, 32-bit view)"
wine reg query 'HKLM\SOFTWARE\Quovex\Demo\Result' /s /reg:32 2>/dev/null | tr -d '\r' | sed '/^$/d'
echo
echo "== what the setup program saw"
tr -d '\r' < "$demo/setup-records.txt" 2>/dev/null | grep '^fake_setup' | sed 's/ exe=.* cmdline=/ cmdline=/'
echo
echo "== main lines of the launcher's log"
log=$(find "$demo/log" -name 'tovrin_*.log' | sort | tail -1)
echo "($log)"
tr -d '\r' < "$log" | grep -E '\*E|\*F|Binary version|WinMain: (WinMain|Exit)|RunInstall: |CopyPackageToUnpackDir: The package|UnpackPackage: The package|Files verfied|Signature of the package|InstallPrograms: (Process|Exit)|SetRegistryKeys: |GetExitCodeFromInstallThread|TranslateExitCode: Translated' | cut -c25-
[ "$code" = 0 ]
