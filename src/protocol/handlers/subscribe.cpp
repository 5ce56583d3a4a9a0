// SUBSCRIBE and UNSUBSCRIBE: filter validation, changes to the connection's
// subscription list (state/subs.cpp), SUBACK/UNSUBACK, and the hand-off of matching retained
// messages to paced delivery (paced.cpp). Does not touch session queues.
//
// Malformed contents never close the connection: the answer carries one code
// per filter handled before the packet stopped making sense, and nothing
// beyond the body's end is read. The connection's profile (profile.h) says
// how many filters one packet may carry, how strictly the body is read, and
// what the answer names.
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/journal_hooks.h"
#include "core/memory_cap.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/wire.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/outbound/outbound.h"
#include "protocol/outlets.h"
#include "protocol/policy/authorize.h"
#include "protocol/state/limits.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "protocol/state/topic_index.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/transport.h"

namespace {

// A bounded walk over the filters of a SUBSCRIBE or UNSUBSCRIBE body. The
// body starts with the packet identifier; level 5 adds a property block,
// which is skipped unread (an undecodable property length is taken as absent).
struct filter_walk {
    const uint8_t *body;
    size_t len;
    size_t pos;                         // start of the current filter's length field
    size_t flen;                        // length of the current filter
    int handled = 0;                    // filters already taken
    int limit = MAX_FILTERS_PER_PACKET; // or every filter the packet holds (filters_per_packet 0)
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
    if (w.handled >= w.limit) return false;
    return walk_fits(w);
}

// SUBACK/UNSUBACK: type byte, Remaining Length, identifier, for level 5 an
// empty property block, then the codes (one per filter handled: at most
// MAX_FILTERS_PER_PACKET fit one length byte; a profile answering every
// filter may need more).
void send_ack(client *c, uint64_t mark, uint8_t type, const uint8_t *body, const uint8_t *codes,
              int n, bool with_codes) {
    const bool level5 = mq(c)->protocol_level == 5;
    if (!with_codes) n = 0;
    std::vector<uint8_t> pkt(8 + (size_t)n);
    wire_writer w{pkt.data(), pkt.size()};
    wire_put_u8(w, type);
    wire_put_varint(w, (uint32_t)(n + 2 + (level5 ? 1 : 0)));
    wire_put_u8(w, body[0]);
    wire_put_u8(w, body[1]);
    if (level5) wire_put_u8(w, 0);
    wire_put_bytes(w, {codes, (size_t)n});
    if (w.ok) ack_send(c, mark, pkt.data(), w.len);
}

// The code of a filter that is not valid: MQTT 5 names the reason where the
// profile gives reason codes.
uint8_t invalid_filter_code(const client *c, const conn_profile &rules) {
    return rules.reason_codes && mq(c)->protocol_level == 5 ? WIRE_RC_TOPIC_FILTER_INVALID : 0x80;
}

// Filters one SUBSCRIBE or UNSUBSCRIBE is answered for: the profile's bound,
// or every filter the packet holds (counted by the strict check).
size_t filters_answered(const conn_profile &rules, size_t in_packet) {
    return rules.filters_per_packet ? (size_t)rules.filters_per_packet : in_packet;
}

} // namespace

handled handle_subscribe(client *c, const uint8_t *body, size_t len) {
    if (mq(c)->session) state_changed(state_kind::sessions);
    const uint64_t mark = journal_mark();
    const conn_profile &rules = profile_of(c);
    size_t count = MAX_FILTERS_PER_PACKET;
    if (rules.strict)
        if (const uint8_t rc = full_check_subscribe(c, body, len, false, &count))
            return close_with_reason(c, rc);
    if (len < 2) return handled::ok;

    // One entry per filter answered, the count bounded by the packet's size.
    const size_t n = filters_answered(rules, count);
    std::vector<std::array<char, TOPIC_CAP>> filters(n);
    std::vector<uint8_t> codes(n);
    std::vector<uint8_t> shared(n);
    // MQTT 5 with properties: the packet's Subscription Identifier, and per
    // filter whether its retained messages go out (Retain Handling).
    const uint32_t sub_id =
        rules.properties && mq(c)->protocol_level == 5 ? full_subscribe_id(body, len) : 0;
    std::vector<uint8_t> send_retained(n);
    filter_walk w{body, len, 0, 0};
    w.limit = (int)n;
    if (walk_first(w, mq(c)->protocol_level)) {
        do {
            const int i = w.handled;
            // Strict reading refuses a filter longer than the broker keeps rather than cut it.
            const bool too_long = rules.strict && w.flen >= TOPIC_CAP;
            walk_take(w, filters[i].data(), TOPIC_CAP);
            uint8_t opts = 0;
            if (w.pos < len) opts = body[w.pos++];
            const int requested = opts & 3;
            send_retained[i] = 1;
            const char *filter = filters[i].data();
            if (rules.shared_subscriptions && shared_is_shared(filter)) {
                // $share/NAME/FILTER: the group's member, not the connection's list.
                const char *inner = too_long ? nullptr : shared_parse(filter, nullptr);
                if (!inner)
                    codes[i] = invalid_filter_code(c, rules);
                else if (!authorize_subscribe(c, inner))
                    codes[i] = authorize_denied_suback(c);
                else if (const int rc = shared_subscribe(c, filter, requested); rc != 0)
                    codes[i] = rc == -2                     ? limits_refused_suback(c)
                               : mq(c)->protocol_level != 5 ? 0x80
                                                            : WIRE_RC_UNSPECIFIED;
                else {
                    codes[i] = (uint8_t)requested;
                    shared[i] = 1;
                    event_subscribed(c, filter, requested);
                }
                continue;
            }
            if (too_long || !subs_filter_valid(filter)) {
                codes[i] = invalid_filter_code(c, rules);
                continue;
            }
            if (!authorize_subscribe(c, filter)) {
                codes[i] = authorize_denied_suback(c);
                continue;
            }
            if (!limits_subscription_allowed(c, filter)) {
                codes[i] = limits_refused_suback(c);
                continue;
            }
            const int granted = requested < rules.max_qos ? requested : rules.max_qos;
            codes[i] = (uint8_t)granted;
            const bool existed = rules.properties && subs_find_client(c, filter);
            // Beyond the memory cap a new filter is refused; no memory: silently not stored.
            if (subs_add_client(c, filter, granted) == -2) {
                codes[i] = limits_refused_suback(c);
                continue;
            }
            if (rules.properties) {
                if (subscription *x = subs_find_client(c, filter)) {
                    x->opts = opts & SUB_OPTS_MASK;
                    x->sub_id = sub_id;
                }
                // Retain Handling 1: only for a new subscription; 2: never.
                const int rh = (opts >> 4) & 3;
                send_retained[i] = rh == 0 || (rh == 1 && !existed);
            }
            event_subscribed(c, filter, granted);
        } while (walk_next(w));
    }
    journal_note_subs(mq(c)->session);
    send_ack(c, mark, 0x90, body, codes.data(), w.handled, true);

    // Retained messages per filter in SUBACK order, newest first, with the
    // retain flag set; paced, so a large set leaves as the client reads. A
    // shared subscription gets none (retained messages are not sent to groups).
    for (int i = 0; i < w.handled; i++)
        if (codes[i] < 0x80 && !shared[i] && send_retained[i])
            paced_add_retained(c, filters[i].data(), codes[i], sub_id);
    paced_top_up(c);
    for (int i = 0; i < w.handled; i++)
        if (codes[i] != 0x80 && !shared[i] && filters[i][0] == '$')
            sys_topics_send_retained(c, filters[i].data());
    return handled::ok;
}

handled handle_unsubscribe(client *c, const uint8_t *body, size_t len) {
    if (mq(c)->session) state_changed(state_kind::sessions);
    const uint64_t mark = journal_mark();
    const conn_profile &rules = profile_of(c);
    size_t count = MAX_FILTERS_PER_PACKET;
    if (rules.strict)
        if (const uint8_t rc = full_check_subscribe(c, body, len, true, &count))
            return close_with_reason(c, rc);
    if (len < 2) return handled::ok;

    std::vector<uint8_t> codes(filters_answered(rules, count));
    filter_walk w{body, len, 0, 0};
    w.limit = (int)codes.size();
    if (walk_first(w, mq(c)->protocol_level)) {
        do {
            char filter[TOPIC_CAP];
            const int i = w.handled;
            const bool too_long = rules.strict && w.flen >= TOPIC_CAP;
            walk_take(w, filter, sizeof filter);
            codes[i] = WIRE_RC_NO_SUBSCRIPTION;
            if (rules.shared_subscriptions && shared_is_shared(filter)) {
                if (too_long || !shared_parse(filter, nullptr))
                    codes[i] = WIRE_RC_TOPIC_FILTER_INVALID;
                else if (shared_unsubscribe(c, filter)) {
                    codes[i] = 0x00;
                    journal_note_unsubscribed(mq(c)->session, filter);
                    event_unsubscribed(c, filter);
                }
                continue;
            }
            // With reason codes a filter that could never have been subscribed is invalid.
            if (rules.reason_codes && (too_long || !subs_filter_valid(filter))) {
                codes[i] = WIRE_RC_TOPIC_FILTER_INVALID;
                continue;
            }
            subscription *gone = subs_find_client(c, filter);
            for (subscription **pp = &mq(c)->subs; gone && *pp; pp = &(*pp)->next) {
                if (*pp == gone) {
                    *pp = gone->next;
                    gone->next = nullptr;
                    subs_free(gone);
                    codes[i] = 0x00;
                    journal_note_unsubscribed(mq(c)->session, filter);
                    event_unsubscribed(c, filter);
                    break;
                }
            }
        } while (walk_next(w));
    }
    // Level 4 UNSUBACK has no codes; level 5 lists one per handled filter.
    send_ack(c, mark, 0xB0, body, codes.data(), w.handled, mq(c)->protocol_level == 5);
    return handled::ok;
}
