// Builds the inflate tests for a Linux host (scripts/check-i686-inflate.sh
// runs them -m32 under user-mode emulation): the few module calls the zlib
// oracle makes, answered from a zlib linked into the program.
#pragma once

#include <zlib.h>

#include <cstring>

typedef struct HostModule* HMODULE;
typedef void (*FARPROC)();

inline HMODULE LoadLibraryA(const char*)
{
    static int linked;
    return reinterpret_cast<HMODULE>(&linked);
}

inline bool FreeLibrary(HMODULE) { return true; }

inline FARPROC GetProcAddress(HMODULE, const char* name)
{
    static const struct {
        const char* name;
        FARPROC proc;
    } procs[] = {
        {"zlibVersion", reinterpret_cast<FARPROC>(&zlibVersion)},
        {"deflateInit2_", reinterpret_cast<FARPROC>(&deflateInit2_)},
        {"deflate", reinterpret_cast<FARPROC>(&deflate)},
        {"deflateEnd", reinterpret_cast<FARPROC>(&deflateEnd)},
        {"inflateInit2_", reinterpret_cast<FARPROC>(&inflateInit2_)},
        {"inflate", reinterpret_cast<FARPROC>(&inflate)},
        {"inflateEnd", reinterpret_cast<FARPROC>(&inflateEnd)},
    };
    for (const auto& p : procs)
        if (!std::strcmp(p.name, name))
            return p.proc;
    return nullptr;
}
