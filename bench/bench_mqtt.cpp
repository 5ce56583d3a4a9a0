// The benchmark client's MQTT 3.1.1 codec and blocking set-up helpers (see bench_mqtt.h).
// Client side only: nothing here knows how any broker is built.
#include "bench_mqtt.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

// Encodes and decodes MQTT client packets in plain byte buffers, and does the blocking dial,
// CONNECT and SUBSCRIBE exchanges that come before measured traffic. CONNECT and SUBSCRIBE are
// built body first, so that finish_packet can put the length in front; a PUBLISH head is written
// straight into a caller's buffer sized by bm_publish_size. On the way in, bm_read_packet takes
// one packet from the socket, and bm_parse_publish splits a packet already framed. Builders and
// parsers share the globals bm_level and bm_pub_props, so these must be set beforehand and stay
// unchanged while threads are running.
uint64_t bm_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Seven bits of the value fit in a byte: 127 takes one byte, 128 takes two and 16384 takes three.
// The result must agree with what bm_put_varlen writes, because packet buffers are sized from it.
size_t bm_varlen_size(uint32_t v) {
    size_t n = 1;
    while (v >= 128) {
        v >>= 7;
        n++;
    }
    return n;
}

size_t bm_put_varlen(uint8_t *p, uint32_t v) {
    size_t n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        // The top bit announces another byte, so it is set once the shift shows that bits remain:
        // 321 becomes 0xC1 0x02.
        if (v) b |= 0x80;
        p[n++] = b;
    } while (v);
    return n;
}

int bm_parse_header(const uint8_t *p, size_t n, uint8_t &first, uint32_t &remaining) {
    if (n < 2) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) {
        // Running out of input in the middle of the length is not an error: 0 tells the caller to
        // come back with more bytes, and first and remaining stay unset.
        if (1 + i >= n) return 0;
        uint8_t b = p[1 + i];
        // Low groups come first: after a type byte, 0xC1 0x02 gives 65 + (2 << 7) = 321 and a
        // header size of 3.
        v |= (uint32_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            first = p[0];
            remaining = v;
            return (int)(2 + i);
        }
    }
    return -1;
}

static void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

// The prefix holds 16 bits, so a string must not exceed 65,535 bytes.
static void put_text(std::vector<uint8_t> &out, std::string_view s) {
    put16(out, (uint16_t)s.size());
    out.insert(out.end(), s.begin(), s.end());
}

static void finish_packet(std::vector<uint8_t> &out, uint8_t first,
                          const std::vector<uint8_t> &body) {
    // Four bytes encode lengths up to 268,435,455, the largest body this buffer has room for.
    uint8_t len[4];
    size_t n = bm_put_varlen(len, (uint32_t)body.size());
    out.push_back(first);
    out.insert(out.end(), len, len + n);
    out.insert(out.end(), body.begin(), body.end());
}

// Plain globals without locking: lg_scn_fanout_props changes them between runs, when no stream
// thread is reading them.
int bm_level = 4;
std::vector<uint8_t> bm_pub_props;

// Appends to out without clearing it. With client id "a" at level 4 the body is 6 + 1 + 1 + 2 + 3
// = 13 bytes, so the packet starts 0x10 0x0D; level 5 adds one byte for the empty property block.
void bm_build_connect(std::vector<uint8_t> &out, std::string_view client_id, uint16_t keepalive_s,
                      bool clean) {
    std::vector<uint8_t> body;
    put_text(body, "MQTT");
    body.push_back((uint8_t)bm_level); // protocol level: 3.1.1, or 5
    body.push_back(clean ? 0x02 : 0);  // clean session, or a persistent one
    put16(body, keepalive_s);
    if (bm_level == 5) body.push_back(0); // no properties
    put_text(body, client_id);
    finish_packet(out, 0x10, body);
}

void bm_build_subscribe(std::vector<uint8_t> &out, uint16_t packet_id,
                        const std::vector<std::string_view> &filters, uint8_t qos) {
    std::vector<uint8_t> body;
    put16(body, packet_id);
    if (bm_level == 5) body.push_back(0); // no properties
    for (std::string_view f : filters) {
        put_text(body, f);
        body.push_back(qos);
    }
    // SUBSCRIBE is type 8, and the protocol fixes its low flag bits at 0010, hence 0x82 rather
    // than 0x80.
    finish_packet(out, 0x82, body);
}

// Bytes of the MQTT 5 property block a PUBLISH carries (none for 3.1.1).
static size_t props_block_size() {
    if (bm_level != 5) return 0;
    return bm_varlen_size((uint32_t)bm_pub_props.size()) + bm_pub_props.size();
}

size_t bm_publish_size(size_t topic_len, size_t payload_len, int qos) {
    // This sum must stay in step with the one in bm_put_publish_head. At level 4, QoS 0, an 8-byte
    // topic and 64 payload bytes give 2 + 8 + 64 = 74, and 76 in total with the two header bytes.
    size_t rl = 2 + topic_len + (qos > 0 ? 2 : 0) + props_block_size() + payload_len;
    return 1 + bm_varlen_size((uint32_t)rl) + rl;
}

// Leaves the payload to the caller but already counts it in the length, so exactly payload_len
// bytes must follow. At level 4 the packet identifier is the last thing before the returned
// offset, and lg_pump relies on that when it patches identifiers into a copied packet.
size_t bm_put_publish_head(uint8_t *p, std::string_view topic, size_t payload_len, int qos,
                           uint16_t packet_id) {
    size_t rl = 2 + topic.size() + (qos > 0 ? 2 : 0) + props_block_size() + payload_len;
    size_t n = 0;
    p[n++] = (uint8_t)(0x30 | (qos << 1));
    n += bm_put_varlen(p + n, (uint32_t)rl);
    p[n++] = (uint8_t)(topic.size() >> 8);
    p[n++] = (uint8_t)topic.size();
    std::memcpy(p + n, topic.data(), topic.size());
    n += topic.size();
    if (qos > 0) {
        p[n++] = (uint8_t)(packet_id >> 8);
        p[n++] = (uint8_t)packet_id;
    }
    if (bm_level == 5) {
        n += bm_put_varlen(p + n, (uint32_t)bm_pub_props.size());
        if (!bm_pub_props.empty()) std::memcpy(p + n, bm_pub_props.data(), bm_pub_props.size());
        n += bm_pub_props.size();
    }
    return n;
}

void bm_put_puback(uint8_t *p, uint16_t packet_id) {
    p[0] = 0x40;
    p[1] = 2;
    p[2] = (uint8_t)(packet_id >> 8);
    p[3] = (uint8_t)packet_id;
}

void bm_put_stamp(uint8_t *payload, const bm_stamp &s) {
    // The struct is copied in host byte order, which suits a stamp written and read by the same
    // program; memcpy also spares the payload from having to be aligned.
    std::memcpy(payload, &s, sizeof s);
}

bool bm_get_stamp(const uint8_t *payload, size_t avail, bm_stamp &s) {
    if (avail < sizeof s) return false;
    std::memcpy(&s, payload, sizeof s);
    return s.magic == BM_STAMP_MAGIC;
}

// The results are views into pkt.body and last only as long as that buffer. On false, out may be
// partly filled.
bool bm_parse_publish(const bm_packet &pkt, bm_publish &out) {
    if (pkt.body_len < 2) return false;
    size_t tl = (size_t)pkt.body[0] << 8 | pkt.body[1];
    out.qos = (pkt.first >> 1) & 3;
    // Offset just behind the topic and, above QoS 0, the packet identifier: an 8-byte topic at QoS
    // 1 gives 2 + 8 + 2 = 12.
    size_t off = 2 + tl + (out.qos > 0 ? 2 : 0);
    // Both limits count: body_len may cover just the kept head of a large packet, and the topic
    // must lie within that head to be readable.
    if (off > pkt.remaining || off > pkt.body_len) return false;
    if (bm_level == 5) { // skip the property block
        uint32_t plen = 0, mult = 1;
        size_t i = off;
        for (int k = 0; k < 4; k++, i++) {
            if (i >= pkt.body_len) return false;
            plen += (pkt.body[i] & 0x7F) * mult;
            mult *= 128;
            if (!(pkt.body[i] & 0x80)) break;
        }
        // The loop stops on the last length byte, so the properties start one byte further on.
        off = i + 1 + plen;
        if (off > pkt.remaining || off > pkt.body_len) return false;
    }
    out.topic = std::string_view((const char *)pkt.body + 2, tl);
    out.packet_id =
        out.qos > 0 ? (uint16_t)((uint16_t)pkt.body[2 + tl] << 8 | pkt.body[3 + tl]) : 0;
    out.payload = pkt.body + off;
    // For a packet kept only as a head these two differ: the first bounds what may be read at
    // payload, the second is the size on the wire.
    out.payload_avail = pkt.body_len - off;
    out.payload_len = pkt.remaining - off;
    return true;
}

int bm_dial(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    // Small packets go out at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool bm_send_all(int fd, const void *data, size_t len) {
    const uint8_t *p = (const uint8_t *)data;
    while (len) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the process. An expired send timeout also comes back as an error and yields
        // false.
        ssize_t w = send(fd, p, len, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        len -= (size_t)w;
    }
    return true;
}

// A length of 0 succeeds without touching the socket, so a packet with an empty body does not
// block waiting for data.
static bool recv_exact(int fd, uint8_t *p, size_t len) {
    while (len) {
        ssize_t r = recv(fd, p, len, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        len -= (size_t)r;
    }
    return true;
}

bool bm_read_packet(int fd, std::vector<uint8_t> &out) {
    // Byte-exact reads, so nothing after the packet is taken from the socket.
    uint8_t hdr[5];
    if (!recv_exact(fd, hdr, 2)) return false;
    size_t n = 2;
    while (hdr[n - 1] & 0x80) {
        // A fifth header byte that still announces another one exceeds the four length bytes MQTT
        // allows.
        if (n == 5) return false;
        if (!recv_exact(fd, hdr + n, 1)) return false;
        n++;
    }
    uint8_t first;
    uint32_t rl;
    if (bm_parse_header(hdr, n, first, rl) != (int)n) return false;
    out.assign(hdr, hdr + n);
    out.resize(n + rl);
    return recv_exact(fd, out.data() + n, rl);
}

bool bm_handshake(int fd, std::string_view client_id, bool clean) {
    std::vector<uint8_t> pkt;
    bm_build_connect(pkt, client_id, 60, clean);
    if (!bm_send_all(fd, pkt.data(), pkt.size())) return false;
    std::vector<uint8_t> in;
    if (!bm_read_packet(fd, in)) return false;
    // At level 4 a CONNACK is exactly four bytes: type, length 2, session flag and return code. At
    // level 5 properties may follow, so longer answers pass too. The size test comes first and
    // makes the indexing valid.
    return (in.size() == 4 || (bm_level == 5 && in.size() > 4)) && in[0] == 0x20 && in[3] == 0;
}

// Filters go out in order, and each SUBACK is awaited before the next packet: 70 filters make
// packets of 32, 32 and 6 with identifiers 1, 2 and 3. An empty list succeeds without sending. Any
// other packet arriving in place of the SUBACK makes the call fail.
bool bm_subscribe(int fd, const std::vector<std::string_view> &filters, uint8_t qos) {
    constexpr size_t PER_PACKET = 32; // what every broker in the comparison takes in one
    for (size_t from = 0; from < filters.size(); from += PER_PACKET) {
        const size_t n = std::min(PER_PACKET, filters.size() - from);
        std::vector<std::string_view> part(filters.begin() + (ptrdiff_t)from,
                                           filters.begin() + (ptrdiff_t)(from + n));
        std::vector<uint8_t> pkt;
        bm_build_subscribe(pkt, (uint16_t)(1 + from / PER_PACKET % 65535), part, qos);
        if (!bm_send_all(fd, pkt.data(), pkt.size())) return false;
        std::vector<uint8_t> in;
        if (!bm_read_packet(fd, in)) return false;
        // Type, one length byte and the identifier. One length byte is enough because 32 filters
        // keep the remaining length far below 128.
        const size_t head = bm_level == 5 ? 5 : 4; // MQTT 5: an empty property block
        if (in.size() != head + n || in[0] != 0x90) return false;
        // One code per filter follows; the top bit marks a refusal, while lower values are the
        // granted QoS.
        for (size_t i = head; i < in.size(); i++)
            if (in[i] & 0x80) return false;
    }
    return true;
}

bool bm_set_nonblocking(int fd) {
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

long bm_vmrss_kib(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    // strtol skips the padding after the label and stops at the unit. A status file without this
    // line leaves the result at -1.
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kib;
}

} // namespace bench
