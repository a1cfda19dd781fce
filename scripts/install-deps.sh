#!/bin/bash
# Installs what building and testing need on a Debian 12 machine (as root).
# Installs only what is missing, so a second run costs nothing.
set -e
pkgs=(g++-mingw-w64-i686-posix mingw-w64-i686-dev mingw-w64-tools binutils-mingw-w64-i686
      g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
      wine wine32:i386 wine64 xvfb xauth cmake make googletest
      zip unzip 7zip gzip pigz lhasa libjlha-java default-jdk-headless
      libz-mingw-w64 python3 python3-cryptography openssl imagemagick tmux
      clang libclang-rt-14-dev llvm zlib1g-dev libdeflate-dev locales)
missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# java may come from any JDK already on the machine
if command -v javac >/dev/null 2>&1; then
    missing=("${missing[@]/default-jdk-headless}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Locales that tests run Wine under: LC_ALL gives Wine its ANSI code page
# (de_DE 1252, ja_JP 932; hi_IN, a locale without an ANSI code page of its
# own, 65001), but file names outside ASCII can only be created when the
# locale itself exists on the machine.
for l in de_DE ja_JP hi_IN; do
    locale -a 2>/dev/null | grep -qix "$l.utf-\?8" || localedef -i "$l" -f UTF-8 "$l.UTF-8"
done
