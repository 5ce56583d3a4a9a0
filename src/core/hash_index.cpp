// The open-addressing hash index declared in hash_index.h.
#include "core/hash_index.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t HASH_MIN_CAP = 64;
constexpr uint64_t SLOT_EMPTY = 0, SLOT_REMOVED = 1;

// Tables from this size on are mapped with their pages populated at once: a
// fresh table is written all over within a few thousand inserts (every slot
// an entry lands in is random), and on virtual machines each first touch of a
// 4 KiB page taken as a fault costs microseconds (10 ms for an 8 MiB table);
// populated in one call the kernel does the same work far faster.
constexpr size_t HUGE_TABLE_BYTES = 2u << 20;

hash_slot *table_alloc(size_t cap) {
    const size_t bytes = cap * sizeof(hash_slot);
    if (bytes < HUGE_TABLE_BYTES) return (hash_slot *)calloc(cap, sizeof(hash_slot));
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return p == MAP_FAILED ? nullptr : (hash_slot *)p;
}

void table_free(hash_slot *t, size_t cap) {
    if (!t) return;
    const size_t bytes = cap * sizeof(hash_slot);
    if (bytes < HUGE_TABLE_BYTES)
        free(t);
    else
        munmap(t, bytes);
}

// Puts an entry into a table that has room; the table holds no tombstones
// it would need to skip for correctness, only for speed.
void place(hash_slot *slots, size_t cap, uint64_t h, void *val) {
    const size_t mask = cap - 1;
    size_t i = (size_t)h & mask;
    while (slots[i].hash != SLOT_EMPTY && slots[i].hash != SLOT_REMOVED)
        i = (i + 1) & mask;
    slots[i] = {h, val};
}

// Moves up to `n` (at most MIGRATE_BATCH) entries of the old table into the
// current one; frees the old table once it is empty. A moved slot becomes a
// tombstone there, so no entry is ever found twice. The destination slots are
// fetched ahead for the whole batch: each is a cache miss of its own, and
// they are independent, so they overlap instead of queueing.
constexpr size_t MIGRATE_BATCH = 48;

void migrate(hash_index &ix, size_t n) {
    if (!ix.old) return;
    hash_slot *batch[MIGRATE_BATCH];
    size_t got = 0;
    const size_t mask = ix.cap - 1;
    while (got < n && got < MIGRATE_BATCH && ix.old_pos < ix.old_cap) {
        hash_slot &s = ix.old[ix.old_pos++];
        if (s.hash <= SLOT_REMOVED) continue;
        __builtin_prefetch(&ix.slots[(size_t)s.hash & mask], 1);
        batch[got++] = &s;
    }
    for (size_t i = 0; i < got; i++) {
        place(ix.slots, ix.cap, batch[i]->hash, batch[i]->val);
        batch[i]->hash = SLOT_REMOVED;
        ix.live++;
        ix.used++;
    }
    if (ix.old_pos == ix.old_cap) {
        table_free(ix.old, ix.old_cap);
        ix.old = nullptr;
        ix.old_cap = ix.old_pos = 0;
    }
}

// Every entry still in the old table.
size_t old_live(const hash_index &ix) {
    size_t n = 0;
    for (size_t i = ix.old_pos; i < ix.old_cap; i++)
        if (ix.old[i].hash > SLOT_REMOVED) n++;
    return n;
}

// A fresh table of cap slots takes over; the current one drains into it.
bool grow(hash_index &ix, size_t cap) {
    hash_slot *fresh = table_alloc(cap);
    if (!fresh) return false;
    size_t moved = 0;
    if (ix.old) {
        // Still draining the one before (only possible after heavy churn of
        // removals): what is left of it goes straight into the fresh table,
        // which has room for every entry there is.
        for (size_t i = ix.old_pos; i < ix.old_cap; i++) {
            if (ix.old[i].hash <= SLOT_REMOVED) continue;
            place(fresh, cap, ix.old[i].hash, ix.old[i].val);
            moved++;
        }
        table_free(ix.old, ix.old_cap);
    }
    ix.old = ix.live ? ix.slots : nullptr;
    ix.old_cap = ix.live ? ix.cap : 0;
    ix.old_pos = 0;
    ix.drain_tick = 0;
    if (!ix.live) table_free(ix.slots, ix.cap);
    ix.slots = fresh;
    ix.cap = cap;
    ix.live = ix.used = moved;
    return true;
}

// Entries moved per insert while a table drains, in batches of MIGRATE_BATCH
// every MIGRATE_BATCH / MIGRATE_RATE inserts. After a growth to at least twice
// the T entries there are, T / 3 inserts drain the old table and leave the
// new one at 4T / 3 entries and tombstones, below the 70 % (1.4 T) at which it
// would have to grow again; so a drain always ends before the next growth.
constexpr size_t MIGRATE_RATE = 3;

} // namespace

uint64_t hash_key(const void *data, size_t len) {
    // FNV-1a, then a final mix so the low bits that pick the slot depend on every byte.
    const unsigned char *p = (const unsigned char *)data;
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < len; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h > SLOT_REMOVED ? h : h + 2;
}

bool hash_insert(hash_index &ix, uint64_t h, void *val) {
    if (ix.old && ++ix.drain_tick % (MIGRATE_BATCH / MIGRATE_RATE) == 0) migrate(ix, MIGRATE_BATCH);
    if ((ix.used + 1) * 10 > ix.cap * 7) {
        // Mostly tombstones: a table of the same size; else a larger one.
        const size_t total = ix.live + (ix.old ? old_live(ix) : 0);
        size_t cap = ix.cap ? ix.cap : HASH_MIN_CAP;
        while ((total + 1) * 10 > cap * 5)
            cap *= 2;
        if (!grow(ix, cap)) return false;
    }
    const size_t mask = ix.cap - 1;
    size_t i = (size_t)h & mask;
    while (ix.slots[i].hash > SLOT_REMOVED)
        i = (i + 1) & mask;
    if (ix.slots[i].hash == SLOT_EMPTY) ix.used++;
    ix.slots[i] = {h, val};
    ix.live++;
    return true;
}

namespace {

bool erase_in(hash_slot *slots, size_t cap, uint64_t h, const void *val) {
    if (cap == 0) return false;
    const size_t mask = cap - 1;
    for (size_t i = (size_t)h & mask, n = 0; n < cap; i = (i + 1) & mask, n++) {
        hash_slot &s = slots[i];
        if (s.hash == SLOT_EMPTY) return false;
        if (s.hash == h && s.val == val) {
            s.hash = SLOT_REMOVED;
            s.val = nullptr;
            return true;
        }
    }
    return false;
}

} // namespace

bool hash_erase(hash_index &ix, uint64_t h, const void *val) {
    if (erase_in(ix.slots, ix.cap, h, val)) {
        ix.live--;
        return true;
    }
    return ix.old && erase_in(ix.old, ix.old_cap, h, val);
}

void hash_clear(hash_index &ix) {
    table_free(ix.slots, ix.cap);
    table_free(ix.old, ix.old_cap);
    ix = hash_index{};
}

void hash_settle(hash_index &ix) {
    while (ix.old)
        migrate(ix, MIGRATE_BATCH);
}
