// SHA-1 (sha1.cpp): the digest the WebSocket upgrade answers with.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_ctx {
    uint32_t state[5];
    uint32_t count[2]; // message length in bits, low word first
    uint8_t buffer[64];
};
void sha1_init(sha1_ctx *ctx);
void sha1_update(sha1_ctx *ctx, const uint8_t *data, size_t len);
void sha1_transform(uint32_t state[5], const uint8_t block[64]);
void sha1_final(sha1_ctx *ctx, uint8_t digest[20]);
