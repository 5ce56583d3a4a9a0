// What the transport may know of the engine's half of a connection
// (transport/engine.h): who the connection is, for its events.
#include "protocol/connection.h"

#include "core/utf8_fix.h"
#include "transport/engine.h"

conn_identity engine_identity(const client *c) {
    const mqtt_conn *m = mq(c);
    return {m->client_id, text_len(m->client_id, sizeof m->client_id), m->username,
            text_len(m->username, sizeof m->username), m->protocol_level};
}
