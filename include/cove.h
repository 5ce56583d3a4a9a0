/* Cove: an embeddable MQTT broker. The public C interface of libcove.so.
 * Every function here is safe to call from any host thread. */
#ifndef COVE_H
#define COVE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(COVE_BUILDING)
#define COVE_API __attribute__((visibility("default")))
#else
#define COVE_API
#endif

/* Lifecycle. Functions that can fail return 0 on success and -1 on failure,
 * leaving a one-line message that mqtt_last_error() returns. */
COVE_API int mqtt_broker_start(int tcp_port, int ws_port, const char *auth_json);
COVE_API int mqtt_broker_stop(void);
COVE_API int mqtt_broker_status(void);
COVE_API const char *mqtt_version(void);
COVE_API const char *mqtt_last_error(void);

/* Host traffic and state. */
COVE_API int mqtt_publish(const char *topic, const char *payload, int qos, int retain);
COVE_API int mqtt_reset_state(void);

/* Reports: library-owned JSON texts, valid until the next call of the same function. */
COVE_API const char *mqtt_get_stats_json(void);
COVE_API const char *mqtt_get_topics_json(void);
COVE_API const char *mqtt_poll_messages_json(int max_messages);
COVE_API const char *mqtt_get_storage_status_json(void);
/* JSON array, one object per connected client, oldest first: client_id,
 * username, peer, peer_port, listener, protocol_level, keepalive,
 * connected_since, subscriptions [{filter, qos}], bytes_in, bytes_out,
 * messages_in, messages_out, queued_bytes, inflight, session_queue. */
COVE_API const char *mqtt_get_clients_json(void);
/* The counters and gauges of the broker in the Prometheus text exposition
 * format (cove_ names, with HELP and TYPE lines). */
COVE_API const char *mqtt_get_metrics_text(void);
/* One JSON object with a counter for every guard that closed or refused a
 * connection to protect the others. */
COVE_API const char *mqtt_get_health_json(void);

/* Host subscriptions and events. Callbacks run on one delivery thread of the
 * library (never on the broker's worker), in the order their messages were
 * published; a callback may call any function here except mqtt_broker_stop.
 * Each subscription has a bounded queue (mqtt_set_host_queue_limit, default
 * 1000 messages); what a slow callback cannot take is counted as dropped.
 * The thread runs while the broker runs; a stop delivers what is queued first.
 * properties_json is NULL when the message has no MQTT 5 properties. */
typedef void (*mqtt_message_fn)(void *ctx, const char *topic, const void *payload, size_t len,
                                int qos, int retain, const char *properties_json);
typedef void (*mqtt_event_fn)(void *ctx, const char *event_json);
/* Subscribes the host to a filter (wildcards as for clients; QoS 2 is served
 * as 1). Retained messages that match are delivered first. Returns an id >= 1, or -1. */
COVE_API int mqtt_host_subscribe(const char *filter, int qos, mqtt_message_fn fn, void *ctx);
/* Ends a subscription and discards what is queued for it. When it returns the
 * callback is not running (unless called from that callback) and is not called again. */
COVE_API int mqtt_host_unsubscribe(int id);
/* Messages dropped for subscription id (0: all subscriptions, ever); -1 for an unknown id. */
COVE_API long long mqtt_host_dropped(int id);
/* Queue bound per host subscription and for the event callback; -1 below 1. */
COVE_API int mqtt_set_host_queue_limit(int messages);
/* One JSON object per event: connected, refused, disconnected (with a reason),
 * subscribed, unsubscribed. NULL turns events off. Always 0. */
COVE_API int mqtt_set_event_callback(mqtt_event_fn fn, void *ctx);

/* Guards. Seconds from accept to a complete CONNECT before a connection is
 * closed (default 10; 0 never closes it). Any time; -1 for a negative value. */
COVE_API int mqtt_set_connect_timeout(int seconds);

/* $SYS topics: every `seconds` the broker publishes its statistics as
 * retained messages under $SYS/broker/ (version, uptime, clients/connected,
 * messages/received, load/messages/received/1min, ...). Default 0: none. Any
 * time; -1 for a negative value. */
COVE_API int mqtt_set_sys_interval(int seconds);

/* Storage settings. */
COVE_API int mqtt_set_storage_dir(const char *dir);
COVE_API int mqtt_set_persistence_enabled(int enabled);
COVE_API int mqtt_set_log_enabled(int enabled);
COVE_API int mqtt_set_log_limits(int retention_days, int max_total_mb, int max_file_mb);
COVE_API int mqtt_storage_flush(void);
COVE_API int mqtt_debug_set_clock_offset(long long offset_seconds);

/* Built-in self-check against a broker listening on 127.0.0.1. */
COVE_API int run_v110_regressions(int tcp_port);
COVE_API int regressions_failed(void);
COVE_API void regressions_summary(void);

#ifdef __cplusplus
}
#endif
#endif
