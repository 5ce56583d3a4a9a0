// Sets of QoS 2 packet identifiers in flight (a bit per identifier),
// allocated on first use: held by sessions and connections (qos2.cpp).
#include "protocol/state/qos2_ids.h"

#include <cstdlib>

#include "core/core.h"

bool qos2_ids_has(const qos2_ids *set, uint16_t id) {
    return set && (set->bits[id >> 6] >> (id & 63)) & 1;
}

bool qos2_ids_add(qos2_ids **set, uint16_t id) {
    if (!*set) *set = (qos2_ids *)calloc(1, sizeof(qos2_ids));
    if (!*set) return false;
    uint64_t &w = (*set)->bits[id >> 6];
    const uint64_t bit = uint64_t(1) << (id & 63);
    if (!(w & bit)) (*set)->count++;
    w |= bit;
    return true;
}

void qos2_ids_del(qos2_ids *set, uint16_t id) {
    if (!set) return;
    uint64_t &w = set->bits[id >> 6];
    const uint64_t bit = uint64_t(1) << (id & 63);
    if (w & bit) {
        COVE_ASSERT(set->count > 0); // count is the number of bits set
        set->count--;
    }
    w &= ~bit;
}
