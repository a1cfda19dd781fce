#!/bin/bash
# Writes what lhasa and unzip make of the shared fixtures: for each archive
# (path relative to the fixtures folder, '/' as '_') a .out file with the
# concatenated member data and a .rc file with the tool's exit code.
fixtures=$1
out=$2
mkdir -p "$out"
cd "$fixtures" || exit 1
for f in $(find lha -type f \( -name '*.lzh' -o -name '*.lzs' -o -name '*.exe' -o -name '*.com' \) | sort); do
    key=$(echo "$f" | tr '/' '_')
    lhasa -pq "$f" > "$out/$key.out" 2>/dev/null
    echo $? > "$out/$key.rc"
done
for f in zip-legacy/*.zip; do
    key=$(echo "$f" | tr '/' '_')
    unzip -p "$f" > "$out/$key.out" 2>/dev/null
    echo $? > "$out/$key.rc"
done
exit 0
