// What the outbound folder offers: paced delivery (paced.cpp), what MQTT 5
// receivers get and the Receive Maximum window (out_v5.cpp), and the
// outbound half of QoS 2 (out_qos2.cpp). Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/codec/publish.h"

struct client;
struct session;
struct msg_body;
struct retained_msg;

// One retained delivery that waits for the outbound queue to drain
// (paced.cpp): the record, held by a reference, and the QoS granted.
struct paced_entry {
    retained_msg *msg;
    int granted;
    uint32_t sub_id; // the subscription's identifier (MQTT 5), 0 for none
};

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

// MQTT 5 deliveries (out_v5.cpp).
// Subscription identifiers a delivery carries at most.
constexpr size_t DELIVERY_IDS_MAX = 64;
// The identifiers of c's subscriptions that match topic (at most
// DELIVERY_IDS_MAX), for deliveries made after the fan-out (replay, waiting).
size_t out_ids_for(const client *c, const char *topic, uint32_t *ids);
// The MQTT 5 part of a delivery of b to c made now: properties, expiry and
// identifiers (ids must stay valid while x is used). False when b has expired.
bool out_v5_of(const msg_body *b, int64_t now_ms, std::span<const uint32_t> ids, publish_v5 *x);
// Outbound Topic Alias: the alias c knows topic by, or a new one (when
// *fresh is set the topic must be sent with it), reusing the oldest when all
// are taken. 0 when c takes no aliases or memory ran out.
uint16_t out_alias(client *c, const char *topic, bool *fresh);
// A QoS 1 or 2 PUBLISH went to c; and one was acknowledged (PUBACK,
// PUBCOMP, a PUBREC refusing it), which sends what waits behind the window.
void flow_sent(client *c);
void flow_acked(client *c);
// Keeps a QoS 1 or 2 delivery for a connection without a session until the
// window opens, or while the memory cap holds it back (bounded like a session
// queue and by the cap; the oldest goes first). Also used in basic mode.
void flow_wait_add(client *c, msg_body *b, int qos, int retain);
// Sends (or drops, when expired or too large) the oldest waiting delivery;
// false when none waits or the window is closed. Paced work (paced.cpp).
bool flow_wait_step(client *c);
// Frees what c holds for MQTT 5 deliveries (teardown).
void out_v5_release(client *c);

// QoS 2 deliveries no session holds (out_qos2.cpp).
// An identifier for a QoS 2 delivery to c that is not held in a session
// queue (a connection without a session, a retained message), tracked until
// its PUBCOMP. 0 when no memory was left for the tracking.
uint16_t qos2_out_track(client *c);
// Sends PUBREL for a delivery whose PUBREC came (also on a session replay).
void qos2_send_pubrel(client *c, uint16_t pid);
