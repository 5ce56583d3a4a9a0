// What MQTT 5 deliveries to one connection depend on beyond the message
// (full mode): the properties and remaining expiry a PUBLISH carries, the
// Subscription Identifiers of deliveries made after the fan-out, the
// connection's outbound Topic Aliases, and flow control under its Receive
// Maximum with the list of deliveries waiting behind it for a connection
// without a session. Owns client::aliases and the client's waiting list,
// which also holds QoS 1 and 2 deliveries for any connection without a
// session while the memory cap holds them back (core/memory_cap.h); its
// bodies count in the cap.
// Every function here needs s_mutex held.
#include <cstdlib>
#include <cstring>

#include "core/body.h"
#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/publish.h"
#include "protocol/codec/topics.h"
#include "protocol/conn_send.h"
#include "protocol/connection.h"
#include "protocol/outbound/outbound.h"
#include "protocol/state/records.h"
#include "protocol/state/shared_subs.h"
#include "transport/engine.h"
#include "transport/transport.h"

// Aliases the broker gives one connection at most, whatever it allows: the
// table is searched on every delivery to it.
constexpr uint16_t OUT_ALIAS_MAX = 64;

struct out_aliases {
    uint16_t used;   // slots 0..used-1 hold a topic; alias = slot + 1
    uint16_t victim; // the slot reused next once all are taken (oldest first)
    uint32_t hash[OUT_ALIAS_MAX];
    char topic[OUT_ALIAS_MAX][TOPIC_CAP];
};

struct flow_wait {
    msg_body *body; // one reference
    uint8_t qos;
    uint8_t retain;
    flow_wait *next;
};

namespace {

uint32_t text_hash(const char *s) {
    uint32_t h = 2166136261u; // FNV-1a
    for (; *s; s++)
        h = (h ^ (uint8_t)*s) * 16777619u;
    return h;
}

// Takes the oldest waiting record off c's list; the caller releases it.
flow_wait *wait_pop(client *c) {
    flow_wait *w = mq(c)->wait_head;
    mq(c)->wait_head = w->next;
    if (!mq(c)->wait_head) mq(c)->wait_tail = nullptr;
    mq(c)->wait_count--;
    mq(c)->wait_bytes -= body_queued_size(w->body);
    memcap_body_dropped(w->body);
    return w;
}

void wait_free(flow_wait *w) {
    body_release(w->body);
    free(w);
}

} // namespace

bool flow_wait_step(client *c) {
    flow_wait *w = mq(c)->wait_head;
    if (!w || !flow_window_open(c)) return false;
    wait_pop(c);
    const msg_body *b = w->body;
    if (mq(c)->protocol_level != 5 || !profile_of(c).properties) {
        // Held back by the memory cap alone: the packet of the connection's level.
        const uint16_t pid = w->qos == 2 ? qos2_out_track(c) : next_packet_id();
        uint8_t *pkt;
        size_t plen;
        if (pid && build_publish_packet(b->topic, b->data, b->len, w->qos, w->retain, pid,
                                        (int)mq(c)->protocol_level, &pkt, &plen) == 0) {
            conn_send(c, pkt, plen);
            free(pkt);
        }
        wait_free(w);
        return true;
    }
    uint32_t ids[DELIVERY_IDS_MAX];
    const size_t n = out_ids_for(c, b->topic, ids);
    publish_v5 x;
    // Expired meanwhile, or too large (checked before an alias is given:
    // the client must see every alias it is later sent alone).
    if (out_v5_of(b, body_clock_ms(b), {ids, n}, &x) &&
        (!mq(c)->max_packet ||
         publish_v5_size(b->topic_len, b->len, w->qos, x) + (mq(c)->alias_max ? 3 : 0) <=
             mq(c)->max_packet)) {
        bool fresh = false;
        if (mq(c)->alias_max) {
            x.alias = out_alias(c, b->topic, &fresh);
            x.alias_only = x.alias && !fresh;
        }
        const uint16_t pid = w->qos == 2 ? qos2_out_track(c) : next_packet_id();
        uint8_t *pkt;
        size_t plen;
        if (pid && build_publish_v5(b->topic, b->data, b->len, w->qos, w->retain, pid, x, &pkt,
                                    &plen) == 0) {
            flow_sent(c);
            conn_send(c, pkt, plen);
            free(pkt);
        }
    }
    wait_free(w);
    return true;
}

size_t out_ids_for(const client *c, const char *topic, uint32_t *ids) {
    size_t n = 0;
    for (const subscription *x = mq(c)->subs; x && n < DELIVERY_IDS_MAX; x = x->next)
        if (x->sub_id && topic_matches(x->filter, topic)) ids[n++] = x->sub_id;
    return n;
}

bool out_v5_of(const msg_body *b, int64_t now_ms, std::span<const uint32_t> ids, publish_v5 *x) {
    *x = publish_v5{};
    x->fwd = {b->props, b->props_len};
    x->ids = ids;
    if (b->expiry_ms) {
        x->has_expiry = true;
        x->expiry_left = body_expiry_left_s(b, now_ms);
    }
    return !body_expired(b, now_ms);
}

uint16_t out_alias(client *c, const char *topic, bool *fresh) {
    *fresh = false;
    const uint16_t max = mq(c)->alias_max < OUT_ALIAS_MAX ? mq(c)->alias_max : OUT_ALIAS_MAX;
    if (!max) return 0;
    if (!mq(c)->aliases) {
        mq(c)->aliases = (out_aliases *)calloc(1, sizeof(out_aliases));
        if (!mq(c)->aliases) return 0;
    }
    out_aliases *a = mq(c)->aliases;
    const uint32_t h = text_hash(topic);
    for (uint16_t i = 0; i < a->used; i++)
        if (a->hash[i] == h && strcmp(a->topic[i], topic) == 0) return (uint16_t)(i + 1);
    uint16_t slot;
    if (a->used < max) {
        slot = a->used++;
    } else {
        slot = a->victim;
        a->victim = (uint16_t)((a->victim + 1) % max);
    }
    a->hash[slot] = h;
    copy_text(a->topic[slot], sizeof a->topic[slot], topic);
    *fresh = true;
    return (uint16_t)(slot + 1);
}

void flow_sent(client *c) {
    if (mq(c)->protocol_level == 5) mq(c)->inflight++;
}

void flow_acked(client *c) {
    if (mq(c)->inflight > 0) mq(c)->inflight--;
    paced_top_up(c); // the waiting list first, then other paced work
    if (mq(c)->shared || mq(c)->session) shared_room(c);
}

void flow_wait_add(client *c, msg_body *b, int qos, int retain) {
    if (!b) {
        s_broker.session_dropped++;
        return;
    }
    flow_wait *w = (flow_wait *)malloc(sizeof *w);
    if (!w) {
        s_broker.session_dropped++;
        return;
    }
    *w = {body_hold(b), (uint8_t)qos, (uint8_t)(retain ? 1 : 0), nullptr};
    if (mq(c)->wait_tail)
        mq(c)->wait_tail->next = w;
    else
        mq(c)->wait_head = w;
    mq(c)->wait_tail = w;
    mq(c)->wait_count++;
    mq(c)->wait_bytes += body_queued_size(b);
    memcap_body_held(b);
    // Bounded like a session queue, and by the memory cap: the oldest go
    // first, the newest always stays.
    for (;;) {
        const bool full = mq(c)->wait_count > SESSION_QUEUE_MAX_MSGS ||
                          mq(c)->wait_bytes > SESSION_QUEUE_MAX_BYTES;
        if (mq(c)->wait_head == w || (!full && !memcap_queue_over())) break;
        if (!full) memcap_count_queue_drop();
        wait_free(wait_pop(c));
        s_broker.session_dropped++;
    }
}

void out_v5_release(client *c) {
    free(mq(c)->aliases);
    mq(c)->aliases = nullptr;
    while (mq(c)->wait_head)
        wait_free(wait_pop(c));
    mq(c)->wait_tail = nullptr;
    mq(c)->wait_count = 0;
    mq(c)->wait_bytes = 0;
    mq(c)->inflight = 0;
}
