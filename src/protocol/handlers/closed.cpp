// The packet engine's share of a connection's end (transport/engine.h):
// before the socket closes, what refers to the record goes (the identifier
// index, paced work, QoS 2 and alias state); after it closed, an armed will
// is published as the rules allow and the subscriptions go back to the
// session. Teardown (transport/teardown.cpp) calls both, in that order.
#include <cstdlib>

#include "core/core.h"
#include "protocol/codec/profile.h"
#include "protocol/full_mqtt.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/policy/authorize.h"
#include "protocol/protocol.h"
#include "protocol/state/shared_subs.h"
#include "protocol/state/topic_index.h"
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
    tindex_unfile(c->subs);
    shared_client_gone(c); // before the will: the group's other members get its messages
    // A will is published as its client's PUBLISH would be: only while the
    // publish rules allow it (they were asked at CONNECT, and may have
    // changed since). A delayed one is asked when its delay ends.
    if (c->has_will && c->will_topic && c->will_topic[0] &&
        !(profile_of(c).session_expiry && will_delay_hold(c, c->session)) &&
        authorize_publish(c, c->will_topic)) {
        // Live subscribers get the will with the retain bit clear.
        msg_props props;
        props.fwd = {c->will_props, c->will_props_len};
        props.expiry_s = c->will_expiry_s;
        props.has_expiry = c->will_has_expiry != 0;
        route_message(c->will_topic, c->will_payload, c->will_len, c->will_qos,
                      c->will_retain ? 1 : 0, 0, c->client_id,
                      c->will_props || c->will_has_expiry ? &props : nullptr);
    }
    free(c->will_payload);
    free(c->will_props);
    session *s = c->session;
    session_detach(c);
    if (s && profile_of(c).session_expiry) session_expiry_closed(s);
    subs_free(c->subs);
}
