// Little-endian 16- and 32-bit fields appended to a byte vector, for the
// archives the tests and fuzz targets build in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace qvtest {

inline void Put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

inline void Put32(std::vector<uint8_t>& v, uint32_t x)
{
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

} // namespace qvtest
