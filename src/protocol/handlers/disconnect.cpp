// Full MQTT: the client's DISCONNECT (MQTT 5 reason code, Session Expiry
// Interval, the will on reason 0x04) and the server's DISCONNECT when the
// broker stops.
// Every function here needs s_mutex held.
#include "core/core.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/transport.h"

handled full_handle_disconnect(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    if (byte0 & 0x0F) return close_with_reason(c, WIRE_RC_MALFORMED);
    uint8_t reason = 0;
    if (mq(c)->protocol_level == 5) {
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
                if (mq(c)->session_expiry_s == 0 && v != 0)
                    return close_with_reason(c, WIRE_RC_PROTOCOL_ERROR);
                mq(c)->session_expiry_s = v;
                if (mq(c)->session && mq(c)->session->attached_client == c)
                    session_expiry_set(mq(c)->session, true, v);
            }
        }
    } else if (len != 0) {
        return close_with_reason(c, WIRE_RC_MALFORMED);
    }
    // Reason 0x04 asks for the will to be published although the end is clean.
    if (reason != WIRE_RC_DISCONNECT_WITH_WILL) mq(c)->has_will = 0;
    c->closing = 1;
    c->close_reason = CLOSE_CLIENT_DISCONNECT;
    return handled::ok;
}

void full_notify_shutdown() {
    for (client *c = s_broker.clients; c; c = c->next)
        if (c->connected && !c->closing && c->sock >= 0 && mq(c)->protocol_level == 5) {
            send_disconnect(c, WIRE_RC_SERVER_SHUTTING_DOWN);
            client_flush(c);
        }
}
