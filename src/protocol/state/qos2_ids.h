// Sets of QoS 2 packet identifiers in flight (qos2_ids.cpp), held by
// sessions and connections. Under s_mutex.
#pragma once

#include <cstdint>

// A set of packet identifiers in flight, allocated on first use.
struct qos2_ids {
    uint32_t count;
    uint64_t bits[1024];
};
bool qos2_ids_has(const qos2_ids *set, uint16_t id);
// False only when the set could not be allocated.
bool qos2_ids_add(qos2_ids **set, uint16_t id);
void qos2_ids_del(qos2_ids *set, uint16_t id);
// Identifiers in the set (0 for a set never allocated).
inline uint32_t qos2_ids_count(const qos2_ids *set) {
    return set ? set->count : 0;
}
// Calls f(id) for every identifier in the set, in ascending order.
template <class F> void qos2_ids_each(const qos2_ids *set, F &&f) {
    if (!set || !set->count) return;
    for (uint32_t w = 0; w < 1024; w++)
        for (uint64_t bits = set->bits[w]; bits; bits &= bits - 1)
            f((uint16_t)(w * 64 + (uint32_t)__builtin_ctzll(bits)));
}
