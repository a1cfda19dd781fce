# Cross-compile as x86_64 Windows code: the same programs and tests, for
# machines whose Wine can run only 64-bit Windows programs.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
