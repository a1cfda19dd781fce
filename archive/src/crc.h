// Checksums of member data: CRC-32 (ZIP, gzip; reflected 0xEDB88320) and
// CRC-16 (LHA; reflected 0xA001, starting at 0).
#pragma once
#include <cstddef>
#include <cstdint>

// Continues a CRC-32 over n bytes; start with 0.
uint32_t VfsCrc32(uint32_t crc, const uint8_t* data, size_t n);
// Continues a CRC-16 over n bytes; start with 0.
uint16_t VfsCrc16(uint16_t crc, const uint8_t* data, size_t n);

// The two ways the functions above take, each callable on its own (tests and
// benchmarks compare them). The table code runs everywhere; the carry-less
// code only where VfsCrcCarryLessAvailable() says the processor has it, and
// VfsCrc32/VfsCrc16 take it there.
bool VfsCrcCarryLessAvailable();
uint32_t VfsCrc32Table(uint32_t crc, const uint8_t* data, size_t n);
uint16_t VfsCrc16Table(uint16_t crc, const uint8_t* data, size_t n);
uint32_t VfsCrc32CarryLess(uint32_t crc, const uint8_t* data, size_t n);
uint16_t VfsCrc16CarryLess(uint16_t crc, const uint8_t* data, size_t n);
// Set (by tests and benchmarks, while no other thread computes a CRC):
// VfsCrc32 and VfsCrc16 take the table code wherever they run.
extern bool vfsCrcTableOnly;
