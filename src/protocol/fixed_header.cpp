// Full MQTT: the fixed-header rules of packets from a connected client (the
// flags each packet type must carry, and the types a client may not send).
// Nothing here has state; the dispatch (framing.cpp) asks before a handler runs.
#include "core/core.h"
#include "protocol/full_mqtt.h"
#include "protocol/protocol.h"
#include "protocol/wire.h"
#include "transport/transport.h"

uint8_t full_check_header(const client *c, uint8_t byte0, size_t len) {
    const uint8_t type = wire_packet_type(byte0);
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
