// Expiry of MQTT 5 sessions (full mode): which sessions carry a Session
// Expiry Interval, the sweep that drops those whose interval has passed while
// they were detached, and the end of a session that lasts only as long as
// its connection. MQTT 3.1.1 sessions carry none and stay until evicted.
// Every function here needs s_mutex held.
#include "core/core.h"
#include "core/journal_hooks.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"

namespace {
int s_sessions_with_expiry = 0; // sessions with has_expiry set
}

void session_expiry_set(session *s, bool has_expiry, uint32_t seconds) {
    if (s->has_expiry && !has_expiry) s_sessions_with_expiry--;
    if (!s->has_expiry && has_expiry) s_sessions_with_expiry++;
    s->has_expiry = has_expiry ? 1 : 0;
    s->expiry_s = has_expiry ? seconds : 0;
    state_changed(state_kind::sessions);
    journal_note_session(s);
}

void session_expiry_forget(session *s) {
    if (s->has_expiry) s_sessions_with_expiry--;
    s->has_expiry = 0;
}

bool session_expired(const session *s, time_t now) {
    if (!s->has_expiry || s->attached_client || s->expiry_s == SESSION_NEVER_EXPIRES) return false;
    // Whole seconds on both sides: the interval has surely passed only once
    // the difference exceeds it (the second of the detach may have been
    // nearly over), so a session, and a will that waits on it, never ends early.
    return now - s->last_seen > (time_t)s->expiry_s;
}

void session_expiry_sweep(time_t now) {
    if (s_sessions_with_expiry <= 0) return;
    for (session *s = s_broker.sessions; s;) {
        session *next = s->next;
        if (session_expired(s, now)) session_destroy(s);
        s = next;
    }
}

void session_expiry_closed(session *s) {
    if (s->has_expiry && s->expiry_s == 0 && !s->attached_client) session_destroy(s);
}
