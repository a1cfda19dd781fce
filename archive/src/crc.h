// Checksums of member data: CRC-32 (ZIP, gzip; reflected 0xEDB88320) and
// CRC-16 (LHA; reflected 0xA001, starting at 0).
#pragma once
#include <cstddef>
#include <cstdint>

// Continues a CRC-32 over n bytes; start with 0.
uint32_t VfsCrc32(uint32_t crc, const uint8_t* data, size_t n);
// Continues a CRC-16 over n bytes; start with 0.
uint16_t VfsCrc16(uint16_t crc, const uint8_t* data, size_t n);

// The ways the functions above compute, slowest first. The table code runs
// everywhere; the others where the processor has the instructions.
enum VfsCrcWay {
    kVfsCrcTable,          // sixteen bytes a step through lookup tables
    kVfsCrcCarryLess,      // PCLMULQDQ on 128-bit blocks
    kVfsCrcCarryLessWide,  // VPCLMULQDQ with AVX2 on 256-bit blocks
};
// The fastest way this processor runs.
VfsCrcWay VfsCrcBestWay();
// Either CRC by a given way, which must not be above VfsCrcBestWay().
uint32_t VfsCrc32By(VfsCrcWay way, uint32_t crc, const uint8_t* data, size_t n);
uint16_t VfsCrc16By(VfsCrcWay way, uint16_t crc, const uint8_t* data, size_t n);
// The fastest way VfsCrc32 and VfsCrc16 may take (tests and benchmarks
// lower it while no other thread computes a CRC); initially the widest.
extern VfsCrcWay vfsCrcWayLimit;
