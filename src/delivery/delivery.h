// Deliveries to the host: the one delivery thread of the library, its FIFO
// of host-subscription messages and events, the per-subscription bounds and
// drop counters, and the host filter index the router consults.
//
// Locks: the queue and the subscription table are guarded by d_mutex (inside
// delivery.cpp), always taken after s_mutex when both are held. Callbacks run
// on the delivery thread with neither lock held, so they may call any mqtt_*
// function except mqtt_broker_stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using host_msg_fn = void (*)(void *ctx, const char *topic, const void *payload, size_t len, int qos,
                             int retain, const char *properties_json);
using host_event_fn = void (*)(void *ctx, const char *event_json);

// A message body shared by every host subscription it is queued for.
struct host_body {
    std::string topic;
    std::string payload;
    int qos;
};

constexpr int DEFAULT_HOST_QUEUE_LIMIT = 1000;

// Queue bound per host subscription (and for the event callback); more is dropped.
void delivery_set_queue_limit(int limit);
int delivery_queue_limit();

// A new subscription id (>= 1) for fn/ctx, -1 when ids ran out.
int delivery_register(host_msg_fn fn, void *ctx);
// Forgets the subscription and what is queued for it. False when unknown.
bool delivery_unregister(int id);
// Waits until no callback of subscription id (or of the event callback, id 0)
// is running; returns at once on the delivery thread itself.
void delivery_wait_idle(int id);
// Queues one message for subscription id, or counts it dropped when its queue is full.
void delivery_offer(int id, const std::shared_ptr<const host_body> &body, int qos, int retain);
// Dropped messages of subscription id (all subscriptions, ever, for 0); -1 when unknown.
long long delivery_dropped(int id);

// The event callback (null turns events off) and the queueing of one event text.
void delivery_set_event_fn(host_event_fn fn, void *ctx);
bool delivery_events_on(); // read without a lock
void delivery_offer_event(std::string text);
long long delivery_events_dropped();

// The thread runs while the broker runs. Stop delivers what is queued, then joins.
void delivery_start();
void delivery_stop();
bool delivery_on_this_thread();

// Host filter index (host_filters.cpp), under s_mutex: filters filed by
// level, so a publish visits only what can match.
void host_filters_add(int id, const char *filter, int qos);
void host_filters_remove(int id);
// Queues the message for every host subscription whose filter matches topic.
void host_filters_route(const char *topic, const uint8_t *payload, size_t len, int qos, int retain);
size_t host_filters_count();
