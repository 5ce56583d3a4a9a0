// The storage log queue: the items the broker hands to the daily log writer,
// the worker's per-cycle batch, the spare items kept for reuse and the queue
// limits. Filled under s_mutex by the message road, drained by the writer.
//
// The queue itself is guarded by s_fs_qmutex, taken inside s_mutex and only
// for the limit test and the link, never while allocating or copying. Its
// counters are also read without the lock, so that a full queue refuses a
// message before anything is copied (see fs_q_atomic).
//
// Messages handled by the worker are first collected in a batch of its own
// (under s_mutex only) and linked to the queue once per worker cycle
// (log_queue_publish): one lock and two counter updates per cycle instead of
// per message. The queue limits count the batch too, so publishing it never
// refuses anything. Messages offered on any other thread are queued at once.
//
// An item's payload is either null or its own block; a block is kept with a
// spare item for reuse up to FS_Q_SPARE_BLOCK_MAX bytes and given back above.
#include "storage/log_queue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "storage/storage.h"

fs_log_queue s_fs_q;

namespace {

constexpr uint64_t FS_Q_MAX_ITEMS = 50000;
constexpr uint64_t FS_Q_MAX_BYTES = 67108864; // payload bytes, counting the new item
// Spent items kept for reuse: enough to fill the queue again while the writer
// works through it. Allocating every item on the broker thread and freeing it
// on the writer would make both threads fight over the allocator's locks.
constexpr uint64_t FS_Q_SPARE_MAX = FS_Q_MAX_ITEMS;
constexpr size_t FS_Q_SPARE_BLOCK_MAX = 16384; // larger payload blocks are not kept

// Items the drain handed back (guarded by s_fs_qmutex), and those the
// hand-off took from there in one go (guarded by s_mutex, as every caller
// of log_message holds it).
fs_q_item *s_fs_q_spare = nullptr;
uint64_t s_fs_q_spare_n = 0;
fs_q_item *s_log_q_stash = nullptr;
// The worker's batch not yet linked to the queue (guarded by s_mutex).
fs_q_item *s_log_q_pend_head = nullptr;
fs_q_item *s_log_q_pend_tail = nullptr;
uint64_t s_log_q_pend_items = 0;
uint64_t s_log_q_pend_bytes = 0;

constexpr auto RELAXED = std::memory_order_relaxed;

// The drain only ever empties the queue, so room seen here is still there
// when the batch is published.
bool queue_has_room(uint64_t len) {
    return fs_q_atomic(s_fs_q.items).load(RELAXED) + s_log_q_pend_items < FS_Q_MAX_ITEMS &&
           fs_q_atomic(s_fs_q.bytes).load(RELAXED) + s_log_q_pend_bytes + len <= FS_Q_MAX_BYTES;
}

// The text up to its first NUL, cut to cap - 1 bytes.
void copy_label(char *dst, size_t cap, const char *src) {
    size_t n = src ? strnlen(src, cap - 1) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = 0;
}

fs_q_item *take_item() {
    if (!s_log_q_stash) {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_log_q_stash = s_fs_q_spare;
        s_fs_q_spare = nullptr;
        s_fs_q_spare_n = 0;
    }
    fs_q_item *it = s_log_q_stash;
    if (!it) return (fs_q_item *)calloc(1, sizeof *it);
    s_log_q_stash = it->next;
    it->next = nullptr;
    // Spent items come back from the writer's core, so each line of one is a
    // cache miss. The next two are fetched ahead, while the broker does the
    // rest of this message's work: the lines this hand-off writes of the one
    // after next, and the payload buffer of the next one (whose lines were
    // fetched by the previous call).
    if (fs_q_item *n1 = s_log_q_stash) {
        if (n1->block) __builtin_prefetch(n1->block, 1);
        if (fs_q_item *n2 = n1->next) {
            __builtin_prefetch(n2, 1);
            __builtin_prefetch(n2->client, 1);
            __builtin_prefetch(&n2->payload, 1);
        }
    }
    return it;
}

void keep_item(fs_q_item *it) {
    it->payload = nullptr;
    it->next = s_log_q_stash;
    s_log_q_stash = it;
}

// Every caller holds s_mutex, so this is the only writer of s_fs_stats.log_dropped
// (the drain counts its losses apart) and needs no atomic read-modify-write.
void count_dropped() {
    auto n = fs_q_atomic(s_fs_stats.log_dropped);
    n.store(n.load(RELAXED) + 1, RELAXED);
}

} // namespace

void log_queue_offer(const char *topic, const uint8_t *payload, uint64_t len, int qos, bool retain,
                     const char *client_label, bool batch) {
    if (!s_fs.active || !s_fs.log_on || !s_fs.mutexes_init) return;
    // A full queue refuses the message before anything is copied or locked:
    // a writer that cannot keep up then costs the broker next to nothing.
    // Only this thread (under s_mutex) fills the queue and the drain only
    // empties it, so a message refused here would have been refused below.
    if (!queue_has_room(len)) {
        count_dropped();
        return;
    }
    fs_q_item *it = take_item();
    if (!it) {
        count_dropped();
        return;
    }
    it->ts_ms = fs_now_ms(); // the storage clock names the log file and the record's time
    copy_label(it->topic, sizeof it->topic, topic);
    copy_label(it->client, sizeof it->client, client_label);
    it->qos = qos;
    it->retain = retain;
    it->payload_len = len;
    it->payload = nullptr;
    if (len > 0) {
        if (len > it->block_cap) {
            free(it->block);
            it->block = (unsigned char *)malloc(len);
            it->block_cap = it->block ? len : 0;
            if (!it->block) {
                keep_item(it);
                count_dropped();
                return;
            }
        }
        memcpy(it->block, payload, len);
        it->payload = it->block;
    }

    if (s_log_q_pend_tail)
        s_log_q_pend_tail->next = it;
    else
        s_log_q_pend_head = it;
    s_log_q_pend_tail = it;
    s_log_q_pend_items++;
    s_log_q_pend_bytes += len;
    if (!batch) log_queue_publish();
}

// Links the worker's batch to the log queue. Caller holds s_mutex.
void log_queue_publish() {
    if (!s_log_q_pend_head) return;
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        if (s_fs_q.tail)
            s_fs_q.tail->next = s_log_q_pend_head;
        else
            s_fs_q.head = s_log_q_pend_head;
        s_fs_q.tail = s_log_q_pend_tail;
        fs_q_atomic(s_fs_q.items).fetch_add(s_log_q_pend_items, RELAXED);
        fs_q_atomic(s_fs_q.bytes).fetch_add(s_log_q_pend_bytes, RELAXED);
    }
    s_log_q_pend_head = s_log_q_pend_tail = nullptr;
    s_log_q_pend_items = s_log_q_pend_bytes = 0;
}

void fs_q_item_free(fs_q_item *it) {
    free(it->block);
    free(it);
}

// Called by the log drain on the writer thread with spent items.
void fs_q_recycle(fs_q_item *first, fs_q_item *last, uint64_t n) {
    if (!first) return;
    // Spares keep small payload blocks for reuse; large ones are given back,
    // so a burst of big messages does not stay resident after it is written.
    for (fs_q_item *it = first; it; it = it->next) {
        if (it->block_cap > FS_Q_SPARE_BLOCK_MAX) {
            free(it->block);
            it->block = nullptr;
            it->block_cap = 0;
            it->payload = nullptr;
        }
        if (it == last) break;
    }
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        if (s_fs_q_spare_n + n <= FS_Q_SPARE_MAX) {
            last->next = s_fs_q_spare;
            s_fs_q_spare = first;
            s_fs_q_spare_n += n;
            return;
        }
    }
    while (first) {
        fs_q_item *next = first->next;
        fs_q_item_free(first);
        first = next;
    }
}

void fs_q_release_spares() {
    fs_q_item *list;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        list = s_log_q_stash;
        s_log_q_stash = nullptr;
        std::lock_guard<std::mutex> q(s_fs_qmutex);
        if (s_fs_q_spare) {
            fs_q_item *last = s_fs_q_spare;
            while (last->next)
                last = last->next;
            last->next = list;
            list = s_fs_q_spare;
        }
        s_fs_q_spare = nullptr;
        s_fs_q_spare_n = 0;
    }
    while (list) {
        fs_q_item *next = list->next;
        fs_q_item_free(list);
        list = next;
    }
}
