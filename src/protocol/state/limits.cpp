// Limits per connection: the cap on subscriptions, counted in the health
// report when it refuses one.
#include "protocol/state/limits.h"

#include "core/core.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/topic_index.h"
#include "transport/transport.h"

std::atomic<int> s_max_subscriptions{DEFAULT_MAX_SUBSCRIPTIONS};

bool limits_subscription_allowed(const client *c, const char *filter) {
    const int cap = s_max_subscriptions.load(std::memory_order_relaxed);
    if (cap <= 0) return true;
    if (subs_find_client(c, filter)) return true; // a re-subscribe
    // Every record is filed while the index is exact; else the walk stops at
    // the cap, so it is bounded however long the list is.
    int held = 0;
    if (tindex_exact())
        held = mq(c)->subs_filed >= (uint32_t)cap ? cap : (int)mq(c)->subs_filed;
    else
        for (const subscription *s = mq(c)->subs; s && held < cap; s = s->next)
            held++;
    if (held < cap) return true;
    s_broker.health.subscription_cap++;
    return false;
}

uint8_t limits_refused_suback(const client *c) {
    return mq(c)->protocol_level == 5 ? 0x97 : 0x80;
}
