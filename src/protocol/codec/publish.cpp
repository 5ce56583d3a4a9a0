// The PUBLISH encoder: the packet of one message for MQTT 3.1.1 or 5 (with
// its MQTT 5 properties), as one buffer or as a header to send before the
// payload in place. Pure: no connection or state.
#include "protocol/codec/publish.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "protocol/codec/wire.h"

// Bytes of the MQTT 5 property block's contents for x.
static size_t v5_props_len(const publish_v5 &x) {
    size_t n = x.fwd.size() + (x.has_expiry ? 5 : 0) + (x.alias ? 3 : 0);
    for (uint32_t id : x.ids)
        n += 1 + wire_varint_size(id);
    return n;
}

// Writes the property block's contents (n bytes, see v5_props_len) at dst.
static void v5_props_write(uint8_t *dst, size_t n, const publish_v5 &x) {
    wire_writer w{dst, n};
    if (x.has_expiry) {
        wire_put_u8(w, WIRE_P_MESSAGE_EXPIRY);
        wire_put_u32(w, x.expiry_left);
    }
    if (x.alias) {
        wire_put_u8(w, WIRE_P_TOPIC_ALIAS);
        wire_put_u16(w, x.alias);
    }
    wire_put_bytes(w, x.fwd);
    for (uint32_t id : x.ids) {
        wire_put_u8(w, WIRE_P_SUBSCRIPTION_ID);
        wire_put_varint(w, id);
    }
}

// Layout: see publish_header (publish.h).
int publish_header(const char *topic, size_t len, int qos, int retain, uint16_t packet_id,
                   int protocol_level, size_t room, uint8_t **out, size_t *hdr_len,
                   const publish_v5 *x, size_t *pid_off, uint8_t *buf, size_t buf_cap) {
    if (qos < 0) qos = 0; // a negative QoS would set both QoS bits without an identifier
    const bool level5 = protocol_level == 5;
    const size_t tlen = x && x->alias_only ? 0 : strlen(topic);
    if (tlen > 65535) return -1; // cannot be expressed in the 2-byte length field
    const size_t plen = level5 && x ? v5_props_len(*x) : 0;
    if (plen > WIRE_VARINT_MAX) return -1;
    const size_t pl_bytes = level5 ? wire_varint_size((uint32_t)plen) : 0;
    const size_t fixed = 2 + tlen + (qos > 0 ? 2 : 0) + pl_bytes + plen;
    constexpr size_t REMAINING_MAX = 268435455; // largest 4-byte Variable Byte Integer
    if (fixed > REMAINING_MAX || len > REMAINING_MAX - fixed) return -1;
    const size_t rl = fixed + len;
    size_t rl_bytes = 1;
    for (size_t v = rl; v >= 128; v /= 128)
        rl_bytes++;

    const size_t need = 1 + rl_bytes + fixed + room;
    uint8_t *pkt = buf && need <= buf_cap ? buf : (uint8_t *)malloc(need);
    if (!pkt) return -1;
    size_t p = 0;
    pkt[p++] = (uint8_t)(0x30 | ((qos * 2) & 6) | (retain ? 1 : 0));
    size_t v = rl;
    do {
        uint8_t b = (uint8_t)(v % 128);
        v /= 128;
        if (v > 0) b |= 128;
        pkt[p++] = b;
    } while (v > 0);
    pkt[p++] = (uint8_t)(tlen >> 8);
    pkt[p++] = (uint8_t)(tlen & 0xFF);
    memcpy(pkt + p, topic, tlen);
    p += tlen;
    if (pid_off) *pid_off = p;
    if (qos > 0) {
        pkt[p++] = (uint8_t)(packet_id >> 8);
        pkt[p++] = (uint8_t)(packet_id & 0xFF);
    }
    if (level5) {
        wire_writer w{pkt + p, pl_bytes};
        wire_put_varint(w, (uint32_t)plen);
        p += pl_bytes;
        if (plen) v5_props_write(pkt + p, plen, *x);
        p += plen;
    }
    *out = pkt;
    *hdr_len = p;
    return 0;
}

size_t publish_v5_size(size_t topic_len, size_t len, int qos, const publish_v5 &x) {
    const size_t tlen = x.alias_only ? 0 : topic_len;
    const size_t plen = v5_props_len(x);
    if (tlen > 65535 || plen > WIRE_VARINT_MAX) return SIZE_MAX;
    const size_t rl = 2 + tlen + (qos > 0 ? 2 : 0) + wire_varint_size((uint32_t)plen) + plen + len;
    if (rl > WIRE_VARINT_MAX) return SIZE_MAX;
    return 1 + wire_varint_size((uint32_t)rl) + rl;
}

int build_publish_v5(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                     uint16_t packet_id, const publish_v5 &x, uint8_t **out, size_t *out_len) {
    if (!topic || !out || !out_len) return -1;
    if (!payload) len = 0;
    uint8_t *pkt;
    size_t hlen;
    if (publish_header(topic, len, qos, retain, packet_id, 5, len, &pkt, &hlen, &x) != 0) return -1;
    if (len > 0) memcpy(pkt + hlen, payload, len);
    *out = pkt;
    *out_len = hlen + len;
    return 0;
}

// The caller frees *out.
int build_publish_packet(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                         uint16_t packet_id, int protocol_level, uint8_t **out, size_t *out_len) {
    if (!topic || !out || !out_len) return -1;
    if (!payload) len = 0;
    uint8_t *pkt;
    size_t hlen;
    if (publish_header(topic, len, qos, retain, packet_id, protocol_level, len, &pkt, &hlen) != 0)
        return -1;
    if (len > 0) memcpy(pkt + hlen, payload, len);
    *out = pkt;
    *out_len = hlen + len;
    return 0;
}
