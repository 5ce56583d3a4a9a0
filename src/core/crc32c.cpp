// CRC-32C: slice-by-8 tables made at compile time, and the SSE4.2 crc32
// instruction chosen once at run time when the processor offers it.
#include "core/crc32c.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t CRC32C_POLY = 0x82F63B78; // reflected Castagnoli polynomial

using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

// Entry t[s][i] is the remainder of byte i followed by s zero bytes. For i = 0x80, seven shifts
// leave 1 and the eighth yields the polynomial, so t[0][0x80] is 0x82F63B78.
constexpr crc_tables make_tables() {
    crc_tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ CRC32C_POLY : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (size_t s = 1; s < 8; s++)
            t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr crc_tables TABLES = make_tables();

// The running value is kept inverted between the entry points' pre- and
// post-conditioning, as the algorithm defines.
uint32_t table_update(uint32_t c, const uint8_t *p, size_t n) {
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        c = TABLES[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        n--;
    }
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        // The lookups below need the first byte in memory in the lowest bits.
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        uint32_t lo = static_cast<uint32_t>(w) ^ c;
        uint32_t hi = static_cast<uint32_t>(w >> 32);
        // The first byte has seven more behind it in this block, hence TABLES[7]; the last has
        // none, hence TABLES[0].
        c = TABLES[7][lo & 0xFF] ^ TABLES[6][(lo >> 8) & 0xFF] ^ TABLES[5][(lo >> 16) & 0xFF] ^
            TABLES[4][lo >> 24] ^ TABLES[3][hi & 0xFF] ^ TABLES[2][(hi >> 8) & 0xFF] ^
            TABLES[1][(hi >> 16) & 0xFF] ^ TABLES[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        c = TABLES[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// Only this function is compiled for SSE4.2, so callers must test HAVE_SSE42 first.
__attribute__((target("sse4.2"))) uint32_t hw_update(uint32_t c, const uint8_t *p, size_t n) {
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        c = _mm_crc32_u8(c, *p++);
        n--;
    }
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = _mm_crc32_u64(c64, w);
        p += 8;
        n -= 8;
    }
    // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing.
    c = static_cast<uint32_t>(c64);
    while (n--)
        c = _mm_crc32_u8(c, *p++);
    return c;
}

// Set during static initialisation; a call made earlier reads false and takes the table, with the
// same result.
const bool HAVE_SSE42 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
}();
#else
const bool HAVE_SSE42 = false;
#endif

} // namespace

uint32_t crc32c_portable(uint32_t crc, const void *data, size_t n) {
    // The inner inversion undoes the previous chunk's final one, which lets chunks chain; crc 0
    // starts from 0xFFFFFFFF, and n = 0 returns crc unchanged.
    return ~table_update(~crc, static_cast<const uint8_t *>(data), n);
}

uint32_t crc32c(uint32_t crc, const void *data, size_t n) {
#if defined(__x86_64__)
    if (HAVE_SSE42) return ~hw_update(~crc, static_cast<const uint8_t *>(data), n);
#endif
    return crc32c_portable(crc, data, n);
}

bool crc32c_hardware() {
    return HAVE_SSE42;
}
