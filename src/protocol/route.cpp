// The one road every message takes, whoever sent it (a client's PUBLISH, the
// host, a will): the history ring and log queue, the retained store, then the
// fan-out to live subscribers and detached sessions. Owns none of them.
#include "core/core.h"
#include "history/history.h"
#include "protocol/protocol.h"

void route_message(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                   int forward_retain, const char *client_label) {
    log_message(topic, payload, len, qos, retain, client_label);
    if (retain) set_retained_message(topic, payload, len, qos);
    dispatch_to_subscribers(topic, payload, len, qos, forward_retain);
}
