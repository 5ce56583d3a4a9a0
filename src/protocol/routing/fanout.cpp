// The delivery of one message to every matching connection and detached
// session, found through the topic index (topic matching and the PUBLISH
// encoder are the codec's: protocol/codec/topics.h, publish.h).
// Does not own subscriptions, queues or the index.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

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
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "protocol/state/topic_index.h"
#include "transport/transport.h"

namespace {

// Payloads from this size on are sent as header plus payload in place.
constexpr size_t SPLIT_PAYLOAD_MIN = 16384;
// A delivery sent at once, not held for the journal.
constexpr uint64_t NO_HOLD = UINT64_MAX;

// The QoS a subscriber gets: the lower of the message's and the granted one.
// A negative value (only a host can pass one) delivers as QoS 0.
int effective_qos(int msg_qos, int granted) {
    int q = msg_qos < granted ? msg_qos : granted;
    return q < 0 ? 0 : q;
}

const subscription *first_match(const subscription *list, const char *topic) {
    for (; list; list = list->next)
        if (topic_matches(list->filter, topic)) return list;
    return nullptr;
}

// The bytes of one message's PUBLISH differ between receivers only by the
// protocol form (level 5 adds a property block), the QoS, and for QoS 1 the
// packet identifier. Each of the four forms is encoded once, on first need;
// for QoS 1 the identifier is written into the shared bytes right before each
// send, which is safe because client_send_packet copies what it is given.
// With properties the level 5 form carries the message's properties (and what
// remains of its expiry, the same for every receiver of this fan-out); its
// retain bit is written like the identifier (Retain As Published). A level 5
// receiver whose delivery carries Subscription Identifiers or a Topic Alias
// gets a packet of its own.
struct shared_publish {
    uint8_t *pkt;
    size_t len;     // bytes in pkt: the whole packet, or only its header when split
    bool split;     // large payload: pkt is the header, the payload is sent from its place
    size_t pid_off; // offset of the identifier's two bytes (QoS 1 only)
    bool in_small;  // pkt is the fan-out's small buffer, not allocated
};

// Packets up to this size (a typical small message) are encoded into the
// fan-out's own buffer instead of an allocation of their own.
constexpr size_t SMALL_PUBLISH_MAX = 512;
// Several loops: matches from which a message's deliveries are handed to the
// receivers' loops. Below it the copies under the lock cost less than the
// shared packet's allocation and the entries (64 pairs on 8 loops, one
// receiver each: 1.55 M msg/s with every delivery handed over, 2.0 M without).
constexpr size_t FANOUT_DEFER_MIN = 8;

struct fanout_packets {
    fanout_packets(const char *t, const uint8_t *p, size_t n, int r, msg_body *b)
        : topic(t), payload(p), len(n), retain(r), body(b) {}
    fanout_packets(const fanout_packets &) = delete;
    fanout_packets &operator=(const fanout_packets &) = delete;

    const char *topic;
    const uint8_t *payload;
    size_t len;
    int retain;
    // [level 5 * 2 + QoS], valid where `made` has the bit: most messages use
    // one form, so the others are never touched. `failed`: encoding ran out
    // of memory once for that form, not retried for this message.
    shared_publish forms[4];
    uint8_t made = 0, failed = 0;
    // The first form that fits is encoded here (left uninitialised until then).
    uint8_t small[SMALL_PUBLISH_MAX];
    bool small_used = false;
    // The body the queues share: the caller's, or one made here on the first
    // queued delivery (owned, released at the end).
    msg_body *body = nullptr;
    bool own_body = false;
    // Several loops, a message of many receivers (FANOUT_DEFER_MIN): the
    // shared forms go to the receivers' loops as packets of their own
    // (out_form), which each loop copies into its connections' output without
    // the broker's lock; made on first need, done at the end.
    bool defer = false;
    out_form *handed[4] = {};
    // Neither handed over (defer) nor sent in the order of what waits for the
    // disk (sync durability): each shared-form delivery is queued at once.
    // Decided once per message.
    bool direct = !s_journal_sync_acks;
    // The rules this message is delivered by: one message's, the same for
    // every receiver (profile_in_force). With merge_matches the publisher
    // (No Local) and the retain flag it published with; with properties the
    // MQTT 5 part every level 5 receiver shares.
    conn_profile rules = PROFILE_BASIC;
    const client *from = nullptr;
    int msg_retain = 0;
    publish_v5 v5{};

    ~fanout_packets() {
        // Most messages use one form: skipping the empty ones spares a free
        // call each, which shows at millions of messages a second.
        for (int k = 0; k < 4; k++)
            if ((made >> k & 1) && !forms[k].in_small) free(forms[k].pkt);
        if (defer)
            for (out_form *f : handed)
                out_form_done(f);
        if (own_body) body_release(body);
    }

    // The body the queues share, made on first need; null without memory.
    msg_body *shared_body() {
        if (!body && !own_body) {
            body = body_new(topic, payload, len);
            own_body = true;
        }
        return body;
    }

    // Queues the message in s; without memory for a body it counts as dropped.
    // The new record, or null.
    queued_msg *enqueue(session *s, uint16_t pid, int retain_flag, int eq) {
        return session_enqueue_body(s, shared_body(), (uint8_t)retain_flag, pid,
                                    eq == 2 ? QOS2_PUBLISH : 0);
    }

    // Bytes of the delivery to a level 5 receiver with these identifiers
    // (the whole topic counted: an alias only makes it shorter).
    size_t v5_size(int qos, std::span<const uint32_t> ids) const {
        publish_v5 x = v5;
        x.ids = ids;
        return publish_v5_size(strlen(topic), len, qos, x);
    }

    // A whole packet to c: at once, or (hold set) through the acknowledgements
    // that wait for the disk, until the journal record after `hold` is synced.
    static void out(client *c, const uint8_t *pkt, size_t len, uint64_t hold) {
        if (hold == NO_HOLD)
            conn_send(c, pkt, len);
        else
            ack_send(c, hold, pkt, len);
    }

    // Sends a level 5 delivery that differs from the shared form.
    void send_own(client *c, int qos, uint16_t pid, int retain_flag, std::span<const uint32_t> ids,
                  uint64_t hold) {
        publish_v5 x = v5;
        x.ids = ids;
        bool fresh = false;
        if (mq(c)->alias_max) {
            x.alias = out_alias(c, topic, &fresh);
            x.alias_only = x.alias && !fresh;
        }
        uint8_t *pkt;
        size_t plen;
        if (build_publish_v5(topic, payload, len, qos, retain_flag, pid, x, &pkt, &plen) != 0)
            return;
        out(c, pkt, plen, hold);
        free(pkt);
    }

    // Queues the message for c with the given effective QoS and identifier.
    // A QoS 2 delivery with `hold` waits for the journal (out, above).
    void send(client *c, int qos, uint16_t pid, int retain_flag = -1,
              std::span<const uint32_t> ids = {}, uint64_t hold = NO_HOLD) {
        if (retain_flag < 0) retain_flag = retain;
        const bool level5 = mq(c)->protocol_level == 5;
        if (rules.flow_control && qos > 0) flow_sent(c);
        if (rules.properties && level5 && (!ids.empty() || mq(c)->alias_max)) {
            send_own(c, qos, pid, retain_flag, ids, qos > 1 ? hold : NO_HOLD);
            return;
        }
        if (qos > 1) { // only reachable through a granted QoS above 1: no shared form
            uint8_t *pkt;
            size_t plen;
            const int r =
                rules.properties && level5
                    ? build_publish_v5(topic, payload, len, qos, retain_flag, pid, v5, &pkt, &plen)
                    : build_publish_packet(topic, payload, len, qos, retain_flag, pid,
                                           (int)mq(c)->protocol_level, &pkt, &plen);
            if (r != 0) return;
            out(c, pkt, plen, hold);
            free(pkt);
            return;
        }
        const int k = (level5 ? 2 : 0) + qos;
        shared_publish &f = forms[k];
        if (!(made >> k & 1)) {
            if (failed >> k & 1) return;
            // A large payload is not copied into a packet of its own: the
            // header is encoded alone and the payload goes out from where it is.
            f.split = len >= SPLIT_PAYLOAD_MIN;
            const publish_v5 *x = rules.properties && level5 ? &v5 : nullptr;
            int r = publish_header(topic, len, qos, retain, pid, level5 ? 5 : 4, f.split ? 0 : len,
                                   &f.pkt, &f.len, x, &f.pid_off, small_used ? nullptr : small,
                                   sizeof small);
            if (r != 0) {
                failed |= (uint8_t)(1 << k);
                return;
            }
            made |= (uint8_t)(1 << k);
            f.in_small = f.pkt == small;
            if (f.in_small) small_used = true;
            if (!f.split) {
                if (len > 0) memcpy(f.pkt + f.len, payload, len);
                f.len += len;
            }
        }
        if (!direct) [[unlikely]] {
            send_indirect(c, f, k, qos, pid, retain_flag);
            return;
        }
        stamp(f, qos, pid, retain_flag);
        if (f.split)
            client_send_packet2(c, f.pkt, f.len, payload, len);
        else
            client_send_packet(c, f.pkt, f.len);
    }

    // The identifier and the retain bit of one delivery, written into the shared form.
    static void stamp(shared_publish &f, int qos, uint16_t pid, int retain_flag) {
        if (qos == 1) {
            f.pkt[f.pid_off] = (uint8_t)(pid >> 8);
            f.pkt[f.pid_off + 1] = (uint8_t)(pid & 0xFF);
        }
        f.pkt[0] = (uint8_t)((f.pkt[0] & ~1) | (retain_flag ? 1 : 0));
    }

    // A shared form's delivery when the message is handed to the receivers'
    // loops or sends may wait for the disk (direct false).
    [[gnu::noinline]] void send_indirect(client *c, shared_publish &f, int k, int qos, uint16_t pid,
                                         int retain_flag) {
        if (defer && !f.split && !c->is_ws) {
            // The receiver's loop writes the identifier and the retain bit.
            if (!handed[k]) handed[k] = out_form_new(f.pkt, f.len, qos == 1 ? f.pid_off : 0);
            if (handed[k]) {
                client_send_form(c, handed[k], pid, retain_flag);
                return;
            }
        }
        stamp(f, qos, pid, retain_flag);
        if (f.split)
            conn_send2(c, f.pkt, f.len, payload, len);
        else
            conn_send(c, f.pkt, f.len);
    }
};

} // namespace

namespace {

// A record marked closing that a delivery meets is skipped, and brought to
// the worker's next freeing pass.
bool live(const client *c) {
    if (c->closing) {
        worker_close_soon(const_cast<client *>(c));
        return false;
    }
    return c->sock >= 0;
}

// The plain walk over every connection and every detached session, each list
// up to its first match: the order fan-out follows, and the way receivers are
// found while the index does not hold every subscription (tindex_exact).
template <class Visit> void walk_targets(const char *topic, Visit &&visit) {
    for (client *c = s_broker.clients; c; c = c->next) {
        if (!live(c) && !mq(c)->session) continue;
        if (const subscription *sub = first_match(mq(c)->subs, topic)) visit({c, nullptr, sub});
    }
    for (session *s = s_broker.sessions; s; s = s->next) {
        if (s->attached_client) continue;
        if (const subscription *sub = first_match(s->subs, topic)) visit({nullptr, s, sub});
    }
}

// Connections before sessions, each newest first (s_broker.clients and s_broker.sessions
// are sorted by seq), and within one owner the record nearest the head of its
// list first. Equal sequences (records made by hand) still group by owner.
bool target_before(const subscription *a, const subscription *b) {
    if ((a->owner_client != nullptr) != (b->owner_client != nullptr)) return a->owner_client;
    if (a->owner_client && a->owner_client != b->owner_client) {
        if (a->owner_client->seq != b->owner_client->seq)
            return a->owner_client->seq > b->owner_client->seq;
        return std::less<const client *>{}(a->owner_client, b->owner_client);
    }
    if (a->owner_session && a->owner_session != b->owner_session) {
        if (a->owner_session->seq != b->owner_session->seq)
            return a->owner_session->seq > b->owner_session->seq;
        return std::less<const session *>{}(a->owner_session, b->owner_session);
    }
    return a->order > b->order;
}

bool same_owner(const subscription *a, const subscription *b) {
    return a->owner_client == b->owner_client && a->owner_session == b->owner_session;
}

// The matches the index holds, reduced to the receivers the plain walk would
// visit and sorted into its order; the first record of each owner decides.
// Throws std::bad_alloc when the scratch vector cannot grow.
void indexed_matches(const char *topic, std::vector<subscription *> &m, bool sort = true) {
    m.clear();
    tindex_match(topic, m);
    std::erase_if(m, [](const subscription *x) {
        if (x->owner_client) return !live(x->owner_client) && !mq(x->owner_client)->session;
        return x->owner_session->attached_client != nullptr; // its list is the connection's
    });
    if (sort && m.size() > 1) std::sort(m.begin(), m.end(), target_before);
}

// Scratch for indexed_matches, kept between messages (guarded by s_mutex).
// A dispatch inside a dispatch (not made today) would take a vector of its own.
std::vector<subscription *> s_matches;
bool s_matches_busy = false;
// The last mark handed to the owners of a message's matches (see
// dispatch_to_subscribers); never 0, which new records start with.
uint64_t s_fan_mark = 0;
// Full mode's marked pass: for each match, the previous match of the same
// owner (NO_MATCH for its first), and room for one owner's matches.
std::vector<uint32_t> s_chain;
std::vector<const subscription *> s_group;
constexpr uint32_t NO_MATCH = UINT32_MAX;

// The fan-out scratch of a match's owner, on its connection or its session.
struct fan_fields {
    uint64_t &mark;
    const subscription *&sub;
    uint32_t &last;
};

fan_fields fan_of(const subscription *x) {
    if (client *c = x->owner_client) return {mq(c)->fan_mark, mq(c)->fan_sub, mq(c)->fan_last};
    session *s = x->owner_session;
    return {s->fan_mark, s->fan_sub, s->fan_last};
}

// Gives the owners of s_matches a new mark, each with its match nearest the
// head of its list (fan_sub, what decides in basic mode) and, with chain,
// every match it has, linked from fan_last through s_chain (merge_matches). The
// mark; throws std::bad_alloc, with nothing marked, when the scratch cannot grow.
uint64_t mark_owners(bool chain) {
    if (s_matches.size() >= NO_MATCH) throw std::bad_alloc();
    if (chain) {
        s_chain.resize(s_matches.size());
        s_group.reserve(s_matches.size()); // no allocation once deliveries begin
    }
    const uint64_t mark = ++s_fan_mark;
    for (uint32_t i = 0; i < (uint32_t)s_matches.size(); i++) {
        const subscription *x = s_matches[i];
        fan_fields f = fan_of(x);
        if (f.mark != mark) {
            f.mark = mark;
            f.sub = x;
            if (chain) s_chain[i] = NO_MATCH;
        } else {
            if (x->order > f.sub->order) f.sub = x;
            if (chain) s_chain[i] = f.last;
        }
        f.last = i;
    }
    return mark;
}

// One receiver of a message and what its matching subscriptions decide: in
// the first alone, or with merge_matches all of them (the highest QoS,
// Retain As Published when any asks for it, every Subscription Identifier;
// a No Local subscription of the publisher does not count).
struct receiver {
    client *c;
    session *s;
    int granted = -1;
    bool rap = false;
    size_t nids = 0;
    uint32_t ids[DELIVERY_IDS_MAX];
};

void receiver_add(receiver &r, const subscription *x, const client *from) {
    if ((x->opts & SUB_NO_LOCAL) && r.c && r.c == from) return;
    if (x->qos > r.granted) r.granted = x->qos;
    if (x->opts & SUB_RETAIN_AS_PUBLISHED) r.rap = true;
    if (x->sub_id && r.nids < DELIVERY_IDS_MAX) r.ids[r.nids++] = x->sub_id;
}

// Full mode: every matching subscription of one owner's list.
bool receiver_of_list(receiver &r, const subscription *list, const char *topic,
                      const client *from) {
    for (; list; list = list->next)
        if (topic_matches(list->filter, topic)) receiver_add(r, list, from);
    return r.granted >= 0;
}

// Queues the message for one receiver; c is null for a detached session.
// Returns the identifier of a QoS 1 or 2 PUBLISH sent to a live connection, else 0.
uint16_t deliver(fanout_packets &packets, int qos, const receiver &t) {
    const int eq = effective_qos(qos, t.granted);
    const int rflag = t.rap ? packets.msg_retain : packets.retain;
    const std::span<const uint32_t> ids{t.ids, t.nids};
    // A QoS 2 record in a session queue carries its exchange state (qos2.cpp).
    auto mark = [eq](queued_msg *m) {
        if (m && eq == 2) m->qos2 = QOS2_PUBLISH;
    };
    if (!t.c) {
        if (eq > 0) mark(packets.enqueue(t.s, 0, rflag, eq));
        return 0;
    }
    client *c = t.c;
    if (!authorize_read(c, packets.topic)) return 0; // a deny rule inside a granted filter
    // Too large for what the client takes: neither sent nor queued (MQTT-3.1.2-24).
    // A Topic Alias adds three bytes (the whole topic is counted, as for a first use).
    if (packets.rules.properties && mq(c)->protocol_level == 5 && mq(c)->max_packet &&
        packets.v5_size(eq, ids) + (mq(c)->alias_max ? 3 : 0) > mq(c)->max_packet)
        return 0;
    const bool is_live = live(c);
    uint16_t pid = 0;
    if (eq > 0 && is_live && paced_replay_pending(c)) {
        // A replay of this session is under way: the message joins the queue
        // behind the older ones and the replay sends it in turn.
        mark(packets.enqueue(mq(c)->session, 0, rflag, eq));
        return 0;
    }
    // The client's Receive Maximum is reached (the message goes out as
    // acknowledgements come, flow_acked), or beyond the memory cap a reader
    // with a backlog is not given more output (it goes out as the output
    // drains, paced.cpp): either way the message waits, in order, counted
    // and bounded, behind any already waiting.
    if (eq > 0 && is_live &&
        ((packets.rules.flow_control && !flow_window_open(c)) || mq(c)->wait_head ||
         memcap_hold_back(client_output_pending(c), packets.len))) {
        if (mq(c)->session) {
            queued_msg *m = packets.enqueue(mq(c)->session, 0, rflag, eq);
            mark(m);
            if (m) mq(c)->session->replay_next = m;
        } else {
            flow_wait_add(c, packets.shared_body(), eq, rflag);
        }
        return 0;
    }
    // Sync durability: a QoS 2 delivery to a session whose queue record is
    // journaled goes once that record is synced (ack_send keeps the order of
    // the connection's held packets). Sent before, a crash would lose the
    // record while the receiver holds the message, and the publisher, whose
    // PUBREC was held, would send it again: a second delivery under a new
    // identifier. (QoS 1 may arrive twice; it goes at once.)
    const uint64_t hold = eq == 2 && mq(c)->session && is_live ? journal_mark() : NO_HOLD;
    if (eq > 0) {
        // A QoS 2 delivery no session holds is tracked by the connection.
        pid = eq == 2 && !mq(c)->session ? (is_live ? qos2_out_track(c) : 0) : next_packet_id();
        if (mq(c)->session)
            mark(packets.enqueue(mq(c)->session, is_live ? pid : 0, rflag, eq));
        else if (pid == 0)
            return 0; // not trackable (no memory): not sent
    }
    if (!is_live) return 0;
    packets.send(c, eq, pid, rflag, ids, hold);
    return pid;
}

uint16_t deliver(fanout_packets &packets, int qos, const fanout_target &t) {
    receiver r;
    r.c = t.c;
    r.s = t.s;
    r.granted = t.sub->qos;
    return deliver(packets, qos, r);
}

// Full mode: the receiver a marked owner's matches make (see mark_owners),
// taken nearest the head of its list first, as the plain walk meets them.
bool receiver_of_marks(receiver &r, uint32_t last, const client *from) {
    if (s_chain[last] == NO_MATCH) {
        receiver_add(r, s_matches[last], from);
        return r.granted >= 0;
    }
    s_group.clear();
    for (uint32_t i = last; i != NO_MATCH; i = s_chain[i])
        s_group.push_back(s_matches[i]);
    std::sort(s_group.begin(), s_group.end(),
              [](const subscription *a, const subscription *b) { return a->order > b->order; });
    for (const subscription *x : s_group)
        receiver_add(r, x, from);
    return r.granted >= 0;
}

// One pass over the connections and sessions in walk order, delivering to
// those mark_owners marked without matching any filter again.
void fanout_marked(fanout_packets &packets, int qos, uint64_t mark) {
    auto one = [&](client *c, session *s, const subscription *best, uint32_t last) {
        if (!packets.rules.merge_matches) {
            deliver(packets, qos, {c, s, best});
            return;
        }
        receiver r;
        r.c = c;
        r.s = s;
        if (receiver_of_marks(r, last, packets.from)) deliver(packets, qos, r);
    };
    for (client *c = s_broker.clients; c; c = c->next)
        if (mq(c)->fan_mark == mark) one(c, nullptr, mq(c)->fan_sub, mq(c)->fan_last);
    for (session *s = s_broker.sessions; s; s = s->next)
        if (s->fan_mark == mark) one(nullptr, s, s->fan_sub, s->fan_last);
}

// The plain walk with merge_matches: every owner's whole list.
void walk_merged(fanout_packets &packets, int qos) {
    const char *topic = packets.topic;
    for (client *c = s_broker.clients; c; c = c->next) {
        if (!live(c) && !mq(c)->session) continue;
        receiver r;
        r.c = c;
        r.s = nullptr;
        if (receiver_of_list(r, mq(c)->subs, topic, packets.from)) deliver(packets, qos, r);
    }
    for (session *s = s_broker.sessions; s; s = s->next) {
        if (s->attached_client) continue;
        receiver r;
        r.c = nullptr;
        r.s = s;
        if (receiver_of_list(r, s->subs, topic, packets.from)) deliver(packets, qos, r);
    }
}

// The walk way: every owner's list matched in walk order.
void fanout_walk(fanout_packets &packets, int qos) {
    if (packets.rules.merge_matches) {
        walk_merged(packets, qos);
        return;
    }
    walk_targets(packets.topic, [&](const fanout_target &t) { deliver(packets, qos, t); });
}

// The sorted way: the index's matches (s_matches) sorted into walk order,
// where each owner's matches lie together.
void fanout_sorted(fanout_packets &packets, int qos) {
    if (s_matches.size() > 1) std::sort(s_matches.begin(), s_matches.end(), target_before);
    if (packets.rules.merge_matches) {
        // Each owner's matches make one receiver.
        for (size_t i = 0; i < s_matches.size();) {
            receiver r;
            r.c = s_matches[i]->owner_client;
            r.s = s_matches[i]->owner_session;
            size_t j = i;
            for (; j < s_matches.size() && same_owner(s_matches[i], s_matches[j]); j++)
                receiver_add(r, s_matches[j], packets.from);
            if (r.granted >= 0) deliver(packets, qos, r);
            i = j;
        }
        return;
    }
    const subscription *prev = nullptr;
    for (const subscription *x : s_matches) {
        if (!prev || !same_owner(prev, x))
            deliver(packets, qos, {x->owner_client, x->owner_session, x});
        prev = x;
    }
}

// The rules one message is delivered by (the profile in force), and what
// they need of it: the publisher and its retain flag (msg_retain -1: the
// message's own) for merge_matches, the MQTT 5 part for properties.
void fanout_rules(fanout_packets &packets, const client *from, int msg_retain) {
    packets.rules = profile_in_force();
    if (packets.rules.merge_matches) {
        packets.from = from;
        packets.msg_retain = msg_retain < 0 ? packets.retain : msg_retain ? 1 : 0;
    }
    // A live delivery goes out now, so an expiry passing meanwhile does not stop it.
    if (packets.rules.properties && packets.body)
        out_v5_of(packets.body, body_clock_ms(packets.body), {}, &packets.v5);
}

} // namespace

uint16_t fanout_deliver_one(const char *topic, const uint8_t *payload, size_t len, int qos,
                            int retain, msg_body *body, const fanout_target &t) {
    if (!payload) len = 0;
    fanout_packets packets(topic, payload, len, retain ? 1 : 0, body);
    fanout_rules(packets, nullptr, -1);
    return deliver(packets, qos, t);
}

void fanout_targets(const char *topic, std::vector<fanout_target> &out) {
    out.clear();
    if (!topic) return;
    if (!tindex_exact()) {
        walk_targets(topic, [&](const fanout_target &t) { out.push_back(t); });
        return;
    }
    std::vector<subscription *> m;
    indexed_matches(topic, m);
    for (size_t i = 0; i < m.size(); i++)
        if (i == 0 || !same_owner(m[i - 1], m[i]))
            out.push_back({m[i]->owner_client, m[i]->owner_session, m[i]});
}

// Two passes, in this order, so packet identifiers are taken in the order of
// the connection list:
//  1. every connection (newest first): its first matching subscription alone
//     decides whether and at which QoS it receives the message, at most once
//     (with merge_matches all its matching subscriptions together: see receiver).
//     A QoS 1 delivery takes the next identifier; with a persistent session
//     the message is also queued until the PUBACK (identifier 0 when the
//     connection is already going, so a resume sends it fresh). While the
//     session's replay is still under way the message is only queued, with
//     identifier 0: the replay sends it after the older ones (paced.cpp).
//  2. every detached session: QoS 1 matches are queued, no identifier taken.
// The payload is not kept: the transport copies what it sends, and the queues
// hold references on the message's one body.
// Cost: each way gives the same receivers in the same order, and the one
// taken is the one whose work is smallest for what is held and what matches:
//  - the plain walk matches every subscription held: only for a broker of
//    up to s_fanout_walk_owners connections and sessions holding up to
//    WALK_MAX_RECORDS subscriptions, where hashing the topic's levels through
//    the tree costs more; and while the index does not hold every record (a
//    list built by hand, a node that could not be allocated);
//  - otherwise the topic index gives the matches, so a subscription that
//    does not match costs nothing. When there are at least a quarter as many
//    matches as connections and sessions, putting them in order would cost
//    more than one pass over the owners: the matches mark their owners and
//    that pass delivers to the marked ones (fanout_marked); otherwise the
//    matches are sorted into walk order.
int s_fanout_walk_owners = 16;
fanout_way s_fanout_way = fanout_way::chosen;
constexpr size_t WALK_MAX_RECORDS = 64;

namespace {

// The one choice of a way for a message (see above). For the indexed ways
// s_matches holds the matches, and for the marked way *mark is the owners'
// mark; the walk is taken whenever the index cannot answer, and when its
// scratch cannot grow.
fanout_way fanout_choose(const char *topic, const fanout_packets &packets, uint64_t *mark) {
    const size_t owners = (size_t)worker_connection_count() + s_broker.session_count;
    fanout_way way = s_fanout_way;
    if (way == fanout_way::chosen && (int64_t)owners <= s_fanout_walk_owners &&
        tindex_record_count() <= WALK_MAX_RECORDS)
        way = fanout_way::walk;
    if (way == fanout_way::walk || !tindex_exact() || s_matches_busy) return fanout_way::walk;
    try {
        indexed_matches(topic, s_matches, false);
        if (way == fanout_way::chosen)
            way = s_fanout_walk_owners >= 0 && s_matches.size() * 4 >= owners ? fanout_way::marked
                                                                              : fanout_way::sorted;
        if (way == fanout_way::marked) *mark = mark_owners(packets.rules.merge_matches);
    } catch (const std::bad_alloc &) {
        return fanout_way::walk; // no allocation on that path
    }
    return way;
}

} // namespace

void dispatch_to_subscribers(const char *topic, const uint8_t *payload, size_t len, int qos,
                             int retain, msg_body *body, const client *from, int msg_retain) {
    if (!topic) return;
    if (!payload) len = 0;
    // Each shared subscription group's one receiver; the ordinary ones follow.
    shared_dispatch(topic, payload, len, qos, retain, body);
    fanout_packets packets(topic, payload, len, retain ? 1 : 0, body);
    fanout_rules(packets, from, msg_retain);
    uint64_t mark = 0;
    const fanout_way way = fanout_choose(topic, packets, &mark);
    if (way == fanout_way::walk) {
        fanout_walk(packets, qos);
        return;
    }
    // Delivery changes no subscription list and frees no record, so the
    // matches stay valid throughout.
    s_matches_busy = true;
    packets.defer = s_matches.size() >= FANOUT_DEFER_MIN && multi_loop();
    if (packets.defer) packets.direct = false;
    if (way == fanout_way::marked)
        fanout_marked(packets, qos, mark);
    else
        fanout_sorted(packets, qos);
    s_matches_busy = false;
}
