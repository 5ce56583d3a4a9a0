// SUBSCRIBE and UNSUBSCRIBE: filter validation, the connection's subscription
// list, SUBACK/UNSUBACK, and the hand-off of matching retained messages to
// paced delivery (paced.cpp). Does not touch session queues.
//
// Malformed contents never close the connection: the answer carries one code
// per filter handled before the packet stopped making sense, and nothing
// beyond the body's end is read. At most MAX_FILTERS_PER_PACKET are handled.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "protocol/authorize.h"
#include "protocol/events.h"
#include "protocol/full_mqtt.h"
#include "protocol/limits.h"
#include "protocol/protocol.h"
#include "protocol/topic_index.h"
#include "protocol/wire.h"
#include "transport/transport.h"

void subs_free(subscription *list) {
    while (list) {
        subscription *next = list->next;
        tindex_remove(list);
        free(list);
        list = next;
    }
}

subscription *subs_find(subscription *list, const char *filter) {
    for (; list; list = list->next)
        if (strcmp(list->filter, filter) == 0) return list;
    return nullptr;
}

// The new record, or the existing one (then *added stays false); null without memory.
static subscription *subs_put(subscription **list, const char *filter, int qos, bool *added) {
    *added = false;
    subscription *s = subs_find(*list, filter);
    if (s) {
        s->qos = qos; // a re-subscribe keeps its place in the list
        return s;
    }
    s = (subscription *)calloc(1, sizeof *s);
    if (!s) return nullptr;
    copy_text(s->filter, sizeof s->filter, filter);
    s->qos = qos;
    s->next = *list;
    *list = s;
    *added = true;
    return s;
}

int subs_add(subscription **list, const char *filter, int qos) {
    bool added;
    subscription *s = subs_put(list, filter, qos, &added);
    if (added) tindex_add_unowned(s);
    return s ? 0 : -1;
}

int subs_add_client(client *c, const char *filter, int qos) {
    bool added;
    subscription *s = subs_put(&c->subs, filter, qos, &added);
    if (added) tindex_add_head(s, c, nullptr);
    return s ? 0 : -1;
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

namespace {

// A bounded walk over the filters of a SUBSCRIBE or UNSUBSCRIBE body. The
// body starts with the packet identifier; level 5 adds a property block,
// which is skipped unread (an undecodable property length is taken as absent).
struct filter_walk {
    const uint8_t *body;
    size_t len;
    size_t pos;      // start of the current filter's length field
    size_t flen;     // length of the current filter
    int handled = 0; // filters already taken
};

// Whether a whole filter field starts at w.pos; sets flen when it does.
bool walk_fits(filter_walk &w) {
    wire_reader r{w.body, w.len, w.pos};
    const size_t n = wire_binary(r).size();
    if (!r.ok) return false;
    w.flen = n;
    return true;
}

// Positions the walk on the first filter; false when there is none that fits.
bool walk_first(filter_walk &w, unsigned protocol_level) {
    wire_reader r{w.body, w.len, 2};
    if (protocol_level == 5) wire_properties(r);
    w.pos = r.pos;
    return walk_fits(w);
}

// Copies the current filter (at most 255 bytes, up to a NUL) and moves past it.
void walk_take(filter_walk &w, char *dst, size_t cap) {
    copy_text_n(dst, cap, w.body + w.pos + 2, w.flen);
    w.pos += 2 + w.flen;
    w.handled++;
}

// Moves to the next filter; false when the packet ends, the limit is reached,
// or the next filter would run past the body.
bool walk_next(filter_walk &w) {
    if (w.handled >= MAX_FILTERS_PER_PACKET) return false;
    return walk_fits(w);
}

// SUBACK/UNSUBACK: type byte, Remaining Length, identifier, for level 5 an
// empty property block, then the codes (at most 32, so one length byte).
void send_ack(client *c, uint8_t type, const uint8_t *body, const uint8_t *codes, int n,
              bool with_codes) {
    uint8_t pkt[5 + MAX_FILTERS_PER_PACKET];
    const bool level5 = c->protocol_level == 5;
    if (!with_codes) n = 0;
    size_t p = 0;
    pkt[p++] = type;
    pkt[p++] = (uint8_t)(n + 2 + (level5 ? 1 : 0));
    pkt[p++] = body[0];
    pkt[p++] = body[1];
    if (level5) pkt[p++] = 0;
    memcpy(pkt + p, codes, (size_t)n);
    p += (size_t)n;
    client_send_packet(c, pkt, p);
}

} // namespace

int handle_subscribe(client *c, const uint8_t *body, size_t len) {
    if (c->session) s_fs_dirty_sess = 1;
    const bool full = full_mqtt();
    if (full)
        if (const uint8_t rc = full_check_subscribe(c, body, len, false)) return full_close(c, rc);
    if (len < 2) return 1;

    char filters[MAX_FILTERS_PER_PACKET][TOPIC_CAP];
    uint8_t codes[MAX_FILTERS_PER_PACKET];
    // Full mode, MQTT 5: the packet's Subscription Identifier, and per filter
    // whether its retained messages go out (Retain Handling).
    const uint32_t sub_id = full && c->protocol_level == 5 ? full_subscribe_id(body, len) : 0;
    bool send_retained[MAX_FILTERS_PER_PACKET] = {};
    filter_walk w{body, len, 0, 0};
    if (walk_first(w, c->protocol_level)) {
        do {
            const int i = w.handled;
            // Full mode refuses a filter longer than the broker keeps rather than cut it.
            const bool too_long = full && w.flen >= TOPIC_CAP;
            walk_take(w, filters[i], sizeof filters[i]);
            uint8_t opts = 0;
            if (w.pos < len) opts = body[w.pos++];
            const int requested = opts & 3;
            send_retained[i] = true;
            if (full && (too_long || !subs_filter_valid(filters[i]) ||
                         strncmp(filters[i], "$share/", 7) == 0)) {
                codes[i] = c->protocol_level != 5 ? 0x80
                           : too_long || !subs_filter_valid(filters[i])
                               ? WIRE_RC_TOPIC_FILTER_INVALID
                               : WIRE_RC_SHARED_SUBS_NOT_SUPPORTED;
                continue;
            }
            if (!subs_filter_valid(filters[i])) {
                codes[i] = 0x80;
                continue;
            }
            if (!authorize_subscribe(c, filters[i])) {
                codes[i] = authorize_denied_suback(c);
                continue;
            }
            if (!limits_subscription_allowed(c, filters[i])) {
                codes[i] = limits_refused_suback(c);
                continue;
            }
            const int granted = full ? requested : requested >= 1 ? 1 : 0;
            codes[i] = (uint8_t)granted;
            const bool existed = full && subs_find(c->subs, filters[i]);
            subs_add_client(c, filters[i], granted); // no memory: silently not stored
            if (full) {
                if (subscription *x = subs_find(c->subs, filters[i])) {
                    x->opts = opts & SUB_OPTS_MASK;
                    x->sub_id = sub_id;
                }
                // Retain Handling 1: only for a new subscription; 2: never.
                const int rh = (opts >> 4) & 3;
                send_retained[i] = rh == 0 || (rh == 1 && !existed);
            }
            event_subscribed(c, filters[i], granted);
        } while (walk_next(w));
    }
    send_ack(c, 0x90, body, codes, w.handled, true);

    // Retained messages per filter in SUBACK order, newest first, with the
    // retain flag set; paced, so a large set leaves as the client reads.
    for (int i = 0; i < w.handled; i++)
        if (codes[i] < 0x80 && send_retained[i])
            paced_add_retained(c, filters[i], codes[i], sub_id);
    paced_top_up(c);
    for (int i = 0; i < w.handled; i++)
        if (codes[i] != 0x80 && filters[i][0] == '$') sys_topics_send_retained(c, filters[i]);
    return 1;
}

int handle_unsubscribe(client *c, const uint8_t *body, size_t len) {
    if (c->session) s_fs_dirty_sess = 1;
    if (full_mqtt())
        if (const uint8_t rc = full_check_subscribe(c, body, len, true)) return full_close(c, rc);
    if (len < 2) return 1;

    uint8_t codes[MAX_FILTERS_PER_PACKET];
    filter_walk w{body, len, 0, 0};
    if (walk_first(w, c->protocol_level)) {
        do {
            char filter[TOPIC_CAP];
            const int i = w.handled;
            walk_take(w, filter, sizeof filter);
            codes[i] = 0x11;
            for (subscription **pp = &c->subs; *pp; pp = &(*pp)->next) {
                if (strcmp((*pp)->filter, filter) == 0) {
                    subscription *gone = *pp;
                    *pp = gone->next;
                    gone->next = nullptr;
                    subs_free(gone);
                    codes[i] = 0x00;
                    event_unsubscribed(c, filter);
                    break;
                }
            }
        } while (walk_next(w));
    }
    // Level 4 UNSUBACK has no codes; level 5 lists one per handled filter.
    send_ack(c, 0xB0, body, codes, w.handled, c->protocol_level == 5);
    return 1;
}
