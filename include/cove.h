/* Cove: an embeddable MQTT broker. The public C interface of libcove.so.
 * Every function here is safe to call from any host thread. */
#ifndef COVE_H
#define COVE_H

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
/* One JSON object with a counter for every guard that closed or refused a
 * connection to protect the others. */
COVE_API const char *mqtt_get_health_json(void);

/* Guards. Seconds from accept to a complete CONNECT before a connection is
 * closed (default 10; 0 never closes it). Any time; -1 for a negative value. */
COVE_API int mqtt_set_connect_timeout(int seconds);

/* Protocol settings, only while stopped (-1 otherwise). Full MQTT (default
 * off: the version 1.4 behaviour) serves the MQTT 3.1, 3.1.1 and 5 standards;
 * the largest packet accepted is a Remaining Length of 1,024 to 268,435,455
 * bytes (default 1,048,576); the keep-alive cap (full mode, MQTT 5 clients)
 * is 0 to 65535 seconds, 0 for none. */
COVE_API int mqtt_set_full_mqtt(int on);
COVE_API int mqtt_set_max_packet_size(unsigned long bytes);
COVE_API int mqtt_set_max_keepalive(int seconds);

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
