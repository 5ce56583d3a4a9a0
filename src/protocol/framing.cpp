// Packet framing and dispatch: cuts one MQTT control packet off a connection's
// buffer, enforces the size limit and routes it by type and connection phase.
#include "core/core.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

int mqtt_decode_varlen(const uint8_t *p, size_t avail, uint32_t *value, size_t *used) {
    uint32_t v = 0, mul = 1;
    for (size_t i = 0; i < avail && i < 4; i++) {
        v += (uint32_t)(p[i] & 127) * mul;
        if (!(p[i] & 128)) {
            *value = v;
            *used = i + 1;
            return 0;
        }
        if (i == 3) return -2;
        mul *= 128;
    }
    return -1;
}

int process_single_mqtt_packet(client *c, const uint8_t *data, size_t len, size_t *consumed) {
    if (len < 2) return 0;
    // Remaining Length: up to four bytes after the type byte.
    uint32_t rl = 0, mul = 1;
    size_t hdr = 0;
    for (size_t i = 1;; i++) {
        if (i >= len) return 0;  // the length continues beyond the bytes we have
        rl += (uint32_t)(data[i] & 127) * mul;
        if (!(data[i] & 128)) {
            hdr = i + 1;
            break;
        }
        if (i == 4) {
            c->closing = 1;
            return -1;
        }
        mul *= 128;
    }
    if (rl > MAX_PAYLOAD_LEN) {
        set_last_error("Remaining Length exceeds MAX_PAYLOAD_LEN");
        s_health.too_large++;
        c->closing = 1;
        return -1;
    }
    if (len - hdr < rl) return 0;
    *consumed = hdr + rl;
    const uint8_t *body = data + hdr;
    uint8_t type = data[0] >> 4;

    if (!c->connected) {
        if (type != 1) {
            c->closing = 1;
            return -1;
        }
        return handle_connect(c, body, rl);
    }
    switch (type) {
    case 1:  // a second CONNECT
        c->closing = 1;
        return -1;
    case 3:
        return handle_publish(c, data[0], body, rl);
    case 4:
        return handle_puback(c, body, rl);
    case 6:
        if (rl >= 2) {
            const uint8_t pubcomp[4] = {0x70, 0x02, body[0], body[1]};
            client_send_packet(c, pubcomp, sizeof pubcomp);
        }
        return 1;
    case 8:
        return handle_subscribe(c, body, rl);
    case 10:
        return handle_unsubscribe(c, body, rl);
    case 12: {
        const uint8_t pingresp[2] = {0xD0, 0x00};
        client_send_packet(c, pingresp, sizeof pingresp);
        return 1;
    }
    case 14:
        c->has_will = 0;
        c->closing = 1;
        return 1;
    default:  // 0, 2, 5, 7, 9, 11, 13, 15: consumed silently
        return 1;
    }
}
