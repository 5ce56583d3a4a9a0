// Connection teardown: closes the socket, publishes an armed will, hands the
// subscriptions to the persistent session and frees everything the record owns.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/authorize.h"
#include "protocol/events.h"
#include "protocol/full_mqtt.h"
#include "protocol/profile.h"
#include "protocol/protocol.h"
#include "protocol/shared_subs.h"
#include "protocol/topic_index.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

void clients_unlink(client *c) {
    if (c->bridge) return; // a bridge's link is never on the list
    if (c->prev) {
        if (c->prev->next == c) c->prev->next = c->next;
    } else if (s_broker.clients == c) {
        s_broker.clients = c->next;
    }
    if (c->next && c->next->prev == c) c->next->prev = c->prev;
    c->next = nullptr;
    c->prev = nullptr;
    COVE_ASSERT(!s_broker.clients || !s_broker.clients->prev);
}

void free_client(client *c) {
    if (!c) return;
    clients_unlink(c);
    event_disconnected(c);
    out_list_remove(c);
    worker_forget(c);
    big_rx_forget(c);
    timeouts_remove(c);
    client_index_remove(c);
    paced_release(c); // waiting deliveries and their references on retained records
    qos2_release(c);
    topic_alias_release(c);
    out_v5_release(c);
    if (c->sock >= 0) {
        // Last answers (a refusing CONNACK, a close frame) go out if the socket takes them.
        if (c->out_off < c->out_len) client_flush(c);
    }
    // A close the broker decided on lingers, so its last answers are read
    // even by a peer that is still sending (linger.cpp). A peer that closed,
    // failed, or ended with its own DISCONNECT has nothing more to read.
    if (c->sock >= 0 && !c->sock_dead && c->close_reason != CLOSE_CLIENT_DISCONNECT) linger_take(c);
    if (c->sock >= 0) {
        tls_detach(c);
        shutdown(c->sock, SHUT_RDWR);
        close(c->sock);
        c->sock = -1;
    }
    tls_detach(c); // a session whose socket a stop closed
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
    rx_buf_release(c);
    free(c->ws_frag_buf);
    free(c->ws_msg_buf);
    memcap_output(-(int64_t)(c->out_len - c->out_off)); // what the peer never took
    free(c->out_buf);
    ws_inflate_end(c);
    free(c->will_topic);
    s_worker.client_count--;
    COVE_ASSERT(s_worker.client_count >= 0);
    if (c->pooled)
        pool_client_put(c);
    else
        free(c);
}

void rx_buf_release(client *c) {
    if (c->rx_pooled)
        pool_rx_put(c->rx_buf);
    else
        free(c->rx_buf);
    c->rx_buf = nullptr;
    c->rx_pooled = 0;
}
