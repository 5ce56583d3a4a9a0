// Administrative operations: ending a connection on the operator's word,
// dropping an offline session or a retained message, and the sessions,
// subscriptions and retained-message reports. Each report owns its text
// until its next call; identifiers, topics and payloads that are not valid
// UTF-8 text appear as NAME_b64 members (Base64), as in the state files.
#include "protocol/handlers/admin.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/text_fields.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/topics.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "transport/events.h"
#include "transport/transport.h"

namespace {

// One slot per report, so building one report leaves the text last returned by the other two
// valid.
char *s_sessions_buf = nullptr;
char *s_subs_buf = nullptr;
char *s_retained_buf = nullptr;

// Keeps the written text of doc in *slot (freeing the previous one); the doc is freed.
const char *keep_text(yyjson_mut_doc *doc, bool ok, char **slot, const char *fallback) {
    // The written text is an allocation of its own, so it outlives the document freed next. A
    // false ok covers a document that could not be created as well as one half filled: nothing is
    // written, the slot becomes null and the caller gets the fallback. The pointer returned by the
    // previous call for this slot is dead from here on, whether or not this call succeeds.
    char *text = ok ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
    yyjson_mut_doc_free(doc);
    free(*slot);
    *slot = text;
    return text ? text : fallback;
}

// For terminated strings only, since the length comes from strlen. Payloads may hold zero bytes,
// so the retained report calls fs_add_text with their stored length instead.
bool add_text(yyjson_mut_doc *doc, yyjson_mut_val *o, const char *name, const char *s) {
    return fs_add_text(doc, o, name, (const unsigned char *)s, strlen(s));
}

// A client identifier as the entry points take it: text that fits a record.
bool id_ok(const char *id, const char *fn) {
    // The comparison is >= because the terminator takes one of the CLIENT_ID_CAP bytes: an
    // identifier of exactly that length is refused.
    if (!id || !id[0] || strlen(id) >= CLIENT_ID_CAP) {
        set_last_error("%s: needs a client identifier of 1 to %zu bytes", fn, CLIENT_ID_CAP - 1);
        return false;
    }
    return true;
}

// Accepts null, so a failed lookup can be passed straight in. The identifier index also holds
// records whose CONNECT is still being processed or was refused; the connected and closing tests
// keep those out.
bool live(const client *c) {
    return c && c->connected && !c->closing && c->sock >= 0 && !c->bridge;
}

size_t list_count(const subscription *s) {
    size_t n = 0;
    for (; s; s = s->next)
        n++;
    return n;
}

// Appends one entry to arr, the common shape for plain and shared subscriptions. The && chain
// stops at the first member that cannot be added, and the caller then drops the whole report.
// Retain Handling is the two-bit number in bits 4 and 5 of opts: 0x20 >> 4 is 2, and 2 & 3 reports
// 2.
bool add_subscription(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *client_id, bool online,
                      const char *filter, int qos, uint8_t opts, uint32_t sub_id, bool shared) {
    yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
    return o && add_text(doc, o, "client_id", client_id) &&
           yyjson_mut_obj_add_bool(doc, o, "online", online) &&
           add_text(doc, o, "filter", filter) && yyjson_mut_obj_add_int(doc, o, "qos", qos) &&
           yyjson_mut_obj_add_bool(doc, o, "no_local", (opts & SUB_NO_LOCAL) != 0) &&
           yyjson_mut_obj_add_bool(doc, o, "retain_as_published",
                                   (opts & SUB_RETAIN_AS_PUBLISHED) != 0) &&
           yyjson_mut_obj_add_int(doc, o, "retain_handling", (opts >> 4) & 3) &&
           yyjson_mut_obj_add_uint(doc, o, "subscription_id", sub_id) &&
           yyjson_mut_obj_add_bool(doc, o, "shared", shared);
}

// State carried through the void pointer of shared_session_each. count points at the report's
// running total, so the entry limit spans all clients and both kinds of subscription; ok brings a
// failure back, as the callback returns nothing.
struct shared_ctx {
    yyjson_mut_doc *doc;
    yyjson_mut_val *arr;
    const char *client_id;
    bool online;
    size_t *count;
    bool ok;
};

void add_shared(void *p, const char *text, int qos) {
    auto *x = (shared_ctx *)p;
    // The callback has no way to stop the iteration, so after a failure or at the limit the
    // remaining calls do nothing. Reaching the limit leaves ok true: the report is cut short, not
    // failed.
    if (!x->ok || *x->count >= ADMIN_REPORT_ENTRIES_MAX) return;
    (*x->count)++;
    // Shared entries are given no options and no identifier, so they show no_local and
    // retain_as_published false, and retain_handling and subscription_id 0.
    x->ok = add_subscription(x->doc, x->arr, x->client_id, x->online, text, qos, 0, 0, true);
}

bool has_wildcard(const char *filter) {
    return strpbrk(filter, "+#") != nullptr;
}

} // namespace

// Returns 0 once the close is requested, or -1 with the last error set when the identifier is
// unusable or has no live connection.
int admin_disconnect_client(const char *client_id) {
    if (!id_ok(client_id, "mqtt_disconnect_client")) return -1;
    client *c = client_index_find(client_id, nullptr);
    if (!live(c)) {
        set_last_error("mqtt_disconnect_client: no connected client \"%s\"", client_id);
        return -1;
    }
    // Reason 0x98 tells an MQTT 5 client why; the will stays armed, since
    // only the client's own DISCONNECT makes an end clean.
    if (profile_of(c).reason_codes && mq(c)->protocol_level == 5)
        send_disconnect(c, WIRE_RC_ADMINISTRATIVE_ACTION);
    // The DISCONNECT is handed over before the close is requested; the other way round the client
    // could lose the reason code.
    c->close_reason = CLOSE_ADMIN;
    worker_close_soon(c);
    return 0;
}

int admin_remove_session(const char *client_id) {
    if (!id_ok(client_id, "mqtt_remove_session")) return -1;
    session *s = session_find(client_id);
    if (!s) {
        set_last_error("mqtt_remove_session: no session \"%s\"", client_id);
        return -1;
    }
    // An attached session is still referred to by its connection, which uses that pointer again
    // when it closes, so only a detached one may be destroyed.
    if (s->attached_client) {
        set_last_error("mqtt_remove_session: session \"%s\" is online", client_id);
        return -1;
    }
    session_destroy(s);
    return 0;
}

int admin_delete_retained(const char *topic) {
    if (!topic || !topic[0] || strlen(topic) >= TOPIC_CAP) {
        set_last_error("mqtt_delete_retained: needs a topic of 1 to %zu bytes", TOPIC_CAP - 1);
        return -1;
    }
    // Looked up first so that a topic without a record is reported as an error instead of passing
    // as a deletion.
    if (!retained_find(topic)) {
        set_last_error("mqtt_delete_retained: no retained message on that topic");
        return -1;
    }
    retained_set_body(topic, nullptr, 0);
    return 0;
}

const char *admin_sessions_json() {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
    bool ok = arr != nullptr;
    if (ok) yyjson_mut_doc_set_root(doc, arr);
    const time_t now = time(nullptr);
    // Oldest first, like the clients report: the list is newest first.
    std::vector<const session *> all;
    for (const session *s = s_broker.sessions; s; s = s->next)
        all.push_back(s);
    size_t shown = 0;
    // i runs from size down to 1 and indexes i - 1, which keeps the unsigned counter from wrapping
    // below zero and makes an empty list a plain no-op. With more sessions than the limit, the
    // newest ones are left out.
    for (size_t i = all.size(); ok && i > 0 && shown < ADMIN_REPORT_ENTRIES_MAX; i--, shown++) {
        const session *s = all[i - 1];
        const client *c = s->attached_client;
        // While a client is online its plain subscriptions hang on the connection, and they go to
        // the session when it closes; the list is therefore read from whichever side holds it now.
        // Shared memberships stay on the session in both cases and are added below.
        size_t subs = c ? list_count(mq(c)->subs) : list_count(s->subs);
        for (const shared_member *m = s->shared; m; m = shared_member_next(m))
            subs++;
        long long inflight = 0;
        // A queued message with a nonzero packet identifier counts as in flight. It is still part
        // of the queue, so the queued figure includes it.
        for (const queued_msg *m = s->queue_head; m; m = m->next)
            if (m->packet_id) inflight++;
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
        ok = o && add_text(doc, o, "client_id", s->client_id) &&
             yyjson_mut_obj_add_bool(doc, o, "online", c != nullptr) &&
             yyjson_mut_obj_add_uint(doc, o, "subscriptions", subs) &&
             yyjson_mut_obj_add_uint(doc, o, "queued", s->queue_count) &&
             yyjson_mut_obj_add_uint(doc, o, "queued_bytes", s->queue_bytes) &&
             yyjson_mut_obj_add_int(doc, o, "inflight", inflight) &&
             yyjson_mut_obj_add_int(doc, o, "last_seen", (int64_t)s->last_seen);
        if (!ok) break;
        // expiry: the Session Expiry Interval in seconds, null when the session
        // stays until evicted (MQTT 3.1.1, or an interval that never ends);
        // expires_in: what is left of it while the session is offline.
        const bool finite = s->has_expiry && s->expiry_s != SESSION_NEVER_EXPIRES;
        ok = finite ? yyjson_mut_obj_add_uint(doc, o, "expiry", s->expiry_s)
                    : yyjson_mut_obj_add_null(doc, o, "expiry");
        if (ok && finite && !c) {
            // Computed in long long so that adding a large interval cannot wrap. With last_seen
            // 1000 and an interval of 300, 200 seconds are left at 1100; at 1400 the result is
            // -100 and 0 is shown, for a session that has expired but is still listed.
            const long long left = (long long)s->last_seen + s->expiry_s - (long long)now;
            ok = yyjson_mut_obj_add_int(doc, o, "expires_in", left > 0 ? left : 0);
        } else if (ok) {
            ok = yyjson_mut_obj_add_null(doc, o, "expires_in");
        }
    }
    return keep_text(doc, ok, &s_sessions_buf, "[]");
}

const char *admin_subscriptions_json() {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
    bool ok = arr != nullptr;
    if (ok) yyjson_mut_doc_set_root(doc, arr);
    // One total for both passes below, so live connections use up the limit before offline
    // sessions get any of it.
    size_t count = 0;
    // Live connections first (oldest first), then the sessions of clients that are away.
    std::vector<const client *> conns;
    for (const client *c = s_broker.clients; c; c = c->next)
        if (live(c)) conns.push_back(c);
    for (size_t i = conns.size(); ok && i > 0; i--) {
        const client *c = conns[i - 1];
        for (const subscription *s = mq(c)->subs; ok && s && count < ADMIN_REPORT_ENTRIES_MAX;
             s = s->next, count++)
            ok = add_subscription(doc, arr, mq(c)->client_id, true, s->filter, s->qos, s->opts,
                                  s->sub_id, false);
        if (ok && mq(c)->session) {
            // Shared memberships are reached through the session, so a connection without one
            // contributes only its plain list.
            shared_ctx x{doc, arr, mq(c)->client_id, true, &count, true};
            shared_session_each(mq(c)->session, add_shared, &x);
            ok = x.ok;
        }
    }
    std::vector<const session *> away;
    // Sessions with a client attached are skipped, as their subscriptions belong to the connection
    // pass; this keeps an entry from being reported twice.
    for (const session *s = s_broker.sessions; s; s = s->next)
        if (!s->attached_client) away.push_back(s);
    for (size_t i = away.size(); ok && i > 0; i--) {
        const session *se = away[i - 1];
        for (const subscription *s = se->subs; ok && s && count < ADMIN_REPORT_ENTRIES_MAX;
             s = s->next, count++)
            ok = add_subscription(doc, arr, se->client_id, false, s->filter, s->qos, s->opts,
                                  s->sub_id, false);
        if (ok) {
            shared_ctx x{doc, arr, se->client_id, false, &count, true};
            shared_session_each(se, add_shared, &x);
            ok = x.ok;
        }
    }
    return keep_text(doc, ok, &s_subs_buf, "[]");
}

// Returns one page of retained messages in topic order, or null with the last error set. The
// caller passes the previous page's next value as after to go on. No state is kept between pages,
// so messages stored or deleted in between simply show up or go missing.
const char *admin_retained_json(const char *filter, int limit, const char *after) {
    if (!filter || !filter[0]) filter = "#";
    if (strlen(filter) >= TOPIC_CAP || !subs_filter_valid(filter)) {
        set_last_error("mqtt_get_retained_json: invalid filter");
        return nullptr;
    }
    if (limit < 0 || limit > ADMIN_RETAINED_PAGE_MAX) {
        set_last_error("mqtt_get_retained_json: the limit must be 0 (for %d) to %d",
                       ADMIN_RETAINED_PAGE_DEFAULT, ADMIN_RETAINED_PAGE_MAX);
        return nullptr;
    }
    if (limit == 0) limit = ADMIN_RETAINED_PAGE_DEFAULT;
    if (!after) after = "";
    // The page: the `limit` smallest matching topics after the cursor, found
    // with a heap of limit + 1 records (the extra one tells a next page exists).
    auto later = [](const retained_msg *a, const retained_msg *b) {
        return strcmp(a->topic, b->topic) < 0;
    };
    // With the comparison above this is a max-heap: the front is the largest topic kept. For a
    // limit of 2 and topics d, a, c, b, the first three are kept; adding b makes four, d is
    // popped, and a, b, c remain. The page shows a and b, and c proves that more follows.
    std::vector<const retained_msg *> page;
    long long matched = 0;
    auto consider = [&](const retained_msg *r) {
        // Strictly greater, so the topic used as cursor is not repeated. This must be the same
        // byte order as the heap's, or pages would skip or repeat topics.
        if (!r->body || strcmp(r->topic, after) <= 0) return;
        matched++;
        page.push_back(r);
        std::push_heap(page.begin(), page.end(), later);
        if (page.size() > (size_t)limit + 1) {
            std::pop_heap(page.begin(), page.end(), later);
            page.pop_back();
        }
    };
    // Without a wildcard at most one topic can match, so a direct lookup replaces the walk over
    // all retained records. The cursor test still applies to it.
    if (!has_wildcard(filter)) {
        if (const retained_msg *r = retained_find(filter)) consider(r);
    } else {
        for (const retained_msg *r = s_broker.retained; r; r = r->next)
            if (topic_matches(filter, r->topic)) consider(r);
    }
    // Turns the heap into ascending topic order, which the loop below and the next cursor rely on.
    std::sort_heap(page.begin(), page.end(), later);

    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc) : nullptr;
    // Allocated from the document, so it is released with it even if a failure comes before it is
    // attached to root.
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
    bool ok = root && arr;
    if (ok) yyjson_mut_doc_set_root(doc, root);
    size_t bytes = 0, shown = 0;
    for (; ok && shown < page.size() && shown < (size_t)limit; shown++) {
        const retained_msg *r = page[shown];
        // The first message is shown whatever its size, otherwise one larger than the bound would
        // give an empty page and paging could never get past it. If the bound were 100, bodies of
        // 60 and 50 would end the page after the first. Raw payload bytes are counted, not their
        // length as JSON or Base64.
        if (shown > 0 && bytes + r->body->len > ADMIN_RETAINED_PAGE_BYTES) break;
        bytes += r->body->len;
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
        ok = o && add_text(doc, o, "topic", r->topic) &&
             yyjson_mut_obj_add_int(doc, o, "qos", r->qos) &&
             yyjson_mut_obj_add_int(doc, o, "updated", (int64_t)r->updated) &&
             yyjson_mut_obj_add_uint(doc, o, "payload_len", r->body->len) &&
             fs_add_text(doc, o, "payload", r->body->data, r->body->len);
    }
    if (ok)
        ok = add_text(doc, root, "filter", filter) &&
             yyjson_mut_obj_add_val(doc, root, "messages", arr);
    // next: the cursor for the following page (the last topic shown), null at the end.
    if (ok && shown < page.size() && shown > 0)
        ok = add_text(doc, root, "next", page[shown - 1]->topic);
    else if (ok)
        ok = yyjson_mut_obj_add_null(doc, root, "next");
    // Counts every match after the cursor, this page's included and those dropped from the heap
    // too: in the four-topic example it is 4 although two are shown.
    if (ok) ok = yyjson_mut_obj_add_int(doc, root, "remaining", matched);
    // The fallback is null here, unlike the "[]" of the other reports, so a failure cannot be
    // taken for an empty page.
    const char *text = keep_text(doc, ok, &s_retained_buf, nullptr);
    if (!text) set_last_error("mqtt_get_retained_json: out of memory");
    return text;
}
