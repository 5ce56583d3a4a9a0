// An open-addressing hash index from a 64-bit key hash to a record pointer,
// for the stores that are looked up by text (retained topics, sessions). The
// index holds pointers only; the records and their keys belong to the caller,
// which compares keys itself. Not thread-safe: the owner's lock guards it.
//
// Slots are (hash, pointer) pairs probed linearly, four to a cache line, so a
// lookup costs about one miss for the slot and one for the record it confirms.
// Removed entries leave a tombstone. When live entries and tombstones together
// pass 70 % of the table, a larger one takes over, and the entries of the old
// one move across a few at a time with each later insert: no single insert
// pays for rehashing everything (at 100,000 entries that took 5 ms).
#pragma once

#include <cstddef>
#include <cstdint>

struct hash_slot {
    uint64_t hash; // 0: never used; 1: removed; else the entry's hash
    void *val;
};

struct hash_index {
    hash_slot *slots = nullptr;
    size_t cap = 0;  // a power of two, or 0 before the first insert
    size_t live = 0; // entries in slots
    size_t used = 0; // entries and tombstones in slots
    // The table being emptied into slots (null when none), and how far.
    hash_slot *old = nullptr;
    size_t old_cap = 0;
    size_t old_pos = 0;
    size_t drain_tick = 0; // inserts since the drain began
};

// The hash of a key's bytes; never 0 or 1.
uint64_t hash_key(const void *data, size_t len);

// Adds an entry (duplicates are the caller's business). False when memory ran out.
bool hash_insert(hash_index &ix, uint64_t h, void *val);
// Removes the entry that points to val. False when there is none.
bool hash_erase(hash_index &ix, uint64_t h, const void *val);
// Drops every entry and frees the table.
void hash_clear(hash_index &ix);
// Finishes a drain under way at once (for a load about to look up many
// entries: each lookup then probes one table).
void hash_settle(hash_index &ix);

template <class Match>
void *hash_find_in(const hash_slot *slots, size_t cap, uint64_t h, Match &match) {
    if (cap == 0) return nullptr;
    const size_t mask = cap - 1;
    for (size_t i = (size_t)h & mask, n = 0; n < cap; i = (i + 1) & mask, n++) {
        const hash_slot &s = slots[i];
        if (s.hash == 0) return nullptr;
        if (s.hash == h && match(s.val)) return s.val;
    }
    return nullptr;
}

// The first entry with hash h for which match(val) holds, or null.
template <class Match> void *hash_find(const hash_index &ix, uint64_t h, Match match) {
    if (void *v = hash_find_in(ix.slots, ix.cap, h, match)) return v;
    return ix.old ? hash_find_in(ix.old, ix.old_cap, h, match) : nullptr;
}
