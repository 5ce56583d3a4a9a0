// Sessions (sessions.cpp), their MQTT 5 expiry (session_expiry.cpp) and the
// subscription lists of connections and sessions (subs.cpp). Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/core.h"
#include "protocol/state/records.h"

struct client;
struct msg_body;

// Subscription lists (subs.cpp). Records are calloc'ed and released with free().
void subs_free(subscription *list);
// The subscription with exactly this filter text, or null: a walk of the list.
subscription *subs_find(subscription *list, const char *filter);
// The same for c's list, found through the topic index in a step or two
// however long the list is (a walk only while the index is not exact).
subscription *subs_find_client(const client *c, const char *filter);
// Sets the QoS of an existing filter in place, else puts a new record at the
// head. 0 on success, -1 when no record could be allocated. The list's owner
// is unknown here, so a new record is held outside the topic index until the
// list passes through tindex_own; subs_add_client is the form for a connection,
// which also returns -2 when a new filter is refused by the memory cap.
int subs_add(subscription **list, const char *filter, int qos);
int subs_add_client(client *c, const char *filter, int qos);
// 1 when the filter text is a valid subscription filter (wildcards placed right).
int subs_filter_valid(const char *filter);

// Sessions (sessions.cpp).
// Calls f(const session &) for every session, newest first. f must not add
// or remove sessions.
template <class F> void sessions_each(F &&f) {
    for (const session *s = s_broker.sessions; s; s = s->next)
        f(*s);
}
// The subscriptions s holds: its attached connection's live list while one
// is attached, else its own.
const subscription *session_subs(const session *s);
// Calls f(const subscription &) for every record of a subscription list, head first.
template <class F> void subs_each(const subscription *list, F &&f) {
    for (const subscription *x = list; x; x = x->next)
        f(*x);
}
// Calls f(const queued_msg &) for every message of s's queue, oldest first.
template <class F> void session_queue_each(const session *s, F &&f) {
    for (const queued_msg *m = s->queue_head; m; m = m->next)
        f(*m);
}
// Gives a detached session the subscriptions loaded for it (a list built in
// order, head first): they go after those it holds and are filed in the topic index.
void session_subs_adopt(session *s, subscription *list);
session *session_create(const char *client_id);
void session_destroy(session *s);
// Binds c to s: c takes the session's subscriptions, and a connection that
// held s before lets it go (its own subscriptions stay with it).
void session_attach(client *c, session *s);
// Hands c's subscriptions back to its session and unbinds them.
void session_detach(client *c);
// Queues body (the queue takes a reference of its own); counted as dropped
// when body is null or no record could be allocated. The new record, or null
// when the message was dropped.
queued_msg *session_enqueue_body(session *s, msg_body *body, uint8_t retain, uint16_t packet_id,
                                 uint8_t qos2 = 0);
// The same for a body made from copies of the topic and payload.
queued_msg *session_enqueue(session *s, const char *topic, const uint8_t *payload, size_t len,
                            uint8_t retain, uint16_t packet_id);
session *session_find(const char *client_id);
void session_destroy_all();
// Unlinks and frees m (prev is the record before it, null for the head),
// keeping the queue invariants and a replay cursor on m valid.
void session_queue_remove(session *s, queued_msg *prev, queued_msg *m);

// MQTT 5 session expiry (session_expiry.cpp).

// Session Expiry Interval that never ends.
constexpr uint32_t SESSION_NEVER_EXPIRES = 0xFFFFFFFF;
// Drops every detached session with an expiry whose interval has passed
// since it was last seen. Called once a second by the worker; a no-op while
// no session has an expiry.
void session_expiry_sweep(time_t now);
// True when s has an expiry that has passed at now.
bool session_expired(const session *s, time_t now);
// Gives s an expiry (MQTT 5) or takes it away (MQTT 3.1.1: kept until evicted).
void session_expiry_set(session *s, bool has_expiry, uint32_t seconds);
// Called by session_destroy.
void session_expiry_forget(session *s);
// After a connection detached from s: a session whose interval is 0 ends here.
void session_expiry_closed(session *s);
