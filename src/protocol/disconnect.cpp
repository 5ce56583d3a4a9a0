// Full MQTT: the fixed-header rules of packets from a connected client,
// the client's DISCONNECT (MQTT 5 reason code, Session Expiry Interval, the
// will on reason 0x04) and the server's DISCONNECT when the broker stops.
// Every function here needs s_mutex held.
#include "core/core.h"
#include "protocol/events.h"
#include "protocol/full_mqtt.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

uint8_t full_check_header(const client *c, uint8_t byte0, size_t len) {
    const uint8_t type = byte0 >> 4;
    const uint8_t flags = byte0 & 0x0F;
    switch (type) {
    case WIRE_PUBLISH:
        // QoS 3 (MQTT-3.3.1-4) and DUP on QoS 0 (MQTT-3.3.1-2) are malformed.
        if ((flags & 0x06) == 0x06 || ((flags & 0x08) && !(flags & 0x06))) return WIRE_RC_MALFORMED;
        return 0;
    case WIRE_PUBREL:
    case WIRE_SUBSCRIBE:
    case WIRE_UNSUBSCRIBE:
        return flags == 0x02 ? 0 : WIRE_RC_MALFORMED; // MQTT-3.6.1-1, 3.8.1-1, 3.10.1-1
    case WIRE_PUBACK:
    case WIRE_PUBREC:
    case WIRE_PUBCOMP:
    case WIRE_DISCONNECT:
        return flags == 0 ? 0 : WIRE_RC_MALFORMED;
    case WIRE_PINGREQ:
        return flags == 0 && len == 0 ? 0 : WIRE_RC_MALFORMED;
    case WIRE_CONNECT: // a second CONNECT (MQTT-3.1.0-2)
    case WIRE_AUTH:    // no Authentication Method was accepted, so AUTH is out of turn
        return WIRE_RC_PROTOCOL_ERROR;
    default: // reserved type 0 and the packets only a server sends
        return c->protocol_level == 5 ? WIRE_RC_PROTOCOL_ERROR : WIRE_RC_MALFORMED;
    }
}

handled full_handle_disconnect(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    if (byte0 & 0x0F) return close_with_reason(c, WIRE_RC_MALFORMED);
    uint8_t reason = 0;
    if (c->protocol_level == 5) {
        wire_reader r = wire_reader_of({body, len});
        if (wire_left(r) > 0) reason = wire_u8(r);
        props_found props;
        if (wire_left(r) > 0) {
            if (const uint8_t rc = props_read(r, PROPS_DISCONNECT, &props))
                return close_with_reason(c, rc);
            if (wire_left(r) != 0) return close_with_reason(c, WIRE_RC_MALFORMED);
            if (props.has(WIRE_P_SESSION_EXPIRY)) {
                const uint32_t v = props.value[WIRE_P_SESSION_EXPIRY];
                // A connection that asked for no session may not ask for one now (MQTT-3.14.2-2).
                if (c->session_expiry_s == 0 && v != 0)
                    return close_with_reason(c, WIRE_RC_PROTOCOL_ERROR);
                c->session_expiry_s = v;
                if (c->session && c->session->attached_client == c)
                    session_expiry_set(c->session, true, v);
            }
        }
    } else if (len != 0) {
        return close_with_reason(c, WIRE_RC_MALFORMED);
    }
    // Reason 0x04 asks for the will to be published although the end is clean.
    if (reason != WIRE_RC_DISCONNECT_WITH_WILL) c->has_will = 0;
    c->closing = 1;
    c->close_reason = CLOSE_CLIENT_DISCONNECT;
    return handled::ok;
}

void full_notify_shutdown() {
    for (client *c = s_broker.clients; c; c = c->next)
        if (c->connected && !c->closing && c->sock >= 0 && c->protocol_level == 5) {
            send_disconnect(c, WIRE_RC_SERVER_SHUTTING_DOWN);
            client_flush(c);
        }
}
