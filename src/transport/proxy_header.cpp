// PROXY protocol headers: the bounds-checked parser of version 1 (one text
// line) and version 2 (a binary block), and the read of a header off a new
// connection that never takes a byte of what follows it.
#include "transport/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/core.h"
#include "transport/events.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

namespace {

constexpr std::string_view V1_PREFIX = "PROXY ";
constexpr uint8_t V2_SIG[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t V2_INET_BLOCK = 12;    // two IPv4 addresses, two ports
constexpr size_t V2_INET6_BLOCK = 36;   // two IPv6 addresses, two ports
constexpr size_t V2_UNIX_BLOCK = 216;   // two socket paths of 108 bytes
constexpr size_t V1_ADDR_TEXT_MAX = 45; // the longest IPv6 text form

bool prefix_matches(std::span<const uint8_t> in, const uint8_t *want, size_t want_len) {
    const size_t n = in.size() < want_len ? in.size() : want_len;
    return memcmp(in.data(), want, n) == 0;
}

// The next field of a version 1 line: up to the following single space (or
// the end when last). Empty when the field is missing or empty.
std::string_view v1_field(std::string_view &rest, bool last) {
    const size_t sp = rest.find(' ');
    if (last) {
        if (sp != std::string_view::npos) return {};
        std::string_view f = rest;
        rest = {};
        return f;
    }
    if (sp == std::string_view::npos || sp == 0) return {};
    std::string_view f = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    return f;
}

bool v1_address(std::string_view text, int family, uint8_t *out) {
    if (text.empty() || text.size() > V1_ADDR_TEXT_MAX) return false;
    char buf[V1_ADDR_TEXT_MAX + 1];
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    return inet_pton(family, buf, out) == 1;
}

// A decimal port: 0 to 65535, no sign, no leading zero.
bool v1_port(std::string_view text, uint16_t *out) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    uint32_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (uint32_t)(ch - '0');
    }
    if (v > 65535) return false;
    *out = (uint16_t)v;
    return true;
}

// "PROXY TCP4|TCP6 SRC DST SPORT DPORT\r\n" or "PROXY UNKNOWN ...\r\n".
proxy_parse parse_v1(std::span<const uint8_t> in, proxy_header *out) {
    if (!prefix_matches(in, (const uint8_t *)V1_PREFIX.data(), V1_PREFIX.size()))
        return PROXY_INVALID;
    const size_t scan = in.size() < PROXY_V1_MAX ? in.size() : PROXY_V1_MAX;
    size_t cr = 0;
    for (;; cr++) {
        if (cr == scan) return scan == PROXY_V1_MAX ? PROXY_INVALID : PROXY_NEED_MORE;
        if (in[cr] == '\n') return PROXY_INVALID; // a bare line feed
        if (in[cr] == '\r') break;
    }
    if (cr + 1 >= PROXY_V1_MAX) return PROXY_INVALID;
    if (cr + 1 == in.size()) return PROXY_NEED_MORE;
    if (in[cr + 1] != '\n' || cr < V1_PREFIX.size()) return PROXY_INVALID;
    std::string_view rest((const char *)in.data() + V1_PREFIX.size(), cr - V1_PREFIX.size());
    *out = proxy_header{};
    out->length = cr + 2;
    // UNKNOWN: whatever follows it up to the line end is ignored.
    if (rest == "UNKNOWN" || rest.starts_with("UNKNOWN ")) return PROXY_DONE;
    const std::string_view proto = v1_field(rest, false);
    int family;
    if (proto == "TCP4")
        family = AF_INET;
    else if (proto == "TCP6")
        family = AF_INET6;
    else
        return PROXY_INVALID;
    uint8_t dst[16];
    uint16_t dport;
    if (!v1_address(v1_field(rest, false), family, out->addr) ||
        !v1_address(v1_field(rest, false), family, dst) ||
        !v1_port(v1_field(rest, false), &out->port) || !v1_port(v1_field(rest, true), &dport))
        return PROXY_INVALID;
    out->has_source = true;
    out->family = family;
    return PROXY_DONE;
}

// The 16-byte fixed part, then an address block of the length it gives:
// addresses for the family, then TLVs (type, 2-byte length, value) to its end.
proxy_parse parse_v2(std::span<const uint8_t> in, proxy_header *out) {
    if (!prefix_matches(in, V2_SIG, sizeof V2_SIG)) return PROXY_INVALID;
    if (in.size() > 12) {
        const uint8_t ver = in[12] >> 4, cmd = in[12] & 0x0F;
        if (ver != 2 || cmd > 1) return PROXY_INVALID;
    }
    if (in.size() < PROXY_V2_FIXED) return PROXY_NEED_MORE;
    const bool local = (in[12] & 0x0F) == 0;
    const uint8_t fam = in[13];
    const size_t len = (size_t)in[14] << 8 | in[15];
    if (in.size() < PROXY_V2_FIXED + len) return PROXY_NEED_MORE;
    *out = proxy_header{};
    out->length = PROXY_V2_FIXED + len;
    // LOCAL (a health check of the proxy itself) and an unspecified family
    // carry nothing to use: the socket's own address stays.
    if (local || fam == 0x00) return PROXY_DONE;
    const std::span<const uint8_t> block = in.subspan(PROXY_V2_FIXED, len);
    size_t addr_len;
    switch (fam) {
    case 0x11: // TCP over IPv4
        addr_len = V2_INET_BLOCK;
        break;
    case 0x21: // TCP over IPv6
        addr_len = V2_INET6_BLOCK;
        break;
    case 0x31: // a local stream socket of the proxy: no address to report
        addr_len = V2_UNIX_BLOCK;
        break;
    default: // datagrams, or a family this protocol does not define
        return PROXY_INVALID;
    }
    if (block.size() < addr_len) return PROXY_INVALID;
    for (size_t off = addr_len; off < block.size();) {
        if (block.size() - off < 3) return PROXY_INVALID;
        const size_t value_len = (size_t)block[off + 1] << 8 | block[off + 2];
        if (block.size() - off - 3 < value_len) return PROXY_INVALID;
        off += 3 + value_len;
    }
    if (fam == 0x11) {
        memcpy(out->addr, block.data(), 4);
        out->port = (uint16_t)(block[8] << 8 | block[9]);
        out->family = AF_INET;
        out->has_source = true;
    } else if (fam == 0x21) {
        memcpy(out->addr, block.data(), 16);
        out->port = (uint16_t)(block[32] << 8 | block[33]);
        out->family = AF_INET6;
        out->has_source = true;
    }
    return PROXY_DONE;
}

} // namespace

proxy_parse proxy_header_parse(std::span<const uint8_t> in, proxy_header *out) {
    if (in.empty()) return PROXY_NEED_MORE;
    if (in[0] == V2_SIG[0]) return parse_v2(in, out);
    return parse_v1(in, out);
}

size_t proxy_header_room(std::span<const uint8_t> have) {
    size_t bound = PROXY_V1_MAX;
    if (have.size() >= PROXY_V2_FIXED && have[0] == V2_SIG[0])
        bound = PROXY_V2_FIXED + ((size_t)have[14] << 8 | have[15]);
    return bound > have.size() ? bound - have.size() : 0;
}

int proxy_read(client *c, int64_t now) {
    auto fail = [c](uint8_t reason) {
        c->closing = 1;
        c->close_reason = reason;
        return -1;
    };
    const size_t have = (size_t)c->rx_len;
    size_t want = proxy_header_room({c->rx_buf, have});
    if (want > READ_CHUNK) want = READ_CHUNK;
    if (want == 0 || !rx_buf_reserve(c, have + want)) return fail(CLOSE_PROTOCOL_ERROR);
    // A look first: only the header's own bytes are then taken, and what
    // follows it (a TLS ClientHello, the upgrade request, CONNECT) stays in
    // the socket for the next layer.
    ssize_t n = recv(c->sock, c->rx_buf + have, want, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n <= 0) return fail(CLOSE_CONNECTION_LOST);
    proxy_header h;
    const proxy_parse r = proxy_header_parse({c->rx_buf, have + (size_t)n}, &h);
    if (r == PROXY_INVALID) return fail(CLOSE_PROTOCOL_ERROR);
    // Bytes seen while the header goes on are all the header's: taking them
    // keeps the socket from reporting them again while the rest is awaited.
    const size_t take = r == PROXY_DONE ? h.length - have : (size_t)n;
    if (recv(c->sock, c->rx_buf + have, take, 0) != (ssize_t)take)
        return fail(CLOSE_CONNECTION_LOST);
    s_broker.bytes_in += (int64_t)take;
    c->bytes_in += take;
    c->last_activity = now;
    if (r == PROXY_NEED_MORE) {
        c->rx_len = have + take;
        return 0;
    }
    c->rx_len = 0;
    c->proxy_wait = 0;
    if (h.has_source) {
        sockaddr_storage ss{};
        if (h.family == AF_INET) {
            sockaddr_in *a = (sockaddr_in *)&ss;
            a->sin_family = AF_INET;
            memcpy(&a->sin_addr, h.addr, 4);
            a->sin_port = htons(h.port);
        } else {
            sockaddr_in6 *a = (sockaddr_in6 *)&ss;
            a->sin6_family = AF_INET6;
            memcpy(&a->sin6_addr, h.addr, 16);
            a->sin6_port = htons(h.port);
        }
        client_note_peer(c, &ss);
    }
    return 1;
}
