// Paced delivery: the retained messages a SUBSCRIBE matched, the replay of
// a resumed session's queue and the connection's waiting list (out_v5.cpp),
// sent as the connection's output drains instead of all at once. Owns each connection's ring of
// retained entries and the stepping of the session's replay cursor; the outbound queue is
// transport's.
//
// Work is queued while less than PACED_LOW_WATER is pending (beyond the
// memory cap, less than its QoS 0 allowance), so one share adds at most one
// packet beyond it and paced work alone never reaches OUT_BACKLOG_MAX. What
// is paced is owed to the reader: the cap pauses it, never refuses it. The first share goes out
// right away (on SUBSCRIBE, on CONNECT), so a set that fits leaves exactly as it would unpaced; the
// rest follows from the flush phase (out_list_flush), which tops up every listed connection whose
// output drained below the mark. A connection with work left always has output pending or EPOLLOUT
// watched, so it comes back to that list by itself: no walk over all connections is needed to find
// it.
//
// Retained entries hold a reference on their record (retained.cpp), so a
// topic replaced meanwhile is sent with its current value, and one removed
// meanwhile is skipped: what a subscriber arriving at that moment would get.
//
// The replay walks the session's own queue with session::replay_next. A new
// QoS 1 message for the session while the replay runs is queued behind it
// (fanout.cpp) and sent by the replay in turn, so it never overtakes older
// queued ones. Every function here needs s_mutex held.
#include <cstdlib>
#include <cstring>

#include "core/body.h"
#include "core/core.h"
#include "core/journal_hooks.h"
#include "core/memory_cap.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/publish.h"
#include "protocol/codec/topics.h"
#include "protocol/conn_send.h"
#include "protocol/connection.h"
#include "protocol/outbound/outbound.h"
#include "protocol/policy/authorize.h"
#include "protocol/state/qos2_ids.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "transport/engine.h"
#include "transport/transport.h"

namespace {

constexpr uint32_t PACED_INITIAL_CAP = 64;

// Output pending, with what waits for the disk behind a held packet (sync
// durability), so that paced work held there stays within the same mark.
size_t out_pending(const client *c) {
    const size_t n = client_output_pending(c);
    return s_journal_sync_acks ? n + held_acks_bytes(c) : n;
}

// Makes room for one more entry; false when the ring is at its limit or out of memory.
bool ring_reserve(client *c) {
    if (mq(c)->paced_count < mq(c)->paced_cap) return true;
    if (mq(c)->paced_cap >= PACED_ENTRIES_MAX) return false;
    const uint32_t cap = mq(c)->paced_cap ? mq(c)->paced_cap * 2 : PACED_INITIAL_CAP;
    paced_entry *ring = (paced_entry *)malloc(sizeof(paced_entry) * cap);
    if (!ring) return false;
    // Unwrapped into the new ring, oldest first.
    for (uint32_t i = 0; i < mq(c)->paced_count; i++)
        ring[i] = mq(c)->paced_ring[(mq(c)->paced_head + i) & (mq(c)->paced_cap - 1)];
    free(mq(c)->paced_ring);
    memcap_state((int64_t)(sizeof(paced_entry) * (cap - mq(c)->paced_cap)));
    mq(c)->paced_ring = ring;
    mq(c)->paced_cap = cap;
    mq(c)->paced_head = 0;
    return true;
}

void ring_free(client *c) {
    memcap_state(-(int64_t)(sizeof(paced_entry) * mq(c)->paced_cap));
    free(mq(c)->paced_ring);
    mq(c)->paced_ring = nullptr;
    mq(c)->paced_cap = mq(c)->paced_head = mq(c)->paced_count = 0;
}

// Full mode, MQTT 5: the PUBLISH of b for c, with its properties, the
// identifiers of c's matching subscriptions (or sub_id) and a topic alias.
// 0 with *pkt set; 1 when it is not to be sent (expired, too large for c);
// -1 without memory.
int v5_packet(client *c, const msg_body *b, int qos, int retain, uint16_t pid, bool fresh_only,
              uint32_t sub_id, uint8_t **pkt, size_t *plen) {
    uint32_t ids[DELIVERY_IDS_MAX];
    size_t n = 0;
    if (sub_id)
        ids[n++] = sub_id;
    else
        n = out_ids_for(c, b->topic, ids);
    publish_v5 x;
    const int64_t now = wall_clock_ms();
    if (!out_v5_of(b, now, {ids, n}, &x) && fresh_only) return 1;
    if (x.has_expiry && x.expiry_left == 0) x.has_expiry = false; // a retry after the expiry
    // A Topic Alias adds three bytes (the whole topic is counted, as for a first use).
    if (mq(c)->max_packet &&
        publish_v5_size(b->topic_len, b->len, qos, x) + (mq(c)->alias_max ? 3 : 0) >
            mq(c)->max_packet)
        return 1;
    bool fresh = false;
    if (mq(c)->alias_max) {
        x.alias = out_alias(c, b->topic, &fresh);
        x.alias_only = x.alias && !fresh;
    }
    return build_publish_v5(b->topic, b->data, b->len, qos, retain, pid, x, pkt, plen) == 0 ? 0
                                                                                            : -1;
}

// Takes m out of s's queue (bounded by the queue limit).
void queue_drop(session *s, queued_msg *m) {
    queued_msg *prev = nullptr;
    for (queued_msg *q = s->queue_head; q; prev = q, q = q->next)
        if (q == m) {
            session_queue_remove(s, prev, m);
            return;
        }
}

// The next message of c's replay; false when the replay is over, or waits
// for the client's Receive Maximum (full mode).
bool replay_step(client *c) {
    if (!paced_replay_pending(c)) return false;
    session *s = mq(c)->session;
    queued_msg *m = s->replay_next;
    const bool v5 = profile_of(c).properties && mq(c)->protocol_level == 5;
    if (v5 && m->qos2 != QOS2_PUBREL && !flow_window_open(c)) return false;
    s->replay_next = m->next;
    state_changed(state_kind::sessions); // an identifier given below is saved with the session
    if (m->qos2 == QOS2_PUBREL) {
        qos2_send_pubrel(c, m->packet_id); // its PUBREC came before: PUBREL again, in order
        return true;
    }
    if (!authorize_read(c, m->body->topic)) return true; // stays queued, never sent to this reader
    const bool resend = m->packet_id != 0;
    const msg_body *b = m->body;
    // Full mode: a message that expired before its delivery started is
    // dropped (one whose delivery started is completed, MQTT-3.3.2-5), as is
    // one too large for this client.
    if (profile_of(c).message_expiry && !resend && body_expired(b, wall_clock_ms())) {
        queue_drop(s, m);
        return true;
    }
    const uint16_t pid = resend ? m->packet_id : next_packet_id();
    uint8_t *pkt;
    size_t plen;
    const int qos = m->qos2 ? 2 : 1;
    const int r = v5 ? v5_packet(c, b, qos, m->retain, pid, !resend, 0, &pkt, &plen)
                     : build_publish_packet(b->topic, b->data, b->len, qos, m->retain, pid,
                                            (int)mq(c)->protocol_level, &pkt, &plen);
    if (r == 1) {
        queue_drop(s, m);
        return true;
    }
    if (r != 0) return true; // no memory: skipped this time, still queued
    m->packet_id = pid;
    // The identifier is journaled, and in sync mode the PUBLISH waits for it:
    // after a crash the message goes again with it and DUP, never as a new one.
    const uint64_t mark = journal_mark();
    if (!resend) journal_note_packet_id(s, m);
    if (resend) pkt[0] |= 0x08; // DUP
    if (v5) flow_sent(c);
    ack_send(c, mark, pkt, plen);
    free(pkt);
    return true;
}

// The oldest retained entry of c; false when there is none.
bool retained_step(client *c) {
    if (mq(c)->paced_count == 0) return false;
    const bool v5 = profile_of(c).properties && mq(c)->protocol_level == 5;
    {
        // A QoS 1 or 2 delivery waits for the client's Receive Maximum.
        const paced_entry &head = mq(c)->paced_ring[mq(c)->paced_head];
        const retained_msg *r = head.msg;
        if (v5 && !r->removed && r->qos > 0 && head.granted > 0 && !flow_window_open(c))
            return false;
    }
    const paced_entry e = mq(c)->paced_ring[mq(c)->paced_head];
    mq(c)->paced_head = (mq(c)->paced_head + 1) & (mq(c)->paced_cap - 1);
    mq(c)->paced_count--;
    retained_msg *r = e.msg;
    // Full mode: an expired message leaves the store when met.
    if (!r->removed && profile_in_force().message_expiry &&
        body_expired(r->body, wall_clock_ms())) {
        retained_set_body(r->topic, nullptr, 0);
        state_changed(state_kind::retained);
    }
    if (!r->removed) {
        int qos = r->qos < e.granted ? r->qos : e.granted;
        if (qos < 0) qos = 0; // only a host can store a negative QoS
        // QoS 2 is tracked by the connection until PUBCOMP (0: no memory for it).
        const uint16_t pid = qos == 2 ? qos2_out_track(c) : qos > 0 ? next_packet_id() : 0;
        uint8_t *pkt;
        size_t plen;
        // Not kept for retransmission, also for persistent sessions.
        const int built = qos > 0 && pid == 0 ? -1
                          : v5 ? v5_packet(c, r->body, qos, 1, pid, true, e.sub_id, &pkt, &plen)
                               : build_publish_packet(r->topic, r->body->data, r->body->len, qos, 1,
                                                      pid, (int)mq(c)->protocol_level, &pkt, &plen);
        if (built == 0) {
            if (v5 && qos > 0) flow_sent(c);
            conn_send_owed(c, pkt, plen);
            free(pkt);
        } else if (qos == 2 && pid != 0) {
            qos2_ids_del(mq(c)->q2_rec, pid); // not sent: no PUBREC to wait for
        }
    }
    retained_release(r);
    return true;
}

} // namespace

void paced_add_retained(client *c, const char *filter, int granted, uint32_t sub_id) {
    if (c->closing) return;
    // A filter without wildcards matches at most the one topic it names:
    // found through the index, not by walking every retained topic.
    const bool literal = !strpbrk(filter, "+#");
    retained_msg *only = literal ? retained_find(filter) : nullptr;
    for (retained_msg *r = literal ? only : s_broker.retained; r; r = literal ? nullptr : r->next) {
        if (!topic_matches(filter, r->topic) || !authorize_read(c, r->topic)) continue;
        if (!ring_reserve(c)) {
            // More waiting deliveries than one connection may hold: cut off
            // like a reader that fell behind its output (SUBSCRIBE runs in
            // the input pass, which sees the mark).
            c->closing = 1;
            return;
        }
        retained_hold(r);
        mq(c)->paced_ring[(mq(c)->paced_head + mq(c)->paced_count) & (mq(c)->paced_cap - 1)] = {
            r, granted, sub_id};
        mq(c)->paced_count++;
    }
}

void paced_start_replay(client *c, session *s) {
    state_changed(state_kind::sessions);
    if (s->attached_client != c) return;
    s->replay_next = s->queue_head;
}

int paced_replay_pending(const client *c) {
    const session *s = mq(c)->session;
    return s && s->attached_client == c && s->replay_next ? 1 : 0;
}

int paced_pending(const client *c) {
    // A waiting list behind a closed Receive Maximum window moves on acks.
    return mq(c)->paced_count > 0 || paced_replay_pending(c) ||
           (mq(c)->wait_head && flow_window_open(c));
}

void paced_top_up(client *c) {
    // Each round consumes one message or entry, so the loop ends with the work.
    while (!c->closing && c->sock >= 0 && out_pending(c) < memcap_output_mark(PACED_LOW_WATER))
        if (!replay_step(c) && !flow_wait_step(c) && !retained_step(c)) break;
    if (mq(c)->paced_count == 0 && mq(c)->paced_ring) ring_free(c);
}

void paced_release(client *c) {
    for (uint32_t i = 0; i < mq(c)->paced_count; i++)
        retained_release(mq(c)->paced_ring[(mq(c)->paced_head + i) & (mq(c)->paced_cap - 1)].msg);
    ring_free(c);
    if (paced_replay_pending(c)) mq(c)->session->replay_next = nullptr;
}
