// Replay of journal records into the state in memory at start (journal_store.h):
// each record redoes the change its mutation site made, through the stores'
// own functions, after the snapshot files were loaded. Runs under s_mutex
// before the worker exists, with journaling off, so nothing is journaled again.
//
// Rules:
//  1. Nothing read is trusted: a record that does not decode stops the replay
//     (the caller keeps the journal aside); one that names a session, a
//     message or a body memory does not hold is skipped and counted.
//  2. Limits hold as at run time: topics and identifiers within the stores'
//     sizes, well-formed UTF-8 topics, the session limit.
//  3. A queued message is named by its content (fs_journal_fingerprint) and,
//     when it has one, its packet identifier: the first match in queue order
//     is the one removed, so equal messages in one queue stay equal.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/body.h"
#include "core/core.h"
#include "core/crc32c.h"
#include "core/memory_cap.h"
#include "core/utf8.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/wire.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/outbound/outbound.h"
#include "protocol/state/qos2_ids.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "storage/journal.h"
#include "storage/journal_store.h"

namespace {

// A text that fits a store's field of cap bytes, without NUL bytes.
bool text_fits(std::string_view t, size_t cap) {
    return !t.empty() && t.size() < cap && !memchr(t.data(), 0, t.size());
}

bool topic_ok(std::string_view t) {
    return text_fits(t, TOPIC_CAP) && utf8_valid_text((const unsigned char *)t.data(), t.size());
}

std::string zstr(std::string_view v) {
    return std::string(v);
}

session *find_session(std::string_view id) {
    if (!text_fits(id, CLIENT_ID_CAP)) return nullptr;
    return session_find(zstr(id).c_str());
}

// A view's bytes as a C string in buf (cap bytes, the view fitting).
const char *cstr(std::string_view v, char *buf) {
    memcpy(buf, v.data(), v.size());
    buf[v.size()] = 0;
    return buf;
}

// Applies a retained record that waited in the pipeline: a topic already
// stored has its body rewritten in place where it can, as a new body costs a
// malloc and the old one's free per record.
void apply_retained(const fs_replay_retained &r, fs_replay_ctx &ctx) {
    char topic[TOPIC_CAP];
    cstr(r.topic, topic);
    const size_t n = r.topic.size();
    if (r.remove) {
        retained_set_hashed(topic, n, r.hash, nullptr, 0);
        return;
    }
    const int qos = r.qos > 2 ? 1 : r.qos;
    const int stored_qos = qos == 2 && profile_in_force().max_qos != 2 ? 1 : qos;
    const time_t updated = (time_t)(r.updated_ms / 1000);
    const auto *payload = (const uint8_t *)r.payload.data();
    const auto *props = (const uint8_t *)r.props.data();
    if (retained_refill(topic, n, r.hash, payload, r.payload.size(), props, r.props.size(),
                        r.expiry_ms, stored_qos, updated))
        return;
    msg_body *b =
        body_new_props(topic, payload, r.payload.size(), props, r.props.size(), r.expiry_ms);
    if (!b) {
        ctx.skipped++;
        return;
    }
    retained_msg *m = retained_set_hashed(topic, n, r.hash, b, stored_qos);
    body_release(b);
    if (m) m->updated = updated;
}

// The pipeline of retained records (fs_replay_ctx): a record's index slot is
// fetched as it is read, and the record applied APPLY_AHEAD records later.
constexpr size_t APPLY_AHEAD = 12;
static_assert(APPLY_AHEAD < FS_REPLAY_AHEAD);

fs_replay_retained &ahead_at(fs_replay_ctx &ctx, size_t i) {
    return ctx.ahead[(ctx.ahead_first + i) % FS_REPLAY_AHEAD];
}

void ahead_apply_oldest(fs_replay_ctx &ctx) {
    apply_retained(ctx.ahead[ctx.ahead_first], ctx);
    ctx.ahead_first = (ctx.ahead_first + 1) % FS_REPLAY_AHEAD;
    ctx.ahead_n--;
}

void ahead_push(fs_replay_ctx &ctx, const fs_replay_retained &r) {
    const size_t k = ctx.ahead_n++;
    fs_replay_retained &slot = ahead_at(ctx, k);
    slot = r;
    slot.hash = retained_topic_hash(r.topic.data(), r.topic.size());
    retained_prefetch_slot(slot.hash);
    if (ctx.ahead_n > APPLY_AHEAD) ahead_apply_oldest(ctx);
}

// Decoded and checked as it is read (a record that does not decode stops
// the replay there), applied once its turn comes.
bool take_retained_set(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_retained_set r;
    if (!journal_decode(in, &r)) return false;
    if (!topic_ok(r.topic)) return ++ctx.skipped, true;
    fs_replay_retained a;
    a.topic = r.topic;
    a.payload = r.payload;
    a.props = r.props;
    a.updated_ms = r.updated_ms;
    a.expiry_ms = r.expiry_ms;
    a.qos = r.qos;
    a.remove = r.payload.empty();
    ahead_push(ctx, a);
    return true;
}

bool take_retained_delete(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_retained_delete r;
    if (!journal_decode(in, &r)) return false;
    if (!topic_ok(r.topic)) return true;
    fs_replay_retained a;
    a.topic = r.topic;
    a.remove = true;
    ahead_push(ctx, a);
    return true;
}

bool apply_session(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_session_created r;
    if (!journal_decode(in, &r)) return false;
    if (!text_fits(r.client_id, CLIENT_ID_CAP)) return ++ctx.skipped, true;
    session *s = find_session(r.client_id);
    if (!s) {
        if (s_broker.session_count >= MAX_SESSIONS) return ++ctx.sessions_over, true;
        s = session_create(zstr(r.client_id).c_str());
        if (!s) return ++ctx.skipped, true;
        s->last_seen = time(nullptr);
    }
    if (r.protocol == 5 && profile_in_force().session_expiry)
        session_expiry_set(s, true, r.expiry_s);
    return true;
}

bool apply_session_removed(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_session_removed r;
    if (!journal_decode(in, &r)) return false;
    if (session *s = find_session(r.client_id))
        session_destroy(s);
    else
        ctx.skipped++;
    return true;
}

bool apply_sub_removed(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_sub_removed r;
    if (!journal_decode(in, &r)) return false;
    session *s = find_session(r.client_id);
    if (!s) return ++ctx.skipped, true;
    const std::string filter = zstr(r.filter);
    if (!r.share_group.empty()) {
        const std::string text = "$share/" + zstr(r.share_group) + "/" + filter;
        if (!shared_session_remove(s, text.c_str())) ctx.skipped++;
        return true;
    }
    for (subscription **pp = &s->subs; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->filter, filter.c_str()) != 0) continue;
        subscription *gone = *pp;
        *pp = gone->next;
        gone->next = nullptr;
        subs_free(gone);
        return true;
    }
    ctx.skipped++;
    return true;
}

bool apply_sub_added(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_sub_added r;
    if (!journal_decode(in, &r)) return false;
    session *s = find_session(r.client_id);
    const int qos = r.qos > 2 ? 1 : (r.qos == 2 && profile_in_force().max_qos != 2 ? 1 : r.qos);
    if (!s || !text_fits(r.filter, sizeof(subscription{}.filter))) return ++ctx.skipped, true;
    if (!r.share_group.empty()) {
        if (!profile_in_force().shared_subscriptions) return ++ctx.skipped, true;
        const std::string text = "$share/" + zstr(r.share_group) + "/" + zstr(r.filter);
        if (text.size() >= TOPIC_CAP || shared_session_add(s, text.c_str(), qos) != 0)
            ctx.skipped++;
        return true;
    }
    subscription *sub = subs_find(s->subs, zstr(r.filter).c_str());
    const bool fresh = !sub;
    if (fresh) sub = (subscription *)calloc(1, sizeof *sub);
    if (!sub) return ++ctx.skipped, true;
    if (fresh) {
        memcpy(sub->filter, r.filter.data(), r.filter.size());
        sub->mem_bytes = (uint32_t)memcap_subscription_size(sub->filter, sizeof *sub);
        memcap_state(sub->mem_bytes);
    }
    sub->qos = qos;
    if (profile_in_force().properties) {
        if ((r.opts & ~SUB_OPTS_MASK) == 0 && ((r.opts >> 4) & 3) != 3) sub->opts = r.opts;
        if (r.sub_id <= WIRE_VARINT_MAX) sub->sub_id = r.sub_id;
    }
    if (fresh) session_subs_adopt(s, sub);
    return true;
}

bool apply_body(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_body r;
    if (!journal_decode(in, &r)) return false;
    if (ctx.body) body_release(ctx.body);
    ctx.body = nullptr;
    ctx.body_id = r.id;
    ctx.body_retain = r.retain;
    if (r.id > ctx.max_body_id) ctx.max_body_id = r.id;
    if (!topic_ok(r.topic)) return ++ctx.skipped, true;
    ctx.body =
        body_new_props(zstr(r.topic).c_str(), (const uint8_t *)r.payload.data(), r.payload.size(),
                       (const uint8_t *)r.props.data(), r.props.size(), r.expiry_ms);
    if (!ctx.body) ctx.skipped++;
    return true;
}

bool apply_queued(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_msg_queued r;
    if (!journal_decode(in, &r)) return false;
    if (!ctx.body || r.body_id != ctx.body_id) return ++ctx.skipped, true;
    for (const journal_target &t : r.targets) {
        session *s = find_session(t.client_id);
        if (!s) {
            ctx.skipped++;
            continue;
        }
        queued_msg *m = session_enqueue_body(s, ctx.body, ctx.body_retain ? 1 : 0, t.packet_id);
        if (m && t.qos == 2 && profile_in_force().max_qos == 2) m->qos2 = QOS2_PUBLISH;
        // An identifier in flight is not handed out again: the counter moves
        // past it, as the snapshot load does for the queues it reads.
        if (m && t.packet_id && t.packet_id < 65535 && s_broker.out_pkt_id <= t.packet_id)
            s_broker.out_pkt_id = (uint16_t)(t.packet_id + 1);
    }
    return true;
}

bool fingerprint_matches(const queued_msg *m, uint64_t fp) {
    const msg_body *b = m->body;
    if (!b || (uint32_t)fp != (uint32_t)b->len) return false;
    return fs_journal_fingerprint(b->topic, b->topic_len, b->data, b->len) == fp;
}

bool apply_delivery(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_delivery r;
    if (!journal_decode(in, &r)) return false;
    session *s = find_session(r.client_id);
    if (!s) return ++ctx.skipped, true;
    // The first match with the same packet identifier, else the first match.
    queued_msg *pick = nullptr, *pick_prev = nullptr, *prev = nullptr;
    for (queued_msg *m = s->queue_head; m; prev = m, m = m->next) {
        if (!fingerprint_matches(m, r.body_id)) continue;
        if (r.packet_id && m->packet_id == r.packet_id) {
            pick = m;
            pick_prev = prev;
            break;
        }
        if (!pick) {
            pick = m;
            pick_prev = prev;
        }
    }
    if (pick)
        session_queue_remove(s, pick_prev, pick);
    else
        ctx.skipped++;
    return true;
}

bool apply_qos2(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_qos2 r;
    if (!journal_decode(in, &r)) return false;
    session *s = find_session(r.client_id);
    if (!s || r.packet_id == 0 || profile_in_force().max_qos != 2) return ++ctx.skipped, true;
    switch (r.step) {
    case JOURNAL_QOS2_IN_RECEIVED:
        if (!qos2_ids_has(s->q2_in, r.packet_id)) qos2_ids_add(&s->q2_in, r.packet_id);
        return true;
    case JOURNAL_QOS2_IN_RELEASED:
        if (s->q2_in) qos2_ids_del(s->q2_in, r.packet_id);
        return true;
    case JOURNAL_QOS2_OUT_RECEIVED: {
        // The delivery with that identifier; when identifiers were not kept,
        // the oldest QoS 2 delivery still awaiting its PUBREC (they come in order).
        queued_msg *pick = nullptr;
        for (queued_msg *m = s->queue_head; m && !pick; m = m->next)
            if (m->qos2 == QOS2_PUBLISH && m->packet_id == r.packet_id) pick = m;
        for (queued_msg *m = s->queue_head; m && !pick; m = m->next)
            if (m->qos2 == QOS2_PUBLISH) pick = m;
        if (!pick) return ++ctx.skipped, true;
        pick->qos2 = QOS2_PUBREL;
        pick->packet_id = r.packet_id;
        if (s_broker.out_pkt_id <= r.packet_id && r.packet_id < 65535)
            s_broker.out_pkt_id = (uint16_t)(r.packet_id + 1);
        return true;
    }
    default:
        ctx.skipped++;
        return true;
    }
}

// The identifier a queued message was given when its delivery started: the
// first message of the session's queue with that content and no identifier
// yet takes it (messages are given theirs in queue order).
bool apply_packet_id(std::span<const uint8_t> in, fs_replay_ctx &ctx) {
    journal_packet_id r;
    if (!journal_decode(in, &r)) return false;
    if (r.client_id.empty()) return ++ctx.skipped, true; // the counter: the snapshot keeps it
    session *s = find_session(r.client_id);
    if (!s) return ++ctx.skipped, true;
    queued_msg *pick = nullptr;
    for (queued_msg *m = s->queue_head; m && !pick; m = m->next)
        if (m->packet_id == 0 && fingerprint_matches(m, r.body_id)) pick = m;
    if (!pick) return ++ctx.skipped, true;
    pick->packet_id = r.packet_id;
    if (s_broker.out_pkt_id <= r.packet_id && r.packet_id < 65535)
        s_broker.out_pkt_id = (uint16_t)(r.packet_id + 1);
    return true;
}

} // namespace

uint64_t fs_journal_fingerprint(const char *topic, size_t topic_len, const uint8_t *data,
                                size_t len) {
    const uint32_t crc = crc32c(crc32c(0, topic, topic_len), data, len);
    return (uint64_t)crc << 32 | (uint32_t)len;
}

void fs_journal_apply_pending(fs_replay_ctx &ctx) {
    while (ctx.ahead_n)
        ahead_apply_oldest(ctx);
}

bool fs_journal_apply(fs_replay_ctx &ctx, uint16_t type, std::span<const uint8_t> payload) {
    switch (type) {
    case JOURNAL_RETAINED_SET:
        return take_retained_set(payload, ctx);
    case JOURNAL_RETAINED_DELETE:
        return take_retained_delete(payload, ctx);
    default:
        break;
    }
    // Every other record follows the retained changes before it.
    fs_journal_apply_pending(ctx);
    switch (type) {
    case JOURNAL_SESSION_CREATED:
        return apply_session(payload, ctx);
    case JOURNAL_SESSION_REMOVED:
        return apply_session_removed(payload, ctx);
    case JOURNAL_SUB_ADDED:
        return apply_sub_added(payload, ctx);
    case JOURNAL_SUB_REMOVED:
        return apply_sub_removed(payload, ctx);
    case JOURNAL_BODY:
        return apply_body(payload, ctx);
    case JOURNAL_MSG_QUEUED:
        return apply_queued(payload, ctx);
    case JOURNAL_DELIVERY_ACKED:
    case JOURNAL_DELIVERY_DROPPED:
        return apply_delivery(payload, ctx);
    case JOURNAL_QOS2_STATE:
        return apply_qos2(payload, ctx);
    case JOURNAL_PACKET_ID:
        return apply_packet_id(payload, ctx);
    default:
        // Bridge queues are kept by their own files.
        ctx.skipped++;
        return true;
    }
}

void fs_replay_ctx_free(fs_replay_ctx &ctx) {
    // The caller applies what waits while the journal's bytes are there.
    COVE_ASSERT(ctx.ahead_n == 0);
    ctx.ahead_n = 0;
    if (ctx.body) body_release(ctx.body);
    ctx.body = nullptr;
}
