// Storage for connection records and their first receive buffers: fixed-size
// blocks carved from large anonymous mappings and kept for reuse.
//
// Every accept needs a zero-filled record and a 4096-byte receive buffer.
// Taken from the worker's malloc arena, each accept would grow the arena by
// a page or two, and every growth is an mprotect call that splits the
// mapping: the most expensive step of an accept after the kernel's own. A
// mapping of BLOCKS_PER_MAP blocks costs one mmap, its pages are faulted in
// only when first used, and freed blocks wait on a free list for the next
// connection. The blocks of one kind never exceed what the connection limit
// allows, so what stays mapped is bounded (about 1.2 MiB of records at 1,020
// connections; receive blocks only for the connections with bytes waiting);
// the mappings are returned when the broker stops with every block back.
// When the mappings run out, callers fall back to the heap. Guarded by s_mutex.
#include <sys/mman.h>

#include <cstring>
#include <new>
#include <vector>

#include "transport/transport.h"

#if defined(__SANITIZE_ADDRESS__)
#define COVE_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COVE_POOL_ASAN 1
#endif
#endif
#ifdef COVE_POOL_ASAN
#include <sanitizer/asan_interface.h>
// A block on the free list is poisoned, so a use after free_client is caught
// as it would be with the heap.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t BLOCKS_PER_MAP = 64;
// The mappings one pool may hold at the current connection limit.
size_t maps_max() {
    return ((size_t)s_max_connections.load(std::memory_order_relaxed) + BLOCKS_PER_MAP - 1) /
               BLOCKS_PER_MAP +
           1;
}

struct free_block {
    free_block *next;
};

struct block_pool {
    size_t block_size; // a multiple of 64, at least sizeof(free_block)
    free_block *free_list;
    // Blocks of the newest mapping not yet handed out: untouched, so its pages
    // become resident only as connections arrive.
    unsigned char *fresh;
    size_t fresh_left;
    std::vector<void *> maps; // grown one entry per mapping, up to maps_max()
    size_t taken;             // blocks handed out and not yet returned
};

constexpr size_t round_up(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

block_pool s_record_pool = {round_up(sizeof(client), 64), nullptr, nullptr, 0, {}, 0};
block_pool s_rx_pool = {RX_INITIAL_CAP, nullptr, nullptr, 0, {}, 0};

bool pool_grow(block_pool &p) {
    if (p.maps.size() >= maps_max()) return false;
    size_t bytes = p.block_size * BLOCKS_PER_MAP;
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    try {
        p.maps.push_back(m);
    } catch (const std::bad_alloc &) {
        munmap(m, bytes);
        return false;
    }
    p.fresh = (unsigned char *)m;
    p.fresh_left = BLOCKS_PER_MAP;
    POOL_POISON(m, bytes);
    return true;
}

// *zeroed tells whether the block is still as the kernel mapped it.
void *pool_take(block_pool &p, bool *zeroed) {
    void *b;
    if (p.free_list) {
        free_block *f = p.free_list;
        POOL_UNPOISON(f, p.block_size);
        p.free_list = f->next;
        b = f;
        *zeroed = false;
    } else {
        if (!p.fresh_left && !pool_grow(p)) return nullptr;
        b = p.fresh;
        POOL_UNPOISON(b, p.block_size);
        p.fresh += p.block_size;
        p.fresh_left--;
        *zeroed = true;
    }
    p.taken++;
    return b;
}

void pool_release_all(block_pool &p) {
    for (void *m : p.maps) {
        POOL_UNPOISON(m, p.block_size * BLOCKS_PER_MAP);
        munmap(m, p.block_size * BLOCKS_PER_MAP);
    }
    p.maps.clear();
    p.maps.shrink_to_fit();
    p.free_list = nullptr;
    p.fresh = nullptr;
    p.fresh_left = 0;
}

void pool_put(block_pool &p, void *block) {
    auto *b = (free_block *)block;
    b->next = p.free_list;
    p.free_list = b;
    POOL_POISON(b, p.block_size);
    p.taken--;
}

} // namespace

client *pool_client_take() {
    bool zeroed;
    auto *c = (client *)pool_take(s_record_pool, &zeroed);
    if (!c) return nullptr;
    if (!zeroed) memset(c, 0, sizeof *c);
    c->pooled = 1;
    return c;
}

void pool_client_put(client *c) {
    pool_put(s_record_pool, c);
}

uint8_t *pool_rx_take() {
    bool zeroed;
    return (uint8_t *)pool_take(s_rx_pool, &zeroed);
}

void pool_rx_put(uint8_t *buf) {
    pool_put(s_rx_pool, buf);
}

void pool_release_idle() {
    if (s_record_pool.taken == 0) pool_release_all(s_record_pool);
    if (s_rx_pool.taken == 0) pool_release_all(s_rx_pool);
}
