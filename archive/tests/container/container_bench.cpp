// container_bench [stored.zip [nested.zip]] | container_bench limits
// Reads every member of a large stored ZIP, and of the same ZIP stored in
// another ZIP, in 10,240-byte reads through the archive interface, and a
// plain ReadFile loop over the same file in the same run; prints MB/s.
// The stored ZIP is read more times a round with its members left
// unidentified: with the member CRC check (the way the processor allows, and
// each slower way) and with the check kept from running, so that the check's
// cost shows; then CRC-32 alone by each way over data in the cache as a read
// leaves it. Then the listing cost of a member of 600,000 deflate blocks,
// and the memory that the library holds with a ZIP open 31 levels deep.
#include <qvarchive/vfs.h>

#include "crc.h"
#include "vfs_internal.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// How ReadAllMembers reads: as callers do, or in two ways that differ only
// in the member CRC check. The check carries its CRC over the run of bytes
// read in order from a member's start; opening a member reads its first
// bytes to identify it (kProbe, when no driver looks further), so the
// check stays off for a member read from past them first and its start last.
enum ReadMode { kAsCallers, kCheckOn, kCheckOff };
constexpr int32_t kProbe = 4096;

// Lists `archive` and reads each member right after it is listed.
bool ReadAllMembers(VfsHandle archive, uint64_t* bytes, int* members, ReadMode mode = kAsCallers)
{
    VfsFindData d;
    VfsFindHandle f = 0;
    std::vector<char> buf(kChunk);
    if (!VfsFindFirst(&f, archive, &d))
        return false;
    // kCheckOn and kCheckOff: no driver identifies the members
    const uint32_t options = mode == kAsCallers ? 0 : ~0u;
    do {
        if (d.isDirectory)
            continue;
        VfsHandle m = 0;
        VfsOpenInfo info;
        if (!VfsOpenA(&m, archive, d.name, 0, 0, 0, options, 0, &info))
            return false;
        uint32_t got = 0;
        const bool skip = mode == kCheckOff && d.size > static_cast<uint32_t>(kProbe) && VfsSeek(m, kProbe, 0);
        while (VfsRead(m, buf.data(), kChunk, &got) && got)
            *bytes += got;
        if (skip && VfsSeek(m, 0, 0) && VfsRead(m, buf.data(), kProbe, &got))
            *bytes += got;
        VfsClose(m);
        ++*members;
    } while (VfsFindNext(f, &d));
    VfsFindClose(f);
    return true;
}

double ArchiveRead(const std::string& path, bool nested, uint64_t* bytes, int* members, ReadMode mode = kAsCallers)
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
    const bool ok = ReadAllMembers(target, bytes, members, mode);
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

// CRC-32 of `total` bytes in kChunk pieces of a 256 KiB buffer (in the
// cache, as the bytes of a read are when the check sees them).
double CrcOnly(VfsCrcWay way, uint64_t total, uint32_t* sum)
{
    std::vector<uint8_t> data(256 << 10);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    uint32_t c = 0;
    const double t0 = Now();
    for (uint64_t done = 0; done < total; done += kChunk)
        c = VfsCrc32By(way, c, data.data() + done % (data.size() - kChunk), kChunk);
    *sum = c;
    return Now() - t0;
}

// Bytes the library holds through its allocation hook, and their peak.
struct Held {
    static inline void* (*allocate)(size_t) = nullptr;
    static inline void (*release)(void*) = nullptr;
    static inline size_t now = 0;
    static inline size_t peak = 0;
    static void Install()
    {
        allocate = vfsPlatform.allocate;
        release = vfsPlatform.release;
        vfsPlatform.allocate = [](size_t size) -> void* {
            uint8_t* p = static_cast<uint8_t*>(allocate(size + 16));
            if (!p)
                return nullptr;
            std::memcpy(p, &size, sizeof size);
            now += size;
            peak = now > peak ? now : peak;
            return p + 16;
        };
        vfsPlatform.release = [](void* pointer) {
            if (!pointer)
                return;
            uint8_t* p = static_cast<uint8_t*>(pointer) - 16;
            size_t size = 0;
            std::memcpy(&size, p, sizeof size);
            now -= size;
            release(p);
        };
    }
};

// Time to list the one member of `path` (its listing pass), then to read it.
void ListingCost(const std::string& path)
{
    VfsHandle a = 0, m = 0;
    VfsOpenInfo info;
    VfsFindData d;
    VfsFindHandle f = 0;
    if (!VfsOpenA(&a, 0, path.c_str(), 0, 0, 0, 0, 0, &info) || !info.isArchive) {
        std::printf("listing: cannot open %s\n", path.c_str());
        return;
    }
    const double t0 = Now();
    const int listed = VfsFindFirst(&f, a, &d);
    const double t1 = Now();
    uint64_t bytes = 0;
    if (listed && VfsOpenA(&m, a, d.name, 0, 0, 0, 0, 0, &info)) {
        std::vector<char> buf(kChunk);
        uint32_t got = 0;
        while (VfsRead(m, buf.data(), kChunk, &got) && got)
            bytes += got;
        VfsClose(m);
    }
    const double t2 = Now();
    if (listed) {
        std::printf("%-34s %10.3f s  (member of %u bytes)\n", "listing, 600,000 deflate blocks", t1 - t0, d.size);
        std::printf("%-34s %10.3f s  (%llu bytes)\n", "  then reading it", t2 - t1,
                    static_cast<unsigned long long>(bytes));
        VfsFindClose(f);
    } else {
        std::printf("listing failed (error %u)\n", VfsGetLastError());
    }
    VfsClose(a);
}

// Opens level1.zip, lists it and opens its one member (the next level) down
// to the 31st level; prints the bytes held there and their peak.
void NestedMemory(const std::string& first)
{
    std::vector<VfsHandle> open;
    VfsHandle parent = 0;
    std::string name = first;
    const size_t base = Held::now;
    Held::peak = Held::now;
    for (int level = 1; level <= 31; ++level) {
        VfsHandle h = 0;
        VfsOpenInfo info;
        if (!VfsOpenA(&h, parent, name.c_str(), 0, 0, 0, 0, 0, &info) || !info.isArchive) {
            std::printf("nested: level %d does not open (error %u)\n", level, VfsGetLastError());
            break;
        }
        open.push_back(h);
        VfsFindData d;
        VfsFindHandle f = 0;
        if (!VfsFindFirst(&f, h, &d))
            break;
        VfsFindClose(f);
        parent = h;
        name = d.name;
    }
    std::printf("%-34s %10.1f KiB held (peak %.1f KiB), %zu levels open\n", "ZIP nested 31 levels deep",
                (Held::now - base) / 1024.0, (Held::peak - base) / 1024.0, open.size());
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        VfsClose(*it);
}

} // namespace

int main(int argc, char** argv)
{
    Held::Install();
    // "limits" alone: only the listing cost and the nesting memory.
    const bool limitsOnly = argc > 1 && std::string(argv[1]) == "limits";
    const std::string stored = argc > 1 && !limitsOnly ? argv[1] : QV_CONTAINER_FIXTURES "/zip_stored.zip";
    const std::string nested = argc > 2 ? argv[2] : QV_CONTAINER_FIXTURES "/bench_nested.zip";
    if (!VfsInitialize(0)) {
        std::printf("VfsInitialize failed: %u\n", VfsGetLastError());
        return 1;
    }
    // rounds: BENCH_ROUNDS (as scripts/bench.sh passes it), else 3
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    const int rounds = limitsOnly ? 0 : roundsText && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
    for (int round = 0; round < rounds; ++round) {
        uint64_t bytes = 0;
        int members = 0;
        std::printf("round %d\n", round + 1);
        double t = PlainRead(stored, &bytes);
        Report("plain ReadFile, stored zip", t, bytes);
        t = ArchiveRead(stored, false, &bytes, &members);
        Report("members of the stored zip", t, bytes);
        // the check by each way the processor has, the fastest first
        const char* const wayNames[] = {"table", "128-bit carry-less", "256-bit carry-less"};
        for (int w = VfsCrcBestWay(); w >= kVfsCrcTable; --w) {
            vfsCrcWayLimit = static_cast<VfsCrcWay>(w);
            t = ArchiveRead(stored, false, &bytes, &members, kCheckOn);
            Report(w == VfsCrcBestWay() ? "stored members, check on"
                                        : ("stored members, check by " + std::string(wayNames[w])).c_str(),
                   t, bytes);
        }
        vfsCrcWayLimit = kVfsCrcCarryLessWide;
        t = ArchiveRead(stored, false, &bytes, &members, kCheckOff);
        Report("stored members, check off", t, bytes);
        uint32_t sums[3] = {};
        for (int w = kVfsCrcTable; w <= VfsCrcBestWay(); ++w) {
            t = CrcOnly(static_cast<VfsCrcWay>(w), bytes, &sums[w]);
            if (sums[w] == sums[0])
                Report(("CRC-32 by " + std::string(wayNames[w])).c_str(), t, bytes);
            else
                std::printf("CRC-32 by %s: sum %08X where the table gives %08X\n", wayNames[w], sums[w], sums[0]);
        }
        t = PlainRead(nested, &bytes);
        Report("plain ReadFile, nested zip", t, bytes);
        t = ArchiveRead(nested, true, &bytes, &members);
        Report("members of the zip in a zip", t, bytes);
    }
    ListingCost(QV_CONTAINER_FIXTURES "/bench_blocks.zip");
    NestedMemory(QV_CONTAINER_FIXTURES "/level1.zip");
    VfsFinalize();
    return 0;
}
