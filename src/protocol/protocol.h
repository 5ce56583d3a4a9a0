// MQTT protocol engine: packet records (subscriptions, retained messages,
// sessions, queued messages) and the handlers. Every function here needs s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/core.h"

struct client;

constexpr size_t MAX_PAYLOAD_LEN = 1048576;  // largest accepted Remaining Length
constexpr int MAX_FILTERS_PER_PACKET = 32;
constexpr int MAX_SESSIONS = 10000;
constexpr size_t SESSION_QUEUE_MAX_MSGS = 1000;
constexpr size_t SESSION_QUEUE_MAX_BYTES = 4194304;

struct subscription {
    char filter[256];
    int qos;  // granted: 0 or 1
    subscription *next;
};

struct retained_msg {
    char topic[256];
    unsigned char *payload; // payload_len bytes plus a NUL; null once removed
    size_t payload_len;     // never 0 while in the store
    int qos;
    time_t updated;
    retained_msg *next;
    // Paced deliveries waiting to send this record (paced.cpp). A record
    // removed from the store while referenced is unlinked and marked removed,
    // and freed by the last retained_release.
    uint32_t refs;
    uint8_t removed;
};

struct queued_msg {
    char topic[256];
    unsigned char *payload;  // at least 1 byte allocated, no terminator
    size_t payload_len;
    uint8_t retain;
    uint16_t packet_id;  // 0 until sent
    queued_msg *next;    // next newer message
};

struct session {
    char client_id[128];
    subscription *subs;  // empty while attached
    queued_msg *queue_head;
    queued_msg *queue_tail;
    size_t queue_count;
    size_t queue_bytes;
    client *attached_client;
    time_t last_seen;
    session *next;
    // The next message the attached connection's replay sends (paced.cpp);
    // null when no replay is under way. Always a record of this queue: every
    // removal of that record moves it on to the next one.
    queued_msg *replay_next;
};

// One retained delivery that waits for the outbound queue to drain
// (paced.cpp): the record, held by a reference, and the QoS granted.
struct paced_entry {
    retained_msg *msg;
    int granted;
};

// Framing and dispatch (framing.cpp). Result: 0 incomplete, -1 protocol error
// (closing set), 1 one packet handled with *consumed = its total size.
int process_single_mqtt_packet(client *c, const uint8_t *data, size_t len, size_t *consumed);
// 0 ok (value, used written), -1 ran out of bytes, -2 fourth byte continues.
int mqtt_decode_varlen(const uint8_t *p, size_t avail, uint32_t *value, size_t *used);

// Packet handlers; body is the Remaining Length bytes after the fixed header.
int handle_connect(client *c, const uint8_t *body, size_t len);                   // connect.cpp
// Drops a record from the identifier index CONNECT keeps for takeovers (teardown).
void client_index_remove(client *c);                                              // connect.cpp
int handle_publish(client *c, uint8_t byte0, const uint8_t *body, size_t len);    // publish.cpp
int handle_puback(client *c, const uint8_t *body, size_t len);                    // publish.cpp
int handle_subscribe(client *c, const uint8_t *body, size_t len);                 // subscribe.cpp
int handle_unsubscribe(client *c, const uint8_t *body, size_t len);               // subscribe.cpp

// Topic matching and fan-out (fanout.cpp).
int mqtt_topic_matches(const char *filter, const char *topic);
void dispatch_to_subscribers(const char *topic, const uint8_t *payload, size_t len, int qos,
                             int retain);
int build_publish_packet(const char *topic, const uint8_t *payload, size_t len, int qos,
                         int retain, uint16_t packet_id, int protocol_level, uint8_t **out,
                         size_t *out_len);

// Retained store (retained.cpp).
void set_retained_message(const char *topic, const uint8_t *payload, size_t len, int qos);
void retained_free_all();
// A reference keeps a record's memory valid after it leaves the store.
void retained_hold(retained_msg *r);
void retained_release(retained_msg *r);

// Subscription lists (subscribe.cpp). Records are calloc'ed and released with free().
void subs_free(subscription *list);
// The subscription with exactly this filter text, or null.
subscription *subs_find(subscription *list, const char *filter);
// Sets the QoS of an existing filter in place, else puts a new record at the
// head. 0 on success, -1 when no record could be allocated.
int subs_add(subscription **list, const char *filter, int qos);
// 1 when the filter text is a valid subscription filter (wildcards placed right).
int subs_filter_valid(const char *filter);

// Sessions (sessions.cpp).
session *session_create(const char *client_id);
void session_destroy(session *s);
void session_detach(client *c);
void session_enqueue(session *s, const char *topic, const uint8_t *payload, size_t len,
                     uint8_t retain, uint16_t packet_id);
session *session_find(const char *client_id);
void session_destroy_all();
// Unlinks and frees m (prev is the record before it, null for the head),
// keeping the queue invariants and a replay cursor on m valid.
void session_queue_remove(session *s, queued_msg *prev, queued_msg *m);

// Paced delivery (paced.cpp): retained messages for a SUBSCRIBE and the
// replay of a resumed session leave as the connection's output drains, so a
// large set never has to fit under OUT_BACKLOG_MAX at once.
// Entries one connection may have waiting; a connection that asks for more
// is closed like a reader that fell behind.
constexpr uint32_t PACED_ENTRIES_MAX = 1u << 20;
// Queues every retained message matching filter (newest first) behind the
// connection's earlier paced work. Call paced_top_up after the last filter.
void paced_add_retained(client *c, const char *filter, int granted);
// Starts the replay of s's queue, oldest first, for its attached connection c.
void paced_start_replay(client *c, session *s);
// 1 while c has paced work left.
int paced_pending(const client *c);
// 1 while c's session replay has messages left to send.
int paced_replay_pending(const client *c);
// Sends paced work until the pending output reaches PACED_LOW_WATER
// (transport.h) or the work runs out: the replay first, then the retained
// deliveries in the order they were added.
void paced_top_up(client *c);
// Drops c's paced work and its references (teardown).
void paced_release(client *c);
