// The WebSocket side of the send path: one unmasked binary frame per MQTT
// packet, compressed per message when negotiated. Must not touch the read side.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/core.h"
#include "transport/transport.h"

constexpr size_t WS_DEFLATE_STEP = 16384;
constexpr size_t WS_DEFLATE_SLACK = 16448; // initial buffer: len / 4 plus this

// One raw deflate stream serves every packet. deflateReset before each use
// gives exactly the state of a newly made stream, so nothing of one packet
// carries over to the next, while setting a stream up anew (about 70 us,
// mostly its 256 KiB of tables) would cost far more than compressing a
// small packet. Guarded by s_mutex like every send; released at process exit
// under the same lock, in case a host exits with its broker still running.
static z_stream s_ws_deflate;
static bool s_ws_deflate_ready = false;

// Fan-out hands the same packet bytes to every subscriber of a message, so
// the compressed form of the last packet compressed is kept with a copy of
// its input: a packet with equal bytes reuses it (compression is
// deterministic, the frame is the same). Packets above this size are not kept.
constexpr size_t WS_ZCACHE_MAX = 65536;
static uint8_t *s_ws_zcache_in = nullptr; // WS_ZCACHE_MAX bytes once allocated
static size_t s_ws_zcache_in_len = 0;
static uint8_t *s_ws_zcache_out = nullptr; // null: nothing cached
static size_t s_ws_zcache_out_len = 0;

static struct ws_deflate_release {
    ~ws_deflate_release() {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_ws_deflate_ready) deflateEnd(&s_ws_deflate);
        s_ws_deflate_ready = false;
        free(s_ws_zcache_in);
        free(s_ws_zcache_out);
        s_ws_zcache_in = s_ws_zcache_out = nullptr;
    }
} s_ws_deflate_release;

static z_stream *ws_deflate_stream() {
    if (s_ws_deflate_ready) {
        if (deflateReset(&s_ws_deflate) == Z_OK) return &s_ws_deflate;
        deflateEnd(&s_ws_deflate);
        s_ws_deflate_ready = false;
    }
    memset(&s_ws_deflate, 0, sizeof s_ws_deflate);
    if (deflateInit2(&s_ws_deflate, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return nullptr;
    s_ws_deflate_ready = true;
    return &s_ws_deflate;
}

// Compresses one packet as a message of its own, ended by a sync flush and
// without the final 00 00 FF FF (the receiver appends it). Returns a malloc'd
// buffer owned by the caller, or null on any failure (send it uncompressed then).
static uint8_t *ws_deflate_packet(const uint8_t *data, size_t len, size_t *out_len) {
    if (len > UINT32_MAX / 2) return nullptr;
    z_stream *zs = ws_deflate_stream();
    if (!zs) return nullptr;
    z_stream &z = *zs;
    size_t cap = len / 4 + WS_DEFLATE_SLACK;
    // Deflate never needs more than this; a bound for the loop below.
    const size_t limit = 2 * len + 4 * WS_DEFLATE_STEP;
    uint8_t *out = (uint8_t *)malloc(cap);
    if (!out) return nullptr;
    z.next_in = const_cast<Bytef *>(data);
    z.avail_in = (uInt)len;
    z.next_out = out;
    z.avail_out = (uInt)WS_DEFLATE_STEP;
    for (;;) {
        if (z.avail_out == 0) {
            // Offer the next 16 KiB, growing the buffer when it ends here.
            size_t produced = (size_t)z.total_out;
            if (produced + WS_DEFLATE_STEP > cap) {
                uint8_t *nb = produced + WS_DEFLATE_STEP <= limit
                                  ? (uint8_t *)realloc(out, produced + WS_DEFLATE_STEP)
                                  : nullptr;
                if (!nb) {
                    free(out);
                    return nullptr;
                }
                out = nb;
                cap = produced + WS_DEFLATE_STEP;
            }
            z.next_out = out + produced;
            z.avail_out = (uInt)WS_DEFLATE_STEP;
        }
        int r = deflate(&z, Z_SYNC_FLUSH);
        if (r == Z_STREAM_END && z.avail_in == 0) break;
        if (r != Z_OK) {
            free(out);
            return nullptr;
        }
        // Output space left over after all input means the flush is complete.
        if (z.avail_in == 0 && z.avail_out > 0) break;
    }
    size_t n = (size_t)z.total_out;
    if (n >= 4 && out[n - 4] == 0x00 && out[n - 3] == 0x00 && out[n - 2] == 0xFF &&
        out[n - 1] == 0xFF)
        n -= 4;
    *out_len = n;
    return out;
}

// Caller holds s_mutex. The frame goes to the outbound queue as header plus
// payload; failures of compression fall back to an uncompressed frame, which
// a permessage-deflate peer accepts since compression is chosen per message.
void ws_send_packet(client *c, const uint8_t *data, size_t len) {
    if (!c || c->sock < 0) return;
    uint8_t op = 0x82; // FIN, binary
    const uint8_t *payload = data;
    size_t plen = len;
    uint8_t *packed = nullptr; // owned here unless it went into the cache
    if (c->ws_deflate && len > 0) {
        if (s_ws_zcache_out && len == s_ws_zcache_in_len &&
            memcmp(data, s_ws_zcache_in, len) == 0) {
            op = 0xC2;
            payload = s_ws_zcache_out;
            plen = s_ws_zcache_out_len;
        } else {
            size_t zlen = 0;
            packed = ws_deflate_packet(data, len, &zlen);
            if (packed) {
                op = 0xC2; // FIN, RSV1 (compressed), binary
                payload = packed;
                plen = zlen;
                if (len <= WS_ZCACHE_MAX) {
                    if (!s_ws_zcache_in) s_ws_zcache_in = (uint8_t *)malloc(WS_ZCACHE_MAX);
                    if (s_ws_zcache_in) {
                        free(s_ws_zcache_out);
                        memcpy(s_ws_zcache_in, data, len);
                        s_ws_zcache_in_len = len;
                        s_ws_zcache_out = packed;
                        s_ws_zcache_out_len = zlen;
                        packed = nullptr;
                    }
                }
            }
        }
    }
    uint8_t hdr[10];
    size_t hlen;
    hdr[0] = op;
    if (plen <= 125) {
        hdr[1] = (uint8_t)plen;
        hlen = 2;
    } else if (plen <= 65535) {
        hdr[1] = 126;
        hdr[2] = (uint8_t)(plen >> 8);
        hdr[3] = (uint8_t)plen;
        hlen = 4;
    } else {
        hdr[1] = 127;
        for (int i = 0; i < 8; i++)
            hdr[2 + i] = (uint8_t)((uint64_t)plen >> (56 - 8 * i));
        hlen = 10;
    }
    client_queue_bytes2(c, hdr, hlen, payload, plen);
    free(packed);
}
