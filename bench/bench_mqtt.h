// The benchmark client's own minimal MQTT 3.1.1 codec: packet builders, a streaming packet reader
// and blocking set-up helpers. Pure client code: it includes nothing of the broker and touches no
// broker state.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace bench {

// Packet types, as the first byte's high nibble.
constexpr uint8_t BM_CONNACK = 2;
constexpr uint8_t BM_PUBLISH = 3;
constexpr uint8_t BM_PUBACK = 4;
constexpr uint8_t BM_SUBACK = 9;

// A packet larger than this is not kept whole by the reader: its first BM_HEAD_CAP body bytes are
// copied aside and the rest is counted off as it streams past.
constexpr size_t BM_READ_CAP = 256 * 1024;
constexpr size_t BM_HEAD_CAP = 512;

// Payload stamp written by publishers into the first BM_STAMP_LEN payload bytes.
constexpr size_t BM_STAMP_LEN = 24;
constexpr uint32_t BM_STAMP_MAGIC = 0x43425631; // "CBV1"

struct bm_stamp {
    uint32_t publisher; // index of the publishing connection
    uint32_t magic;     // BM_STAMP_MAGIC, so foreign payloads are not taken for stamps
    uint64_t seq;       // 1, 2, ... per publisher
    uint64_t sent_ns;   // monotonic clock when the packet was queued for writing
};

// One received packet. `body` points at the first `body_len` bytes of the Remaining Length
// part; for a large packet that is only its head (body_len < remaining).
struct bm_packet {
    uint8_t first;
    uint32_t remaining;
    const uint8_t *body;
    size_t body_len;
};

// The parts of a PUBLISH body that the load generator looks at.
struct bm_publish {
    int qos;
    uint16_t packet_id;
    std::string_view topic;
    const uint8_t *payload; // may be only the head of the payload
    size_t payload_avail;   // bytes at `payload`
    size_t payload_len;     // the payload's full length
};

uint64_t bm_now_ns();
// Resident memory of process pid in KiB (VmRSS), or -1.
long bm_vmrss_kib(int pid);

size_t bm_varlen_size(uint32_t v);
size_t bm_put_varlen(uint8_t *p, uint32_t v);

// Parses a fixed header at p (n bytes available). Returns the header size (2 to 5), 0 when more
// bytes are needed, -1 for a malformed length.
int bm_parse_header(const uint8_t *p, size_t n, uint8_t &first, uint32_t &remaining);

// clean = false asks for a persistent session.
void bm_build_connect(std::vector<uint8_t> &out, std::string_view client_id, uint16_t keepalive_s,
                      bool clean = true);
void bm_build_subscribe(std::vector<uint8_t> &out, uint16_t packet_id,
                        const std::vector<std::string_view> &filters, uint8_t qos);

// A PUBLISH packet's total size, and its head (fixed header, topic, packet identifier) written
// to p; returns the offset at which the payload begins.
// The protocol level the helpers speak (4, or 5 for MQTT 5 scenarios) and
// the MQTT 5 properties every PUBLISH they build carries (level 5 only).
extern int bm_level;
extern std::vector<uint8_t> bm_pub_props;
size_t bm_publish_size(size_t topic_len, size_t payload_len, int qos);
size_t bm_put_publish_head(uint8_t *p, std::string_view topic, size_t payload_len, int qos,
                           uint16_t packet_id);
void bm_put_puback(uint8_t *p, uint16_t packet_id);
void bm_put_stamp(uint8_t *payload, const bm_stamp &s);
bool bm_get_stamp(const uint8_t *payload, size_t avail, bm_stamp &s);

// Splits a PUBLISH packet; false when its body is malformed.
bool bm_parse_publish(const bm_packet &pkt, bm_publish &out);

// Streaming reader: the caller reads into `buf + len` (room: BM_READ_CAP - len bytes), then
// hands the byte count to bm_reader_feed, which calls `fn` once per complete packet.
struct bm_reader {
    std::vector<uint8_t> buf = std::vector<uint8_t>(BM_READ_CAP);
    size_t len = 0;
    uint64_t skip = 0; // bytes of a large packet still to be counted off
    uint8_t head[BM_HEAD_CAP];
    bm_packet pending{};
};

template <typename F> bool bm_reader_feed(bm_reader &r, size_t n, F &&fn) {
    r.len += n;
    size_t pos = 0;
    if (r.skip) {
        size_t k = r.skip < r.len ? (size_t)r.skip : r.len;
        pos = k;
        r.skip -= k;
        if (!r.skip) fn(r.pending);
    }
    while (r.len - pos >= 2) {
        size_t avail = r.len - pos;
        uint8_t first;
        uint32_t rl;
        int hs = bm_parse_header(r.buf.data() + pos, avail, first, rl);
        if (hs < 0) return false;
        if (hs == 0) break;
        size_t total = (size_t)hs + rl;
        if (total <= avail) {
            fn(bm_packet{first, rl, r.buf.data() + pos + hs, rl});
            pos += total;
            continue;
        }
        if (total <= r.buf.size()) break; // fits once the rest arrives
        size_t head = rl < BM_HEAD_CAP ? rl : BM_HEAD_CAP;
        if (avail - hs < head) break;
        std::memcpy(r.head, r.buf.data() + pos + hs, head);
        r.pending = bm_packet{first, rl, r.head, head};
        r.skip = total - avail;
        pos = r.len;
    }
    if (pos) {
        std::memmove(r.buf.data(), r.buf.data() + pos, r.len - pos);
        r.len -= pos;
    }
    return true;
}

// Blocking set-up helpers (used before the measured phase). bm_dial opens a TCP connection to
// 127.0.0.1:port with TCP_NODELAY and 5-second send and receive timeouts; -1 on failure.
int bm_dial(uint16_t port);
bool bm_send_all(int fd, const void *data, size_t len);
// Reads exactly one packet into `out` (whole packet, header included); false on error or timeout.
bool bm_read_packet(int fd, std::vector<uint8_t> &out);
// CONNECT and wait for a CONNACK with return code 0.
bool bm_handshake(int fd, std::string_view client_id, bool clean = true);
// SUBSCRIBE to the filters (at most 32 per packet, one packet per 32) and wait for each SUBACK
// granting no failure.
bool bm_subscribe(int fd, const std::vector<std::string_view> &filters, uint8_t qos);
bool bm_set_nonblocking(int fd);

// One blocking read on fd fed to the reader, on_packet called per packet (it
// may queue answers in out), the answers sent in one write. False when the
// connection ended or failed.
template <typename F>
bool bm_pump(int fd, bm_reader &rd, std::vector<uint8_t> &out, F &&on_packet) {
    ssize_t r = recv(fd, rd.buf.data() + rd.len, rd.buf.size() - rd.len, 0);
    if (r <= 0) return r < 0 && (errno == EAGAIN || errno == EINTR);
    out.clear();
    if (!bm_reader_feed(rd, (size_t)r, on_packet)) return false;
    return out.empty() || bm_send_all(fd, out.data(), out.size());
}

} // namespace bench
