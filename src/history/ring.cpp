// The history ring of the 500 most recent messages. Does not write files,
// feed the log queue or read the reports.
//
// The ring is a static array: the filled slots are s_log_head, s_log_head+1, ...
// (modulo LOG_RING_SIZE), s_log_count of them, oldest first. s_log_head stays 0
// while the ring fills and then advances with every message. Ids come from
// s_log_id_seq, which only grows, also across history_clear. Ring state is
// guarded by s_mutex.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "history/history.h"

log_entry s_log_ring[LOG_RING_SIZE];
int s_log_count = 0;
int s_log_head = 0;
alignas(CACHE_LINE) int64_t s_log_id_seq = 1;
ring_block_offer *s_ring_offer = nullptr;

namespace {
// Takes the offered receive buffer for this payload when that is allowed and
// worth it. `old` is the overwritten entry's block (or null); it becomes the
// connection's new buffer when it is large enough, and is released otherwise.
// Returns false, with nothing changed, when the payload is to be copied.
bool take_offered_block(const uint8_t *payload, uint64_t len, unsigned char *old) {
    ring_block_offer *o = s_ring_offer;
    if (!o || o->taken || len < RING_TAKE_MIN || !payload) return false;
    // Only a payload inside the buffer, with a byte behind it for the NUL, and a
    // buffer not much larger than the payload: the ring holds it for a while.
    if (payload < o->block || payload + len >= o->block + o->cap) return false;
    if (o->cap > len + len / 4 + 16384) return false;
    unsigned char *ex = nullptr;
    size_t ex_cap = 0;
    if (old && malloc_usable_size(old) >= o->cap) {
        ex = old;
        ex_cap = malloc_usable_size(old);
    } else {
        ex = (unsigned char *)malloc(o->cap);
        if (!ex) return false;
        ex_cap = o->cap;
        free(old);
    }
    o->taken = true;
    o->exchange = ex;
    o->exchange_cap = ex_cap;
    return true;
}

}  // namespace

void history_record(const char *topic, const uint8_t *payload, uint64_t len, int qos, bool retain,
                    const char *client_label) {
    int slot;
    if (s_log_count < LOG_RING_SIZE) {
        slot = s_log_count++;
    } else {
        slot = s_log_head;
        s_log_head = (s_log_head + 1) % LOG_RING_SIZE;
    }
    log_entry &e = s_log_ring[slot];
    e.id = s_log_id_seq++;
    copy_text(e.topic, sizeof e.topic, topic);
    copy_text(e.client_id, sizeof e.client_id, client_label);
    e.qos = qos;
    e.retain = retain;
    e.payload_len = len;
    e.timestamp = time(nullptr);
    unsigned char *old = e.block;
    e.block = e.payload = nullptr;
    if (take_offered_block(payload, len, old)) {
        e.block = s_ring_offer->block;
        e.payload = (unsigned char *)payload;  // the NUL follows once the worker moved the rest
        return;
    }
    // The overwritten oldest entry's block is released, unless it can hold the
    // new copy without wasting much: then it is reused, which spares large
    // payloads a fresh mapping and its page faults on every message.
    unsigned char *reuse = nullptr;
    if (old) {
        size_t have = malloc_usable_size(old);
        if (have >= len + 1 && have <= 4 * (len + 1) + 256) reuse = old;
        else free(old);
    }
    // No memory for the copy: the entry is kept without a payload (shown empty).
    e.block = e.payload = reuse ? reuse : (unsigned char *)malloc(len + 1);
    if (e.payload) {
        if (payload && len > 0) memcpy(e.payload, payload, len);
        e.payload[len] = 0;
    }
}

// Releases every filled slot's payload and empties the ring. Caller holds s_mutex.
void history_clear() {
    for (int i = 0; i < LOG_RING_SIZE; i++) {
        free(s_log_ring[i].block);
        s_log_ring[i].block = s_log_ring[i].payload = nullptr;
    }
    s_log_count = 0;
    s_log_head = 0;
}

