// LHA archives as read: identification (also behind a program), headers of
// levels 0, 1 and 2 with their extended headers, member records.
#include "container.h"

namespace {

// Turns the LHA headers behind an archive handle into member records. LhaIdentify and
// LhaBuildMemberList walk the archive alike: LhaReadHeader parses the header at the current
// position and leaves the handle at the member's data, and a relative seek over the packed size
// reaches the next header. The handle's position is therefore shared state, and LhaAddMember must
// run before that seek because it takes the data offset from it. Both walks reuse one LhaHeader,
// which LhaReadHeader clears for each header.
const char* const kLhaMethodIds[11] = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-",
                                       "-lh6-", "-lh7-", "-lzs-", "-lz5-", "-lz4-"};

// Per method index: dictionary bits, match-length adjustment, table flags.
struct LhaMethodParams {
    uint16_t dictBits;
    // Added to a match length to form its symbol: with 253, symbol 256 is the shortest match, 3
    // bytes; with 254 it is 2 bytes.
    uint16_t matchAdjust;
    uint16_t tableFlags;
};
// Rows stand in the order of kLhaMethodIds, since LhaMethodIndex's result selects from both
// arrays.
const LhaMethodParams kLhaParams[11] = {
    {13, 253, 0}, {12, 253, 3}, {13, 253, 2}, {13, 253, 1}, {12, 253, 1}, {13, 253, 1},
    {15, 253, 1}, {16, 253, 1}, {11, 254, 0}, {12, 253, 0}, {13, 253, 0},
};

// Tests for "-lh?-" or "-lz?-". The fourth character is left open, so the folder id "-lhd-" passes
// although LhaMethodIndex gives -1 for it.
bool MethodShapeOk(const uint8_t* p)
{
    return p[0] == 0x2D && p[1] == 0x6C && (p[2] == 0x68 || p[2] == 0x7A) && p[4] == 0x2D;
}

// Gives -1 on failure. Callers test for a negative result, so an offset of 2 GiB or more counts as
// a failure too.
int32_t Tell(VfsHandle h)
{
    uint32_t pos = 0;
    return VfsTell(h, &pos) ? static_cast<int32_t>(pos) : -1;
}

// Reads `length` bytes into a 260-byte field; the length must be below 260.
bool ReadName(VfsHandle h, char* out, uint32_t length)
{
    // 259 bytes at most, which leaves room for the terminating NUL. A length of 0 reads nothing
    // and gives an empty string.
    if (length >= 260 || (length && !VfsReadExact(h, out, length)))
        return false;
    out[length] = '\0';
    return true;
}

// The 22-byte fixed part of levels 0 and 1, and the name after it.
bool ReadFixedPart(VfsHandle h, LhaHeader* hdr, uint8_t* b)
{
    if (!VfsReadExact(h, b, 22) || !MethodShapeOk(b + 2))
        return false;
    hdr->headerSize = b[0];
    std::memcpy(hdr->methodId, b + 2, 5);
    hdr->packedSize = Le32(b + 7);
    hdr->originalSize = Le32(b + 11);
    hdr->timeStamp = Le32(b + 15);
    hdr->attribute = b[19];
    hdr->level = b[20];
    return ReadName(h, hdr->name, b[21]);
}

bool ReadLevel0(VfsHandle h, LhaHeader* hdr, int32_t start)
{
    uint8_t b[22];
    if (!LhaHeaderChecksumOk(h) || !ReadFixedPart(h, hdr, b))
        return false;
    // The size byte leaves out the header's first two bytes, so the fixed part counts as 20 and d
    // - 20 bytes follow the name. 20 means no CRC, 22 a CRC alone; 21, 23 and anything below 20
    // are refused.
    const int d = hdr->headerSize - b[21];
    if (d == 20) {
        hdr->hasCrc = 0;
    } else if (d == 22) {
        uint8_t c[2];
        if (!VfsReadExact(h, c, 2))
            return false;
        hdr->crc16 = Le16(c);
        hdr->hasCrc = 1;
    } else if (d >= 24) {
        // CRC-16 and operating system, then that system's own extension.
        // Only the Unix one is read: minor version, Unix time, mode, user
        // and group, of which the fields that lie inside the header are
        // taken.
        uint8_t e[14];
        // Bytes to read behind the name, capped at the buffer. With d = 32 this is 12: time, mode
        // and user are taken, and the group keeps its zero.
        const uint32_t inside = d - 20 < 14 ? d - 20 : 14;
        if (!VfsReadExact(h, e, inside))
            return false;
        hdr->crc16 = Le16(e);
        hdr->osId = e[2];
        if (hdr->osId == 'U') {
            if (inside >= 8)
                hdr->unixTime = Le32(e + 4);
            if (inside >= 10)
                hdr->unixMode = Le16(e + 8);
            if (inside >= 12)
                hdr->unixUid = Le16(e + 10);
            if (inside >= 14)
                hdr->unixGid = Le16(e + 12);
        }
        hdr->hasCrc = 1;
    } else {
        return false;
    }
    // The data follows the header, whatever the fields above covered.
    return VfsSeek(h, start + 2 + hdr->headerSize, 0) != 0;
}

// Reads extended headers until a next size of 0 and sums their sizes: a chain of 5, 20, 0 gives a
// total of 25.
bool ReadChain(VfsHandle h, LhaHeader* hdr, uint16_t size, uint32_t* total)
{
    *total = 0;
    while (size != 0) {
        *total += size;
        if (!LhaReadExtendedHeader(h, hdr, &size))
            return false;
    }
    return true;
}

bool ReadLevel1(VfsHandle h, LhaHeader* hdr)
{
    uint8_t b[22];
    if (!LhaHeaderChecksumOk(h) || !ReadFixedPart(h, hdr, b))
        return false;
    uint8_t t[5];
    if (!VfsReadExact(h, t, 5))
        return false;
    hdr->crc16 = Le16(t);
    hdr->hasCrc = 1;
    // Must be set before the chain is read, because LhaReadExtendedHeader picks the fields it
    // accepts by this system id.
    hdr->osId = t[2];
    uint32_t total = 0;
    if (!ReadChain(h, hdr, Le16(t + 3), &total))
        return false;
    if (total) {
        // At this level the stored packed size also counts the extended headers. With 1000 stored
        // and a chain of 25, the data is 975 bytes, which is what the walk must skip from here.
        hdr->packedSize -= total;
        hdr->headerSize = static_cast<uint16_t>(hdr->headerSize + total);
    }
    return true;
}

bool ReadLevel2(VfsHandle h, LhaHeader* hdr, int32_t start)
{
    uint8_t b[26];
    if (!VfsReadExact(h, b, 26) || !MethodShapeOk(b + 2))
        return false;
    hdr->headerSize = Le16(b);
    std::memcpy(hdr->methodId, b + 2, 5);
    hdr->packedSize = Le32(b + 7);
    hdr->originalSize = Le32(b + 11);
    hdr->timeStamp = Le32(b + 15);
    // Set before the chain so that an extended header of type 0x54 can replace it.
    hdr->unixTime = hdr->timeStamp;
    hdr->level = b[20];
    hdr->crc16 = Le16(b + 21);
    hdr->hasCrc = 1;
    hdr->osId = b[23];
    uint32_t total = 0;
    if (!ReadChain(h, hdr, Le16(b + 24), &total))
        return false;
    // The data starts at the stated header size, which may count padding
    // behind the chain (writers add a byte where the size's low byte would
    // be 0, which reads as the end of the archive).
    const int32_t at = Tell(h);
    const int32_t stated = start + static_cast<int32_t>(hdr->headerSize);
    // Only a forward seek is made: a chain that already reaches or passes the stated size leaves
    // the data start where the chain ended.
    return at >= 0 && (stated <= at || VfsSeek(h, stated, 0));
}

void MapName(char* name, uint8_t osId)
{
    if (osId == 'U' || osId == 'H')
        return;
    for (char* p = name; *p; ++p) {
        // The two characters are swapped, not just replaced, so that a '/' inside a name does not
        // turn into a separator: "a/b:c" becomes "a:b/c".
        if (osId == 'm') {
            if (*p == ':')
                *p = '/';
            else if (*p == '/')
                *p = ':';
        } else if (*p == '\\') {
            *p = '/';
        }
    }
}

} // namespace

int LhaMethodIndex(const char* methodId)
{
    for (int i = 0; i < 11; ++i)
        if (std::memcmp(methodId, kLhaMethodIds[i], 5) == 0)
            return i;
    return -1;
}

// Compares the second byte with the sum, modulo 256, of the bytes that the size byte counts. The
// position is put back whether or not the sum fits, since the level readers then read the same
// header from its start.
int LhaHeaderChecksumOk(VfsHandle h)
{
    const int32_t at = Tell(h);
    if (at < 0)
        return 0;
    uint8_t head[2];
    uint8_t body[255];
    int ok = 0;
    if (VfsReadExact(h, head, 2) && VfsReadExact(h, body, head[0])) {
        uint8_t sum = 0;
        for (uint32_t i = 0; i < head[0]; ++i)
            sum = static_cast<uint8_t>(sum + body[i]);
        ok = sum == head[1];
    }
    return VfsSeek(h, at, 0) && ok;
}

// Reads one extended header of *size bytes and replaces *size with that of the next, 0 at the
// chain's end. The size counts the type byte and the two bytes of the next size, hence the 3 taken
// off for the data length.
int LhaReadExtendedHeader(VfsHandle h, LhaHeader* hdr, uint16_t* size)
{
    // A size of 3 is a header without data (an empty name, for example).
    const uint32_t s = *size;
    if (s < 3)
        return 0;
    uint8_t type = 0;
    if (!VfsReadExact(h, &type, 1))
        return 0;
    const uint32_t length = s - 3;
    switch (type) {
    case 0x01:
        // Replaces the name from the fixed part, if there was one.
        if (!ReadName(h, hdr->name, length))
            return 0;
        break;
    case 0x02:
        if (!ReadName(h, hdr->directory, length))
            return 0;
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t c = static_cast<uint8_t>(hdr->directory[i]);
            if (c == 0x5C || c == 0x2F || c == 0xFF)
                hdr->directory[i] = '/';
        }
        break;
    default: {
        // The first bytes are all that the used types need; the rest is skipped.
        uint8_t data[16];
        const uint32_t kept = length < sizeof data ? length : sizeof data;
        if ((kept && !VfsReadExact(h, data, kept)) ||
            (length > kept && !VfsSeek(h, static_cast<int32_t>(length - kept), 1)))
            return 0;
        const bool isUnix = hdr->osId == 'U';
        if (type == 0x40 && kept >= 1 && (hdr->osId == 'M' || hdr->osId == 'H' || hdr->osId == 0))
            hdr->attribute = data[0];
        else if (type == 0x50 && kept >= 2 && isUnix)
            hdr->unixMode = Le16(data);
        else if (type == 0x51 && kept >= 4 && isUnix) {
            // Group comes first here, while the level 0 extension stores the user first.
            hdr->unixGid = Le16(data);
            hdr->unixUid = Le16(data + 2);
        } else if (type == 0x54 && kept >= 4 && isUnix)
            hdr->unixTime = Le32(data);
        break;
    }
    }
    uint8_t next[2];
    if (!VfsReadExact(h, next, 2))
        return 0;
    *size = Le16(next);
    return 1;
}

// Returns 1 with the handle at the member's data. A return of 0 has two meanings: with *damaged 0
// the archive ends here (a zero size byte or fewer than 22 bytes left), with 1 a header is present
// but cannot be used.
int LhaReadHeader(VfsHandle h, LhaHeader* hdr, int* damaged)
{
    std::memset(hdr, 0, sizeof *hdr);
    // Octal 100666, a regular file that everyone may read and write; it stays unless the header
    // brings a Unix mode.
    hdr->unixMode = 0x81B6;
    *damaged = 0;
    const int32_t start = Tell(h);
    uint8_t b[22];
    // A header size byte of 0 ends the archive; what follows it (padding
    // of some writers) is not read.
    if (start < 0 || !VfsReadExact(h, b, 1) || b[0] == 0 || !VfsReadExact(h, b + 1, 21))
        return 0;
    if (!VfsSeek(h, start, 0))
        return 0;
    *damaged = 1;
    bool ok;
    // The level byte lies at offset 20 in all three layouts, so it can be read before the layout
    // is known.
    switch (b[20]) {
    case 0: ok = ReadLevel0(h, hdr, start); break;
    case 1: ok = ReadLevel1(h, hdr); break;
    case 2: ok = ReadLevel2(h, hdr, start); break;
    default: return 0;
    }
    if (!ok)
        return 0;
    // The system's name form applies to the name as stored; the directory
    // part already uses '/'.
    MapName(hdr->name, hdr->osId);
    if (hdr->directory[0]) {
        const size_t dl = std::strlen(hdr->directory), nl = std::strlen(hdr->name);
        // Both parts and the NUL must fit in 260 bytes. No '/' is put between them, so a separator
        // there has to come from the stored strings.
        if (dl + nl >= 260)
            return 0;
        char joined[260];
        std::memcpy(joined, hdr->directory, dl);
        std::memcpy(joined + dl, hdr->name, nl + 1);
        std::memcpy(hdr->name, joined, dl + nl + 1);
    }
    *damaged = 0;
    return 1;
}

// Searches the first 4096 bytes of a program for a method id whose header checksum fits, and
// leaves the handle at that header. An id at 1000 means the size byte is at 998, the checksum at
// 999 and the summed bytes start at 1000.
int LhaFindHeaderInExe(VfsHandle h, uint32_t* headerSize)
{
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(4096));
    if (!buf)
        return 0;
    uint32_t count = 0;
    int found = 0;
    if (VfsSeek(h, 0, 0) && VfsRead(h, buf, 4096, &count) && count >= 7) {
        for (uint32_t p = 2; p + 5 < count && !found; ++p) {
            if (buf[p] != 0x2D || buf[p + 1] != 0x6C || buf[p + 4] != 0x2D)
                continue;
            const uint32_t hs = buf[p - 2];
            // The summed bytes must lie wholly inside what was read, or the loop below would run
            // past the loaded data.
            if (hs <= 20 || p + hs > count)
                continue;
            uint8_t sum = 0;
            for (uint32_t i = 0; i < hs; ++i)
                sum = static_cast<uint8_t>(sum + buf[p + i]);
            if (sum != buf[p - 1])
                continue;
            if (VfsSeek(h, static_cast<int32_t>(p - 2), 0)) {
                *headerSize = hs;
                found = 1;
            }
            break;
        }
    }
    vfsPlatform.release(buf);
    return found;
}

// Accepts a file only after walking its headers: a damaged one refuses the whole file, while a
// normal end or a failed skip over the data ends the walk with success. *start receives the first
// header's offset, which is not 0 behind a program.
int LhaIdentify(VfsHandle h, LhaHeader* scratch, uint32_t* start, const uint8_t* first, uint32_t count)
{
    if (!first || count < 7)
        return 0;
    const bool header = first[0] > 20 && MethodShapeOk(first + 2);
    const bool program = (first[0] == 'M' && first[1] == 'Z') || (first[0] == 'P' && first[1] == 'E');
    if (!header && !program)
        return 0;
    if (!VfsSeek(h, 0, 0))
        return 0;
    *start = 0;
    if (!header) {
        uint32_t hs = 0;
        if (!LhaFindHeaderInExe(h, &hs))
            return 0;
        int32_t at = Tell(h);
        if (at < 0)
            return 0;
        *start = static_cast<uint32_t>(at);
    }
    if (!VfsSeek(h, static_cast<int32_t>(*start), 0))
        return 0;
    for (;;) {
        int damaged = 0;
        if (!LhaReadHeader(h, scratch, &damaged)) {
            if (damaged)
                return 0;
            break;
        }
        // Such a size would move the relative seek backwards. It also arises when a level 1 chain
        // is longer than the stored packed size: 10 - 25 wraps to 0xFFFFFFF1, which is -15 here.
        if (static_cast<int32_t>(scratch->packedSize) < 0)
            return 0;
        if (!VfsSeek(h, static_cast<int32_t>(scratch->packedSize), 1))
            break;
    }
    VfsSeek(h, 0, 0);
    return 1;
}

void LhaAddMember(const LhaHeader* hdr, VfsArchiveContext* ctx)
{
    VfsMember* m = VfsNewZeroed<VfsMember>();
    VfsLhaParams* lp = VfsNewZeroed<VfsLhaParams>();
    // When either allocation fails the member is left out, and the listing goes on with the next
    // one.
    if (!m || !lp) {
        VfsRelease(m);
        VfsRelease(lp);
        return;
    }
    const int index = LhaMethodIndex(hdr->methodId);
    m->method = static_cast<int16_t>(index);
    m->storedAttributes = hdr->attribute;
    // Besides directories (0x4000), symbolic links (0xA000) are marked as folders. The default
    // mode 0x81B6 matches neither test: masked with 0xA000 it gives 0x8000.
    if (hdr->osId == 'U' && ((hdr->unixMode & 0x4000) || (hdr->unixMode & 0xA000) == 0xA000))
        m->storedAttributes |= 0x10;
    // Folder entries carry the method id "-lhd-", whatever their system
    // and attribute byte say.
    if (std::memcmp(hdr->methodId, "-lhd-", 5) == 0)
        m->storedAttributes |= 0x10;
    m->timeStamp = hdr->timeStamp;
    vfsPlatform.copy(m->name, hdr->name, sizeof m->name);
    m->packedSize = hdr->packedSize;
    m->size = hdr->originalSize;
    uint32_t pos = 0;
    VfsTell(ctx->archive, &pos);
    m->dataOffset = pos;
    m->crc16 = hdr->crc16;
    m->crc16Valid = hdr->hasCrc;
    m->encrypted = 0;
    m->compressed = (index != 0 && index != 10) ? 1 : 0;

    // An unknown method is still listed, with method -1 and these default values, so its
    // dictionary size is a valid 8192.
    const LhaMethodParams params = index >= 0 ? kLhaParams[index] : LhaMethodParams{13, 253, 0};
    lp->unixMode = hdr->unixMode;
    lp->dictBits = params.dictBits;
    lp->dictSize = 1u << params.dictBits;
    lp->tableFlags = params.tableFlags;
    lp->matchAdjust = params.matchAdjust;
    // The zeroed record would otherwise claim a window that starts at member position 0; -1 marks
    // it as empty.
    lp->liveState.windowStart = -1;
    m->lhaParams = lp;
    RestartParamsLha(m);

    if (ctx->tail)
        ctx->tail->next = m;
    else
        ctx->head = m;
    ctx->tail = m;
}

void LhaBuildMemberList(VfsArchiveContext* ctx)
{
    const VfsHandle h = ctx->archive;
    LhaHeader* hdr = VfsNewZeroed<LhaHeader>();
    if (hdr && VfsSeek(h, static_cast<int32_t>(ctx->lhaStart), 0)) {
        int damaged = 0;
        // Any return of 0 ends the list, a damaged header included; the members found before it
        // stay listed.
        while (LhaReadHeader(h, hdr, &damaged)) {
            LhaAddMember(hdr, ctx);
            if (!VfsSeek(h, static_cast<int32_t>(hdr->packedSize), 1))
                break;
        }
    }
    VfsRelease(hdr);
    VfsSeek(h, 0, 0);
}
