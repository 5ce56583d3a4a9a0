// The one road every message takes, whoever sent it (a client's PUBLISH, the
// host, a will): the history ring and log queue, the retained store, then the
// fan-out to live subscribers and detached sessions. Owns none of them.
#include "core/core.h"
#include "delivery/delivery.h"
#include "history/history.h"
#include "protocol/protocol.h"
#include "storage/log_queue.h"
#include "transport/transport.h"

// Absent texts are taken as empty; a payload may be absent only with length 0.
// Caller holds s_mutex.
void log_message(const char *topic, const uint8_t *payload, uint64_t len, int qos, int retain,
                 const char *client_label) {
    if (!payload) len = 0;
    const bool r = retain != 0;
    history_record(topic, payload, len, qos, r, client_label);
    log_queue_offer(topic, payload, len, qos, r, client_label, worker_on_this_thread());
}

void route_message(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                   int forward_retain, const char *client_label) {
    log_message(topic, payload, len, qos, retain, client_label);
    if (retain) set_retained_message(topic, payload, len, qos);
    dispatch_to_subscribers(topic, payload, len, qos, forward_retain);
    host_filters_route(topic, payload, len, qos, forward_retain);
}
