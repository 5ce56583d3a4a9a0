// The history ring of the 500 most recent messages. Does not write files,
// feed the log queue or read the reports.
//
// The ring is a static array: the filled slots are s_history.head, s_history.head+1, ...
// (modulo LOG_RING_SIZE), s_history.count of them, oldest first. s_history.head stays 0
// while the ring fills and then advances with every message. Ids come from
// s_history.id_seq, which only grows, also across history_clear. Ring state is
// guarded by s_mutex.
//
// The ring's bodies count in the memory cap (core/memory_cap.h). Payloads
// above HISTORY_KEEP_SMALL are the first thing the cap gives up: beyond it the
// oldest such entries let go of their bodies (the entries stay, shown with an
// empty payload, as after a failed copy); s_history.strip_next is the age
// position up to which entries were looked at, so each is looked at once.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/body.h"
#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/state/history.h"

history_ring s_history;
ring_block_offer *s_ring_offer = nullptr;

namespace {
// Wraps the offered receive buffer around this payload when that is allowed
// and worth it. `old` is the overwritten entry's payload block (or null); it
// becomes the connection's new buffer when it is large enough, and is
// released otherwise. Returns null, with nothing changed but `old` kept for
// the caller, when the payload is to be copied.
msg_body *take_offered_block(const char *topic, const uint8_t *payload, uint64_t len,
                             unsigned char *&old) {
    ring_block_offer *o = s_ring_offer;
    if (!o || o->taken || len < RING_TAKE_MIN || !payload) return nullptr;
    // Only a payload inside the buffer, with a byte behind it for the NUL, and a
    // buffer not much larger than the payload: the body holds it for a while.
    if (payload < o->block || payload + len >= o->block + o->cap) return nullptr;
    if (o->cap > len + len / 4 + 16384) return nullptr;
    unsigned char *ex = nullptr;
    size_t ex_cap = 0;
    const bool reuse = old && malloc_usable_size(old) >= o->cap;
    if (reuse) {
        ex = old;
        ex_cap = malloc_usable_size(old);
    } else {
        ex = (unsigned char *)malloc(o->cap);
        if (!ex) return nullptr;
        ex_cap = o->cap;
    }
    msg_body *b = body_wrap(topic, o->block, (unsigned char *)payload, (size_t)len);
    if (!b) {
        if (!reuse) free(ex);
        return nullptr;
    }
    if (!reuse) free(old);
    old = nullptr;
    o->taken = true;
    o->exchange = ex;
    o->exchange_cap = ex_cap;
    return b;
}

// A copy of the payload. A large one goes into the overwritten entry's block
// when that can hold it without wasting much, which spares large payloads a
// fresh mapping and its page faults on every message; `old` is consumed.
msg_body *copy_body(const char *topic, const uint8_t *payload, uint64_t len, unsigned char *old) {
    if (old && len >= BODY_BLOCK_MIN) {
        const size_t have = malloc_usable_size(old);
        if (have >= len + 1 && have <= 4 * (len + 1) + 256) {
            if (payload && len > 0) memcpy(old, payload, len);
            old[len] = 0;
            if (msg_body *b = body_wrap(topic, old, old, (size_t)len)) return b;
        }
    }
    free(old);
    return body_new(topic, payload, (size_t)len);
}

// The ring's count of b in the memory cap (null allowed).
void ring_count(const msg_body *b, int sign) {
    if (!b) return;
    const int64_t n = memcap_body_size(b);
    s_broker.memory.history_bytes += sign * n;
    if ((size_t)n > HISTORY_KEEP_SMALL) s_broker.memory.history_large += sign * n;
}
void ring_hold(const msg_body *b) {
    ring_count(b, 1);
}
void ring_drop(const msg_body *b) {
    ring_count(b, -1);
}

// Beyond the memory cap: the oldest large payloads go, never the newest entry's.
void strip_oldest() {
    while (s_history.strip_next < s_history.count - 1 && memcap_history_over()) {
        log_entry &e = s_history.ring[(s_history.head + s_history.strip_next) % LOG_RING_SIZE];
        s_history.strip_next++;
        if (!e.body || (size_t)memcap_body_size(e.body) <= HISTORY_KEEP_SMALL) continue;
        ring_drop(e.body);
        body_release(e.body);
        e.body = nullptr;
        memcap_count_history_strip();
    }
}

// The new entry's body, made as the caller below describes.
msg_body *entry_body(log_entry &e, const char *topic, const uint8_t *payload, uint64_t len,
                     size_t tlen) {
    // The overwritten entry's body, or its payload block, is recycled when the
    // ring held that body alone; a body still queued or retained elsewhere
    // stays theirs.
    if (e.body && !(s_ring_offer && len >= RING_TAKE_MIN) &&
        body_refill(e.body, topic, payload, (size_t)len,
                    sizeof e.topic == TOPIC_CAP ? tlen : SIZE_MAX))
        return e.body;
    unsigned char *old = e.body ? body_release_block(e.body) : nullptr;
    msg_body *b = take_offered_block(topic, payload, len, old);
    // No memory for the copy: the entry is kept without a body (shown empty).
    return b ? b : copy_body(topic, payload, len, old);
}

} // namespace

msg_body *history_record(const char *topic, const uint8_t *payload, uint64_t len, int qos,
                         bool retain, const char *client_label) {
    int slot;
    if (s_history.count < LOG_RING_SIZE) {
        slot = s_history.count++;
    } else {
        slot = s_history.head;
        s_history.head = (s_history.head + 1) % LOG_RING_SIZE;
        if (s_history.strip_next > 0) s_history.strip_next--;
    }
    log_entry &e = s_history.ring[slot];
    e.id = s_history.id_seq++;
    // Measured once for the entry and the body.
    const size_t tlen = text_cut_len(topic, sizeof e.topic);
    if (tlen) memcpy(e.topic, topic, tlen);
    e.topic[tlen] = 0;
    copy_text(e.client_id, sizeof e.client_id, client_label);
    e.qos = qos;
    e.retain = retain;
    e.timestamp = time(nullptr);
    ring_drop(e.body); // the overwritten entry's share of the count
    e.body = entry_body(e, topic, payload, len, tlen);
    ring_hold(e.body);
    if (memcap_enabled()) strip_oldest();
    return e.body;
}

// Releases every filled slot's body and empties the ring. Caller holds s_mutex.
void history_clear() {
    for (int i = 0; i < LOG_RING_SIZE; i++) {
        ring_drop(s_history.ring[i].body);
        body_release(s_history.ring[i].body);
        s_history.ring[i].body = nullptr;
    }
    s_history.count = 0;
    s_history.head = 0;
    s_history.strip_next = 0;
}
