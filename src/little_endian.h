// Numbers stored as little-endian bytes, as GeoTIFF strips and Zarr chunks
// of this package hold them: a copy on a little-endian machine, byte by
// byte elsewhere.
#ifndef QUILVANE_LITTLE_ENDIAN_H
#define QUILVANE_LITTLE_ENDIAN_H

#include <cstdint>
#include <cstring>

inline void putLittle64(unsigned char* out, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &v, 8);
#else
    for (int k = 0; k < 8; ++k) out[k] = static_cast<unsigned char>(v >> (8 * k));
#endif
}

inline void putLittle32(unsigned char* out, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &v, 4);
#else
    for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(v >> (8 * k));
#endif
}

#endif
