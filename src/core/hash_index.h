// An open-addressing hash index from a 64-bit key hash to a record pointer,
// for the stores that are looked up by text (retained topics, sessions). The
// index holds pointers only; the records and their keys belong to the caller,
// which compares keys itself. Not thread-safe: the owner's lock guards it.
//
// Slots are (hash, pointer) pairs probed linearly, four to a cache line, so a
// lookup costs about one miss for the slot and one for the record it confirms.
// Removed entries leave a tombstone; the table is rebuilt when live entries
// and tombstones together pass 70 % of it.
#pragma once

#include <cstddef>
#include <cstdint>

struct hash_slot {
    uint64_t hash;  // 0: never used; 1: removed; else the entry's hash
    void *val;
};

struct hash_index {
    hash_slot *slots = nullptr;
    size_t cap = 0;   // a power of two, or 0 before the first insert
    size_t live = 0;  // entries
    size_t used = 0;  // entries and tombstones
};

// The hash of a key's bytes; never 0 or 1.
uint64_t hash_key(const void *data, size_t len);

// Adds an entry (duplicates are the caller's business). False when memory ran out.
bool hash_insert(hash_index &ix, uint64_t h, void *val);
// Removes the entry that points to val. False when there is none.
bool hash_erase(hash_index &ix, uint64_t h, const void *val);
// Drops every entry and frees the table.
void hash_clear(hash_index &ix);

// The first entry with hash h for which match(val) holds, or null.
template <class Match> void *hash_find(const hash_index &ix, uint64_t h, Match match) {
    if (ix.cap == 0) return nullptr;
    const size_t mask = ix.cap - 1;
    for (size_t i = (size_t)h & mask, n = 0; n < ix.cap; i = (i + 1) & mask, n++) {
        const hash_slot &s = ix.slots[i];
        if (s.hash == 0) return nullptr;
        if (s.hash == h && match(s.val)) return s.val;
    }
    return nullptr;
}
