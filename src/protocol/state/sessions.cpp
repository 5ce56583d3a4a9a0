// Persistent sessions and their offline queues: creation with eviction, destruction,
// detaching from a connection, the bounded queue and the index that finds a
// session by client identifier. Binding on CONNECT is connect.cpp's job.
//
// s_broker.sessions is doubly linked (prev is null for the head). Every session in
// it is found through the identifier index, which maps each identifier to
// the newest session that has it (two sessions share one only when a caller
// created them so; the lookup then gives the newest, as a walk from the head would).
//
// Every function here needs s_mutex held and reports each change through
// state_changed, so storage saves the sessions again. Queue invariants kept by every change:
//   1. queue_count is the number of records from queue_head to queue_tail;
//   2. queue_bytes is the sum of their bodies' payload lengths and forwarded
//      MQTT 5 property bytes (body_queued_size; a body shared
//      with other queues counts in full in each, so the limits mean what
//      they meant when every queue held copies);
//   3. queue_tail is null exactly when queue_head is;
//   4. replay_next is null or one of the records (session_queue_remove moves
//      it on when its record goes).
#include <cstdlib>
#include <cstring>

#include "core/body.h"
#include "core/core.h"
#include "core/hash_index.h"
#include "core/journal_hooks.h"
#include "core/memory_cap.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "protocol/state/topic_index.h"
#include "protocol/state/will_delay.h"
#include "transport/transport.h"

namespace {

hash_index s_session_index;
// Sessions created under an identifier that another session already had.
int s_session_shared_ids = 0;
// Set while session_destroy_all lets go of every session (not their end).
bool s_destroying_all = false;

uint64_t id_key(const char *id, size_t n) {
    return hash_key(id, n);
}

session *index_find(const char *id) {
    const size_t n = strnlen(id, CLIENT_ID_CAP - 1);
    // The newest of the sessions with this identifier: the one indexed last.
    return (session *)hash_find(s_session_index, id_key(id, n), [&](void *v) {
        const char *t = ((session *)v)->client_id;
        return strncmp(t, id, n) == 0 && t[n] == 0;
    });
}

void index_add(session *s) {
    const uint64_t h = id_key(s->client_id, strlen(s->client_id));
    if (session *older = index_find(s->client_id)) {
        // Only the newest is indexed, as a walk from the head would find it.
        hash_erase(s_session_index, h, older);
        s_session_shared_ids++;
    }
    // No memory for the entry: the session stays reachable through the list.
    if (!hash_insert(s_session_index, h, s)) s_session_shared_ids++;
}

void index_remove(session *s) {
    const uint64_t h = id_key(s->client_id, strlen(s->client_id));
    if (!hash_erase(s_session_index, h, s) || s_session_shared_ids == 0) return;
    // Rare: another (older) session may carry the same identifier.
    for (session *o = s_broker.sessions; o; o = o->next) {
        if (o != s && strcmp(o->client_id, s->client_id) == 0) {
            if (!hash_insert(s_session_index, h, o)) s_session_shared_ids++;
            return;
        }
    }
}

uint64_t s_session_seq = 0; // last creation sequence handed out

void queue_unlink(session *s, queued_msg *prev, queued_msg *m);

// The session's end is journaled as such: its records go unjournaled.
void queue_free(session *s) {
    while (s->queue_head)
        queue_unlink(s, nullptr, s->queue_head);
}

// The detached session seen longest ago; on a tie the one nearer the head
// (the more recently created) is kept as the pick. Null when all are attached.
session *oldest_detached() {
    session *pick = nullptr;
    for (session *s = s_broker.sessions; s; s = s->next) {
        if (s->attached_client) continue;
        if (!pick || s->last_seen < pick->last_seen) pick = s;
    }
    return pick;
}

} // namespace

void session_queue_remove(session *s, queued_msg *prev, queued_msg *m) {
    journal_note_unqueued(s, m);
    queue_unlink(s, prev, m);
}

namespace {
void queue_unlink(session *s, queued_msg *prev, queued_msg *m) {
    COVE_ASSERT(s->queue_count > 0 && (prev ? prev->next : s->queue_head) == m);
    if (prev)
        prev->next = m->next;
    else
        s->queue_head = m->next;
    if (s->queue_tail == m) s->queue_tail = prev;
    if (s->replay_next == m) s->replay_next = m->next;
    s->queue_count--;
    s->queue_bytes -= body_queued_size(m->body);
    memcap_body_dropped(m->body);
    body_release(m->body);
    free(m);
    COVE_ASSERT((s->queue_head == nullptr) == (s->queue_tail == nullptr)); // invariant 3
    COVE_ASSERT((s->queue_head == nullptr) == (s->queue_count == 0));
}
} // namespace

session *session_find(const char *client_id) {
    if (!client_id) return nullptr;
    if (session *s = index_find(client_id)) return s;
    if (s_session_shared_ids == 0) return nullptr;
    // Only after an index entry could not be made: the list is the truth.
    for (session *s = s_broker.sessions; s; s = s->next)
        if (strcmp(s->client_id, client_id) == 0) return s;
    return nullptr;
}

session *session_create(const char *client_id) {
    state_changed(state_kind::sessions);
    if (s_broker.session_count >= MAX_SESSIONS) {
        // A full table makes room by dropping the session that has been away
        // longest. Attached sessions are never evicted, so the table may grow past the limit.
        session *victim = oldest_detached();
        if (victim) session_destroy(victim);
    }
    session *s = (session *)calloc(1, sizeof(session));
    if (!s) return nullptr;
    copy_text(s->client_id, sizeof s->client_id, client_id);
    s->seq = ++s_session_seq;
    COVE_ASSERT(!s_broker.sessions || s_broker.sessions->seq < s->seq); // sorted, newest first
    s->next = s_broker.sessions;
    if (s_broker.sessions) s_broker.sessions->prev = s;
    s_broker.sessions = s;
    s_broker.session_count++;
    index_add(s);
    journal_note_session(s);
    return s;
}

void session_destroy(session *s) {
    if (!s) return;
    state_changed(state_kind::sessions);
    if (!s_destroying_all) journal_note_session_removed(s);
    index_remove(s);
    if (s->prev)
        s->prev->next = s->next;
    else if (s_broker.sessions == s)
        s_broker.sessions = s->next;
    if (s->next) s->next->prev = s->prev;
    if (!s_broker.sessions) {
        s_session_shared_ids = 0;
        hash_clear(s_session_index);
    }
    // The attached connection keeps the subscriptions it holds.
    if (s->attached_client && mq(s->attached_client)->session == s)
        mq(s->attached_client)->session = nullptr;
    subs_free(s->subs);
    s->subs = nullptr;
    // Before its queue goes: what the groups gave it goes to their other members.
    shared_session_gone(s, !s_destroying_all);
    queue_free(s);
    session_expiry_forget(s);
    will_delay_session_end(s);
    free(s->q2_in);
    free(s);
    s_broker.session_count--;
    COVE_ASSERT(s_broker.session_count >= 0);
}

void session_destroy_all() {
    // The broker lets go of its state: no session ends for its clients here.
    s_destroying_all = true;
    while (s_broker.sessions)
        session_destroy(s_broker.sessions);
    s_destroying_all = false;
}

void session_attach(client *c, session *s) {
    state_changed(state_kind::sessions);
    if (s->attached_client) {
        mq(s->attached_client)->session = nullptr;
        s->attached_client = nullptr;
    }
    // The connection takes the session's subscriptions (its own, if any, go).
    subs_free(mq(c)->subs);
    mq(c)->subs = s->subs;
    s->subs = nullptr;
    tindex_own(mq(c)->subs, c, nullptr);
    s->attached_client = c;
    s->last_seen = time(nullptr);
    mq(c)->session = s;
    will_delay_cancel(s); // resumed in time: a waiting will is not sent
}

const subscription *session_subs(const session *s) {
    return s->attached_client ? mq(s->attached_client)->subs : s->subs;
}

void session_subs_adopt(session *s, subscription *list) {
    state_changed(state_kind::sessions);
    subscription **tail = &s->subs;
    while (*tail)
        tail = &(*tail)->next;
    *tail = list;
    // Built by appending in order: the index numbers the list as it stands.
    tindex_own(s->subs, nullptr, s);
}

void session_detach(client *c) {
    if (!c || !mq(c)->session) return;
    state_changed(state_kind::sessions);
    session *s = mq(c)->session;
    mq(c)->session = nullptr;
    // A session that another connection has taken over meanwhile stays with it.
    if (s->attached_client != c) return;
    s->replay_next = nullptr; // the next connection replays from the oldest again
    subs_free(s->subs);
    s->subs = mq(c)->subs;
    mq(c)->subs = nullptr;
    tindex_own(s->subs, nullptr, s);
    s->attached_client = nullptr;
    s->last_seen = time(nullptr);
}

queued_msg *session_enqueue_body(session *s, msg_body *body, uint8_t retain, uint16_t packet_id,
                                 uint8_t qos2) {
    if (!s) return nullptr;
    state_changed(state_kind::sessions);
    queued_msg *m = body ? (queued_msg *)malloc(sizeof(queued_msg)) : nullptr;
    if (!m) {
        s_broker.session_dropped++;
        return nullptr;
    }
    m->body = body_hold(body);
    memcap_body_held(body);
    m->retain = retain;
    m->qos2 = qos2; // set before the journal records it
    m->packet_id = packet_id;
    m->shared = 0;
    m->next = nullptr;
    const size_t len = body_queued_size(body);

    if (!s->queue_head) {
        s->queue_head = s->queue_tail = m;
        s->queue_count = 1;
        s->queue_bytes = len;
        journal_note_queued(s, m);
        return m;
    }
    COVE_ASSERT(s->queue_tail && !s->queue_tail->next);
    s->queue_tail->next = m;
    s->queue_tail = m;
    s->queue_count++;
    s->queue_bytes += len;
    journal_note_queued(s, m);

    // Over a limit: the oldest messages go first. The one just appended always
    // stays, so a single message above the byte limit is kept alone.
    while ((s->queue_count > SESSION_QUEUE_MAX_MSGS || s->queue_bytes > SESSION_QUEUE_MAX_BYTES) &&
           s->queue_head != m) {
        session_queue_remove(s, nullptr, s->queue_head);
        s_broker.session_dropped++;
    }
    // Beyond the broker-wide memory cap the queue gives up its oldest the same
    // way, as many bytes as it gained: it holds steady instead of growing. (A
    // record whose body another queue shares frees nothing yet; that queue
    // gives it up on its own turn, so sharing queues keep the same messages.)
    for (size_t given = 0; given < len && s->queue_head != m && memcap_queue_over();) {
        given += s->queue_head->body->len;
        session_queue_remove(s, nullptr, s->queue_head);
        s_broker.session_dropped++;
        memcap_count_queue_drop();
    }
    return m;
}

queued_msg *session_enqueue(session *s, const char *topic, const uint8_t *payload, size_t len,
                            uint8_t retain, uint16_t packet_id) {
    if (!s) return nullptr;
    msg_body *b = body_new(topic, payload, len);
    queued_msg *m = session_enqueue_body(s, b, retain, packet_id);
    body_release(b);
    return m;
}
