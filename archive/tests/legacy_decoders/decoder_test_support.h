// Test-side helpers for the decoder tests: files, CRCs, reading members
// through the archive API, and writers for crafted LHA and ZIP archives.
#pragma once
#include <qvarchive/vfs.h>

#include <gtest/gtest.h>
#include <qvtest/support.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

bool writeFile(const std::string& path, const Bytes& data);
std::vector<std::string> listFiles(const std::string& folder, bool recursive);
uint16_t crc16(const Bytes& b);
uint32_t crc32(const Bytes& b);

// An archive opened through the API (closed with the object).
class Archive {
public:
    explicit Archive(const std::string& path);
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool ok() const { return handle_ != 0; }
    VfsHandle handle() const { return handle_; }
    uint32_t typeId() const { return info_.typeId; }
    // Lists the members; ZIP members can only be read in listing order, so
    // each() calls fn(find data, member handle or 0) while listing.
    template <class F>
    int each(F fn) {
        VfsFindData fd{};
        VfsFindHandle f = 0;
        int n = 0;
        if (!VfsFindFirst(&f, handle_, &fd)) return 0;
        do {
            VfsHandle m = 0;
            VfsOpenInfo info{};
            if (!fd.isDirectory && !VfsOpenA(&m, handle_, fd.name, 0, 0, 0, 0, 0, &info)) m = 0;
            fn(fd, m);
            if (m) VfsClose(m);
            ++n;
        } while (VfsFindNext(f, &fd));
        VfsFindClose(f);
        return n;
    }

private:
    VfsHandle handle_ = 0;
    VfsOpenInfo info_{};
};

// The archive library set up for the whole test program.
class VfsLibrary : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(1, VfsInitialize(0)); }
    void TearDown() override { VfsFinalize(); }
};

// Reads a member from its start in chunk-byte reads; false when a read fails.
bool readAll(VfsHandle member, Bytes& out, uint32_t chunk = 10240);

// For a member whose last codes lie past its packed data: reads of `chunk`
// bytes from `fromEnd` bytes before its end (0: from its start) on, until
// one fails. Success when a read failed with 20 and every read before it
// gave the expected bytes of its place.
testing::AssertionResult failsBeforeBytesNotItsOwn(VfsHandle member, const Bytes& expected, uint32_t fromEnd,
                                                   uint32_t chunk);
// The read patterns of such a member: its last 10 bytes in one read, its
// last 2000 a byte at a time, the whole member in reads of 4096, its last
// byte after a seek to the end.
struct TailReads {
    const char* what;
    uint32_t fromEnd;
    uint32_t chunk;
};
extern const TailReads kTailReads[4];

// The ways a valid member is read to check it whole: from its start in
// pieces of 1 byte, 4,096, 4,000, random sizes of 1 to 16 (seeded) or all of
// it in one piece; or after seeks to just before every multiple of `step`
// (1, 2, 3, 17 and 300 bytes before it), a random 1 to 40 bytes each. Every
// read must succeed with the member's bytes of its place.
enum class ReadWay { kBytes, k4096, k4000, kRandomSmall, kWhole, kSeeksAroundSteps };
extern const ReadWay kReadWays[6];
const char* readWayName(ReadWay way);
testing::AssertionResult readsRight(VfsHandle member, const Bytes& expected, ReadWay way, uint32_t step);

// Most significant bit first (LHA bit order).
struct BitWriterMsb {
    Bytes bytes;
    int used = 8;
    void put(uint32_t value, int n);
};
// Least significant bit first (ZIP bit order).
struct BitWriterLsb {
    Bytes bytes;
    uint32_t buf = 0;
    int count = 0;
    void put(uint32_t value, int n);
    Bytes finish();
};

// One-member LHA archive with a level-0 header (CRC-16 of `original`).
Bytes lhaArchive(const char* methodId, const Bytes& packed, uint32_t size, uint16_t crc);
// ZIP archive of members {name, method, flags, packed data, size, crc}.
struct ZipMember {
    std::string name;
    uint16_t method;
    uint16_t flags;
    Bytes packed;
    uint32_t size;
    uint32_t crc;
};
Bytes zipArchive(const std::vector<ZipMember>& members);

// Encoders for members no tool on the machine writes: implode with fixed
// Shannon-Fano trees (64 lengths and 64 distances of 6 bits, literals as
// plain bytes; flags 0 or 2) and shrink without partial clearing (empty when
// the data needs more codes than one table holds).
Bytes implodeFixed(const Bytes& data, bool dictionary8k);
Bytes shrinkLzw(const Bytes& data, uint32_t* codeCount = nullptr);

}  // namespace qvtest
