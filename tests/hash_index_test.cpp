// The open-addressing hash index: lookups, removal with tombstones, growth
// that drains the old table a few entries at a time, and churn, all checked
// against a plain map after every step.
#include <cstdint>
#include <map>
#include <vector>

#include "core/hash_index.h"
#include "test_support.h"

namespace {

// Keys are small integers; the record pointer is the key's address in a pool.
struct pool {
    std::vector<uint64_t> keys = std::vector<uint64_t>(20000);
    pool() {
        for (size_t i = 0; i < keys.size(); i++)
            keys[i] = i;
    }
    void *rec(uint64_t k) { return &keys[k]; }
};

uint64_t h_of(uint64_t k) {
    return hash_key(&k, sizeof k);
}

void *find(const hash_index &ix, uint64_t k) {
    return hash_find(ix, h_of(k), [&](void *v) { return *(uint64_t *)v == k; });
}

} // namespace

TEST(HashIndex, AgreesWithAMapThroughGrowthAndChurn) {
    pool p;
    hash_index ix;
    std::map<uint64_t, bool> model;
    uint32_t seed = 99;
    for (int step = 0; step < 60000; step++) {
        seed = seed * 1103515245u + 12345u;
        // Mostly inserts early (growth while draining), then a churn phase.
        const uint64_t k = (seed >> 8) % (step < 30000 ? 20000 : 4000);
        const bool erase = step >= 30000 ? ((seed >> 4) & 1) : ((seed >> 4) % 8 == 0);
        if (erase) {
            ASSERT_EQ(model.count(k) == 1, hash_erase(ix, h_of(k), p.rec(k))) << step;
            model.erase(k);
        } else if (!model.count(k)) {
            ASSERT_TRUE(hash_insert(ix, h_of(k), p.rec(k)));
            model[k] = true;
        }
        if (step % 97 == 0 || step > 59900) {
            for (uint64_t q = 0; q < 20000; q += 7)
                ASSERT_EQ(model.count(q) ? p.rec(q) : nullptr, find(ix, q)) << step << " " << q;
        }
    }
    for (auto &[k, _] : model)
        ASSERT_EQ(p.rec(k), find(ix, k));
    hash_clear(ix);
    EXPECT_EQ(nullptr, find(ix, 1));
}

// No single insert rehashes the whole table: while a larger table takes over,
// the old one stays and empties a few entries per insert.
TEST(HashIndex, GrowthDrainsTheOldTableGradually) {
    pool p;
    hash_index ix;
    size_t drains_seen = 0;
    for (uint64_t k = 0; k < 20000; k++) {
        const size_t cap_before = ix.cap;
        ASSERT_TRUE(hash_insert(ix, h_of(k), p.rec(k)));
        if (ix.cap != cap_before && cap_before >= 1024) {
            EXPECT_NE(nullptr, ix.old) << "a table of " << cap_before << " was rehashed at once";
            drains_seen++;
        }
        if (k % 1000 == 0)
            for (uint64_t q = 0; q <= k; q += 13)
                ASSERT_EQ(p.rec(q), find(ix, q));
    }
    EXPECT_GE(drains_seen, 3u);
    hash_clear(ix);
}
