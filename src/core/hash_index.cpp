// The open-addressing hash index declared in hash_index.h.
#include "core/hash_index.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t HASH_MIN_CAP = 64;
constexpr uint64_t SLOT_EMPTY = 0, SLOT_REMOVED = 1;

// Puts an entry into a table that has room; the table holds no tombstones
// it would need to skip for correctness, only for speed.
void place(hash_slot *slots, size_t cap, uint64_t h, void *val) {
    const size_t mask = cap - 1;
    size_t i = (size_t)h & mask;
    while (slots[i].hash != SLOT_EMPTY && slots[i].hash != SLOT_REMOVED) i = (i + 1) & mask;
    slots[i] = {h, val};
}

bool rebuild(hash_index &ix, size_t cap) {
    hash_slot *fresh = (hash_slot *)calloc(cap, sizeof(hash_slot));
    if (!fresh) return false;
    for (size_t i = 0; i < ix.cap; i++)
        if (ix.slots[i].hash > SLOT_REMOVED) place(fresh, cap, ix.slots[i].hash, ix.slots[i].val);
    free(ix.slots);
    ix.slots = fresh;
    ix.cap = cap;
    ix.used = ix.live;
    return true;
}

}  // namespace

uint64_t hash_key(const void *data, size_t len) {
    // FNV-1a, then a final mix so the low bits that pick the slot depend on every byte.
    const unsigned char *p = (const unsigned char *)data;
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < len; i++) h = (h ^ p[i]) * 1099511628211ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h > SLOT_REMOVED ? h : h + 2;
}

bool hash_insert(hash_index &ix, uint64_t h, void *val) {
    if ((ix.used + 1) * 10 > ix.cap * 7) {
        // Mostly tombstones: rebuild at the same size; else grow.
        size_t cap = ix.cap ? ix.cap : HASH_MIN_CAP;
        while ((ix.live + 1) * 10 > cap * 5) cap *= 2;
        if (!rebuild(ix, cap)) return false;
    }
    const size_t mask = ix.cap - 1;
    size_t i = (size_t)h & mask;
    while (ix.slots[i].hash > SLOT_REMOVED) i = (i + 1) & mask;
    if (ix.slots[i].hash == SLOT_EMPTY) ix.used++;
    ix.slots[i] = {h, val};
    ix.live++;
    return true;
}

bool hash_erase(hash_index &ix, uint64_t h, const void *val) {
    if (ix.cap == 0) return false;
    const size_t mask = ix.cap - 1;
    for (size_t i = (size_t)h & mask, n = 0; n < ix.cap; i = (i + 1) & mask, n++) {
        hash_slot &s = ix.slots[i];
        if (s.hash == SLOT_EMPTY) return false;
        if (s.hash == h && s.val == val) {
            s.hash = SLOT_REMOVED;
            s.val = nullptr;
            ix.live--;
            return true;
        }
    }
    return false;
}

void hash_clear(hash_index &ix) {
    free(ix.slots);
    ix = hash_index{};
}
