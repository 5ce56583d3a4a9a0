// The records the engine keeps: subscriptions, retained messages, queued
// messages and sessions, with the limits of the stores. Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/body.h"

struct client;
struct session;
struct qos2_ids;
struct tindex_node;

constexpr int MAX_SESSIONS = 10000;
constexpr size_t SESSION_QUEUE_MAX_MSGS = 1000;
constexpr size_t SESSION_QUEUE_MAX_BYTES = 4194304;

struct subscription {
    char filter[256];
    int qos; // granted: 0, 1 or 2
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
