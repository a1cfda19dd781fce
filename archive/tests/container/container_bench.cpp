// Reads every member of a large stored ZIP, and of the same ZIP stored in
// another ZIP, in 10,240-byte reads through the archive interface, and a
// plain ReadFile loop over the same file in the same run; prints MB/s.
#include <qvarchive/vfs.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int32_t kChunk = 10240;

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double PlainRead(const std::string& path, uint64_t* bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    std::vector<char> buf(kChunk);
    DWORD got = 0;
    *bytes = 0;
    const double t0 = Now();
    while (ReadFile(h, buf.data(), kChunk, &got, nullptr) && got)
        *bytes += got;
    const double t = Now() - t0;
    CloseHandle(h);
    return t;
}

// Lists `archive` and reads each member right after it is listed.
bool ReadAllMembers(VfsHandle archive, uint64_t* bytes, int* members)
{
    VfsFindData d;
    VfsFindHandle f = 0;
    std::vector<char> buf(kChunk);
    if (!VfsFindFirst(&f, archive, &d))
        return false;
    do {
        if (d.isDirectory)
            continue;
        VfsHandle m = 0;
        VfsOpenInfo info;
        if (!VfsOpenA(&m, archive, d.name, 0, 0, 0, 0, 0, &info))
            return false;
        uint32_t got = 0;
        while (VfsRead(m, buf.data(), kChunk, &got) && got)
            *bytes += got;
        VfsClose(m);
        ++*members;
    } while (VfsFindNext(f, &d));
    VfsFindClose(f);
    return true;
}

double ArchiveRead(const std::string& path, bool nested, uint64_t* bytes, int* members)
{
    *bytes = 0;
    *members = 0;
    VfsHandle a = 0, inner = 0;
    VfsOpenInfo info;
    const double t0 = Now();
    if (!VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info) || !info.isArchive)
        return -1;
    VfsHandle target = a;
    if (nested) {
        VfsFindData d;
        VfsFindHandle f = 0;
        if (!VfsFindFirst(&f, a, &d) || !VfsOpenA(&inner, a, d.name, 0, 0, 0, 0, 0, &info) || !info.isArchive)
            return -1;
        VfsFindClose(f);
        target = inner;
    }
    const bool ok = ReadAllMembers(target, bytes, members);
    const double t = Now() - t0;
    if (inner)
        VfsClose(inner);
    VfsClose(a);
    return ok ? t : -1;
}

void Report(const char* what, double seconds, uint64_t bytes)
{
    if (seconds < 0) {
        std::printf("%-34s failed (error %u)\n", what, VfsGetLastError());
        return;
    }
    std::printf("%-34s %10.1f MB/s  (%llu bytes in %.3f s)\n", what, bytes / 1e6 / (seconds > 0 ? seconds : 1e-9),
                static_cast<unsigned long long>(bytes), seconds);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string stored = argc > 1 ? argv[1] : QV_CONTAINER_FIXTURES "/zip_stored.zip";
    const std::string nested = argc > 2 ? argv[2] : QV_CONTAINER_FIXTURES "/bench_nested.zip";
    if (!VfsInitialize(0)) {
        std::printf("VfsInitialize failed: %u\n", VfsGetLastError());
        return 1;
    }
    for (int round = 0; round < 3; ++round) {
        uint64_t bytes = 0;
        int members = 0;
        std::printf("round %d\n", round + 1);
        double t = PlainRead(stored, &bytes);
        Report("plain ReadFile, stored zip", t, bytes);
        t = ArchiveRead(stored, false, &bytes, &members);
        Report("members of the stored zip", t, bytes);
        t = PlainRead(nested, &bytes);
        Report("plain ReadFile, nested zip", t, bytes);
        t = ArchiveRead(nested, true, &bytes, &members);
        Report("members of the zip in a zip", t, bytes);
    }
    VfsFinalize();
    return 0;
}
