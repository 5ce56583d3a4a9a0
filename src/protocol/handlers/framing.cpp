// Packet framing and dispatch: cuts one MQTT control packet off a connection's
// buffer, enforces the size limit and routes it by type and connection phase.
#include "core/core.h"
#include "protocol/codec/fixed_header.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/wire.h"
#include "protocol/conn_send.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/transport.h"

int decode_varlen(const uint8_t *p, size_t avail, uint32_t *value, size_t *used) {
    return wire_decode_varint({p, avail}, value, used);
}

handled close_on_fault(client *c) {
    c->closing = 1;
    return handled::close;
}

handled process_single_mqtt_packet(client *c, const uint8_t *data, size_t len, size_t *consumed) {
    if (len < 2) return handled::incomplete;
    // Remaining Length: up to four bytes after the type byte.
    uint32_t rl = 0;
    size_t used = 0;
    const int r = wire_decode_varint({data + 1, len - 1}, &rl, &used);
    if (r == -1) return handled::incomplete; // the length continues beyond the bytes we have
    if (r == -2) return close_on_fault(c);
    const size_t hdr = 1 + used;
    if (rl > s_max_packet_size.load(std::memory_order_relaxed)) {
        // The limit is s_max_packet_size (MAX_PAYLOAD_LEN unless the host
        // changed it); the text keeps the wording hosts know it by.
        set_last_error("Remaining Length exceeds MAX_PAYLOAD_LEN");
        s_broker.health.too_large++;
        if (profile_of(c).reason_codes && mq(c)->protocol_level == 5)
            send_disconnect(c, WIRE_RC_PACKET_TOO_LARGE);
        return close_on_fault(c);
    }
    if (len - hdr < rl) return handled::incomplete;
    *consumed = hdr + rl;
    const uint8_t *body = data + hdr;
    const uint8_t type = wire_packet_type(data[0]);

    if (!c->connected) {
        if (type != WIRE_CONNECT) return close_on_fault(c);
        return handle_connect(c, body, rl);
    }
    if (profile_of(c).strict) {
        if (const uint8_t rc = fixed_header_check(mq(c)->protocol_level, data[0], rl))
            return close_with_reason(c, rc);
        switch (type) {
        case WIRE_PUBREL:
            return qos2_handle_pubrel(c, data[0], body, rl);
        case WIRE_PUBREC:
            return qos2_handle_pubrec(c, data[0], body, rl);
        case WIRE_PUBCOMP:
            return qos2_handle_pubcomp(c, data[0], body, rl);
        case WIRE_DISCONNECT:
            return full_handle_disconnect(c, data[0], body, rl);
        case WIRE_PUBACK:
            if (const uint8_t rc = full_check_puback(c, data[0], body, rl))
                return close_with_reason(c, rc);
            break;
        default:
            break;
        }
    }
    switch (type) {
    case WIRE_CONNECT: // a second CONNECT
        return close_on_fault(c);
    case WIRE_PUBLISH:
        return handle_publish(c, data[0], body, rl);
    case WIRE_PUBACK:
        return handle_puback(c, body, rl);
    case WIRE_PUBREL:
        if (rl >= 2) {
            const uint8_t pubcomp[4] = {WIRE_PUBCOMP << 4, 0x02, body[0], body[1]};
            conn_send(c, pubcomp, sizeof pubcomp);
        }
        return handled::ok;
    case WIRE_SUBSCRIBE:
        return handle_subscribe(c, body, rl);
    case WIRE_UNSUBSCRIBE:
        return handle_unsubscribe(c, body, rl);
    case WIRE_PINGREQ: {
        const uint8_t pingresp[2] = {WIRE_PINGRESP << 4, 0x00};
        client_send_packet(c, pingresp, sizeof pingresp);
        return handled::ok;
    }
    case WIRE_DISCONNECT:
        mq(c)->has_will = 0;
        c->closing = 1;
        c->close_reason = CLOSE_CLIENT_DISCONNECT;
        return handled::ok;
    default: // reserved, CONNACK, PUBREC, PUBCOMP, SUBACK, UNSUBACK, PINGRESP, AUTH: consumed
             // silently
        return handled::ok;
    }
}
