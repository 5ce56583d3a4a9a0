// PUBLISH and PUBACK from a connected client: history, retained store, fan-out
// and acknowledgement. Does not own the stores it feeds or the session queues.
#include <cstdlib>

#include "core/core.h"
#include "history/history.h"
#include "protocol/protocol.h"
#include "transport/transport.h"

// Returns 1 when the packet was handled or ignored as malformed, -1 when the
// connection must close (QoS 2). The payload is not copied here: it points
// into the receive buffer, and every consumer copies what it keeps.
int handle_publish(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    s_total_received++;
    const int qos = (byte0 >> 1) & 3;
    const int retain = byte0 & 1;
    const bool level5 = c->protocol_level == 5;

    if (qos == 2) {
        set_last_error("QoS 2 not supported; closing connection");
        if (level5) {
            const uint8_t disconnect[4] = {0xE0, 0x02, 0x9B, 0x00};  // QoS not supported
            client_send_packet(c, disconnect, sizeof disconnect);
        }
        c->closing = 1;
        return -1;
    }
    if (len < 2) return 1;
    const size_t tlen = ((size_t)body[0] << 8) | body[1];
    if (tlen + 2 > len) return 1;
    char topic[TOPIC_CAP];
    copy_text_n(topic, sizeof topic, body + 2, tlen);
    size_t p = 2 + tlen;

    // QoS 3 is read like QoS 1 (an identifier follows) but never acknowledged.
    uint8_t pid[2] = {0, 0};
    if (qos > 0) {
        if (tlen + 4 > len) return 1;
        pid[0] = body[p];
        pid[1] = body[p + 1];
        p += 2;
    }
    if (level5 && p < len) {
        // Properties are skipped unread; an undecodable length is taken as absent.
        uint32_t plen;
        size_t used;
        if (mqtt_decode_varlen(body + p, len - p, &plen, &used) == 0) p += used + plen;
    }
    const uint8_t *payload = p < len ? body + p : nullptr;
    const size_t payload_len = p < len ? len - p : 0;

    log_message(topic, payload, payload_len, qos, retain, c->client_id);
    if (retain) set_retained_message(topic, payload, payload_len, qos);
    // Forwarded client messages always leave with the retain flag clear.
    dispatch_to_subscribers(topic, payload, payload_len, qos, 0);
    if (qos == 1) {
        const uint8_t puback[4] = {0x40, 0x02, pid[0], pid[1]};
        client_send_packet(c, puback, sizeof puback);
    }
    return 1;
}

// Removes the acknowledged message from the persistent session's queue.
// PUBACKs of connections without a session are ignored: their QoS 1
// deliveries are not kept.
int handle_puback(client *c, const uint8_t *body, size_t len) {
    session *s = c->session;
    if (!s || len < 2) return 1;
    s_fs_dirty_sess = 1;
    const uint16_t pid = (uint16_t)((body[0] << 8) | body[1]);
    if (pid == 0) return 1;
    queued_msg *prev = nullptr;
    for (queued_msg *m = s->queue_head; m; prev = m, m = m->next) {
        if (m->packet_id != pid) continue;
        session_queue_remove(s, prev, m);
        break;
    }
    return 1;
}
