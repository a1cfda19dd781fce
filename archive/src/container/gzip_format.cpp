// Single-member gzip files as read.
#include "container.h"

namespace {

constexpr uint32_t kHeaderBuffer = 1024;

// Header bytes one at a time through a 1024-byte buffer.
struct ByteSource {
    VfsHandle h;
    uint8_t* buf;
    uint32_t have;
    uint32_t used;
    uint32_t consumed;   // absolute position of the next byte
    bool failed;

    int next()
    {
        if (failed)
            return -1;
        if (used == have) {
            uint32_t got = 0;
            if (!VfsRead(h, buf, kHeaderBuffer, &got) || got == 0) {
                failed = true;
                return -1;
            }
            have = got;
            used = 0;
        }
        ++consumed;
        return buf[used++];
    }
};

bool IsTgz(const char* ext)
{
    const char want[] = "tgz";
    for (int i = 0; i < 3; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i])
            return false;
    }
    return ext[3] == '\0';
}

// True when nothing but zero bytes (padding) follows the current position.
bool OnlyZerosFollow(VfsHandle h, uint8_t* buf)
{
    for (;;) {
        uint32_t got = 0;
        if (!VfsRead(h, buf, kHeaderBuffer, &got))
            return false;
        if (got == 0)
            return true;
        for (uint32_t i = 0; i < got; ++i)
            if (buf[i] != 0)
                return false;
    }
}

// The file's last 8 bytes are the trailer only when nothing follows the
// member: decodes the deflate stream once (keeping none of its output) to
// find where it ends, and takes the trailer there. False when the file is
// not one such member: a stream that does not decode or whose size passes
// 32 bits, no trailer behind it, a trailer whose size is not the decoded
// count, or anything but zero bytes after the trailer (a further member is
// not read).
bool TakeTrailerAtStreamEnd(VfsArchiveContext* ctx, VfsMember* m)
{
    const VfsHandle archive = ctx->archive;
    if (ZipMemberOpenData(ctx, m) != 0)
        return false;
    VfsDecoderBlock* d = m->decoder;
    VfsZipDecodeState& live = d->liveState;
    ZipStateCopy(&live, &ctx->zip->firstRestart.zip);
    m->position = 0;
    bool ok = InputSetPosition(archive, m, live.inputPosition, d->dataOffset) != 0;
    uint8_t none[1];
    uint32_t count = 0;
    while (ok && live.finished == 0)
        ok = DeflateDecodeBlock(archive, m, none, 0, &count, 0) == 0;
    // Whole bytes still in the bit buffer lie behind the stream.
    const int32_t next = InputPosition(m);
    const uint32_t end = static_cast<uint32_t>(next) - live.bitCount / 8;
    const uint32_t decoded = live.totalDecoded;
    DecoderReset(ctx, d, false);
    m->position = 0;
    uint8_t trailer[8];
    if (!ok || next < 0 || !VfsSeek(archive, static_cast<int32_t>(end), 0) || !VfsReadExact(archive, trailer, 8) ||
        Le32(trailer + 4) != decoded)
        return false;
    m->crc32 = Le32(trailer);
    m->size = decoded;
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(kHeaderBuffer));
    const bool padding = buf && OnlyZerosFollow(archive, buf);
    VfsRelease(buf);
    return padding;
}

} // namespace

void GzipNameFromArchive(char* out, VfsHandle archive, size_t capacity)
{
    if (!out || capacity == 0)
        return;
    out[0] = '\0';
    const char* full = VfsGetName(archive);
    if (!full)
        return;
    const char* base = std::strrchr(full, '\\');
    base = base ? base + 1 : full;
    const char* dot = std::strrchr(base, '.');
    if (!dot) {
        vfsPlatform.copy(out, base, capacity);
        return;
    }
    const size_t stem = static_cast<size_t>(dot - base);
    if (stem + 4 >= capacity)   // stem + "." + "tar" + NUL at most
        return;
    std::memcpy(out, base, stem);
    out[stem] = '\0';
    if (IsTgz(dot + 1))
        std::memcpy(out + stem, ".tar", 5);
}

int GzipIdentify(VfsHandle h, const uint8_t*, uint32_t, GzipHeaderInfo** out)
{
    if (!out)
        return 0;
    *out = nullptr;
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(kHeaderBuffer));
    GzipHeaderInfo* info = VfsNewZeroed<GzipHeaderInfo>();
    auto fail = [&]() {
        VfsRelease(buf);
        VfsRelease(info);
        return 0;
    };
    if (!buf || !info || !VfsSeek(h, 0, 0))
        return fail();
    ByteSource src{h, buf, 0, 0, 0, false};
    const int m1 = src.next(), m2 = src.next();
    if (m1 != 0x1F || (m2 != 0x8B && m2 != 0x9E))
        return fail();
    const int method = src.next();
    const int flags = src.next();
    uint32_t time = 0;
    for (int i = 0; i < 4; ++i)
        time |= static_cast<uint32_t>(src.next() & 0xFF) << (8 * i);
    src.next();   // extra flags
    src.next();   // operating system
    if (flags & 0x04) {
        const int lo = src.next(), hi = src.next();
        const uint32_t length = static_cast<uint32_t>((lo & 0xFF) | ((hi & 0xFF) << 8));
        for (uint32_t i = 0; i < length && !src.failed; ++i)
            src.next();
    }
    bool named = false;
    if (flags & 0x08) {
        uint32_t length = 0;
        for (int c; (c = src.next()) > 0;) {
            if (length < sizeof info->name - 1)
                info->name[length] = static_cast<char>(c);
            ++length;
        }
        if (length >= 1 && length <= 258) {
            info->name[length] = '\0';
            named = true;
        }
    }
    if (flags & 0x10)
        while (src.next() > 0) {
        }
    if (flags & 0x02) {   // the header's CRC-16 ends the header
        src.next();
        src.next();
    }
    if (src.failed || method < 0 || flags < 0)
        return fail();
    if (!named) {
        std::memset(info->name, 0, sizeof info->name);
        GzipNameFromArchive(info->name, h, sizeof info->name);
    }
    info->method = static_cast<uint8_t>(method);
    info->flags = static_cast<uint8_t>(flags);
    info->time = time;
    info->dataStart = src.consumed;

    uint32_t end = 0;
    uint8_t trailer[8];
    if (!VfsSeek(h, -8, 2) || !VfsTell(h, &end) || !VfsReadExact(h, trailer, 8))
        return fail();
    info->archiveSize = end + 8;
    info->crc32 = Le32(trailer);
    info->size = Le32(trailer + 4);
    VfsRelease(buf);
    *out = info;
    return 1;
}

void GzipAddMember(VfsArchiveContext* ctx, GzipHeaderInfo* info)
{
    VfsZipState* zs = ctx->zip;
    VfsMember* m = zs->member;
    zs->archiveOffset = 0;
    vfsPlatform.copy(m->name, info->name, sizeof m->name);
    m->storedAttributes = 0;
    m->timeStamp = info->time;
    m->method = info->method;
    m->compressed = info->method > 0;
    m->encrypted = (info->flags & 0x20) ? 1 : 0;
    m->packedSize = info->archiveSize;
    m->size = info->size;
    m->crc32 = info->crc32;
    m->crc32Valid = 1;
    m->crc16Valid = 0;
    m->dataOffset = info->dataStart;
    m->position = 0;
    m->isOpen = 0;
    DecoderReset(ctx, m->decoder, false);
    m->next = nullptr;
    ctx->head = ctx->tail = m;
    VfsRelease(info);
    if ((m->method == 8 || m->method == 9) && !m->encrypted && !TakeTrailerAtStreamEnd(ctx, m))
        ctx->damaged = 1;   // every read of the member fails
    RestartParamsZip(m);
}
