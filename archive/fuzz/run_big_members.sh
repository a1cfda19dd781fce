#!/bin/bash
# Members of more than 2 GiB through the sanitizer build of the library:
# makes big3g.zip (make_big_members.py, 12 MB, kept in DIR), takes big4g.gz
# from the container tests' fixtures (archive/tests/container/make_fixtures.sh)
# and runs big_members_test. Minutes: not part of the ordinary runs (ctest -C
# long -L long).
#   run_big_members.sh DIR FIXTURES        the 64-bit host build in DIR (run_fuzz.sh build)
#   run_big_members.sh DIR FIXTURES m32    a 32-bit (-m32) build of the library and the test in DIR/m32
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
fixtures=$2
mode=${3:-}
python3 "$here/make_big_members.py" "$dir/big-members"
ln -sfn "$fixtures/big4g.gz" "$dir/big-members/big4g.gz"
export QV_BIG_MEMBERS=$dir/big-members
if [ "$mode" != m32 ]; then
    cmake --build "$dir" --target big_members_test >/dev/null
    exec "$dir/big_members_test"
fi
# The same sources and sanitizers as the host build, compiled for i386
# (libc6-dev-i386 and lib32stdc++-12-dev give the 32-bit libraries).
archive=$(cd "$here/.." && pwd)
out=$dir/m32
mkdir -p "$out"
gt=/usr/src/googletest/googletest
# (the kernel's asm headers are bi-arch; clang's i386 target does not look
# in the x86_64 folder, where Debian keeps them)
mkdir -p "$out/include"
ln -sfn /usr/include/x86_64-linux-gnu/asm "$out/include/asm"
flags=(-m32 -O1 -g -std=c++17 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
       -idirafter "$out/include")
if [ ! -e "$out/gtest.a" ]; then
    clang++ "${flags[@]}" -I"$gt/include" -I"$gt" -c "$gt/src/gtest-all.cc" -o "$out/gtest-all.o"
    clang++ "${flags[@]}" -I"$gt/include" -c "$gt/src/gtest_main.cc" -o "$out/gtest_main.o"
    ar rcs "$out/gtest.a" "$out/gtest-all.o" "$out/gtest_main.o"
fi
sources=$(find "$archive/src" -name '*.cpp' ! -name platform.cpp | sort)
# shellcheck disable=SC2086
clang++ "${flags[@]}" -I"$archive/include" -I"$archive/src" -I"$here" -I"$here/compat" \
    -I"$gt/include" $sources "$here/posix_platform.cpp" "$here/big_members_test.cpp" "$out/gtest.a" -lpthread \
    -o "$out/big_members_test"
exec "$out/big_members_test"
