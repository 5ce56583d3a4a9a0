// C API: host subscriptions, the event callback and the bound of their
// delivery queues. Thin entry points over delivery/ (the thread and queues)
// and the host filter index.
#include <cstring>
#include <memory>

#include "core/core.h"
#include "cove.h"
#include "delivery/delivery.h"
#include "protocol/codec/topics.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "reports/reports.h"
#include "transport/transport.h"

extern "C" COVE_API int mqtt_host_subscribe(const char *filter, int qos, mqtt_message_fn fn,
                                            void *ctx) {
    if (!filter || !filter[0] || strlen(filter) >= TOPIC_CAP || !subs_filter_valid(filter)) {
        set_last_error("mqtt_host_subscribe: invalid filter");
        return -1;
    }
    if (!fn || qos < 0 || qos > 2) {
        set_last_error("mqtt_host_subscribe: needs a callback and a QoS of 0, 1 or 2");
        return -1;
    }
    const int granted = qos >= 1 ? 1 : 0; // as for clients: QoS 2 is served as 1
    broker_lock lock;
    const int id = delivery_register(fn, ctx);
    if (id < 0) {
        set_last_error("mqtt_host_subscribe: no subscription ids left");
        return -1;
    }
    // Retained messages go first, newest first as for clients; both this and
    // every later publish hold s_mutex, so none can come in between.
    for (retained_msg *r = s_broker.retained; r; r = r->next) {
        if (!topic_matches(filter, r->topic)) continue;
        auto body = std::make_shared<host_body>();
        body->topic = r->topic;
        body->payload.assign((const char *)r->body->data, r->body->len);
        body->qos = r->qos;
        delivery_offer(id, body, r->qos < granted ? r->qos : granted, 1);
    }
    sys_topics_offer_retained(id, filter);
    host_filters_add(id, filter, granted);
    return id;
}

extern "C" COVE_API int mqtt_host_unsubscribe(int id) {
    {
        broker_lock lock;
        host_filters_remove(id);
        if (!delivery_unregister(id)) {
            set_last_error("mqtt_host_unsubscribe: no subscription %d", id);
            return -1;
        }
    }
    // Once this returns the callback is not running and will not be called
    // again, so the host may free its context (not when called from a callback).
    delivery_wait_idle(id);
    return 0;
}

extern "C" COVE_API long long mqtt_host_dropped(int id) {
    const long long n = delivery_dropped(id);
    if (n < 0) set_last_error("mqtt_host_dropped: no subscription %d", id);
    return n;
}

extern "C" COVE_API int mqtt_set_host_queue_limit(int messages) {
    if (messages < 1) {
        set_last_error("mqtt_set_host_queue_limit: at least 1 message");
        return -1;
    }
    delivery_set_queue_limit(messages);
    return 0;
}

extern "C" COVE_API int mqtt_set_event_callback(mqtt_event_fn fn, void *ctx) {
    delivery_set_event_fn(fn, ctx);
    delivery_wait_idle(0); // the previous callback has returned
    return 0;
}
