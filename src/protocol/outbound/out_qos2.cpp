// The outbound half of QoS 2 for deliveries no session queue holds (a
// connection without a session, a retained message): their identifiers are
// tracked in the connection until PUBCOMP (qos2.cpp handles the answers), and
// PUBREL goes out again for one whose PUBREC came. Under s_mutex.
#include "core/core.h"
#include "protocol/codec/wire.h"
#include "protocol/conn_send.h"
#include "protocol/connection.h"
#include "protocol/outbound/outbound.h"
#include "protocol/state/qos2_ids.h"

uint16_t qos2_out_track(client *c) {
    // Identifiers still in flight on this connection are skipped; at most
    // every identifier is tried once.
    for (int tries = 0; tries < 65535; tries++) {
        const uint16_t id = next_packet_id();
        if (qos2_ids_has(mq(c)->q2_rec, id) || qos2_ids_has(mq(c)->q2_comp, id)) continue;
        return qos2_ids_add(&mq(c)->q2_rec, id) ? id : 0;
    }
    return 0;
}

void qos2_send_pubrel(client *c, uint16_t pid) {
    const uint8_t pkt[4] = {(WIRE_PUBREL << 4) | 0x02, 0x02, (uint8_t)(pid >> 8),
                            (uint8_t)(pid & 0xFF)};
    conn_send(c, pkt, sizeof pkt);
}
