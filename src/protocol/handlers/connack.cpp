// The MQTT 5 CONNACK of full mode: the reason code, Session Present and the
// properties a server announces: its limits and capabilities on acceptance,
// a Reason String on refusal.
#include <cstring>

#include "core/core.h"
#include "protocol/connection.h"
#include "protocol/handlers/handlers.h"
#include "transport/transport.h"

namespace {

void put_prop_u8(wire_writer &w, uint8_t id, uint8_t v) {
    wire_put_u8(w, id);
    wire_put_u8(w, v);
}
void put_prop_u16(wire_writer &w, uint8_t id, uint16_t v) {
    wire_put_u8(w, id);
    wire_put_u16(w, v);
}
void put_prop_u32(wire_writer &w, uint8_t id, uint32_t v) {
    wire_put_u8(w, id);
    wire_put_u32(w, v);
}
void put_prop_text(wire_writer &w, uint8_t id, const char *text) {
    wire_put_u8(w, id);
    wire_put_binary(w, {(const uint8_t *)text, strlen(text)});
}

} // namespace

void connack_send_v5(client *c, const connack_info &info) {
    uint8_t props[512];
    wire_writer p{props, sizeof props};
    if (info.reason == 0) {
        // Maximum QoS is left out: its absence is how a server says it takes QoS 2.
        put_prop_u16(p, WIRE_P_RECEIVE_MAXIMUM, SERVER_RECEIVE_MAXIMUM);
        put_prop_u8(p, WIRE_P_RETAIN_AVAILABLE, 1);
        // Maximum Packet Size counts the whole packet: the largest Remaining
        // Length accepted plus its fixed header.
        const uint32_t rl = s_max_packet_size.load(std::memory_order_relaxed);
        put_prop_u32(p, WIRE_P_MAXIMUM_PACKET_SIZE, rl + 1 + (uint32_t)wire_varint_size(rl));
        // Topic Alias Maximum absent means 0: no alias may be sent.
        const int aliases = s_topic_alias_max.load(std::memory_order_relaxed);
        if (aliases > 0) put_prop_u16(p, WIRE_P_TOPIC_ALIAS_MAXIMUM, (uint16_t)aliases);
        put_prop_u8(p, WIRE_P_WILDCARD_SUB_AVAILABLE, 1);
        put_prop_u8(p, WIRE_P_SUB_ID_AVAILABLE, 1);
        put_prop_u8(p, WIRE_P_SHARED_SUB_AVAILABLE, 1);
        // Response Information is never offered, whatever Request Response
        // Information asked: the CONNACK carries none.
        if (info.server_keepalive >= 0)
            put_prop_u16(p, WIRE_P_SERVER_KEEP_ALIVE, (uint16_t)info.server_keepalive);
        if (info.assigned_id) put_prop_text(p, WIRE_P_ASSIGNED_CLIENT_ID, mq(c)->client_id);
    } else if (info.reason_text) {
        put_prop_text(p, WIRE_P_REASON_STRING, info.reason_text);
    }
    uint8_t pkt[sizeof props + 16];
    wire_writer w{pkt, sizeof pkt};
    const size_t rl = 2 + wire_varint_size((uint32_t)p.len) + p.len;
    wire_put_u8(w, WIRE_CONNACK << 4);
    wire_put_varint(w, (uint32_t)rl);
    wire_put_u8(w, info.session_present && info.reason == 0 ? 1 : 0);
    wire_put_u8(w, info.reason);
    wire_put_varint(w, (uint32_t)p.len);
    wire_put_bytes(w, {props, p.len});
    if (p.ok && w.ok) client_send_packet(c, pkt, w.len);
}
