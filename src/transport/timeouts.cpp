// Connection deadlines: when the keep-alive rule or the CONNECT timeout (and
// the PROXY header and TLS handshake bounds) next needs a look at a
// connection, kept in a wheel of one-second slots so that idle connections
// cost nothing per second.
//
// Each record is filed in the slot of the second its rule could first act
// (worker_check_timeouts: the rule holds one second after its bound, as times
// are whole seconds). Activity only moves last_activity forward, which moves
// the deadline later: the record stays where it is, and when its slot comes
// round the deadline is worked out again and the record filed anew if it
// has not come yet, so a busy connection costs one look per keep-alive
// period and a quiet one is closed in the second it becomes overdue, as a
// check of every record each second would. A deadline that moves earlier
// (a completed CONNECT whose keep-alive ends before the CONNECT timeout
// would) is filed again at once (timeouts_refresh); a changed CONNECT
// timeout files every record again once (s_timeouts_epoch). A deadline more
// than a turn of the wheel away waits in its slot through the turns between.
// A record with no deadline (keep-alive 0, or no CONNECT timeout) is looked
// at once a turn, which also frees a record marked closing that nothing else
// brought to the freeing pass. Each event loop has a wheel of its own for
// the records it owns. Guarded by s_mutex; each loop runs its own.
#include <cstdint>

#include "core/core.h"
#include "transport/proxy_header.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

namespace {

constexpr int64_t WHEEL_SLOTS = 256; // seconds in one turn; a power of two

struct timeout_wheel {
    client *slots[WHEEL_SLOTS] = {};
    int64_t last_tick = 0; // the last second whose slot was handled
    unsigned epoch = 0;    // s_timeouts_epoch when every record was last filed
};
timeout_wheel s_wheels[LOOPS_MAX];

client *&slot_of(timeout_wheel &w, int64_t second) {
    return w.slots[second & (WHEEL_SLOTS - 1)];
}

timeout_wheel &wheel_of(const client *c) {
    return s_wheels[c->loop];
}

void unfile(client *c) {
    if (!c->tw_filed) return;
    if (c->tw_prev)
        c->tw_prev->tw_next = c->tw_next;
    else
        slot_of(wheel_of(c), c->tw_due) = c->tw_next;
    if (c->tw_next) c->tw_next->tw_prev = c->tw_prev;
    c->tw_next = c->tw_prev = nullptr;
    c->tw_filed = 0;
}

// Files c at second `due`; a second already handled becomes the next one.
void file(client *c, int64_t due) {
    unfile(c);
    timeout_wheel &w = wheel_of(c);
    if (due <= w.last_tick) due = w.last_tick + 1;
    client *&head = slot_of(w, due);
    c->tw_due = due;
    c->tw_prev = nullptr;
    c->tw_next = head;
    if (head) head->tw_prev = c;
    head = c;
    c->tw_filed = 1;
}

// The first second at which worker_check_timeouts could act on c; a turn of
// the wheel from now when no rule bounds it.
int64_t deadline_of(const client *c, int64_t now) {
    const int64_t none = now + WHEEL_SLOTS;
    if (c->closing) return now;
    const int connect_limit = s_connect_timeout_s.load(std::memory_order_relaxed);
    const bool proxy_header = c->proxy_wait != 0;
    if (proxy_header || (c->tls && !c->tls_ready)) {
        const int cap = proxy_header ? PROXY_HEADER_TIMEOUT_S : TLS_HANDSHAKE_TIMEOUT_S;
        const int limit = connect_limit > 0 && connect_limit < cap ? connect_limit : cap;
        return c->accepted_at + limit + 1;
    }
    if (!c->connected) return connect_limit > 0 ? c->accepted_at + connect_limit + 1 : none;
    if (c->keepalive_s > 0 && c->last_activity != 0)
        return c->last_activity + (int64_t)(3 * c->keepalive_s) / 2 + 1;
    return none;
}

// One record whose slot came round at `now`.
void look_at(client *c, int64_t now) {
    if (c->tw_due > now) { // filed a turn or more ahead
        file(c, c->tw_due);
        return;
    }
    int64_t due = deadline_of(c, now);
    if (due <= now) {
        worker_check_timeouts(c, now);
        if (c->closing) {
            worker_close_later(c);
            return; // listed for the freeing pass; nothing more to file
        }
        due = deadline_of(c, now);
        if (due <= now) due = now + 1;
    }
    file(c, due);
}

} // namespace

void timeouts_start(int loop, int64_t now) {
    timeout_wheel &w = s_wheels[loop];
    w = {};
    w.last_tick = now;
    w.epoch = s_timeouts_epoch.load();
}

void timeouts_add(client *c, int64_t now) {
    file(c, deadline_of(c, now));
}

void timeouts_remove(client *c) {
    unfile(c);
}

void timeouts_refresh(client *c, int64_t now) {
    if (!c->tw_filed) return;
    const int64_t due = deadline_of(c, now);
    if (due < c->tw_due) file(c, due);
}

void timeouts_tick(int loop, int64_t now) {
    timeout_wheel &w = s_wheels[loop];
    const unsigned epoch = s_timeouts_epoch.load();
    if (epoch != w.epoch) {
        // The CONNECT timeout changed: every waiting record's deadline with it.
        w.epoch = epoch;
        for (client *c = s_broker.clients; c; c = c->next)
            if (c->tw_filed && c->loop == loop) file(c, deadline_of(c, now));
    }
    if (now <= w.last_tick) return; // the clock went back: the next second catches up
    // A jump of more than a turn looks at every slot once.
    int64_t from = w.last_tick + 1;
    if (now - from >= WHEEL_SLOTS) from = now - WHEEL_SLOTS + 1;
    w.last_tick = now;
    for (int64_t t = from; t <= now; t++) {
        client *c = slot_of(w, t);
        slot_of(w, t) = nullptr;
        // Detached first: look_at files records again, some in this very slot.
        for (client *x = c; x; x = x->tw_next)
            x->tw_filed = 0;
        while (c) {
            client *next = c->tw_next;
            c->tw_next = c->tw_prev = nullptr;
            look_at(c, now);
            c = next;
        }
    }
}
