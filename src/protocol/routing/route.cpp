// The one road every message takes, whoever sent it (a client's PUBLISH, the
// host, a will): the history ring and log queue, the retained store, then the
// fan-out to live subscribers and detached sessions. Owns none of them. The
// message's body is made once, by the ring, and shared by reference with the
// retained store and the session queues. The daily log queue keeps a copy of
// its own: it is drained by the storage thread in its own item format and
// bounded by its own limits, and a reference held there would keep bodies
// alive behind a slow disk.
#include "core/body.h"
#include "core/core.h"
#include "delivery/delivery.h"
#include "protocol/outlets.h"
#include "protocol/routing/routing.h"
#include "protocol/state/history.h"
#include "protocol/state/retained.h"
#include "transport/transport.h"

// Absent texts are taken as empty; a payload may be absent only with length 0.
// Caller holds s_mutex.
msg_body *log_message(const char *topic, const uint8_t *payload, uint64_t len, int qos, int retain,
                      const char *client_label) {
    if (!payload) len = 0;
    const bool r = retain != 0;
    msg_body *b = history_record(topic, payload, len, qos, r, client_label);
    log_queue_offer(topic, payload, len, qos, r, client_label, worker_on_this_thread());
    return b;
}

void route_message(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                   int forward_retain, const char *client_label, const msg_props *props) {
    if (!payload) len = 0;
    msg_body *b = log_message(topic, payload, len, qos, retain, client_label);
    // A message with MQTT 5 properties gets a body of its own that carries
    // them, shared by the retained store and the queues; the ring keeps its
    // plain one. Without memory for it the message goes on without them.
    msg_body *with_props = nullptr;
    if (props && (!props->fwd.empty() || props->has_expiry)) {
        const int64_t expiry =
            props->has_expiry ? wall_clock_ms() + (int64_t)props->expiry_s * 1000 : 0;
        with_props =
            body_new_props(topic, payload, len, props->fwd.data(), props->fwd.size(), expiry);
        if (with_props) b = with_props; // the ring's body is not the caller's to release
    }
    if (retain) {
        // Without a body (no memory) the retained store tries a copy of its own.
        if (b || len == 0)
            retained_set_body(topic, len ? b : nullptr, qos);
        else
            set_retained_message(topic, payload, len, qos);
    }
    // Live deliveries send the payload from where it is; the queues share b.
    dispatch_to_subscribers(topic, payload, len, qos, forward_retain, b,
                            props ? props->from : nullptr, retain);
    if (host_filters_count()) host_filters_route(topic, payload, len, qos, forward_retain);
    bridge_route(topic, b, payload, len, qos, retain);
    if (with_props) body_release(with_props);
}
