// SHA-1 (FIPS 180-4), for the WebSocket accept value. Pure functions over
// caller buffers: no broker state, no allocation, no locks.
#include "core/sha1.h"

#include <cstring>

static inline uint32_t rol32(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}

void sha1_init(sha1_ctx *ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->count[0] = ctx->count[1] = 0;
    memset(ctx->buffer, 0, sizeof ctx->buffer);
}

// One compression step over a 64-byte block (big-endian words).
void sha1_transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
               (uint32_t)block[4 * i + 2] << 8 | (uint32_t)block[4 * i + 3];
    for (int i = 16; i < 80; i++)
        w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rol32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void sha1_update(sha1_ctx *ctx, const uint8_t *data, size_t len) {
    size_t used = (ctx->count[0] >> 3) & 63; // bytes already waiting in buffer
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + (uint64_t)len * 8;
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);

    size_t i = 0;
    if (used + len >= 64) {
        i = 64 - used;
        memcpy(ctx->buffer + used, data, i);
        sha1_transform(ctx->state, ctx->buffer);
        for (; i + 64 <= len; i += 64)
            sha1_transform(ctx->state, data + i);
        used = 0;
    }
    if (len > i) memcpy(ctx->buffer + used, data + i, len - i);
}

// Padding: 0x80, zeros up to 56 mod 64, the bit count big-endian; then the
// digest is the five chaining words big-endian.
void sha1_final(sha1_ctx *ctx, uint8_t digest[20]) {
    uint8_t length[8];
    for (int i = 0; i < 4; i++) {
        length[i] = (uint8_t)(ctx->count[1] >> (24 - 8 * i));
        length[4 + i] = (uint8_t)(ctx->count[0] >> (24 - 8 * i));
    }
    const uint8_t pad80 = 0x80, zero = 0;
    sha1_update(ctx, &pad80, 1);
    while ((ctx->count[0] & 511) != 448)
        sha1_update(ctx, &zero, 1); // at most 63 rounds
    sha1_update(ctx, length, 8);
    for (int i = 0; i < 20; i++)
        digest[i] = (uint8_t)(ctx->state[i >> 2] >> (24 - 8 * (i & 3)));
}
