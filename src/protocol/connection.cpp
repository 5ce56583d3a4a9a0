// What the transport may know of the engine's half of a connection
// (transport/engine.h): who the connection is, for its events; and the
// server's DISCONNECT, which every folder of the engine may send.
#include "protocol/connection.h"

#include "core/utf8_fix.h"
#include "protocol/codec/wire.h"
#include "transport/engine.h"

conn_identity engine_identity(const client *c) {
    const mqtt_conn *m = mq(c);
    return {m->client_id, text_len(m->client_id, sizeof m->client_id), m->username,
            text_len(m->username, sizeof m->username), m->protocol_level};
}

void send_disconnect(client *c, uint8_t reason) {
    const uint8_t pkt[4] = {WIRE_DISCONNECT << 4, 0x02, reason, 0x00};
    client_send_packet(c, pkt, sizeof pkt);
}
