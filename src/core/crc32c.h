// CRC-32C (Castagnoli, the checksum of RFC 3720): the SSE4.2 instruction where
// the processor has it, the slice-by-8 table everywhere else. Owns no state
// beyond the table, built at compile time.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32C of n bytes, continuing from crc (0 to start). Chunks may be fed
// one after another: crc32c(crc32c(0, a, n), b, m) is the CRC of a then b.
uint32_t crc32c(uint32_t crc, const void *data, size_t n);
// The same through the table alone, whatever the processor (for the tests).
uint32_t crc32c_portable(uint32_t crc, const void *data, size_t n);
// Whether crc32c() uses the processor's instruction.
bool crc32c_hardware();
