/*
 * Builds small LHA and ZIP archives in memory and checks what the archive API reads from members
 * against known bytes. Packed data from the bit writers, implodeFixed or shrinkLzw goes into
 * lhaArchive or zipArchive, with sizes and CRCs supplied by the caller; writeFile can store the
 * result for Archive to open by path. readsRight expects every read to succeed,
 * failsBeforeBytesNotItsOwn expects a damage error before any wrong byte. Both seek and read on
 * the caller's member handle, so they move its position and leave closing it to the caller.
 */
#include "decoder_test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>

namespace qvtest {

bool writeFile(const std::string& path, const Bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The file is closed whether or not the write succeeded, and the close counts too, because
    // buffered bytes may only reach the disk then.
    return std::fclose(f) == 0 && ok;
}

std::vector<std::string> listFiles(const std::string& folder, bool recursive) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    // With an error code, a folder that cannot be opened gives an empty range instead of an
    // exception, so the caller gets an empty list.
    std::error_code ec;
    if (recursive) {
        for (const auto& e : fs::recursive_directory_iterator(folder, ec))
            if (e.is_regular_file()) files.push_back(e.path().generic_string());
    } else {
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file()) files.push_back(e.path().generic_string());
    }
    // Directory iteration has no fixed order; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// The register starts at 0 and is not inverted at the end: "123456789" gives 0xBB3D.
uint16_t crc16(const Bytes& b) {
    uint16_t crc = 0;
    for (uint8_t c : b) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Starts from all ones and inverts at the end, so empty input gives 0 and "123456789" gives
// 0xCBF43926.
uint32_t crc32(const Bytes& b) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t c : b) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

Archive::Archive(const std::string& path) {
    // On failure the handle is forced to 0, the value that ok() and the destructor take as not
    // open.
    if (!VfsOpenA(&handle_, 0, path.c_str(), 0, 0, 0, 0, 0, &info_)) handle_ = 0;
}

Archive::~Archive() {
    if (handle_) VfsClose(handle_);
}

// A successful read of 0 bytes marks the end. After a failure, out still holds what earlier reads
// delivered.
bool readAll(VfsHandle member, Bytes& out, uint32_t chunk) {
    out.clear();
    Bytes buf(chunk);
    for (;;) {
        uint32_t got = 0;
        if (!VfsRead(member, buf.data(), static_cast<int32_t>(chunk), &got)) return false;
        if (got == 0) return true;
        out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
}

const ReadWay kReadWays[6] = {ReadWay::kBytes,        ReadWay::k4096, ReadWay::k4000,
                              ReadWay::kRandomSmall, ReadWay::kWhole, ReadWay::kSeeksAroundSteps};

const char* readWayName(ReadWay way) {
    switch (way) {
    case ReadWay::kBytes: return "bytes";
    case ReadWay::k4096: return "reads_of_4096";
    case ReadWay::k4000: return "reads_of_4000";
    case ReadWay::kRandomSmall: return "reads_of_1_to_16";
    case ReadWay::kWhole: return "one_read";
    case ReadWay::kSeeksAroundSteps: return "seeks";
    }
    return "?";
}

// Step matters only for the seeking way and must not be 0 there, or its loop would never advance.
testing::AssertionResult readsRight(VfsHandle member, const Bytes& expected, ReadWay way, uint32_t step) {
    const uint32_t size = static_cast<uint32_t>(expected.size());
    // Seeding with the size makes a failing sequence of random reads repeat on the next run.
    std::mt19937 rng(size);
    Bytes buffer(size + 1);
    // one read of `want` bytes at `at`: all of the member's bytes there, or a failure
    const auto readAt = [&](uint32_t at, uint32_t want) -> testing::AssertionResult {
        uint32_t got = 0;
        if (!VfsRead(member, buffer.data(), static_cast<int32_t>(want), &got))
            return testing::AssertionFailure() << "the read of " << want << " at " << at << " failed with "
                                               << VfsGetLastError();
        // Only the member's end may shorten a read: with size 5000, a read of 4096 at 4096 is due
        // 904 bytes, and at the end itself 0.
        const uint32_t due = std::min(want, size - at);
        if (got != due)
            return testing::AssertionFailure() << "the read of " << want << " at " << at << " gave " << got;
        for (uint32_t i = 0; i < got; ++i)
            if (buffer[i] != expected[at + i])
                return testing::AssertionFailure() << "the read of " << want << " at " << at << " differs at "
                                                   << at + i;
        return testing::AssertionSuccess();
    };
    if (size && !VfsSeek(member, 0, 0))
        return testing::AssertionFailure() << "seek to 0 failed with " << VfsGetLastError();
    if (way == ReadWay::kSeeksAroundSteps) {
        // The bound lets in the first multiple at or past the end, since places before it may
        // still lie inside. With size 12200 and step 4096, the end 12288 less 300 gives 11988,
        // which is tested.
        for (uint32_t end = step; end < size + step; end += step)
            for (uint32_t back : {1u, 2u, 3u, 17u, 300u}) {
                // The first test must come first: it keeps the unsigned subtraction from wrapping
                // around.
                if (back > end || end - back >= size) continue;
                const uint32_t at = end - back;
                if (!VfsSeek(member, static_cast<int32_t>(at), 0))
                    return testing::AssertionFailure() << "seek to " << at << " failed with " << VfsGetLastError();
                // Up to 40 bytes from 1, 2, 3 or 17 before the multiple can cross it, so one read
                // may need data from both sides.
                const testing::AssertionResult r = readAt(at, 1 + rng() % 40);
                if (!r) return r;
            }
        return testing::AssertionSuccess();
    }
    uint32_t at = 0;
    // The body runs at least once, so an empty member also gets a read, which must succeed with 0
    // bytes.
    do {
        // The whole-member way keeps this value, one byte more than there is, so the count
        // returned must be the size and not the request.
        uint32_t want = size + 1;
        switch (way) {
        case ReadWay::kBytes: want = 1; break;
        case ReadWay::k4096: want = 4096; break;
        case ReadWay::k4000: want = 4000; break;
        case ReadWay::kRandomSmall: want = 1 + rng() % 16; break;
        default: break;
        }
        const testing::AssertionResult r = readAt(at, want);
        if (!r) return r;
        at += std::min(want, size - at);
    } while (at < size);
    // and the end: nothing more, as success
    return readAt(size, 1);
}

void BitWriterMsb::put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
        // used counts the bits taken in the last byte. Its initial 8 makes the first bit open a
        // byte, and unfilled low bits stay 0, so no final flush is needed: put(5, 3) leaves 0xA0.
        if (used == 8) {
            bytes.push_back(0);
            used = 0;
        }
        if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
        ++used;
    }
}

void BitWriterLsb::put(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
        // Bits gather from the bottom up: put(5, 3) and then put(1, 1) make 0x0D. They stay in buf
        // until eight are there, so the output is incomplete before finish().
        buf |= ((value >> i) & 1u) << count;
        if (++count == 8) {
            bytes.push_back(static_cast<uint8_t>(buf));
            buf = 0;
            count = 0;
        }
    }
}

// Pads the last byte with zero bits at the top. The state is reset but the bytes stay, so a second
// call adds nothing.
Bytes BitWriterLsb::finish() {
    if (count) bytes.push_back(static_cast<uint8_t>(buf));
    buf = 0;
    count = 0;
    return bytes;
}

namespace {
void le16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}
}  // namespace

testing::AssertionResult failsBeforeBytesNotItsOwn(VfsHandle member, const Bytes& expected, uint32_t fromEnd,
                                                   uint32_t chunk) {
    const uint32_t size = static_cast<uint32_t>(expected.size());
    // A member no longer than fromEnd is read from its start.
    uint32_t position = fromEnd && fromEnd < size ? size - fromEnd : 0;
    Bytes buffer(chunk);
    // (a member that its open's identification read already found damaged
    // refuses the seek as well)
    if (!VfsSeek(member, static_cast<int32_t>(position), 0)) {
        uint32_t got = 0;
        // A refused seek passes only if it failed as damaged and a read then fails the same way; a
        // read that still works makes the check fail.
        if (VfsGetLastError() == VFS_E_DAMAGED_ARCHIVE && !VfsRead(member, buffer.data(), 1, &got) &&
            VfsGetLastError() == VFS_E_DAMAGED_ARCHIVE)
            return testing::AssertionSuccess() << "the member is damaged";
        return testing::AssertionFailure() << "seek to " << position << " failed, error " << VfsGetLastError();
    }
    while (position < size) {
        uint32_t got = 0;
        if (!VfsRead(member, buffer.data(), static_cast<int32_t>(chunk), &got)) {
            if (VfsGetLastError() != VFS_E_DAMAGED_ARCHIVE)
                return testing::AssertionFailure() << "the read at " << position << " failed with "
                                                   << VfsGetLastError();
            return testing::AssertionSuccess() << "the read at " << position << " failed with 20";
        }
        // A short or empty read before the end is a failure. This also ensures that the loop moves
        // forward.
        if (got != std::min(chunk, size - position))
            return testing::AssertionFailure() << "a read at " << position << " gave " << got << " bytes";
        if (!std::equal(buffer.begin(), buffer.begin() + got, expected.begin() + position))
            return testing::AssertionFailure() << "a read at " << position
                                               << " succeeded with bytes that are not the member's";
        position += got;
    }
    // Reaching the end without an error means that bytes were delivered for codes the packed data
    // does not hold.
    return testing::AssertionFailure() << "every read succeeded";
}

const TailReads kTailReads[4] = {
    {"the last 10 bytes in one read", 10, 10},
    {"the last 2000 bytes a byte at a time", 2000, 1},
    {"the whole member in reads of 4096", 0, 4096},
    {"the last byte after a seek to the end", 1, 1},
};

Bytes lhaArchive(const char* methodId, const Bytes& packed, uint32_t size, uint16_t crc) {
    const std::string name = "data.bin";
    Bytes h;
    h.push_back(0);  // header size, below
    h.push_back(0);  // checksum, below
    // Exactly five characters are copied, without a terminator, as in "-lh5-".
    h.insert(h.end(), methodId, methodId + 5);
    le32(h, static_cast<uint32_t>(packed.size()));
    le32(h, size);
    le32(h, 0x50210000);  // 2020-01-01
    h.push_back(0x20);
    h.push_back(0);  // level 0
    h.push_back(static_cast<uint8_t>(name.size()));
    h.insert(h.end(), name.begin(), name.end());
    le16(h, crc);
    // The size leaves out its own byte and the checksum: the 8-character name makes 32 bytes here,
    // so 30 is stored. It must be set before the packed data is appended.
    h[0] = static_cast<uint8_t>(h.size() - 2);
    uint8_t sum = 0;
    // The checksum is the sum modulo 256 of the bytes after the first two, so every other header
    // field must already be in place.
    for (size_t i = 2; i < h.size(); ++i) sum = static_cast<uint8_t>(sum + h[i]);
    h[1] = sum;
    h.insert(h.end(), packed.begin(), packed.end());
    h.push_back(0);  // end of archive
    return h;
}

// Local headers with data go straight into z while the matching directory entries gather in
// central, which can only follow the last member. Sizes and CRCs are written as given, so a test
// can also declare wrong ones.
Bytes zipArchive(const std::vector<ZipMember>& members) {
    Bytes z;
    Bytes central;
    for (const ZipMember& m : members) {
        // Taken before the header is written; the directory entry points back to the member with
        // it.
        const uint32_t local = static_cast<uint32_t>(z.size());
        le32(z, 0x04034b50);
        le16(z, 10);
        le16(z, m.flags);
        le16(z, m.method);
        le32(z, 0x50210000);
        le32(z, m.crc);
        le32(z, static_cast<uint32_t>(m.packed.size()));
        le32(z, m.size);
        le16(z, static_cast<uint32_t>(m.name.size()));
        le16(z, 0);
        z.insert(z.end(), m.name.begin(), m.name.end());
        z.insert(z.end(), m.packed.begin(), m.packed.end());

        le32(central, 0x02014b50);
        le16(central, 10);
        le16(central, 10);
        le16(central, m.flags);
        le16(central, m.method);
        le32(central, 0x50210000);
        le32(central, m.crc);
        le32(central, static_cast<uint32_t>(m.packed.size()));
        le32(central, m.size);
        le16(central, static_cast<uint32_t>(m.name.size()));
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le16(central, 0);
        le32(central, 0);
        le32(central, local);
        central.insert(central.end(), m.name.begin(), m.name.end());
    }
    // The end record needs the place where the directory starts, so it is taken before the
    // directory is appended.
    const uint32_t offset = static_cast<uint32_t>(z.size());
    z.insert(z.end(), central.begin(), central.end());
    le32(z, 0x06054b50);
    le16(z, 0);
    le16(z, 0);
    le16(z, static_cast<uint32_t>(members.size()));
    le16(z, static_cast<uint32_t>(members.size()));
    le32(z, static_cast<uint32_t>(central.size()));
    le32(z, offset);
    le16(z, 0);
    return z;
}

namespace {
// A Shannon-Fano code symbol of 6 bits: canonical code = symbol; the stream
// holds the code's bits complemented, first bit the code's highest.
void putCode6(BitWriterLsb& w, uint32_t symbol) {
    // Bits go out one by one because the writer would otherwise send the lowest first. Symbol 5,
    // 000101, is written as 1, 1, 1, 0, 1, 0.
    for (int b = 5; b >= 0; --b) w.put(((symbol >> b) & 1u) ^ 1u, 1);
}
}  // namespace

Bytes implodeFixed(const Bytes& data, bool dictionary8k) {
    BitWriterLsb w;
    // Two trees (lengths, distances) of 64 codes of 6 bits: 4 bytes of
    // (16 codes, length 6) each.
    for (int tree = 0; tree < 2; ++tree) {
        // The tree's byte count less one. In 0xF5 the high half is 16 codes less one, the low half
        // length 6 less one. Pushing whole bytes works only while no bits are pending in the
        // writer.
        w.bytes.push_back(3);
        for (int i = 0; i < 4; ++i) w.bytes.push_back(0xF5);
    }
    const uint32_t lowBits = dictionary8k ? 7 : 6;
    // The 64 distance symbols above the plain low bits reach back 8192 bytes with the larger
    // dictionary, else 4096.
    const uint32_t maxDistance = 64u << lowBits;
    std::unordered_map<uint32_t, uint32_t> last;  // 3-byte key -> latest position
    size_t i = 0;
    while (i < data.size()) {
        uint32_t bestLen = 0;
        uint32_t bestDist = 0;
        if (i + 3 <= data.size()) {
            const uint32_t key = data[i] | data[i + 1] << 8 | data[i + 2] << 16;
            auto it = last.find(key);
            if (it != last.end() && i - it->second <= maxDistance) {
                const size_t from = it->second;
                // The comparison may run on into the bytes being coded, so a run of one byte
                // matches at distance 1. Length ends at 320, the most that a code of 63 and its
                // extra byte can express.
                uint32_t len = 0;
                while (i + len < data.size() && len < 2 + 63 + 255 && data[from + len] == data[i + len]) ++len;
                bestLen = len;
                bestDist = static_cast<uint32_t>(i - from);
            }
            last[key] = static_cast<uint32_t>(i);
        }
        if (bestLen >= 3) {
            w.put(0, 1);
            // Distances are stored less one: 300 with 7 low bits gives 299, so 43 goes out plain
            // and 2 as the tree symbol.
            const uint32_t d = bestDist - 1;
            w.put(d & ((1u << lowBits) - 1), static_cast<int>(lowBits));
            putCode6(w, d >> lowBits);
            // Length 3 becomes code 1 and 64 becomes 62. From 65 on the code is 63 plus an extra
            // byte, 0 for 65 and 255 for 320.
            const uint32_t code = bestLen - 2;
            if (code >= 63) {
                putCode6(w, 63);
                w.put(code - 63, 8);
            } else {
                putCode6(w, code);
            }
            // Positions inside the match are recorded as well, so later data can refer to them;
            // the bound keeps the 3-byte key within the data.
            for (uint32_t k = 1; k < bestLen && i + k + 3 <= data.size(); ++k)
                last[data[i + k] | data[i + k + 1] << 8 | data[i + k + 2] << 16] = static_cast<uint32_t>(i + k);
            i += bestLen;
        } else {
            w.put(1, 1);
            w.put(data[i], 8);
            ++i;
        }
    }
    return w.finish();
}

// LZW with one table: the longest known string is sent, then that string plus the next byte gets a
// new code. "aaa" gives 97 and then 257, the code just made for "aa".
Bytes shrinkLzw(const Bytes& data, uint32_t* codeCount) {
    BitWriterLsb w;
    uint32_t emitted = 0;
    if (codeCount) *codeCount = 0;
    if (data.empty()) return w.finish();
    std::unordered_map<uint32_t, uint32_t> table;  // (prefix code << 8 | byte) -> code
    // 256 is the control code, so new strings start at 257.
    uint32_t next = 257;
    int size = 9;
    auto emit = [&](uint32_t code) {
        // A code too wide for the current size is preceded by 256 and 1 in the old size, which
        // tell the decoder to widen. Code 512 is the first to need this, going from 9 to 10 bits.
        while (code >= (1u << size)) {
            w.put(256, size);
            w.put(1, size);
            ++size;
        }
        w.put(code, size);
        // Counts data codes only, not the control pairs.
        ++emitted;
    };
    uint32_t prefix = data[0];
    for (size_t i = 1; i < data.size(); ++i) {
        const uint32_t key = prefix << 8 | data[i];
        auto it = table.find(key);
        if (it != table.end()) {
            prefix = it->second;
            continue;
        }
        emit(prefix);
        // Codes end at 8191, the largest in 13 bits. codeCount stays 0 in this case, as set at the
        // start.
        if (next == 8192) return Bytes();  // the decoder's table would overflow
        table[key] = next++;
        prefix = data[i];
    }
    // The loop sends a string only when the next byte breaks it, so the last one is still pending
    // here.
    emit(prefix);
    if (codeCount) *codeCount = emitted;
    return w.finish();
}

}  // namespace qvtest
