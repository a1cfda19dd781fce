// ZIP archives as read: end-record search, identification (also behind a
// self-extracting program), central and local records.
#include "container.h"

namespace {

// Recognises a ZIP archive and reads its records. ZipIdentify runs first: it has ZipFindEndRecord
// search backwards for the end record, lets the zip64 record replace saturated values, then works
// out how many bytes precede the archive and confirms this by a central record's signature. The
// resulting ZipArchiveInfo tells where the central directory lies, and a VfsCentralReader walks it
// through its own buffer. Local headers are read straight from the file handle, so there the
// handle's current position matters.
constexpr uint32_t kBlock = 16384;
const uint8_t kEndSignature[4] = {0x50, 0x4B, 0x05, 0x06};
const uint8_t kCentralSignature[4] = {0x50, 0x4B, 0x01, 0x02};

// Needs 4 readable bytes at p. The search loops test the first byte themselves, so this call is
// made just for bytes equal to 0x50.
bool IsEndSignature(const uint8_t* p)
{
    return std::memcmp(p, kEndSignature, 4) == 0;
}

// Needs all 22 fixed bytes at p, counted from the signature; the archive comment behind them is
// not read.
void DecodeEndRecord(const uint8_t* p, ZipArchiveInfo* info)
{
    info->diskNumber = Le16(p + 4);
    info->centralDisk = Le16(p + 6);
    info->entriesOnDisk = Le16(p + 8);
    info->totalEntries = Le16(p + 10);
    info->centralSize = Le32(p + 12);
    info->centralOffset = Le32(p + 16);
    info->commentLength = Le16(p + 20);
}

// The record at `position` of the file: from the buffer when 22 bytes of it
// were read, else from the file.
int TakeEndRecord(VfsHandle h, ZipArchiveInfo* info, const uint8_t* buf, uint32_t p, uint32_t readLength,
                  uint32_t position)
{
    uint8_t record[22];
    if (readLength - p >= 22) {
        std::memcpy(record, buf + p, 22);
    } else if (!VfsSeek(h, static_cast<int32_t>(position), 0) || !VfsReadExact(h, record, 22)) {
        return 0;
    }
    DecodeEndRecord(record, info);
    info->endPosition = position;
    // If the classic fields hold zip64 markers, this sum has no meaning until TakeZip64EndRecord
    // computes it again.
    info->centralEnd = info->centralOffset + info->centralSize;
    return 1;
}

uint64_t Le64(const uint8_t* p)
{
    // The high half must be widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. Low word 5 and high word 1 give 0x100000005.
    return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// An archive of more than 65,535 entries, or whose central directory lies
// past 4 GiB, keeps the true values in the zip64 end record, found through
// the locator right in front of the classic end record; the classic fields
// then hold their 0xFFFF / 0xFFFFFFFF markers. The zip64 record's position
// replaces the end record's as the central directory's end (step 5 of the
// identification). 1 when the record was found and its values taken; 0 keeps
// the classic values.
int TakeZip64EndRecord(VfsHandle h, ZipArchiveInfo* info)
{
    // A single field at its marker is enough to go on; without one, the classic values are
    // complete and no further read is made.
    if (info->totalEntries != 0xFFFF && info->entriesOnDisk != 0xFFFF && info->centralSize != 0xFFFFFFFFu &&
        info->centralOffset != 0xFFFFFFFFu)
        return 0;
    // The 20-byte locator and the 56-byte record must both fit in front of the end record, or the
    // unsigned subtractions below would wrap.
    if (info->endPosition < 20 + 56)
        return 0;
    const uint32_t locatorAt = info->endPosition - 20;
    uint8_t locator[20];
    if (!VfsSeek(h, static_cast<int32_t>(locatorAt), 0) || !VfsReadExact(h, locator, 20) ||
        Le32(locator) != 0x07064B50u)
        return 0;
    const uint64_t stated = Le64(locator + 8);
    // The record is where the locator says (no data in front of the archive)
    // or right in front of the locator (a record without extensible data,
    // behind a self-extracting program).
    const uint64_t candidates[2] = {stated, static_cast<uint64_t>(locatorAt) - 56};
    for (uint64_t at : candidates) {
        // The fixed 56 bytes have to end at or before the locator. This also keeps the position
        // small enough for the 32-bit seek.
        if (at > locatorAt - 56)
            continue;
        uint8_t record[56];
        if (!VfsSeek(h, static_cast<int32_t>(at), 0) || !VfsReadExact(h, record, 56) ||
            Le32(record) != 0x06064B50u)
            continue;
        const uint64_t entries = Le64(record + 32);
        const uint64_t size = Le64(record + 40);
        const uint64_t offset = Le64(record + 48);
        // Values that don't fit 32 bits, or a directory that would run into its own end record,
        // end the attempt before any field of info has changed.
        if (entries > 0xFFFFFFFFu || size > 0xFFFFFFFFu || offset > 0xFFFFFFFFu || offset + size > at)
            return 0;
        // Reduced to zero or non-zero, which is all ZipIdentify tests when it refuses archives
        // split over several disks.
        info->diskNumber = Le32(record + 16) == 0 ? 0 : 1;
        info->totalEntries = static_cast<uint32_t>(entries);
        info->centralSize = static_cast<uint32_t>(size);
        info->centralOffset = static_cast<uint32_t>(offset);
        info->centralEnd = info->centralOffset + info->centralSize;
        info->endPosition = static_cast<uint32_t>(at);
        return 1;
    }
    return 0;
}

bool SignatureAt(VfsHandle h, uint32_t position)
{
    uint8_t sig[4];
    return VfsSeek(h, static_cast<int32_t>(position), 0) && VfsReadExact(h, sig, 4) &&
           std::memcmp(sig, kCentralSignature, 4) == 0;
}

} // namespace

// A short read counts as failure, so callers never decode a partly filled buffer.
int VfsReadExact(VfsHandle h, void* buffer, uint32_t count)
{
    uint32_t got = 0;
    return VfsRead(h, buffer, static_cast<int32_t>(count), &got) && got == count;
}

// Takes the match nearest the end of the file. info->archiveSize must be set beforehand. In found,
// 1 means taken and -1 means a failed read; both stop the search, so a match whose record can't be
// read does not lead on to an earlier one.
int ZipFindEndRecord(VfsHandle h, ZipArchiveInfo* info, uint32_t searchLength)
{
    const uint32_t size = static_cast<uint32_t>(info->archiveSize);
    // The spare bytes hold the start of the block behind the one being searched, for a signature
    // that crosses the boundary.
    uint8_t* buf = static_cast<uint8_t*>(vfsPlatform.allocate(kBlock + 4));
    if (!buf)
        return 0;
    int found = 0;
    if (size <= kBlock) {
        if (VfsSeek(h, 0, 0) && VfsReadExact(h, buf, size) && size >= 22) {
            for (int64_t p = size - 22; p >= 0 && !found; --p)
                if (buf[p] == 0x50 && IsEndSignature(buf + p))
                    found = TakeEndRecord(h, info, buf, static_cast<uint32_t>(p), size, static_cast<uint32_t>(p)) ? 1 : -1;
        }
    } else {
        // Blocks are aligned to the start of the file; the tail is read first.
        const uint32_t r = size % kBlock;
        bool tailRead = false;
        // With a tail of up to 18 bytes, the signature of a complete 22-byte record lies wholly in
        // the last full block. With 19, it can start 3 bytes before the boundary and have its last
        // byte in the tail.
        if (r >= 18) {
            const uint32_t at = size - r;
            if (VfsSeek(h, static_cast<int32_t>(at), 0) && VfsReadExact(h, buf, r)) {
                tailRead = true;
                for (int64_t p = static_cast<int64_t>(r) - 22; p >= 0 && !found; --p)
                    if (buf[p] == 0x50 && IsEndSignature(buf + p))
                        found = TakeEndRecord(h, info, buf, static_cast<uint32_t>(p), r, at + static_cast<uint32_t>(p)) ? 1 : -1;
                // The next block is searched up to its last byte, where a signature's other 3
                // bytes are these first ones of the tail.
                std::memmove(buf + kBlock, buf, 3);
            } else {
                found = -1;
            }
        }
        const uint32_t fullBlocks = size / kBlock;
        // Rounded up to whole blocks. For a file of 100,000 bytes and a search length of 66,000, r
        // is 1,696 and wanted is 4, so 67,232 bytes are covered.
        uint32_t wanted = searchLength > r ? (searchLength - r + kBlock - 1) / kBlock : 0;
        if (wanted > fullBlocks)
            wanted = fullBlocks;
        for (uint32_t b = 0; b < wanted && !found; ++b) {
            const uint32_t at = (fullBlocks - 1 - b) * kBlock;
            if (!VfsSeek(h, static_cast<int32_t>(at), 0) || !VfsReadExact(h, buf, kBlock))
                break;
            // The last block without a read tail has nothing behind its last 3 bytes.
            int64_t p = (b == 0 && !tailRead) ? kBlock - 4 : kBlock - 1;
            for (; p >= 0 && !found; --p)
                if (buf[p] == 0x50 && IsEndSignature(buf + p))
                    found = TakeEndRecord(h, info, buf, static_cast<uint32_t>(p), kBlock, at + static_cast<uint32_t>(p)) ? 1 : -1;
            std::memmove(buf + kBlock, buf, 3);
        }
    }
    vfsPlatform.release(buf);
    return found == 1;
}

// Returns 1 with info filled, else 0; info is cleared first, so after a failure it may be partly
// filled. first holds the file's opening bytes, which must be PK, MZ or PE.
int ZipIdentify(VfsHandle h, ZipArchiveInfo* info, const uint8_t* first, uint32_t count)
{
    std::memset(info, 0, sizeof *info);
    uint32_t size = 0;
    // Sizes above 0x7FFFFFFF are refused because archiveSize and the seek positions are signed
    // 32-bit values.
    if (!VfsGetSize(h, &size) || size < 100 || size > 0x7FFFFFFF)
        return 0;
    info->archiveSize = static_cast<int32_t>(size);
    if (!VfsSeek(h, 0, 0) || count < 2 || !first)
        return 0;
    if (!((first[0] == 'P' && first[1] == 'K') || (first[0] == 'M' && first[1] == 'Z') ||
          (first[0] == 'P' && first[1] == 'E')))
        return 0;
    // 66,000 exceeds the 22-byte record plus the longest possible comment, 65,535 bytes, which
    // together make 65,557.
    if (!ZipFindEndRecord(h, info, size < 66000 ? size : 66000))
        return 0;
    if (info->diskNumber != 0)
        return 0;
    TakeZip64EndRecord(h, info);
    if (info->diskNumber != 0)
        return 0;
    // The directory should end where the end record starts, so any surplus is data in front of the
    // archive. With the end record at 7,300, a stated offset of 2,000 and a size of 300, the
    // archive starts at 5,000.
    const int64_t offset = static_cast<int64_t>(info->endPosition) - info->centralOffset - info->centralSize;
    if (offset < 0)
        return 0;
    info->archiveOffset = static_cast<int32_t>(offset);
    // A stated offset of 0 says nothing about where the directory is, so the computed gap is taken
    // as its absolute position and the archive is treated as starting at 0.
    if (info->archiveOffset > 0 && info->centralOffset == 0 && info->centralSize != 0) {
        info->centralOffset = static_cast<uint32_t>(info->archiveOffset);
        info->archiveOffset = 0;
    }
    if (info->centralOffset + info->centralSize == 0)
        return 0;
    if (SignatureAt(h, info->centralOffset + static_cast<uint32_t>(info->archiveOffset)))
        return 1;
    // No central record at the shifted position: the stated offset is tried as an absolute file
    // position instead.
    info->archiveOffset = 0;
    return SignatureAt(h, info->centralOffset) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Central directory reader.

VfsCentralReader* CentralReaderCreate(VfsHandle archive, uint32_t offset)
{
    uint32_t size = 0;
    if (!VfsGetSize(archive, &size))
        return nullptr;
    uint32_t capacity = size > offset ? size - offset : 0;
    if (capacity < 4096)
        capacity = 4096;
    if (capacity > 262144)
        capacity = 262144;
    // Zeroed memory leaves left at 0, so the first read fills the buffer.
    VfsCentralReader* r = VfsNewZeroed<VfsCentralReader>();
    if (!r)
        return nullptr;
    r->buffer = static_cast<uint8_t*>(vfsPlatform.allocate(capacity));
    if (!r->buffer) {
        VfsRelease(r);
        return nullptr;
    }
    r->archive = archive;
    r->fileOffset = offset;
    r->capacity = capacity;
    r->next = r->buffer;
    r->archiveSize = size;
    return r;
}

// The archive handle is not closed here; it stays the caller's.
void CentralReaderDestroy(VfsCentralReader* reader)
{
    if (!reader)
        return;
    VfsRelease(reader->buffer);
    VfsRelease(reader);
}

// Returns fewer bytes than asked at the end of the file, and 0 when a seek fails, even if some
// bytes were already copied. Callers must compare the result with count.
uint32_t CentralReaderRead(VfsCentralReader* r, void* out, uint32_t count)
{
    uint8_t* dst = static_cast<uint8_t*>(out);
    uint32_t done = 0;
    while (done < count) {
        if (r->left == 0) {
            // Seeking before each refill lets other code move the shared handle between reads.
            if (!VfsSeek(r->archive, static_cast<int32_t>(r->fileOffset), 0))
                return 0;
            uint32_t got = 0;
            if (!VfsRead(r->archive, r->buffer, static_cast<int32_t>(r->capacity), &got) || got == 0)
                break;
            r->fileOffset += got;
            r->left = got;
            r->next = r->buffer;
        }
        uint32_t n = count - done < r->left ? count - done : r->left;
        std::memcpy(dst + done, r->next, n);
        r->next += n;
        r->left -= n;
        done += n;
    }
    return done;
}

void CentralReaderSkip(VfsCentralReader* r, uint32_t count)
{
    if (count <= r->left) {
        r->next += count;
        r->left -= count;
        return;
    }
    // fileOffset stands behind the buffered bytes, so just the part beyond them is added: skipping
    // 50 with 10 left moves it by 40. Nothing is read until the next CentralReaderRead.
    r->fileOffset += count - r->left;
    r->left = 0;
    r->next = r->buffer;
}

// The reader must stand behind the 4-byte signature, since these 42 bytes are the rest of the
// fixed record. Afterwards it stands at the name. Zip64 markers are stored as read.
int ZipReadCentralRecord(VfsCentralReader* reader, ZipCentralRecord* rec)
{
    uint8_t b[42];
    if (CentralReaderRead(reader, b, 42) != 42)
        return 0;
    rec->versionMadeBy = Le16(b + 0);
    rec->versionNeeded = Le16(b + 2);
    rec->flags = Le16(b + 4);
    rec->method = Le16(b + 6);
    rec->time = Le16(b + 8);
    rec->date = Le16(b + 10);
    rec->crc32 = Le32(b + 12);
    rec->compressedSize = Le32(b + 16);
    rec->uncompressedSize = Le32(b + 20);
    rec->nameLength = Le16(b + 24);
    rec->extraLength = Le16(b + 26);
    rec->commentLength = Le16(b + 28);
    rec->diskStart = Le16(b + 30);
    rec->internalAttributes = Le16(b + 32);
    rec->externalAttributes = Le32(b + 34);
    rec->localOffset = Le32(b + 38);
    return 1;
}

// The handle must stand just behind the local signature; on success it is left at the name.
// member->method is overwritten even if a later check fails.
int ZipReadLocalHeader(VfsHandle h, VfsMember* member, ZipLocalHeader* rec)
{
    uint8_t b[26];
    if (!VfsReadExact(h, b, 26))
        return 0;
    rec->versionNeeded = Le16(b + 0);
    rec->flags = Le16(b + 2);
    rec->method = Le16(b + 4);
    rec->time = Le16(b + 6);
    rec->date = Le16(b + 8);
    rec->crc32 = Le32(b + 10);
    rec->compressedSize = Le32(b + 14);
    rec->uncompressedSize = Le32(b + 18);
    rec->nameLength = Le16(b + 22);
    rec->extraLength = Le16(b + 24);
    member->method = static_cast<int16_t>(rec->method);
    if ((rec->compressedSize == 0xFFFFFFFFu || rec->uncompressedSize == 0xFFFFFFFFu) && rec->extraLength) {
        // Zip64 sizes in the local extra field; the position is put back in
        // front of the name.
        uint8_t* extra = static_cast<uint8_t*>(vfsPlatform.allocate(rec->extraLength));
        // Relative seeks: over the name, then back across name and extra field. With lengths 10
        // and 20, the handle moves on 30 bytes and returns 30.
        const int ok = extra && VfsSeek(h, rec->nameLength, 1) && VfsReadExact(h, extra, rec->extraLength) &&
                       VfsSeek(h, -static_cast<int32_t>(rec->nameLength + rec->extraLength), 1);
        if (ok)
            ZipApplyZip64Extra(extra, rec->extraLength, &rec->uncompressedSize, &rec->compressedSize, nullptr);
        VfsRelease(extra);
        if (!ok)
            return 0;
    }
    // Uncompressed data takes the same space packed and unpacked, so both sizes must agree with
    // each other and with the member's known size.
    if (!member->compressed &&
        (rec->compressedSize != rec->uncompressedSize || member->size != rec->uncompressedSize))
        return 0;
    // Bit 3 means that the CRC and sizes follow the data in a descriptor, so the member keeps the
    // values it already has.
    if (!(rec->flags & 0x08)) {
        member->crc32 = rec->crc32;
        member->packedSize = rec->compressedSize;
    }
    return 1;
}

// Walks the tagged blocks to the one with tag 1. A block running past length ends the walk as
// absent. Fields are replaced in place, so on kZip64Short earlier ones may already hold their new
// values.
Zip64Result ZipApplyZip64Extra(const uint8_t* extra, uint32_t length, uint32_t* uncompressed, uint32_t* compressed,
                               uint32_t* localOffset)
{
    uint32_t* values[3] = {uncompressed, compressed, localOffset};
    for (uint32_t at = 0; at + 4 <= length;) {
        const uint16_t tag = Le16(extra + at);
        const uint32_t size = Le16(extra + at + 2);
        if (at + 4 + size > length)
            return kZip64Absent;
        if (tag == 1) {
            const uint8_t* p = extra + at + 4;
            uint32_t left = size;
            Zip64Result result = kZip64Applied;
            // The block holds 8 bytes for each field at its marker, in this fixed order. If the
            // uncompressed size and local offset are markers but the compressed size is 500, bytes
            // 0-7 give the size and 8-15 the offset.
            for (uint32_t* v : values) {
                if (!v || *v != 0xFFFFFFFFu)
                    continue;
                if (left < 8)
                    return kZip64Short;
                const uint64_t wide = Le64(p);
                // The field keeps its marker, but its 8 bytes are still consumed so that the
                // following values stay aligned.
                if (wide > 0xFFFFFFFFu)
                    result = kZip64TooLarge;
                else
                    *v = static_cast<uint32_t>(wide);
                p += 8;
                left -= 8;
            }
            return result;
        }
        at += 4 + size;
    }
    return kZip64Absent;
}

int ZipMethodSupported(const VfsMember* member)
{
    switch (member->method) {
    case 0: case 1: case 6: case 8: case 9:
        return 1;
    default:
        return 0;
    }
}
