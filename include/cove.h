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
/* The same with a payload of len bytes that may hold NUL bytes (payload may
 * be null when len is 0; with retain an empty payload clears the topic's
 * retained message). -1 for an invalid topic (wildcards too), a qos outside 0 to 2 or a
 * payload no PUBLISH can carry. */
COVE_API int mqtt_publish_bytes(const char *topic, const void *payload, size_t len, int qos,
                                int retain);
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
 * connection to protect the others, then "listeners": every listener of the
 * running broker (or of the last start) with its transport, address, port,
 * TLS, whether it listens and why it could not open. */
COVE_API const char *mqtt_get_health_json(void);

/* Administration, from any thread. mqtt_disconnect_client ends the live
 * connection of that client identifier (an MQTT 5 client first gets DISCONNECT
 * with reason 0x98, Administrative action); the end is not a clean one, so
 * the client's will is published. mqtt_remove_session drops the stored
 * session of a client that is not connected (its subscriptions and queued
 * messages; a waiting will is published). mqtt_delete_retained removes the
 * retained message stored under exactly that topic, delivering nothing.
 * Each returns 0, or -1 with the reason (unknown client, session online, no
 * such message) in mqtt_last_error(). */
COVE_API int mqtt_disconnect_client(const char *client_id);
COVE_API int mqtt_remove_session(const char *client_id);
COVE_API int mqtt_delete_retained(const char *topic);
/* Reports, library-owned JSON texts valid until the next call of the same
 * function. An identifier, filter, topic or payload that is not valid UTF-8
 * text is given as NAME_b64 (Base64) instead of NAME.
 * Sessions, oldest first (100,000 at most): client_id, online,
 * subscriptions (a count), queued, queued_bytes, inflight, last_seen,
 * expiry (the Session Expiry Interval, null: kept until evicted) and
 * expires_in (seconds left while offline, else null).
 * Subscriptions (100,000 at most), of live connections then of offline
 * sessions: client_id, online, filter, qos, no_local, retain_as_published,
 * retain_handling, subscription_id (0: none), shared.
 * Retained messages matching filter (null or "": "#"), sorted by topic, the
 * first `limit` (0: 100, at most 1000; a page also ends after 4 MiB of
 * payload) of those after the topic `after` (null or "": from the start):
 * {"filter", "messages":[{topic, qos, updated, payload_len, payload}],
 *  "next": the `after` of the following page or null, "remaining": matches
 * from this page on}. NULL, with the reason in mqtt_last_error(), for a
 * malformed filter or limit. */
COVE_API const char *mqtt_get_sessions_json(void);
COVE_API const char *mqtt_get_subscriptions_json(void);
COVE_API const char *mqtt_get_retained_json(const char *filter, int limit, const char *after);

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
 * subscribed, unsubscribed, acl_denied (action, topic), tls_failed (reason),
 * bridge_connected and bridge_lost (name, remote, reason), memory_cap (state
 * "acting" or "relieved", limit, used). NULL turns events off. Always 0. */
COVE_API int mqtt_set_event_callback(mqtt_event_fn fn, void *ctx);

/* Listeners, set while the broker is stopped; they apply from the next start.
 * mqtt_add_listener adds one beside the two that mqtt_broker_start opens:
 *   {"transport":"tcp"|"ws","address":"127.0.0.1"|"::1"|"0.0.0.0"|"::",
 *    "port":8883,"tls":{"cert":FILE,"key":FILE,"ca":FILE,"require_client_cert":false},
 *    "proxy_protocol":false}
 * ("transport" defaults to "tcp", "address" to every IPv4 interface; "tls" is
 * optional, TLS 1.2 and 1.3; with "ca" client certificates are verified;
 * "proxy_protocol" true: each connection starts with a PROXY header, v1 or
 * v2, whose source is then the client's address; without one it is closed).
 * An added listener that cannot open fails the start with a message naming
 * it and the reason. mqtt_clear_listeners removes every added listener.
 * mqtt_set_bind_address chooses the numeric IPv4 or IPv6 address of the two
 * classic listeners (null or "" : every IPv4 interface, the default).
 * mqtt_set_tcp_listener(0) keeps the start from opening the classic TCP
 * listener (default 1: it opens), so that, say, only TLS listeners serve;
 * a start that would then open no listener at all fails. */
COVE_API int mqtt_add_listener(const char *json);
COVE_API int mqtt_clear_listeners(void);
COVE_API int mqtt_set_bind_address(const char *addr);
COVE_API int mqtt_set_tcp_listener(int on);

/* Credentials and access rules beside auth_json, read at every start (set
 * while stopped; null clears). A password file holds "user:$7$..." lines
 * (PBKDF2-SHA512); an ACL file holds "user NAME", "topic [read|write|
 * readwrite|deny] FILTER" and "pattern [...] FILTER" lines with %u and %c.
 * A file that cannot be read or holds a malformed line fails the start. */
COVE_API int mqtt_set_password_file(const char *path);
COVE_API int mqtt_set_acl_file(const char *path);
/* Reloads, while the broker runs, the credentials and access rules: the
 * password and ACL files set, and the credentials JSON of the last start
 * (mqtt_reload_security) or the one given (mqtt_reload_security_json; null
 * or "" for none, kept for later reloads); and the certificates, keys and
 * CA files of the TLS listeners, for connections accepted from then on.
 * Everything is read and checked first and replaces the old at once only
 * when all of it is valid: otherwise -1, the reason in mqtt_last_error(),
 * and the old rules stay in force. After a reload every publish, subscribe
 * and delivery, of the connections and sessions already there too, is
 * decided by the new rules, and a connection whose user name the new
 * credentials no longer hold (removed from the password file or JSON; for
 * clients without a user name, the anonymous entry removed) is closed: MQTT 5
 * clients get DISCONNECT 0x87 (not authorized), the event reason is
 * "not_authorized" and a will goes as on any close by the broker. A changed
 * password leaves a connection that logged in with the old one (the broker
 * keeps no password). Under an auth callback no connection is closed.
 * -1 while stopped (a start reads them anyway). */
COVE_API int mqtt_reload_security(void);
COVE_API int mqtt_reload_security_json(const char *auth_json);
/* Writes the "$7$" hash of a NUL-terminated password (random salt) into out;
 * out_cap of 256 is always enough. */
COVE_API int mqtt_hash_password(const char *password, char *out, int out_cap);

/* For a host's own front end: 1 when the NUL-terminated password gives the
 * "$7$" hash, 0 when not, -1 for a malformed hash. mqtt_acl_check decides as
 * the broker would for a client of that user name ("" or null: anonymous)
 * and identifier: access MQTT_ACL_SUBSCRIBE (topic is a filter),
 * MQTT_ACL_PUBLISH or MQTT_ACL_READ; 1 allowed, 0 denied, -1 bad arguments. */
COVE_API int mqtt_check_password(const char *hash, const char *password);
COVE_API int mqtt_acl_check(const char *username, const char *client_id, const char *topic,
                            int access);

/* Host hooks, set at any time (null restores the JSON rules). Both run on
 * the broker's worker thread while it holds its lock: they must return
 * quickly, must not block and must not call any mqtt_* function.
 * The auth hook decides every CONNECT: nonzero accepts. The password is
 * password_len bytes (0 when none was sent), not NUL-terminated;
 * peer_address is numeric; cert_subject is the verified TLS client
 * certificate's subject or "". */
typedef int (*mqtt_auth_callback)(void *ctx, const char *username, const unsigned char *password,
                                  int password_len, const char *client_id, const char *peer_address,
                                  const char *cert_subject);
COVE_API int mqtt_set_auth_callback(mqtt_auth_callback fn, void *ctx);
/* The ACL hook decides subscriptions (topic is the filter), publications and
 * deliveries of retained and queued messages: nonzero allows. */
#define MQTT_ACL_SUBSCRIBE 1
#define MQTT_ACL_PUBLISH 2
#define MQTT_ACL_READ 4
typedef int (*mqtt_acl_callback)(void *ctx, const char *client_id, const char *username,
                                 const char *topic, int access);
COVE_API int mqtt_set_acl_callback(mqtt_acl_callback fn, void *ctx);

/* Guards. Seconds from accept to a complete CONNECT before a connection is
 * closed (default 10; 0 never closes it). Any time; -1 for a negative value. */
COVE_API int mqtt_set_connect_timeout(int seconds);
/* Connections held at once (default 1020): a new connection beyond it is
 * accepted and closed at once, counted in the health report's refused_full;
 * sockets still closing gracefully count too (the oldest gives way). At most
 * the process's descriptor limit (RLIMIT_NOFILE, soft); the host leaves room
 * below it for its own files. Any time: a lower limit closes nothing, it
 * holds new connections out until fewer are held. Once set, the health report
 * ends with "connections" and "max_connections". -1 with mqtt_last_error()
 * naming the limit for a value below 1 or above the descriptor limit. */
COVE_API int mqtt_set_max_connections(int n);
/* Worker threads of the next start, 1 to 64 (default 1: one event loop
 * serves every connection). With more, connections are handed out in turn
 * to that many event loops, each on a thread of its own; the health report,
 * the metrics and $SYS then carry per-loop figures. Only while stopped; -1
 * with mqtt_last_error() for a count outside 1..64 or while running. */
COVE_API int mqtt_set_worker_threads(int n);
/* Subscriptions one connection may hold (default 10000; 0: no cap). A filter
 * beyond it gets SUBACK 0x80 (0x97 for MQTT 5). Any time; -1 for a negative value. */
COVE_API int mqtt_set_max_subscriptions(int per_connection);
/* Broker-wide cap on the bytes held for clients: unsent output of every
 * connection plus the messages in the retained store and session queues
 * (a message shared by several counts once). Default 0: no cap; otherwise at
 * least 1 MiB (-1 below). Beyond it QoS 0 deliveries to connections with more
 * than 64 KiB unsent are refused, retained stores that would add bytes are
 * refused (the message is still delivered; the topic's older one goes too),
 * and session queues drop their oldest messages; each is counted in the
 * health report (memory_* members after "listeners", present once a cap
 * is set) and the first of each episode sets mqtt_last_error() as a
 * warning. Any time. */
COVE_API int mqtt_set_memory_limit(unsigned long long bytes);

/* $SYS topics: every `seconds` the broker publishes its statistics as
 * retained messages under $SYS/broker/ (version, uptime, clients/connected,
 * messages/received, load/messages/received/1min, ...). Default 0: none. Any
 * time; -1 for a negative value. */
COVE_API int mqtt_set_sys_interval(int seconds);

/* Protocol settings, only while stopped (-1 otherwise). Full MQTT (default
 * off: the version 1.4 behaviour) serves the MQTT 3.1, 3.1.1 and 5 standards;
 * the largest packet accepted is a Remaining Length of 1,024 to 268,435,455
 * bytes (default 1,048,576); the keep-alive cap (full mode, MQTT 5 clients)
 * is 0 to 65535 seconds, 0 for none; the Topic Alias Maximum (full mode,
 * MQTT 5 clients: how many topic aliases each connection may set) is 0 to
 * 65535, default 10, 0 for none. */
COVE_API int mqtt_set_full_mqtt(int on);
COVE_API int mqtt_set_max_packet_size(unsigned long bytes);
COVE_API int mqtt_set_max_keepalive(int seconds);
COVE_API int mqtt_set_topic_alias_maximum(int n);

/* Bridges to remote brokers, set while the broker is stopped (-1 otherwise).
 * mqtt_add_bridge takes one bridge object or an array of them:
 *   {"name":"cloud","address":"hub.example","port":8883,"protocol":"5"|"3.1.1",
 *    "client_id":"edge-1","username":"u","password":"p","keepalive":60,
 *    "clean_start":false,"session_expiry":3600,"bridge_flag":false,
 *    "tls":{"ca":FILE,"cert":FILE,"key":FILE,"server_name":"hub.example","verify":true},
 *    "topics":[{"filter":"sensors/#","direction":"out"|"in"|"both","qos":1,
 *               "local_prefix":"","remote_prefix":"site1/"}],
 *    "reconnect_min_ms":500,"reconnect_max_ms":60000,
 *    "queue_max_messages":100000,"queue_max_mb":64}
 * A bad description is refused whole, the message naming the bridge and the
 * field; names are letters, digits, '-' and '_' (at most 64). The queue of
 * messages waiting for the remote is kept in bridge-NAME.json in the storage
 * directory. mqtt_get_bridges_json: a JSON array, one object per bridge:
 * name, state (connecting, connected, waiting), remote, protocol, tls, since,
 * last_error, queued, queued_bytes, inflight, sent, received, dropped,
 * reconnects. Library-owned, valid until the next call. */
COVE_API int mqtt_add_bridge(const char *json);
COVE_API int mqtt_clear_bridges(void);
COVE_API const char *mqtt_get_bridges_json(void);

/* Storage settings. */
COVE_API int mqtt_set_storage_dir(const char *dir);
COVE_API int mqtt_set_persistence_enabled(int enabled);
COVE_API int mqtt_set_log_enabled(int enabled);
COVE_API int mqtt_set_log_limits(int retention_days, int max_total_mb, int max_file_mb);
COVE_API int mqtt_storage_flush(void);
/* How durable saved state is (only while stopped; -1 while running or for
 * another mode). 0 (the default): whole-state snapshots, retained.json and
 * sessions.json rewritten at most every 250 ms after a change. 1: a journal
 * of changes (journal-G.log) beside them, synced at most 250 ms after each
 * change; the snapshot files become checkpoints, written when the journal
 * grows past max(64 MiB, twice the last checkpoint) and at a clean stop.
 * The bridges' outbound queues are journaled too (bridge-NAME.json becomes
 * a checkpoint). 2: as 1, and the PUBACK/PUBREC of a message a persistent
 * session, the retained store or a bridge's queue takes, the SUBACK of a
 * persistent session and the PUBCOMP completing a QoS 2 exchange leave only
 * once their journal record is synced; later packets to the same connection
 * wait behind them. In modes 1 and 2 the health report gains "journal" and the metrics
 * cove_journal_*. Journals found at a start in mode 0 are replayed,
 * checkpointed and removed. */
COVE_API int mqtt_set_durability(int mode);
COVE_API int mqtt_debug_set_clock_offset(long long offset_seconds);

/* Built-in self-check against a broker listening on 127.0.0.1. */
COVE_API int run_v110_regressions(int tcp_port);
COVE_API int regressions_failed(void);
COVE_API void regressions_summary(void);

#ifdef __cplusplus
}
#endif
#endif
