// Base64 (base64.cpp), standard alphabet with "=" padding.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the buffer that receives the Base64 text of len bytes, NUL included.
constexpr size_t base64_encoded_size(size_t len) {
    return (len + 2) / 3 * 4 + 8;
}
// Writes the text and its NUL into out (out_cap bytes): whole 4-character
// groups while one byte stays free for the NUL.
void base64_encode(const uint8_t *in, size_t in_len, char *out, size_t out_cap);
// Decodes exactly n characters (the first "=" ends the input) into a heap
// buffer of *len bytes (not terminated), or null for a character outside the
// alphabet or no memory.
unsigned char *base64_decode(const char *text, size_t n, size_t *len);
