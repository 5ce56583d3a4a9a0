// The WebSocket frame reader: frames from rx_buf, control frames, reassembly
// and inflate into ws_msg_buf, then the packet hand-off. Must not send MQTT packets itself.
//
// How the bytes move. Raw frames sit in rx_buf. Each frame is unmasked on its
// way out of rx_buf: an uncompressed message that arrives in one frame goes
// straight into ws_msg_buf; one sent in fragments is gathered in ws_frag_buf
// and appended to ws_msg_buf when its final frame arrives (an unfinished one
// is dropped when a new message begins). Compressed frames are inflated
// straight into ws_msg_buf, each as it arrives, so the first MQTT bytes of a
// long compressed message can reach the packet engine before it ends.
//
// One inflate context per connection. Clients keep their deflate window from
// message to message (context takeover) and strip the 00 00 FF FF tail of a
// sync flush from each final frame, so the reader puts the tail back and
// inflates every message of the connection through the same z_stream. It is
// reset only when a message ends the deflate stream, and ended at teardown or
// after an inflate error, which is the one failure that leaves a text in
// s_last_error. ws_msg_buf is one continuous MQTT byte stream: packets may
// span messages, and the hand-off consumes whole packets from its front.
#include <cstdlib>
#include <cstring>

#include "transport/events.h"
#include "transport/transport.h"

// Frame taking passes per read; frames beyond wait for the next read.
constexpr int WS_MAX_PASSES = 1024;
constexpr size_t WS_INFLATE_HEADROOM = 4096;
constexpr size_t WS_PING_MAX = 125;
static const char WS_INFLATE_ERROR[] = "WS permessage-deflate inflate error";

// Copies n payload bytes out of a masked frame; src byte i is XORed with mask[i % 4].
static void ws_unmask(uint8_t *dst, const uint8_t *src, size_t n, const uint8_t mask[4]) {
    uint32_t m32;
    memcpy(&m32, mask, 4);
    uint64_t m64 = (uint64_t)m32 << 32 | m32;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, src + i, 8);
        v ^= m64;
        memcpy(dst + i, &v, 8);
    }
    for (; i < n; i++)
        dst[i] = src[i] ^ mask[i & 3];
}

// Grows ws_msg_buf so that need bytes fit: twice the capacity (4096 when there
// is none yet), or twice the need when that is still short; capped at RX_CAP_MAX.
static bool msg_reserve(client *c, uint64_t need) {
    if (need <= c->ws_msg_cap) return true;
    if (need > rx_cap_max()) return false;
    uint64_t cap = c->ws_msg_cap ? c->ws_msg_cap * 2 : RX_INITIAL_CAP;
    if (cap < need) cap = need * 2;
    if (cap > rx_cap_max()) cap = rx_cap_max();
    uint8_t *nb = (uint8_t *)realloc(c->ws_msg_buf, (size_t)cap);
    if (!nb) return false;
    c->ws_msg_buf = nb;
    c->ws_msg_cap = cap;
    return true;
}

static void drop_fragments(client *c) {
    free(c->ws_frag_buf);
    c->ws_frag_buf = nullptr;
    c->ws_frag_len = 0;
    c->ws_frag_cap = 0;
}

void ws_inflate_end(client *c) {
    if (c->ws_inflate_ready) inflateEnd(c->ws_inflate);
    free(c->ws_inflate);
    c->ws_inflate = nullptr;
    c->ws_inflate_ready = 0;
}

static void inflate_failed(client *c) {
    set_last_error("%s", WS_INFLATE_ERROR);
    // MQTT bytes not yet consumed belong to a stream that can no longer be trusted.
    free(c->ws_msg_buf);
    c->ws_msg_buf = nullptr;
    c->ws_msg_len = 0;
    c->ws_msg_cap = 0;
    ws_inflate_end(c);
    c->closing = 1;
}

// Inflates in_len bytes behind ws_msg_len, growing ws_msg_buf geometrically so
// that every call has at least 4096 bytes of room. False on an inflate error.
static bool inflate_into_msg(client *c, uint8_t *in, size_t in_len) {
    z_stream *z = c->ws_inflate;
    z->next_in = in;
    z->avail_in = (uInt)in_len;
    // Each round either makes progress through finite input, or fills a
    // buffer bounded by RX_CAP_MAX, or ends; a round without progress ends it.
    for (;;) {
        if (c->ws_msg_cap - c->ws_msg_len < WS_INFLATE_HEADROOM && c->ws_msg_cap < rx_cap_max()) {
            uint64_t cap = c->ws_msg_cap ? c->ws_msg_cap * 2 : 8192;
            if (cap < c->ws_msg_len + WS_INFLATE_HEADROOM)
                cap = c->ws_msg_len + WS_INFLATE_HEADROOM;
            if (cap > rx_cap_max()) cap = rx_cap_max();
            uint8_t *nb = (uint8_t *)realloc(c->ws_msg_buf, (size_t)cap);
            if (!nb) return false;
            c->ws_msg_buf = nb;
            c->ws_msg_cap = cap;
        }
        if (c->ws_msg_len >= c->ws_msg_cap) return false; // the MQTT stream is full
        uInt space = (uInt)(c->ws_msg_cap - c->ws_msg_len);
        uInt in_before = z->avail_in;
        z->next_out = c->ws_msg_buf + c->ws_msg_len;
        z->avail_out = space;
        int r = inflate(z, Z_SYNC_FLUSH);
        uInt produced = space - z->avail_out;
        c->ws_msg_len += produced;
        if (r == Z_STREAM_END) {
            inflateReset(z);
            return true;
        }
        if (r == Z_OK) {
            if (z->avail_in == 0 && z->avail_out > 0) return true;
            if (produced == 0 && z->avail_in == in_before) return false;
            continue;
        }
        if (r == Z_BUF_ERROR) {
            if (z->avail_in == 0) return true;
            if (z->avail_out > 0) return false;
            if (produced > 0) continue;
            return false;
        }
        return false;
    }
}

// Results of taking frames.
enum ws_take { WS_TAKE_DONE, WS_TAKE_END_READ };

// Handles one complete compressed frame (first or continuation) of hlen
// header+mask bytes and plen payload bytes at f. WS_TAKE_END_READ on error;
// otherwise *message_done tells whether it was the final frame.
static ws_take take_compressed(client *c, const uint8_t *f, size_t hlen, size_t plen, bool fin,
                               bool *message_done) {
    uint8_t *in = (uint8_t *)malloc(plen + 4);
    if (!in) {
        c->closing = 1;
        return WS_TAKE_END_READ;
    }
    ws_unmask(in, f + hlen, plen, f + hlen - 4);
    if (!c->ws_inflate_ready) {
        // Allocated for the first compressed message: most connections never send one.
        c->ws_inflate = (z_stream *)calloc(1, sizeof(z_stream));
        if (!c->ws_inflate || inflateInit2(c->ws_inflate, -15) != Z_OK) {
            free(c->ws_inflate);
            c->ws_inflate = nullptr;
            free(in);
            c->closing = 1;
            return WS_TAKE_END_READ;
        }
        c->ws_inflate_ready = 1;
    }
    size_t in_len = plen;
    if (fin) {
        // The sender removed the empty stored block that ends a sync flush.
        static const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
        memcpy(in + plen, tail, 4);
        in_len += 4;
    }
    bool ok = inflate_into_msg(c, in, in_len);
    free(in);
    if (!ok) {
        inflate_failed(c);
        return WS_TAKE_END_READ;
    }
    if (fin) {
        c->ws_fragmented = 0;
        c->ws_frag_compressed = 0;
    }
    *message_done = fin;
    return WS_TAKE_DONE;
}

// Handles one complete uncompressed data frame (first or continuation).
static ws_take take_plain(client *c, const uint8_t *f, size_t hlen, size_t plen, bool fin,
                          bool *message_done) {
    const uint8_t *mask = f + hlen - 4;
    *message_done = false;
    if (fin && c->ws_frag_len == 0) {
        // A whole message in one frame: no need to gather it first.
        if (plen) {
            if (c->ws_msg_len + plen > rx_cap_max() || !msg_reserve(c, c->ws_msg_len + plen)) {
                c->closing = 1;
                drop_fragments(c);
                c->ws_fragmented = 0;
                return WS_TAKE_END_READ;
            }
            ws_unmask(c->ws_msg_buf + c->ws_msg_len, f + hlen, plen, mask);
            c->ws_msg_len += plen;
        }
        drop_fragments(c);
        c->ws_fragmented = 0;
        *message_done = true;
        return WS_TAKE_DONE;
    }

    uint64_t need = c->ws_frag_len + plen;
    if (need > rx_cap_max()) {
        c->closing = 1;
        return WS_TAKE_END_READ;
    }
    if (need > c->ws_frag_cap) {
        uint64_t cap = need * 2;
        if (cap > rx_cap_max()) cap = rx_cap_max();
        uint8_t *nb = (uint8_t *)realloc(c->ws_frag_buf, (size_t)cap);
        if (!nb) {
            c->closing = 1;
            return WS_TAKE_END_READ;
        }
        c->ws_frag_buf = nb;
        c->ws_frag_cap = cap;
    }
    if (plen) ws_unmask(c->ws_frag_buf + c->ws_frag_len, f + hlen, plen, mask);
    c->ws_frag_len = need;
    if (!fin) return WS_TAKE_DONE;

    ws_take res = WS_TAKE_DONE;
    if (c->ws_frag_len) {
        if (c->ws_msg_len + c->ws_frag_len > rx_cap_max() ||
            !msg_reserve(c, c->ws_msg_len + c->ws_frag_len)) {
            c->closing = 1;
            res = WS_TAKE_END_READ;
        } else {
            memcpy(c->ws_msg_buf + c->ws_msg_len, c->ws_frag_buf, (size_t)c->ws_frag_len);
            c->ws_msg_len += c->ws_frag_len;
        }
    }
    drop_fragments(c);
    c->ws_fragmented = 0;
    *message_done = res == WS_TAKE_DONE;
    return res;
}

// Takes frames from the front of rx_buf until a data message completes, a
// frame is incomplete, fewer than 2 bytes are left, or the read must end.
// Consumed frames are removed from rx_buf in one move on the way out.
static ws_take take_frames(client *c) {
    static const uint8_t close_1002[4] = {0x88, 0x02, 0x03, 0xEA};
    ws_take res = WS_TAKE_DONE;
    size_t off = 0;
    const size_t len = (size_t)c->rx_len;
    // Every round consumes a whole frame (at least 6 bytes) or leaves the loop.
    while (len - off >= 2) {
        const uint8_t *f = c->rx_buf + off;
        const size_t avail = len - off;
        const bool fin = f[0] & 0x80, rsv1 = f[0] & 0x40, rsv23 = f[0] & 0x30;
        const unsigned opcode = f[0] & 0x0F;
        if (!(f[1] & 0x80)) {
            // Clients must mask: answer with close 1002 (protocol error).
            client_queue_bytes(c, close_1002, sizeof close_1002);
            c->closing = 1;
            res = WS_TAKE_END_READ;
            break;
        }
        uint64_t plen = f[1] & 0x7F;
        size_t hlen = 2;
        if (plen == 126) {
            if (avail < 4) break;
            plen = (uint64_t)f[2] << 8 | f[3];
            hlen = 4;
        } else if (plen == 127) {
            if (avail < 10) break;
            plen = 0;
            for (int i = 0; i < 8; i++)
                plen = plen << 8 | f[2 + i];
            hlen = 10;
        }
        hlen += 4; // the masking key
        if (plen > UINT64_MAX - hlen) {
            c->closing = 1;
            res = WS_TAKE_END_READ;
            break;
        }
        const uint64_t total = hlen + plen;
        if (rsv23) {
            c->closing = 1;
            res = WS_TAKE_END_READ;
            break;
        }
        bool compressed;
        if (rsv1) {
            // Compression marks only the first frame of a data message.
            if (!c->ws_deflate || opcode < 1 || opcode > 7 || c->ws_fragmented) {
                c->closing = 1;
                res = WS_TAKE_END_READ;
                break;
            }
            if (avail < total) break;
            compressed = true;
        } else {
            if (opcode >= 8 && !fin) {
                c->closing = 1;
                res = WS_TAKE_END_READ;
                break;
            }
            if (avail < total) break;
            if (opcode == 8) {
                // 1000 (normal closure), 1001 (going away, a page left) or
                // no code at all: the client ended the connection as it may.
                uint16_t code = 1000;
                if (plen >= 2)
                    code = (uint16_t)((f[hlen] ^ f[hlen - 4]) << 8 | (f[hlen + 1] ^ f[hlen - 3]));
                if (code == 1000 || code == 1001) c->close_reason = CLOSE_WS_CLOSED;
                off += (size_t)total;
                c->closing = 1;
                res = WS_TAKE_END_READ;
                break;
            }
            if (opcode >= 9) {
                if (opcode == 9 && plen <= WS_PING_MAX) {
                    uint8_t pong[2 + WS_PING_MAX];
                    pong[0] = 0x8A;
                    pong[1] = (uint8_t)plen;
                    ws_unmask(pong + 2, f + hlen, (size_t)plen, f + hlen - 4);
                    client_queue_bytes(c, pong, 2 + (size_t)plen);
                }
                off += (size_t)total;
                continue;
            }
            if (opcode == 0) {
                if (!c->ws_fragmented) {
                    c->closing = 1;
                    res = WS_TAKE_END_READ;
                    break;
                }
                compressed = c->ws_frag_compressed;
            } else {
                compressed = false;
            }
        }
        if (opcode != 0) {
            // A new data message; an unfinished uncompressed one is abandoned.
            drop_fragments(c);
            c->ws_fragmented = !fin;
            c->ws_frag_compressed = rsv1;
        }
        bool message_done = false;
        ws_take r = compressed ? take_compressed(c, f, hlen, (size_t)plen, fin, &message_done)
                               : take_plain(c, f, hlen, (size_t)plen, fin, &message_done);
        if (r == WS_TAKE_END_READ) {
            res = r;
            break;
        }
        off += (size_t)total;
        if (message_done) break;
    }
    if (off) {
        if (off < len) memmove(c->rx_buf, c->rx_buf + off, len - off);
        c->rx_len = len - off;
    }
    return res;
}

// Entry from the worker after new bytes were appended to rx_buf of an open
// WebSocket connection. Caller holds s_mutex.
void ws_read_frames(client *c) {
    for (int pass = 0; pass < WS_MAX_PASSES; pass++) {
        if (c->rx_len == 0 || c->closing) return;
        uint64_t before = c->rx_len;
        if (c->rx_len >= 2 && take_frames(c) == WS_TAKE_END_READ) return;
        packet_handoff(c, c->ws_msg_buf, &c->ws_msg_len);
        if (c->rx_len >= before) return;
    }
}
