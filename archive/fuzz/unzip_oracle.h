// Info-ZIP's unzip as a reference decoder for the fuzz targets: a ZIP of
// one member, "member.bin", built around the bytes under test, and what
// `unzip -p` writes for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvfuzz {

// The fields of the one member; both of its records carry them.
struct OneMember {
    uint16_t version;       // made by and needed to extract
    uint16_t flags;
    uint16_t method;
    uint32_t crc;
    uint32_t size;          // uncompressed size
    uint32_t extra;         // length of an extra field of zero bytes in the local header
    uint32_t gap;           // bytes between the data and the central directory
    uint8_t gapByte;
    uint32_t attributes;    // external attributes
};

std::vector<uint8_t> OneMemberZip(const OneMember& m, const uint8_t* data, size_t packed);

// What `unzip -p` writes for the member of `zip` (written to a temporary
// file named after `tag`), at most a little over `cap` bytes: where it writes
// more than `cap`, it is stopped there. *status (when given) is unzip's exit
// status, -1 where it did not exit. False when unzip cannot be run.
bool UnzipMember(const std::vector<uint8_t>& zip, const char* tag, size_t cap, std::vector<uint8_t>& out,
                 int* status = nullptr);

} // namespace qvfuzz
