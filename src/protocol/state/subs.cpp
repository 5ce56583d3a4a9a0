// Subscription lists: the records of a connection or a session, found by
// filter text (through the topic index for a connection), added, and freed;
// and the syntax of a subscription filter. Records are calloc'ed, counted in
// the memory cap, and released with free(). Under s_mutex.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/connection.h"
#include "protocol/state/limits.h"
#include "protocol/state/sessions.h"
#include "protocol/state/topic_index.h"

void subs_free(subscription *list) {
    while (list) {
        subscription *next = list->next;
        tindex_remove(list);
        memcap_state(-(int64_t)list->mem_bytes);
        free(list);
        list = next;
    }
}

subscription *subs_find(subscription *list, const char *filter) {
    for (; list; list = list->next)
        if (strcmp(list->filter, filter) == 0) return list;
    return nullptr;
}

subscription *subs_find_client(const client *c, const char *filter) {
    if (subscription *x = tindex_find(c, nullptr, filter)) return x;
    // A record held outside the index is found only by the walk.
    return tindex_exact() ? nullptr : subs_find(mq(c)->subs, filter);
}

// The new record, or s, the list's record with this filter (null when it has
// none; then *added is set); null without memory, or with *refused set when a
// client's new filter is beyond the memory cap.
static subscription *subs_put(subscription **list, subscription *s, const char *filter, int qos,
                              bool *added, bool *refused = nullptr) {
    *added = false;
    if (s) {
        s->qos = qos; // a re-subscribe keeps its place in the list
        return s;
    }
    const int64_t bytes = memcap_subscription_size(filter, sizeof *s);
    if (refused && memcap_enabled()) {
        // A connection's first few filters are always taken (the walk stops there).
        size_t held = 0;
        for (const subscription *x = *list; x && held < MEMORY_SUBS_ALLOWANCE; x = x->next)
            held++;
        if (held >= MEMORY_SUBS_ALLOWANCE && (*refused = memcap_refuse_subscription(bytes)))
            return nullptr;
    }
    s = (subscription *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    s->mem_bytes = (uint32_t)bytes;
    memcap_state(bytes);
    copy_text(s->filter, sizeof s->filter, filter);
    s->qos = qos;
    s->next = *list;
    *list = s;
    *added = true;
    return s;
}

int subs_add(subscription **list, const char *filter, int qos) {
    bool added;
    subscription *s = subs_put(list, subs_find(*list, filter), filter, qos, &added);
    if (added) tindex_add_unowned(s);
    return s ? 0 : -1;
}

int subs_add_client(client *c, const char *filter, int qos) {
    bool added, refused = false;
    subscription *s =
        subs_put(&mq(c)->subs, subs_find_client(c, filter), filter, qos, &added, &refused);
    if (added) tindex_add_head(s, c, nullptr);
    return s ? 0 : refused ? -2 : -1;
}

int subs_filter_valid(const char *f) {
    if (!f || !f[0]) return 0;
    for (size_t i = 0; f[i]; i++) {
        const bool after_sep = i == 0 || f[i - 1] == '/';
        if (f[i] == '#' && (f[i + 1] != 0 || !after_sep)) return 0;
        if (f[i] == '+' && (!after_sep || (f[i + 1] != 0 && f[i + 1] != '/'))) return 0;
    }
    return 1;
}
