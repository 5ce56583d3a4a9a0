// Base64 (RFC 4648, standard alphabet): encoding for the WebSocket accept
// value and the state files, decoding for the state files. Pure functions.
#include "core/base64.h"

#include <array>
#include <cstdlib>

// Writes whole 4-character groups while one byte stays free for the NUL;
// output that does not fit is cut after the last whole group. The NUL is
// always written when out_cap is at least 1.
void base64_encode(const uint8_t *in, size_t in_len, char *out, size_t out_cap) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (out_cap == 0) return;
    size_t o = 0;
    for (size_t i = 0; i < in_len && o + 4 < out_cap; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16;
        size_t n = in_len - i;
        if (n > 1) v |= (uint32_t)in[i + 1] << 8;
        if (n > 2) v |= in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = n > 2 ? alphabet[v & 63] : '=';
    }
    out[o] = 0;
}

namespace {

// Value of each byte in the Base64 alphabet, -1 for every other byte ("=" included).
constexpr std::array<signed char, 256> b64_table = [] {
    std::array<signed char, 256> t{};
    for (auto &e : t)
        e = -1;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++)
        t[(unsigned char)alphabet[i]] = (signed char)i;
    return t;
}();

} // namespace

unsigned char *base64_decode(const char *text, size_t n, size_t *len) {
    unsigned char *out = (unsigned char *)malloc(n / 4 * 3 + 4);
    if (!out) return nullptr;
    uint32_t acc = 0;
    int pending = 0;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)text[i];
        if (ch == '=') break;
        int v = b64_table[ch];
        if (v < 0) {
            free(out);
            return nullptr;
        }
        acc = (acc << 6) | (uint32_t)v;
        pending += 6;
        if (pending > 7) {
            out[o++] = (unsigned char)(acc >> (pending - 8));
            pending -= 8;
            acc &= (1u << pending) - 1;
        }
    }
    *len = o;
    return out;
}
