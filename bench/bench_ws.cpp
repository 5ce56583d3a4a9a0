// The benchmark client's WebSocket framing and permessage-deflate (see bench_ws.h).
// Client side only: frames are masked, one inflate and one deflate context live per connection.
#include "bench_ws.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bench_mqtt.h"

namespace bench {

// Carries an MQTT byte stream over WebSocket frames on a socket the caller owns. Outbound,
// ws_write_packet compresses when negotiated, masks and sends one message per call. Inbound bytes
// pass through three buffers: raw collects what the socket gave, parse_frames moves frame payloads
// into msg, and finish_message inflates a finished message into ready, from which ws_read copies.
// ws_handshake must come first, then the MQTT set-up calls, then free reading and writing. Frame
// and packet boundaries need not coincide, so callers still have to split the stream into packets.
constexpr size_t WS_MAX_HEADER = 8192;
// Applies to a frame's announced length and to the message assembled from fragments, in both cases
// before inflation.
constexpr size_t WS_MAX_MESSAGE = 4 * 1024 * 1024;

// Per-connection state without locks. Both zlib streams keep their history from one message to the
// next, so messages must be compressed and inflated in exactly the order in which they travel.
struct ws_conn {
    bool deflate = false;
    z_stream inf{};
    z_stream def{};
    bool inf_ready = false, def_ready = false;
    // Must not be zero: the xorshift steps would then produce zero for ever and masking would
    // change nothing.
    uint32_t mask_state = 0x9E3779B9u;
    std::vector<uint8_t> raw; // received bytes not yet parsed into frames
    std::vector<uint8_t> msg; // payload of the data message being assembled
    bool msg_compressed = false;
    std::vector<uint8_t> ready; // MQTT bytes not yet handed out
    // Bytes before this index were already handed out; equality with ready.size() means that
    // nothing is waiting.
    size_t ready_pos = 0;
    std::vector<uint8_t> frame; // outbound scratch
    std::vector<uint8_t> zbuf;  // compression scratch
};

bool ws_deflate_negotiated(const ws_conn *ws) {
    return ws->deflate;
}
bool ws_pending(const ws_conn *ws) {
    return ws->ready_pos < ws->ready.size();
}

// Accepts null and leaves the socket open for the caller to close.
void ws_free(ws_conn *ws) {
    if (!ws) return;
    if (ws->inf_ready) inflateEnd(&ws->inf);
    if (ws->def_ready) deflateEnd(&ws->def);
    delete ws;
}

ws_conn *ws_handshake(int fd, bool offer_deflate) {
    std::string req = "GET /mqtt HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\n"
                      "Upgrade: websocket\r\n"
                      "Connection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: mqtt\r\n";
    if (offer_deflate) req += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    req += "\r\n";
    if (!bm_send_all(fd, req.data(), req.size())) return nullptr;
    // Byte by byte up to the blank line, so no frame byte behind it is taken.
    std::string ans;
    while (ans.size() < WS_MAX_HEADER) {
        char c;
        if (recv(fd, &c, 1, 0) != 1) return nullptr;
        ans.push_back(c);
        if (ans.size() >= 4 && ans.compare(ans.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    if (ans.compare(0, 12, "HTTP/1.1 101") != 0) return nullptr;
    ws_conn *ws = new ws_conn;
    // The answer decides, not the offer: without the extension in it, messages go out uncompressed
    // even if deflate was offered.
    ws->deflate = ans.find("permessage-deflate") != std::string::npos;
    if (ws->deflate) {
        // Negative window bits select raw deflate without the zlib header and checksum, the form
        // permessage-deflate uses, with a 32 KiB window.
        if (inflateInit2(&ws->inf, -15) != Z_OK ||
            deflateInit2(&ws->def, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            ws_free(ws);
            return nullptr;
        }
        ws->inf_ready = ws->def_ready = true;
    }
    return ws;
}

// Works on blocking and non-blocking sockets alike: a full socket is waited for with poll, up to 5
// seconds each time, so a slow peer that keeps taking bytes does not cause a failure.
static bool send_blocking(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, 5000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// A failure is final for the connection: the compressor may have moved on, or part of a frame may
// have been sent, so the packet cannot simply be tried again.
int ws_write_packet(ws_conn *ws, int fd, const uint8_t *data, size_t len) {
    const uint8_t *payload = data;
    size_t plen = len;
    uint8_t first = 0x82;
    if (ws->deflate && len > 0) {
        ws->zbuf.resize(deflateBound(&ws->def, len) + 16);
        ws->def.next_in = const_cast<uint8_t *>(data);
        ws->def.avail_in = (uInt)len;
        ws->def.next_out = ws->zbuf.data();
        ws->def.avail_out = (uInt)ws->zbuf.size();
        // The sync flush pushes out everything for this message while keeping the history for the
        // next. Input left over would mean a truncated message, so it counts as failure.
        if (deflate(&ws->def, Z_SYNC_FLUSH) != Z_OK || ws->def.avail_in != 0) return -1;
        plen = ws->zbuf.size() - ws->def.avail_out;
        // A sync flush ends in an empty block whose last four bytes are 00 00 FF FF. The extension
        // has the sender drop them and the receiver put them back, as finish_message does.
        if (plen >= 4 && std::memcmp(ws->zbuf.data() + plen - 4, "\x00\x00\xff\xff", 4) == 0)
            plen -= 4;
        payload = ws->zbuf.data();
        // 0x82 is a final binary frame; 0xC2 adds the bit that marks the message as compressed.
        first = 0xC2;
    }
    std::vector<uint8_t> &f = ws->frame;
    f.clear();
    f.push_back(first);
    // The shortest length form is chosen: up to 125 in the byte itself, up to 65,535 in two more
    // bytes, above that in eight. A payload of 300 bytes gives 0xFE 0x01 0x2C, where 0xFE is the
    // mask bit plus 126.
    if (plen < 126) {
        f.push_back((uint8_t)(0x80 | plen));
    } else if (plen < 65536) {
        f.push_back(0x80 | 126);
        f.push_back((uint8_t)(plen >> 8));
        f.push_back((uint8_t)plen);
    } else {
        f.push_back(0x80 | 127);
        for (int i = 7; i >= 0; i--)
            f.push_back((uint8_t)(plen >> (8 * i)));
    }
    // xorshift mask keys: cheap, and a different key for every frame.
    uint32_t m = ws->mask_state;
    m ^= m << 13;
    m ^= m >> 17;
    m ^= m << 5;
    ws->mask_state = m;
    uint8_t key[4] = {(uint8_t)(m >> 24), (uint8_t)(m >> 16), (uint8_t)(m >> 8), (uint8_t)m};
    f.insert(f.end(), key, key + 4);
    size_t base = f.size();
    f.resize(base + plen);
    // The key repeats every four bytes, counted from the start of the payload. The copy goes into
    // frame, so the caller's data stays unmasked.
    for (size_t i = 0; i < plen; i++)
        f[base + i] = payload[i] ^ key[i & 3];
    return send_blocking(fd, f.data(), f.size()) ? 0 : -1;
}

// Ends a data message: its payload (inflated when compressed) joins the MQTT stream.
static bool finish_message(ws_conn *ws) {
    if (!ws->msg_compressed) {
        ws->ready.insert(ws->ready.end(), ws->msg.begin(), ws->msg.end());
        ws->msg.clear();
        return true;
    }
    static const uint8_t tail[4] = {0x00, 0x00, 0xFF, 0xFF};
    // Restores the four bytes the sender dropped, so that the inflater reaches a block boundary
    // and gives out the whole message.
    ws->msg.insert(ws->msg.end(), tail, tail + 4);
    ws->inf.next_in = ws->msg.data();
    ws->inf.avail_in = (uInt)ws->msg.size();
    uint8_t out[65536];
    while (ws->inf.avail_in > 0) {
        ws->inf.next_out = out;
        ws->inf.avail_out = sizeof out;
        int rc = inflate(&ws->inf, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return false;
        size_t got = sizeof out - ws->inf.avail_out;
        ws->ready.insert(ws->ready.end(), out, out + got);
        // The sender closed its deflate stream with a final block; the reset lets the inflater
        // accept the data that follows.
        if (rc == Z_STREAM_END) inflateReset(&ws->inf);
        // Neither output nor progress: stopping here keeps the loop from spinning on the same
        // input.
        if (got == 0 && rc == Z_BUF_ERROR) break;
    }
    ws->msg.clear();
    return true;
}

// Parses every complete frame in `raw`; false on a close frame or a malformed frame.
static bool parse_frames(ws_conn *ws) {
    size_t pos = 0;
    bool ok = true;
    while (ws->raw.size() - pos >= 2) {
        const uint8_t *p = ws->raw.data() + pos;
        size_t avail = ws->raw.size() - pos;
        uint8_t b0 = p[0], b1 = p[1];
        size_t hl = 2;
        uint64_t plen = b1 & 0x7F;
        // 126 and 127 are markers, not lengths: the real length follows in two or eight bytes,
        // high byte first. Each branch waits until those bytes are present.
        if (plen == 126) {
            if (avail < 4) break;
            plen = (uint64_t)p[2] << 8 | p[3];
            hl = 4;
        } else if (plen == 127) {
            if (avail < 10) break;
            plen = 0;
            for (int i = 0; i < 8; i++)
                plen = plen << 8 | p[2 + i];
            hl = 10;
        }
        bool masked = b1 & 0x80;
        if (masked) hl += 4;
        // Checked before the length is added to the header size, so a huge announced value cannot
        // wrap the sum below.
        if (plen > WS_MAX_MESSAGE) {
            ok = false;
            break;
        }
        if (avail < hl + plen) break;
        const uint8_t *data = p + hl;
        uint8_t op = b0 & 0x0F;
        if (op == 0x8) {
            ok = false;
            break;
        }
        if (op == 0x1 || op == 0x2 || op == 0x0) {
            // Only the first frame of a message carries the compression bit; continuation frames
            // (opcode 0) keep the value remembered from it.
            if (op != 0x0) ws->msg_compressed = (b0 & 0x40) != 0;
            size_t base = ws->msg.size();
            ws->msg.insert(ws->msg.end(), data, data + plen);
            // The mask key is the last four bytes of the header, hence hl - 4.
            if (masked)
                for (size_t i = 0; i < plen; i++)
                    ws->msg[base + i] ^= p[hl - 4 + (i & 3)];
            if (ws->msg.size() > WS_MAX_MESSAGE) {
                ok = false;
                break;
            }
            // The top bit marks the last fragment. Until it appears, the payload just gathers in
            // msg.
            if ((b0 & 0x80) && !finish_message(ws)) {
                ok = false;
                break;
            }
        }
        pos += hl + (size_t)plen; // ping and pong frames are skipped
    }
    // Removes what was parsed in one go after the loop, which avoids shifting the buffer for every
    // small frame.
    ws->raw.erase(ws->raw.begin(), ws->raw.begin() + (ptrdiff_t)pos);
    return ok;
}

// The socket is read again only after ready has been emptied, so a caller with little room should
// repeat the call while ws_pending is true: 100 decoded bytes with room for 60 come out as 60,
// then 40.
ssize_t ws_read(ws_conn *ws, int fd, uint8_t *dst, size_t room) {
    if (ws->ready_pos == ws->ready.size()) {
        ws->ready.clear();
        ws->ready_pos = 0;
        uint8_t buf[65536];
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r == 0) return -1;
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return -1;
            }
            ws->raw.insert(ws->raw.end(), buf, buf + r);
            // A short read suggests the socket is drained, which saves a further recv just to see
            // EAGAIN.
            if ((size_t)r < sizeof buf) break;
        }
        if (!parse_frames(ws)) return -1;
    }
    size_t n = ws->ready.size() - ws->ready_pos;
    if (n > room) n = room;
    std::memcpy(dst, ws->ready.data() + ws->ready_pos, n);
    ws->ready_pos += n;
    return (ssize_t)n;
}

// Blocking read of one whole MQTT packet over the WebSocket connection.
static bool ws_read_packet(ws_conn *ws, int fd, std::vector<uint8_t> &out) {
    out.clear();
    // Bounds the number of reads, so a peer that sends data without ever completing a packet
    // cannot hold set-up for ever.
    for (int spins = 0; spins < 500; spins++) {
        uint8_t first;
        uint32_t rl;
        int hs = bm_parse_header(ws->ready.data() + ws->ready_pos, ws->ready.size() - ws->ready_pos,
                                 first, rl);
        if (hs < 0) return false;
        if (hs > 0 && ws->ready.size() - ws->ready_pos >= (size_t)hs + rl) {
            out.assign(ws->ready.begin() + (ptrdiff_t)ws->ready_pos,
                       ws->ready.begin() + (ptrdiff_t)(ws->ready_pos + (size_t)hs + rl));
            ws->ready_pos += (size_t)hs + rl;
            return true;
        }
        uint8_t buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0); // blocking socket, 5 s timeout
        if (r <= 0) return false;
        ws->raw.insert(ws->raw.end(), buf, buf + r);
        // Drops the bytes already handed out, so that newly decoded ones join an unread rest
        // starting at index 0.
        std::vector<uint8_t> keep(ws->ready.begin() + (ptrdiff_t)ws->ready_pos, ws->ready.end());
        ws->ready.swap(keep);
        ws->ready_pos = 0;
        if (!parse_frames(ws)) return false;
    }
    return false;
}

// Must run before the socket becomes non-blocking, since ws_read_packet treats an empty socket as
// failure. Bytes decoded beyond the CONNACK stay in ready for later reads.
bool ws_mqtt_handshake(ws_conn *ws, int fd, std::string_view client_id) {
    std::vector<uint8_t> pkt;
    bm_build_connect(pkt, client_id, 60);
    if (ws_write_packet(ws, fd, pkt.data(), pkt.size()) < 0) return false;
    std::vector<uint8_t> in;
    if (!ws_read_packet(ws, fd, in)) return false;
    return in.size() == 4 && in[0] == 0x20 && in[3] == 0;
}

bool ws_mqtt_subscribe(ws_conn *ws, int fd, const std::vector<std::string_view> &filters,
                       uint8_t qos) {
    std::vector<uint8_t> pkt;
    bm_build_subscribe(pkt, 1, filters, qos);
    if (ws_write_packet(ws, fd, pkt.data(), pkt.size()) < 0) return false;
    std::vector<uint8_t> in;
    if (!ws_read_packet(ws, fd, in)) return false;
    // Type, length and a two-byte identifier make four bytes, followed by one code per filter; all
    // filters travel in a single packet, so one answer covers them.
    return in.size() == 4 + filters.size() && in[0] == 0x90;
}

} // namespace bench
