// MQTT protocol engine: packet records (subscriptions, retained messages,
// sessions, queued messages) and the handlers. Every function here needs s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "protocol/codec/profile.h"
#include "protocol/outlets.h"
#include "transport/engine.h"

struct client;
struct qos2_ids;
struct tindex_node;

// Largest accepted Remaining Length unless the host changes the limit
// (s_max_packet_size, DEFAULT_MAX_PACKET_SIZE).
constexpr size_t MAX_PAYLOAD_LEN = 1048576;
constexpr int MAX_SESSIONS = 10000;
constexpr size_t SESSION_QUEUE_MAX_MSGS = 1000;
constexpr size_t SESSION_QUEUE_MAX_BYTES = 4194304;

struct subscription {
    char filter[256];
    int qos; // granted: 0 or 1 (2 in full mode)
    subscription *next;
    // Topic index state (topic_index.cpp); all zero for a record it never saw.
    tindex_node *tnode;          // where the record is filed, null when not filed
    subscription *tprev, *tnext; // neighbours at that node
    client *owner_client;        // the owner of the list while filed: one of the two
    session *owner_session;
    uint64_t order;  // larger is nearer the head of the owner's list
    uint8_t outside; // held outside the index (see topic_index.h)
    // Full mode, MQTT 5: the options byte of the SUBSCRIBE without its QoS
    // bits (SUB_NO_LOCAL, SUB_RETAIN_AS_PUBLISHED, Retain Handling in bits
    // 4-5), and the Subscription Identifier (0: none).
    uint8_t opts;
    uint32_t sub_id;
    // Bytes the memory cap counts for the record (core/memory_cap.h), given
    // back when it is freed; 0 for a record never counted.
    uint32_t mem_bytes;
};
constexpr uint8_t SUB_NO_LOCAL = 0x04;
constexpr uint8_t SUB_RETAIN_AS_PUBLISHED = 0x08;
constexpr uint8_t SUB_OPTS_MASK = 0x3C;

struct retained_msg {
    char topic[256];
    msg_body *body; // one reference; payload never empty while in the store; null once removed
    int qos;
    time_t updated;
    retained_msg *next; // next older topic
    retained_msg *prev; // next newer topic; null for the head
    // Paced deliveries waiting to send this record (paced.cpp). A record
    // removed from the store while referenced is unlinked and marked removed,
    // and freed by the last retained_release.
    uint32_t refs;
    uint8_t removed;
};

struct queued_msg {
    msg_body *body; // one reference: the topic and payload, shared with other holders
    uint8_t retain;
    uint8_t qos2;       // 0 for QoS 1; a QoS 2 delivery's state (full mode, qos2.cpp)
    uint16_t packet_id; // 0 until sent
    // Given to this session as a member of a shared subscription group: it
    // goes to another member if the session ends before it is acknowledged.
    // Not kept in sessions.json.
    uint8_t shared;
    queued_msg *next; // next newer message
};
constexpr uint8_t QOS2_PUBLISH = 1; // PUBLISH to send or sent, PUBREC awaited
constexpr uint8_t QOS2_PUBREL = 2;  // PUBREC came, PUBREL sent, PUBCOMP awaited

struct session {
    char client_id[128];
    subscription *subs; // empty while attached
    queued_msg *queue_head;
    queued_msg *queue_tail;
    size_t queue_count;
    size_t queue_bytes; // payload (and property) bytes of the queue, each shared body in full
    client *attached_client;
    time_t last_seen;
    uint64_t seq;  // creation order: s_broker.sessions is always sorted by it, newest first
    session *next; // next older session
    session *prev; // next newer session; null for the head
    // The next message the attached connection's replay sends (paced.cpp);
    // null when no replay is under way. Always a record of this queue: every
    // removal of that record moves it on to the next one.
    queued_msg *replay_next;
    // Full mode: inbound QoS 2 identifiers awaiting PUBREL (qos2.cpp), and
    // the MQTT 5 Session Expiry Interval when has_expiry is set (otherwise
    // the session stays until evicted, as for MQTT 3.1.1).
    qos2_ids *q2_in;
    uint32_t expiry_s;
    uint8_t has_expiry;
    // Shared subscription memberships (shared_subs.cpp); kept while the
    // session lives, attached or not.
    struct shared_member *shared;
    // Fan-out scratch (fanout.cpp): as on the connection record.
    uint64_t fan_mark;
    const subscription *fan_sub;
    uint32_t fan_last;
    // Records of its subscription list filed in the topic index (topic_index.cpp).
    uint32_t subs_filed;
};

// One retained delivery that waits for the outbound queue to drain
// (paced.cpp): the record, held by a reference, and the QoS granted.
struct paced_entry {
    retained_msg *msg;
    int granted;
    uint32_t sub_id; // the subscription's identifier (MQTT 5), 0 for none
};

// Marks c closing for a fault in its input; the result for the handler to
// return. Nothing is sent and the will stays armed (framing.cpp).
handled close_on_fault(client *c);

// 0 ok (value, used written), -1 ran out of bytes, -2 fourth byte continues.
int decode_varlen(const uint8_t *p, size_t avail, uint32_t *value, size_t *used);

// Packet handlers; body is the Remaining Length bytes after the fixed header.
int handle_connect(client *c, const uint8_t *body, size_t len); // connect.cpp
// Drops a record from the identifier index CONNECT keeps for takeovers (teardown).
void client_index_remove(client *c); // connect.cpp
// The live record (except excepted, which may be null) whose identifier is id, or null.
client *client_index_find(const char *id, const client *except);                   // connect.cpp
handled handle_publish(client *c, uint8_t byte0, const uint8_t *body, size_t len); // publish.cpp
// A topic name that may be published: at least one byte, well-formed UTF-8,
// no U+0000 (wildcard characters are not checked here).            // checks.cpp
bool topic_name_valid(const uint8_t *name, size_t len);
handled handle_puback(client *c, const uint8_t *body, size_t len);  // publish.cpp
int handle_subscribe(client *c, const uint8_t *body, size_t len);   // subscribe.cpp
int handle_unsubscribe(client *c, const uint8_t *body, size_t len); // subscribe.cpp

// Records one message in the history and, when logging is on, queues a copy
// for the daily log (route.cpp). Returns the message's body as the ring holds
// it (see history_record), or null when memory ran out.
msg_body *log_message(const char *topic, const uint8_t *payload, uint64_t len, int qos, int retain,
                      const char *client_label);
// The MQTT 5 properties a message carries from its publisher to its
// receivers (full mode only): `fwd` is the wire encoding, in the order
// received, of the properties forwarded unchanged (Payload Format Indicator,
// Content Type, Response Topic, Correlation Data, every User Property); the
// Message Expiry Interval travels apart because receivers get what remains of it.
struct msg_props {
    std::span<const uint8_t> fwd;
    uint32_t expiry_s = 0;
    bool has_expiry = false;
    // The publishing connection, for No Local subscriptions; null for others.
    const client *from = nullptr;
};
// One message into the broker (route.cpp): recorded in the history (and the
// log queue) with its retain flag, stored in or removed from the retained
// store when `retain` is set, and fanned out with the retain flag
// `forward_retain`. Client messages and wills forward 0; the host chooses.
// props is null for a message without MQTT 5 properties.
void route_message(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                   int forward_retain, const char *client_label, const msg_props *props = nullptr);

// Topic matching and fan-out (fanout.cpp). Up to s_fanout_walk_owners
// connections and sessions (with few subscriptions), the receivers are found
// by walking their lists; otherwise through the topic index (see
// dispatch_to_subscribers). Tests set it to -1 to take the index and sort its
// matches always.
extern int s_fanout_walk_owners;
// The ways fan-out finds a message's receivers; all give the same deliveries
// in the same order. `chosen` picks the cheapest; tests force one of the
// others (the walk is still taken while the index does not hold every record).
enum class fanout_way { chosen, walk, sorted, marked };
extern fanout_way s_fanout_way;
// 1 when topic matches filter (fanout.cpp).
int topic_matches(const char *filter, const char *topic);
// Live connections get payload[0..len) under the full topic; session queues
// hold references on body, whose payload must equal it. Without a body one is
// made on the first queued delivery.
// In full mode, `from` is the publishing connection (No Local) and
// msg_retain the retain flag it published with (Retain As Published; -1:
// the same as retain); the body's MQTT 5 properties go to MQTT 5 receivers.
void dispatch_to_subscribers(const char *topic, const uint8_t *payload, size_t len, int qos,
                             int retain, msg_body *body = nullptr, const client *from = nullptr,
                             int msg_retain = -1);
// One receiver of a message: a connection (c) or a detached session (s), and
// the subscription that decides its QoS.
struct fanout_target {
    client *c;
    session *s;
    const subscription *sub;
};
// One message to exactly one receiver through the same delivery as the
// fan-out (a shared subscription's member): the identifier of a QoS 1 or 2
// PUBLISH sent to a live connection, else 0.
uint16_t fanout_deliver_one(const char *topic, const uint8_t *payload, size_t len, int qos,
                            int retain, msg_body *body, const fanout_target &t);
// The receivers of a message on topic, in delivery order: connections newest
// first, then detached sessions newest first (out is cleared first).
void fanout_targets(const char *topic, std::vector<fanout_target> &out);
int build_publish_packet(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                         uint16_t packet_id, int protocol_level, uint8_t **out, size_t *out_len);

// Retained store (retained.cpp).
// Calls f(const retained_msg &) for every stored record, newest topic first.
// f must not change the store.
template <class F> void retained_each(F &&f) {
    for (const retained_msg *r = s_broker.retained; r; r = r->next)
        f(*r);
}
// Stores a body made from a copy of the payload (see retained_set_body).
void set_retained_message(const char *topic, const uint8_t *payload, size_t len, int qos);
// Stores body (the store takes a reference of its own) under the topic's first
// 255 bytes, or removes the topic's entry when body is null or empty. The
// entry that now holds body, or null (removed, refused or no memory).
retained_msg *retained_set_body(const char *topic, msg_body *body, int qos);
void retained_free_all();
// The entry stored under exactly this topic (its first 255 bytes), or null.
retained_msg *retained_find(const char *topic);
// Puts a filled record at the head of s_broker.retained and into the index. False
// (nothing linked) when its topic is already stored or memory ran out.
bool retained_link_head(retained_msg *r);
// Takes a record out of the list and the index without freeing it.
void retained_unlink(retained_msg *r);
// A reference keeps a record's memory valid after it leaves the store.
void retained_hold(retained_msg *r);
void retained_release(retained_msg *r);

// Subscription lists (subscribe.cpp). Records are calloc'ed and released with free().
void subs_free(subscription *list);
// The subscription with exactly this filter text, or null: a walk of the list.
subscription *subs_find(subscription *list, const char *filter);
// The same for c's list, found through the topic index in a step or two
// however long the list is (a walk only while the index is not exact).
subscription *subs_find_client(const client *c, const char *filter);
// Sets the QoS of an existing filter in place, else puts a new record at the
// head. 0 on success, -1 when no record could be allocated. The list's owner
// is unknown here, so a new record is held outside the topic index until the
// list passes through tindex_own; subs_add_client is the form for a connection,
// which also returns -2 when a new filter is refused by the memory cap.
int subs_add(subscription **list, const char *filter, int qos);
int subs_add_client(client *c, const char *filter, int qos);
// 1 when the filter text is a valid subscription filter (wildcards placed right).
int subs_filter_valid(const char *filter);

// Sessions (sessions.cpp).
// Calls f(const session &) for every session, newest first. f must not add
// or remove sessions.
template <class F> void sessions_each(F &&f) {
    for (const session *s = s_broker.sessions; s; s = s->next)
        f(*s);
}
// The subscriptions s holds: its attached connection's live list while one
// is attached, else its own.
const subscription *session_subs(const session *s);
// Calls f(const subscription &) for every record of a subscription list, head first.
template <class F> void subs_each(const subscription *list, F &&f) {
    for (const subscription *x = list; x; x = x->next)
        f(*x);
}
// Calls f(const queued_msg &) for every message of s's queue, oldest first.
template <class F> void session_queue_each(const session *s, F &&f) {
    for (const queued_msg *m = s->queue_head; m; m = m->next)
        f(*m);
}
// Gives a detached session the subscriptions loaded for it (a list built in
// order, head first): they go after those it holds and are filed in the topic index.
void session_subs_adopt(session *s, subscription *list);
session *session_create(const char *client_id);
void session_destroy(session *s);
// Binds c to s: c takes the session's subscriptions, and a connection that
// held s before lets it go (its own subscriptions stay with it).
void session_attach(client *c, session *s);
// Hands c's subscriptions back to its session and unbinds them.
void session_detach(client *c);
// Queues body (the queue takes a reference of its own); counted as dropped
// when body is null or no record could be allocated. The new record, or null
// when the message was dropped.
queued_msg *session_enqueue_body(session *s, msg_body *body, uint8_t retain, uint16_t packet_id,
                                 uint8_t qos2 = 0);
// The same for a body made from copies of the topic and payload.
queued_msg *session_enqueue(session *s, const char *topic, const uint8_t *payload, size_t len,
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
// sub_id is the subscription's identifier sent with each (MQTT 5), 0 for none.
void paced_add_retained(client *c, const char *filter, int granted, uint32_t sub_id = 0);
// Starts the replay of s's queue, oldest first, for its attached connection c.
void paced_start_replay(client *c, session *s);
// 1 while c's session replay has messages left to send.
int paced_replay_pending(const client *c);
// Drops c's paced work and its references (teardown).
void paced_release(client *c);
