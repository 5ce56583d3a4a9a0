// Wills that wait (full mode, MQTT 5): a will with a Will Delay Interval whose
// session outlives the connection is kept here, a copy of everything needed
// to publish it, until the delay passes or the session ends, whichever comes
// first; a connection that resumes the session in time cancels it. Times are
// monotonic milliseconds, so a will never goes before its delay has passed;
// the worker asks every cycle (at most 50 ms apart), which costs one
// comparison until the earliest will is due. When a will goes, the publish
// rules of its client and user decide again whether it may. Pending wills
// stay in memory across a stop (like the sessions they belong to) and go
// with mqtt_reset_state.
// Every function here needs s_mutex held.
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/core.h"
#include "protocol/connection.h"
#include "protocol/policy/authorize.h"
#include "protocol/state/onward.h"
#include "protocol/state/records.h"
#include "protocol/state/will_delay.h"
#include "transport/transport.h"

namespace {

struct pending_will {
    session *s;     // the session it waits on; null once that ended (then due now)
    int64_t due_ms; // on the monotonic clock
    std::string client_id, username, topic;
    std::vector<uint8_t> payload, props;
    int qos, retain;
    uint32_t expiry_s;
    bool has_expiry;
};

// Guarded by s_mutex. Few entries: one per session whose client went away
// with a delayed will. next_due_ms is at most the earliest due_ms (an entry
// cancelled since may leave it earlier: the next tick then finds nothing due
// and sets it again).
struct will_delay_state {
    std::vector<pending_will> pending;
    int64_t next_due_ms = INT64_MAX;
};
will_delay_state s_wills;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void publish(const pending_will &w) {
    if (!authorize_will(w.client_id.c_str(), w.username.c_str(), w.topic.c_str())) return;
    msg_props props;
    props.fwd = {w.props.data(), w.props.size()};
    props.expiry_s = w.expiry_s;
    props.has_expiry = w.has_expiry;
    route_message(w.topic.c_str(), w.payload.empty() ? nullptr : w.payload.data(), w.payload.size(),
                  w.qos, w.retain, 0, w.client_id.c_str(), &props);
}

} // namespace

bool will_delay_hold(client *c, session *s) {
    if (!mq(c)->will_delay_s || !s || s->attached_client != c || !s->has_expiry) return false;
    // The session ends with the connection: the will goes now.
    if (s->expiry_s == 0) return false;
    const uint32_t wait = mq(c)->will_delay_s < s->expiry_s ? mq(c)->will_delay_s : s->expiry_s;
    try {
        pending_will w;
        w.s = s;
        // Counted from now to the millisecond: the second this one is in
        // may be nearly over.
        w.due_ms = monotonic_ms() + (int64_t)wait * 1000;
        w.client_id = mq(c)->client_id;
        w.username = mq(c)->username;
        w.topic = mq(c)->will_topic;
        if (mq(c)->will_payload)
            w.payload.assign(mq(c)->will_payload, mq(c)->will_payload + mq(c)->will_len);
        if (mq(c)->will_props)
            w.props.assign(mq(c)->will_props, mq(c)->will_props + mq(c)->will_props_len);
        w.qos = mq(c)->will_qos;
        w.retain = mq(c)->will_retain ? 1 : 0;
        w.expiry_s = mq(c)->will_expiry_s;
        w.has_expiry = mq(c)->will_has_expiry != 0;
        // A session has one will waiting at most: a newer one replaces it.
        will_delay_cancel(s);
        if (w.due_ms < s_wills.next_due_ms) s_wills.next_due_ms = w.due_ms;
        s_wills.pending.push_back(std::move(w));
        return true;
    } catch (const std::bad_alloc &) {
        return false; // published now rather than lost
    }
}

void will_delay_cancel(session *s) {
    std::erase_if(s_wills.pending, [s](const pending_will &w) { return w.s == s; });
}

void will_delay_session_end(session *s) {
    // Published by the next tick: the caller may be walking the sessions.
    for (pending_will &w : s_wills.pending)
        if (w.s == s) {
            w.s = nullptr;
            w.due_ms = 0;
            s_wills.next_due_ms = 0;
        }
}

void will_delay_tick() {
    if (!s_wills.pending.empty()) will_delay_tick_at(monotonic_ms());
}

void will_delay_tick_at(int64_t now) {
    if (now < s_wills.next_due_ms) return;
    // Taken out first: publishing may end sessions and so change the list.
    std::vector<pending_will> due;
    int64_t next = INT64_MAX;
    for (size_t i = 0; i < s_wills.pending.size();) {
        if (s_wills.pending[i].due_ms <= now) {
            due.push_back(std::move(s_wills.pending[i]));
            s_wills.pending.erase(s_wills.pending.begin() + (long)i);
        } else {
            if (s_wills.pending[i].due_ms < next) next = s_wills.pending[i].due_ms;
            i++;
        }
    }
    s_wills.next_due_ms = next;
    for (const pending_will &w : due)
        publish(w);
}

size_t will_delay_count() {
    return s_wills.pending.size();
}

void will_delay_clear() {
    s_wills.pending.clear();
    s_wills.next_due_ms = INT64_MAX;
}
