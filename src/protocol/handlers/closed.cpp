// The packet engine's share of a connection's end (transport/engine.h):
// before the socket closes, what refers to the record goes (the identifier
// index, paced work, QoS 2 and alias state); after it closed, an armed will
// is published as the rules allow and the subscriptions go back to the
// session. Teardown (transport/teardown.cpp) calls both, in that order. Also
// what the worker's deadlines ask of the engine (engine_connect_expired,
// engine_keepalive_expired).
#include <cstdlib>

#include "core/core.h"
#include "protocol/codec/profile.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/outbound/outbound.h"
#include "protocol/policy/authorize.h"
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "protocol/state/topic_index.h"
#include "protocol/state/will_delay.h"
#include "transport/engine.h"
#include "transport/transport.h"

void engine_release(client *c) {
    client_index_remove(c);
    paced_release(c); // waiting deliveries and their references on retained records
    qos2_release(c);
    topic_alias_release(c);
    out_v5_release(c);
    held_acks_forget(c);
}

void engine_closed(client *c) {
    // Unlinked already, so a fan-out (its own will's) must no longer find it;
    // handing the list to the session below files it again under the session.
    tindex_unfile(mq(c)->subs);
    shared_client_gone(c); // before the will: the group's other members get its messages
    // A will is published as its client's PUBLISH would be: only while the
    // publish rules allow it (they were asked at CONNECT, and may have
    // changed since). A delayed one is asked when its delay ends.
    if (mq(c)->has_will && mq(c)->will_topic && mq(c)->will_topic[0] &&
        !(profile_of(c).session_expiry && will_delay_hold(c, mq(c)->session)) &&
        authorize_publish(c, mq(c)->will_topic)) {
        // Live subscribers get the will with the retain bit clear.
        msg_props props;
        props.fwd = {mq(c)->will_props, mq(c)->will_props_len};
        props.expiry_s = mq(c)->will_expiry_s;
        props.has_expiry = mq(c)->will_has_expiry != 0;
        route_message(mq(c)->will_topic, mq(c)->will_payload, mq(c)->will_len, mq(c)->will_qos,
                      mq(c)->will_retain ? 1 : 0, 0, mq(c)->client_id,
                      mq(c)->will_props || mq(c)->will_has_expiry ? &props : nullptr);
    }
    free(mq(c)->will_topic);
    free(mq(c)->will_payload);
    free(mq(c)->will_props);
    session *s = mq(c)->session;
    session_detach(c);
    if (s && profile_of(c).session_expiry) session_expiry_closed(s);
    subs_free(mq(c)->subs);
}

void engine_connect_expired(client *c) {
    mq(c)->has_will = 0;
}

void engine_keepalive_expired(client *c) {
    if (profile_of(c).reason_codes && mq(c)->protocol_level == 5)
        send_disconnect(c, WIRE_RC_KEEPALIVE_TIMEOUT);
}
