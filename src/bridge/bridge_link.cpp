// The link of each bridge: the client side of MQTT 3.1.1 and 5 towards the
// remote broker, on the worker thread. A resolver thread looks the address up
// (the worker never waits on name service); the connect, the TLS handshake
// and all input and output are non-blocking, through a connection record in
// the worker's epoll set. A failed or dropped link waits with exponential
// backoff and jitter between reconnect_min_ms and reconnect_max_ms.
// Everything here runs under s_mutex.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "bridge/bridge.h"
#include "core/body.h"
#include "core/core.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/topics.h"
#include "protocol/codec/wire.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/routing/routing.h"
#include "reports/reports.h"
#include "transport/events.h"
#include "transport/tls.h"
#include "transport/transport.h"

namespace {

// Every timeout, backoff and keep-alive here is measured on this clock, so setting the wall clock
// does not stretch or cut them. state_since is the exception: it holds time(nullptr), so the two
// kinds of value must not be compared.
int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Output waiting in a link beyond this stops the pump until it drains.
constexpr size_t LINK_BACKLOG_PAUSE = 4u * 1024 * 1024;

// The state topic and the event go out when the bridge enters or leaves BRIDGE_CONNECTED; steps
// among the other states just update the fields. The event carries last_error, so a caller with a
// failure to report must store it before coming here.
void set_state(bridge *b, bridge_state s) {
    const bool was = b->state == BRIDGE_CONNECTED;
    b->state = s;
    b->state_since = (int64_t)time(nullptr);
    if (was != (s == BRIDGE_CONNECTED)) {
        char name[TOPIC_CAP];
        snprintf(name, sizeof name, "connection/%s/state", b->cfg.name.c_str());
        sys_topics_publish_value(name, s == BRIDGE_CONNECTED ? "1" : "0");
        const std::string remote = b->cfg.address + ":" + std::to_string(b->cfg.port);
        event_bridge(b->cfg.name.c_str(), s == BRIDGE_CONNECTED, remote.c_str(),
                     b->last_error.c_str());
    }
}

void watch(client *c, bool out) {
    epoll_event ev{};
    ev.events = out ? (uint32_t)(EPOLLIN | EPOLLOUT) : (uint32_t)EPOLLIN;
    ev.data.ptr = c;
    // out_watch follows what epoll accepted: if the call fails, the flag keeps describing the mask
    // still in force.
    if (epoll_ctl(worker_epoll_fd(), EPOLL_CTL_MOD, c->sock, &ev) == 0) c->out_watch = out ? 1 : 0;
}

// The record goes: the socket is closed, output dropped, memory freed.
void link_free(bridge *b) {
    client *c = b->link;
    if (!c) return;
    // Cleared first, so code that tests b->link during the teardown already sees no link. The
    // record itself stays valid memory until the last free.
    b->link = nullptr;
    out_list_remove(c);
    worker_forget(c);
    if (c->sock >= 0) {
        if (worker_epoll_fd() >= 0) epoll_ctl(worker_epoll_fd(), EPOLL_CTL_DEL, c->sock, nullptr);
        // The TLS session is detached while its descriptor is still open; close comes after.
        tls_detach(c);
        close(c->sock);
        c->sock = -1;
    }
    tls_detach(c);
    free(c->rx_buf);
    free(c->out_buf);
    free(c);
}

// Marks the link failed with a reason; the next poll tears it down.
void link_fail(bridge *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Frees nothing, so callers further up the stack may still use b->link afterwards; they test
// `closing` to stop. Without a link it just stores last_error, and the caller must set the state
// and schedule the retry itself, as start_connect does.
void link_fail(bridge *b, const char *fmt, ...) {
    if (b->link && b->link->closing) return; // the first reason stands
    char why[300];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    b->last_error = why;
    if (b->link) b->link->closing = 1;
}

// The delay doubles with each failed attempt up to the maximum, and the wait is drawn from its
// upper half. With a minimum of 1000 and a maximum of 60000, attempt 1 waits exactly 1000 ms,
// attempt 4 has d = 8000 and waits 4000 to 8000, and from attempt 7 on (64000, cut to 60000) the
// wait is 30000 to 60000.
void schedule_retry(bridge *b) {
    const bridge_config &c = b->cfg;
    b->attempts++;
    int64_t d = c.reconnect_min_ms;
    for (int i = 1; i < b->attempts && d < c.reconnect_max_ms; i++)
        d *= 2;
    if (d > c.reconnect_max_ms) d = c.reconnect_max_ms;
    // Jitter over the upper half, never below the minimum: many edges that
    // lost one hub together do not come back in step.
    static thread_local std::minstd_rand rng{(unsigned)mono_ms() ^ (unsigned)(uintptr_t)&d};
    int64_t lo = d / 2 < c.reconnect_min_ms ? c.reconnect_min_ms : d / 2;
    // Needed when the configured maximum is below the minimum: d is then the maximum, and the
    // range must not start above it.
    if (lo > d) lo = d;
    const int64_t wait = lo + (d > lo ? (int64_t)(rng() % (uint64_t)(d - lo + 1)) : 0);
    b->next_attempt_ms = mono_ms() + wait;
}

// Turns a failed link into a scheduled retry. The rewind makes the queue's messages eligible for
// sending again on the next connection, and clearing ping_out keeps an unanswered ping of the old
// link from suppressing pings on the new one.
void link_down(bridge *b) {
    link_free(b);
    set_state(b, BRIDGE_WAITING);
    bridge_queue_rewind(b);
    b->ping_out = false;
    b->read_again = false;
    schedule_retry(b);
}

// ---- Packets out ----

void send_raw(bridge *b, const uint8_t *p, size_t n) {
    // b->link must exist. last_tx is what the keep-alive check in bridge_poll measures outgoing
    // silence from, so each send path here renews it.
    client_send_packet(b->link, p, n);
    b->last_tx = mono_ms();
}

// The four-byte form has no reason code, which MQTT 5 reads as success, so it serves both protocol
// versions. A PUBACK for id 0x1234 is 40 02 12 34. For PUBREL the caller must include the flag
// bits 0x02 that the standard requires.
void send_ack(bridge *b, uint8_t type_flags, uint16_t id) {
    const uint8_t p[4] = {type_flags, 2, (uint8_t)(id >> 8), (uint8_t)id};
    send_raw(b, p, sizeof p);
}

// A packet: the fixed header for `type_flags` and `body` behind it.
void send_packet(bridge *b, uint8_t type_flags, const uint8_t *body, size_t n) {
    // One type byte plus a length of at most four bytes. A body of 200 bytes gives a three-byte
    // header, the length being C8 01.
    uint8_t hdr[5];
    wire_writer w{hdr, sizeof hdr};
    wire_put_u8(w, type_flags);
    wire_put_varint(w, (uint32_t)n);
    client_send_packet2(b->link, hdr, w.len, body, n);
    b->last_tx = mono_ms();
}

void send_connect(bridge *b) {
    const bridge_config &c = b->cfg;
    uint8_t buf[1024];
    wire_writer w{buf, sizeof buf};
    static const uint8_t proto[] = {'M', 'Q', 'T', 'T'};
    wire_put_binary(w, proto);
    // The high bit of the protocol level is a convention by which some brokers recognise a bridge:
    // level 4 becomes 0x84. It is configurable because a remote that does not know it may refuse
    // the connection.
    wire_put_u8(w, (uint8_t)(c.protocol | (c.bridge_flag ? 0x80 : 0)));
    // No will is announced. The flags must agree with the fields written at the end, since the
    // remote uses them to tell whether a user name and a password follow the client identifier, in
    // that order.
    uint8_t flags = 0;
    if (c.clean_start) flags |= 0x02;
    if (c.has_username) flags |= 0x80;
    if (c.has_password) flags |= 0x40;
    wire_put_u8(w, flags);
    wire_put_u16(w, (uint16_t)c.keepalive);
    if (c.protocol == 5) {
        uint8_t props[16];
        wire_writer pw{props, sizeof props};
        // Left out when zero, because in MQTT 5 an absent session expiry already means that the
        // session ends with the connection.
        if (c.session_expiry) {
            wire_put_u8(pw, WIRE_P_SESSION_EXPIRY);
            wire_put_u32(pw, c.session_expiry);
        }
        // The remote must not send packets larger than this broker takes.
        wire_put_u8(pw, WIRE_P_MAXIMUM_PACKET_SIZE);
        wire_put_u32(pw, s_max_packet_size.load(std::memory_order_relaxed));
        wire_put_varint(w, (uint32_t)pw.len);
        wire_put_bytes(w, {props, pw.len});
    }
    wire_put_binary(w, {(const uint8_t *)c.client_id.data(), c.client_id.size()});
    if (c.has_username) wire_put_binary(w, {(const uint8_t *)c.username.data(), c.username.size()});
    if (c.has_password) wire_put_binary(w, {(const uint8_t *)c.password.data(), c.password.size()});
    send_packet(b, WIRE_CONNECT << 4, buf, w.len);
    set_state(b, BRIDGE_CONNACK);
    // Gives the wait for CONNACK its own timeout. The TCP connect and the TLS handshake before it
    // share the one begun in start_connect.
    b->phase_started = mono_ms();
}

// Puts all inbound mappings into one SUBSCRIBE, sent after every accepted connection, even when
// the remote kept the session. Each filter needs up to TOPIC_CAP bytes plus two for its length and
// one for its options; the 8 covers the packet identifier and the empty property block.
void send_subscribe(bridge *b) {
    const bridge_config &c = b->cfg;
    std::vector<uint8_t> buf(8 + c.topics.size() * (TOPIC_CAP + 3));
    wire_writer w{buf.data(), buf.size()};
    wire_put_u16(w, b->next_id);
    b->next_id = (uint16_t)(b->next_id == 65535 ? 1 : b->next_id + 1);
    if (c.protocol == 5) wire_put_varint(w, 0);
    size_t filters = 0;
    for (const bridge_mapping &m : c.topics) {
        if (!(m.dir & BRIDGE_DIR_IN)) continue;
        wire_put_binary(w, {(const uint8_t *)m.remote_filter.data(), m.remote_filter.size()});
        // MQTT 5: No Local (what this bridge publishes never comes back over
        // it) and Retain As Published (retained messages stay retained here).
        wire_put_u8(w, (uint8_t)(m.qos | (c.protocol == 5 ? 0x0C : 0)));
        filters++;
    }
    // A SUBSCRIBE without filters is a protocol error, so a bridge with outbound mappings alone
    // sends nothing.
    if (filters) send_packet(b, (WIRE_SUBSCRIBE << 4) | 0x02, buf.data(), w.len);
}

// Identifiers run from 1 to 65535 and wrap past 0, which MQTT forbids. Should the counter itself
// stand at 0, that call moves it to 1 and the repeat returns 1.
uint16_t take_id(bridge *b) {
    uint16_t id = b->next_id;
    b->next_id = (uint16_t)(id == 65535 ? 1 : id + 1);
    return id ? id : take_id(b);
}

// Writes item i of the queue; false when it cannot go (it was dropped instead).
bool send_item(bridge *b, bridge_item &it) {
    // The remote has already confirmed this QoS 2 message with PUBREC, so after a reconnect the
    // exchange resumes at PUBREL. Publishing it again could deliver it twice.
    if (it.state == BQ_PUBREL) {
        send_ack(b, (WIRE_PUBREL << 4) | 0x02, it.packet_id);
        return true;
    }
    const msg_body *body = it.body;
    char topic[BRIDGE_REMOTE_TOPIC_CAP];
    const int tl = bridge_item_topic(b, it, topic, sizeof topic);
    if (tl <= 0) return false;
    // MQTT 5: the message's own properties go along, with what remains of
    // its expiry; a message that expired while it waited is not sent.
    const bool v5 = b->cfg.protocol == 5;
    uint32_t expiry_left = 0;
    if (v5 && body->expiry_ms) {
        const int64_t now = wall_clock_ms();
        if (body_expired(body, now)) return false;
        expiry_left = body_expiry_left_s(body, now);
    }
    // The five extra bytes are the expiry property: its identifier and a four-byte number of
    // seconds. plen must equal what is written below, because it goes out as the length of the
    // property block.
    const size_t plen = v5 ? body->props_len + (body->expiry_ms ? 5 : 0) : 0;
    uint8_t qos = it.qos < b->remote_max_qos ? it.qos : b->remote_max_qos;
    // The lowered QoS is stored in the item because bridge_pump and on_ack go by it: a QoS 2
    // message to a remote that allows 1 is sent at 1 and finished by PUBACK, and one lowered to 0
    // leaves the queue at once.
    it.qos = qos;
    // An item that already has an identifier keeps it, so a repeated PUBLISH is recognisable to
    // the remote as the same message.
    if (qos && !it.packet_id) it.packet_id = take_id(b);
    // The fixed header's room, the topic, the identifier and the property block.
    std::vector<uint8_t> &hdr = b->send_buf;
    hdr.resize(5 + 2 + BRIDGE_REMOTE_TOPIC_CAP + 2 + 4 + plen);
    // The variable header is written from offset 5, before the size of the fixed header is known,
    // as that depends on the length of what follows.
    wire_writer vh{hdr.data() + 5, hdr.size() - 5};
    wire_put_binary(vh, {(const uint8_t *)topic, (size_t)tl});
    if (qos) wire_put_u16(vh, it.packet_id);
    if (v5) {
        wire_put_varint(vh, (uint32_t)plen);
        if (body->expiry_ms) {
            wire_put_u8(vh, WIRE_P_MESSAGE_EXPIRY);
            wire_put_u32(vh, expiry_left);
        }
        if (body->props_len) wire_put_bytes(vh, {body->props, body->props_len});
    }
    const size_t rl = vh.len + body->len;
    // The remote's limit counts the whole packet: with rl = 200 that is 1 + 2 + 200 = 203 bytes. A
    // remote_max_packet of 0 means that it set no limit.
    if (!vh.ok || rl > WIRE_VARINT_MAX ||
        (b->remote_max_packet && 1 + wire_varint_size((uint32_t)rl) + rl > b->remote_max_packet))
        return false;
    uint8_t fh[5];
    wire_writer w{fh, sizeof fh};
    // The DUP bit is set for a repeat at QoS 1 or 2; at QoS 0 it must be clear. A repeated,
    // retained QoS 1 message starts with 0x30 + 0x08 + 0x02 + 0x01 = 0x3B.
    wire_put_u8(w, (uint8_t)((WIRE_PUBLISH << 4) | (it.was_sent && qos ? 0x08 : 0) | (qos << 1) |
                             (it.retain ? 1 : 0)));
    wire_put_varint(w, (uint32_t)rl);
    // Fixed header right in front of the variable header: one piece, then the payload.
    uint8_t *start = hdr.data() + 5 - w.len;
    memcpy(start, fh, w.len);
    client_send_packet2(b->link, start, w.len + vh.len, body->data, body->len);
    b->last_tx = mono_ms();
    it.was_sent = 1;
    if (qos) it.state = BQ_SENT;
    return true;
}

// ---- Packets in ----

bool read_props(bridge *b, wire_reader &r, std::span<const uint8_t> *block) {
    if (b->cfg.protocol != 5) return true;
    uint32_t n = 0;
    size_t used = 0;
    if (wire_decode_varint(wire_rest(r), &n, &used) != 0 || wire_left(r) - used < n) return false;
    *block = {r.data + r.pos + used, n};
    r.pos += used + n;
    return true;
}

void on_connack(bridge *b, wire_reader &r) {
    if (b->state != BRIDGE_CONNACK) return link_fail(b, "protocol error: a second CONNACK");
    const uint8_t ack_flags = wire_u8(r);
    const uint8_t rc = wire_u8(r);
    std::span<const uint8_t> props;
    if (!r.ok || !read_props(b, r, &props)) return link_fail(b, "malformed CONNACK");
    std::string reason;
    // The limits belong to one connection, so they return to their defaults before the properties
    // are read; otherwise a value from an earlier connection would outlive a remote that no longer
    // sends it.
    b->inflight_max = BRIDGE_INFLIGHT_MAX;
    b->remote_max_packet = 0;
    b->remote_max_qos = 2;
    b->keepalive = b->cfg.keepalive;
    wire_reader pr = wire_reader_of(props);
    wire_property p;
    int k;
    for (int guard = 0; (k = wire_next_property(pr, &p)) == 1 && guard < 256; guard++) {
        switch (p.id) {
        case WIRE_P_RECEIVE_MAXIMUM:
            // The remote can lower the number of messages in flight but not raise it above
            // BRIDGE_INFLIGHT_MAX.
            if (p.value > 0 && p.value < (uint32_t)b->inflight_max) b->inflight_max = (int)p.value;
            break;
        case WIRE_P_MAXIMUM_QOS:
            b->remote_max_qos = (uint8_t)(p.value > 2 ? 2 : p.value);
            break;
        case WIRE_P_MAXIMUM_PACKET_SIZE:
            b->remote_max_packet = p.value;
            break;
        case WIRE_P_SERVER_KEEP_ALIVE:
            b->keepalive = (int)p.value;
            break;
        case WIRE_P_REASON_STRING:
            // Cut to 200 bytes so that it fits the 300-byte message of link_fail along with the
            // text before it.
            reason.assign((const char *)p.bytes.data(),
                          p.bytes.size() > 200 ? 200 : p.bytes.size());
            break;
        default:
            break;
        }
    }
    if (k < 0) return link_fail(b, "malformed CONNACK properties");
    if (rc != 0) {
        const char *what = "refused";
        if (b->cfg.protocol == 4)
            what = rc == 1   ? "unacceptable protocol version"
                   : rc == 2 ? "identifier rejected"
                   : rc == 3 ? "server unavailable"
                   : rc == 4 ? "bad user name or password"
                   : rc == 5 ? "not authorized"
                             : "refused";
        else
            what = rc == 0x86   ? "bad user name or password"
                   : rc == 0x87 ? "not authorized"
                   : rc == 0x84 ? "unsupported protocol version"
                   : rc == 0x85 ? "client identifier not valid"
                   : rc == 0x88 ? "server unavailable"
                   : rc == 0x89 ? "server busy"
                   : rc == 0x8A ? "banned"
                                : "refused";
        return link_fail(b, "connection refused by remote: %s (0x%02x)%s%s", what, rc,
                         reason.empty() ? "" : ": ", reason.c_str());
    }
    const bool session_present = (ack_flags & 1) != 0;
    // A remote without our session has also forgotten its unfinished QoS 2 deliveries. Its
    // identifiers start afresh, and an old entry would make a new message look like a duplicate.
    if (!session_present) b->q2_in.clear();
    // The backoff restarts here and not when TCP connects, so a remote that accepts the socket but
    // refuses the session is still retried at growing intervals.
    b->attempts = 0;
    b->ping_out = false;
    // Must come before bridge_pump, which does nothing in any other state. The SUBSCRIBE is queued
    // ahead of the waiting messages.
    set_state(b, BRIDGE_CONNECTED);
    send_subscribe(b);
    bridge_queue_rewind(b);
    bridge_pump(b);
}

// The local topic of a message from the remote: the first in mapping whose
// remote filter matches decides; empty when none does.
bool map_inbound(bridge *b, const char *topic, size_t len, char *out) {
    for (const bridge_mapping &m : b->cfg.topics) {
        if (!(m.dir & BRIDGE_DIR_IN)) continue;
        // Comparing the prefix first also guarantees that the subtraction below cannot go under
        // zero.
        if (len < m.remote_prefix.size() ||
            memcmp(topic, m.remote_prefix.data(), m.remote_prefix.size()) != 0)
            continue;
        if (!topic_matches(m.remote_filter.c_str(), topic)) continue;
        const size_t rest = len - m.remote_prefix.size();
        // The first matching mapping decides even here: a local topic that would be too long ends
        // the search, and the message is not routed.
        if (m.local_prefix.size() + rest > TOPIC_CAP - 1) return false;
        memcpy(out, m.local_prefix.data(), m.local_prefix.size());
        memcpy(out + m.local_prefix.size(), topic + m.remote_prefix.size(), rest);
        out[m.local_prefix.size() + rest] = 0;
        return out[0] != 0;
    }
    return false;
}

// Routes a message from the remote to local subscribers, then acknowledges it. A malformed packet
// fails the whole link, while a message that no mapping takes is still acknowledged, so the remote
// does not hold it as undelivered.
void on_publish(bridge *b, uint8_t flags, wire_reader &r) {
    const int qos = (flags >> 1) & 3;
    const int retain = flags & 1;
    if (qos == 3) return link_fail(b, "malformed PUBLISH from remote (QoS 3)");
    std::string_view topic = wire_string(r);
    const uint16_t id = qos ? wire_u16(r) : 0;
    std::span<const uint8_t> props;
    if (!r.ok || !read_props(b, r, &props) || (qos && id == 0))
        return link_fail(b, "malformed PUBLISH from remote");
    // The length limit is also what lets the copy into tname below fit with its terminating zero.
    if (topic.empty() || topic.size() >= TOPIC_CAP ||
        !topic_name_valid((const uint8_t *)topic.data(), topic.size()) ||
        topic.find_first_of("+#") != std::string_view::npos)
        return link_fail(b, "remote sent an invalid topic name");
    std::span<const uint8_t> payload = wire_rest(r);
    // MQTT 5: the message's own properties travel on with it (full mode).
    msg_props mprops;
    const msg_props *pass = nullptr;
    if (!props.empty()) {
        if (const char *why = bridge_publish_props(props, b->props_buf, &mprops))
            return link_fail(b, "remote sent a PUBLISH with %s", why);
        if (profile_in_force().properties && (mprops.has_expiry || !mprops.fwd.empty()))
            pass = &mprops;
    }
    // q2_in holds the QoS 2 identifiers received and not yet released by PUBREL. One that is
    // already there is a repeat: it gets its PUBREC again but is not routed a second time.
    bool dup_q2 = false;
    if (qos == 2)
        for (uint16_t x : b->q2_in)
            if (x == id) dup_q2 = true;
    if (!dup_q2) {
        char tname[TOPIC_CAP];
        memcpy(tname, topic.data(), topic.size());
        tname[topic.size()] = 0;
        char local[TOPIC_CAP];
        if (map_inbound(b, tname, topic.size(), local)) {
            b->received++;
            // Names this bridge as the source just for the duration of the routing call. It must
            // be reset right after, or messages from elsewhere would be taken as coming from this
            // bridge.
            s_bridge_origin = b;
            route_message(local, payload.empty() ? nullptr : payload.data(), payload.size(), qos,
                          retain, 0, b->cfg.name.c_str(), pass);
            s_bridge_origin = nullptr;
        }
        if (qos == 2) {
            if (b->q2_in.size() >= 65535) return link_fail(b, "remote exceeded QoS 2 identifiers");
            b->q2_in.push_back(id);
        }
    }
    // Routing runs other parts of the broker, so the link is checked again before anything is
    // written to it. The acknowledgement follows the routing so that the remote does not let go of
    // a message not yet handed on.
    if (!b->link || b->link->closing) return;
    if (qos == 1) send_ack(b, WIRE_PUBACK << 4, id);
    if (qos == 2) send_ack(b, WIRE_PUBREC << 4, id);
}

// Moves both directions of the QoS exchange on: PUBREL closes a message received from the remote,
// the other three concern messages in this bridge's queue.
void on_ack(bridge *b, uint8_t type, wire_reader &r) {
    const uint16_t id = wire_u16(r);
    // The reason code is optional: 3.1.1 has none and MQTT 5 may omit it for success, so its
    // absence counts as 0.
    const uint8_t rc = wire_left(r) ? wire_u8(r) : 0;
    if (!r.ok) return link_fail(b, "malformed acknowledgement from remote");
    if (type == WIRE_PUBREL) {
        for (size_t i = 0; i < b->q2_in.size(); i++)
            if (b->q2_in[i] == id) {
                // The order of the list has no meaning, so the last entry fills the gap.
                b->q2_in[i] = b->q2_in.back();
                b->q2_in.pop_back();
                break;
            }
        // Sent for an unknown identifier too: the remote repeats PUBREL when it missed the first
        // PUBCOMP, and without an answer it could not finish the exchange.
        send_ack(b, WIRE_PUBCOMP << 4, id);
        return;
    }
    bridge_item *it = bridge_queue_find(b, id);
    if (type == WIRE_PUBREC) {
        if (it && it->qos == 2 && rc < 0x80) {
            // The message stays queued until PUBCOMP. The state recorded here is what makes
            // send_item continue with PUBREL after a lost link.
            it->state = BQ_PUBREL;
            bridge_queue_changed(b);
        } else if (it && rc >= 0x80) {
            b->last_error = "remote refused a message (reason " + std::to_string(rc) + ")";
            bridge_queue_remove(b, it);
            b->dropped++;
            // The removed item leaves a free place in the in-flight window, so the queue is pumped
            // at once.
            return bridge_pump(b);
        }
        send_ack(b, (WIRE_PUBREL << 4) | 0x02, id);
        return;
    }
    // PUBACK for QoS 1, PUBCOMP for QoS 2: the remote has the message.
    if (!it || (type == WIRE_PUBACK) != (it->qos == 1)) return;
    if (type == WIRE_PUBACK && rc >= 0x80) {
        b->last_error = "remote refused a message (reason " + std::to_string(rc) + ")";
        b->dropped++;
    } else {
        b->sent++;
    }
    bridge_queue_remove(b, it);
    bridge_pump(b);
}

void on_packet(bridge *b, uint8_t first, std::span<const uint8_t> body) {
    wire_reader r = wire_reader_of(body);
    const uint8_t type = wire_packet_type(first);
    if (b->state == BRIDGE_CONNACK && type != WIRE_CONNACK)
        return link_fail(b, "protocol error: packet type %u before CONNACK", type);
    switch (type) {
    case WIRE_CONNACK:
        return on_connack(b, r);
    case WIRE_PUBLISH:
        return on_publish(b, first & 0x0F, r);
    case WIRE_PUBACK:
    case WIRE_PUBREC:
    case WIRE_PUBREL:
    case WIRE_PUBCOMP:
        return on_ack(b, type, r);
    case WIRE_SUBACK: {
        wire_u16(r);
        std::span<const uint8_t> props;
        if (!r.ok || !read_props(b, r, &props)) return link_fail(b, "malformed SUBACK");
        // A refused subscription is recorded in last_error but leaves the link up, so the other
        // mappings keep working.
        for (uint8_t code : wire_rest(r))
            if (code >= 0x80)
                b->last_error =
                    "remote refused a subscription (reason " + std::to_string(code) + ")";
        return;
    }
    case WIRE_UNSUBACK:
        return;
    case WIRE_PINGRESP:
        b->ping_out = false;
        return;
    case WIRE_DISCONNECT: {
        const uint8_t rc = wire_left(r) ? wire_u8(r) : 0;
        return link_fail(b, "remote disconnected (reason 0x%02x)", rc);
    }
    default:
        return link_fail(b, "protocol error: unexpected packet type %u", type);
    }
}

// Cuts the packets buffered so far and hands each to on_packet.
void cut_packets(bridge *b) {
    client *c = b->link;
    size_t off = 0;
    // The shortest packet is a type byte and one length byte. `closing` ends the loop as soon as a
    // handler has failed the link, leaving later packets unread.
    while (!c->closing && c->rx_len - off >= 2) {
        uint32_t rl = 0;
        size_t used = 0;
        const int r =
            wire_decode_varint({c->rx_buf + off + 1, (size_t)(c->rx_len - off - 1)}, &rl, &used);
        // -1 means that the length field is still incomplete, so the bytes wait for the next read;
        // -2 means that it can never become valid.
        if (r == -1) break;
        if (r == -2) return link_fail(b, "malformed packet length from remote");
        // Checked as soon as the length is known, before waiting for a body that the input buffer
        // is not meant to hold.
        if (rl > s_max_packet_size.load(std::memory_order_relaxed))
            return link_fail(b, "remote sent a packet of %u bytes, beyond the limit", rl);
        const size_t hdr = 1 + used;
        if (c->rx_len - off - hdr < rl) break;
        on_packet(b, c->rx_buf[off], {c->rx_buf + off + hdr, rl});
        if (!b->link) return;
        off += hdr + rl;
    }
    if (off && b->link) {
        // Moves an incomplete packet to the front in one step after the loop. With 30 bytes
        // buffered and packets of 12 and 10 handled, the last 8 move and rx_len becomes 8.
        memmove(c->rx_buf, c->rx_buf + off, (size_t)(c->rx_len - off));
        c->rx_len -= off;
    }
}

// Reads at most about BRIDGE_READ_PER_CYCLE bytes, so that one busy remote cannot hold the worker,
// and cuts packets after each read so the buffer keeps emptying.
void link_read(bridge *b) {
    client *c = b->link;
    b->read_again = false;
    size_t budget = BRIDGE_READ_PER_CYCLE;
    while (budget > 0 && b->link && !c->closing) {
        // Room for the largest packet accepted and its header.
        const size_t cap_max = (size_t)s_max_packet_size.load(std::memory_order_relaxed) + 8;
        // Grows by doubling while less than one READ_CHUNK is free, up to the largest packet plus
        // 8 bytes; a fixed header needs at most 5 of them.
        if (c->rx_cap - c->rx_len < READ_CHUNK && c->rx_cap < cap_max) {
            size_t ncap = c->rx_cap ? c->rx_cap * 2 : RX_INITIAL_CAP;
            if (ncap > cap_max) ncap = cap_max;
            uint8_t *nb = (uint8_t *)realloc(c->rx_buf, ncap);
            if (!nb) return link_fail(b, "out of memory for input");
            c->rx_buf = nb;
            c->rx_cap = ncap;
        }
        size_t want = c->rx_cap - c->rx_len;
        if (want > READ_CHUNK) want = READ_CHUNK;
        if (want == 0) return link_fail(b, "remote packet beyond the input buffer");
        ssize_t n = c->tls ? tls_recv(c, c->rx_buf + c->rx_len, want)
                           : recv(c->sock, c->rx_buf + c->rx_len, want, 0);
        // Nothing to read now. The socket is watched level-triggered, so epoll reports it again
        // when data is there, which also covers an interrupted call.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n == 0) return link_fail(b, "connection closed by remote");
        if (n < 0) return link_fail(b, "read failed: %s", strerror(errno));
        c->rx_len += (uint64_t)n;
        c->bytes_in += (uint64_t)n;
        // Stops at zero, since the budget is unsigned and the last read may be larger than what is
        // left of it.
        budget -= (size_t)n < budget ? (size_t)n : budget;
        b->last_rx = mono_ms();
        cut_packets(b);
    }
    // Bytes already decrypted inside the TLS layer do not make the socket readable, so epoll would
    // stay silent about them. The flag makes bridge_poll read on.
    if (b->link && !c->closing) b->read_again = budget == 0 || tls_has_pending(c);
}

// ---- Connecting ----

void tcp_up(bridge *b);

void tls_step(bridge *b) {
    bool want_write = false;
    char why[256];
    const int r = tls_client_handshake(b->link, &want_write, why, sizeof why);
    if (r < 0) return link_fail(b, "TLS handshake failed: %s", why);
    // The handshake needs another round. Writability is watched just when it asks for it, because
    // an idle socket is nearly always writable and would wake the worker without end.
    if (r == 0) return watch(b->link, want_write);
    watch(b->link, false);
    send_connect(b);
}

void tcp_up(bridge *b) {
    // Ends the watch for writability that signalled the finished connect. Reached from
    // bridge_link_event, or straight from start_connect when connect succeeds at once.
    watch(b->link, false);
    if (b->tls_ctx) {
        if (tls_attach_client(b->link, b->tls_ctx, b->cfg.tls.server_name.c_str(),
                              b->cfg.tls.verify) != 0)
            return link_fail(b, "cannot make a TLS session");
        set_state(b, BRIDGE_TLS);
        return tls_step(b);
    }
    send_connect(b);
}

void start_connect(bridge *b) {
    if (b->addrs.empty()) {
        link_fail(b, "no address for %s", b->cfg.address.c_str());
        set_state(b, BRIDGE_WAITING);
        schedule_retry(b);
        return;
    }
    // addr_next lives on between attempts, so each retry takes the next address: with three it
    // goes 0, 1, 2, 0.
    const std::vector<uint8_t> &a = b->addrs[b->addr_next++ % b->addrs.size()];
    const sockaddr *sa = (const sockaddr *)a.data();
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    client *c = fd >= 0 ? (client *)calloc(1, sizeof(client)) : nullptr;
    if (!c) {
        if (fd >= 0) close(fd);
        b->last_error = "cannot open a socket: " + std::string(strerror(errno));
        set_state(b, BRIDGE_WAITING);
        schedule_retry(b);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->sock = fd;
    c->bridge = b;
    c->connected = 1;
    mq(c)->protocol_level = b->cfg.protocol;
    copy_text(mq(c)->client_id, sizeof mq(c)->client_id, b->cfg.client_id.c_str());
    // From here the bridge owns the record, and the errors below just mark it; bridge_poll then
    // tears it down and schedules the retry. The exits above have no link to mark and schedule it
    // themselves.
    b->link = c;
    b->phase_started = mono_ms();
    b->last_rx = b->last_tx = b->phase_started;
    epoll_event ev{};
    // Writability is how epoll reports that a non-blocking connect has ended, in success or in
    // failure.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = c;
    if (epoll_ctl(worker_epoll_fd(), EPOLL_CTL_ADD, fd, &ev) != 0)
        return link_fail(b, "cannot watch the socket: %s", strerror(errno));
    c->out_watch = 1;
    set_state(b, BRIDGE_CONNECTING);
    if (connect(fd, sa, (socklen_t)a.size()) == 0) return tcp_up(b);
    if (errno != EINPROGRESS) return link_fail(b, "connect failed: %s", strerror(errno));
}

// Starts the lookup in a thread that shares just the bridge_resolve record, held by shared_ptr,
// and does not touch the bridge. An earlier thread must have been joined, since assigning to a
// joinable std::thread ends the process.
void start_resolve(bridge *b) {
    auto r = std::make_shared<bridge_resolve>();
    r->host = b->cfg.address;
    r->port = std::to_string(b->cfg.port);
    try {
        b->resolver = std::thread([r] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_ADDRCONFIG;
            addrinfo *res = nullptr;
            r->err = getaddrinfo(r->host.c_str(), r->port.c_str(), &hints, &res);
            for (addrinfo *ai = res; ai && r->addrs.size() < 8; ai = ai->ai_next)
                r->addrs.emplace_back((const uint8_t *)ai->ai_addr,
                                      (const uint8_t *)ai->ai_addr + ai->ai_addrlen);
            if (res) freeaddrinfo(res);
            // Pairs with the acquire load in bridge_poll: once that sees true, err and addrs are
            // complete and no longer written. The wake-up saves waiting for the next regular poll.
            r->done.store(true, std::memory_order_release);
            worker_wake();
        });
    } catch (...) {
        b->last_error = "cannot start the resolver thread";
        // The state is still BRIDGE_WAITING, so setting a new time is enough for bridge_poll to
        // try again.
        return schedule_retry(b);
    }
    b->resolving = r;
    if (b->attempted) b->reconnects++;
    b->attempted = true;
    set_state(b, BRIDGE_RESOLVING);
    b->phase_started = mono_ms();
}

// After `done` is set this returns almost at once. From bridge_stop it waits for a lookup still in
// progress.
void join_resolver(bridge *b) {
    if (b->resolver.joinable()) b->resolver.join();
    b->resolving.reset();
}

} // namespace

// sent_count splits the queue: items before it are in flight and await an acknowledgement, the
// item at that index is the next to send. Called whenever a place may have become free, it sends
// until the window, the queue or the output backlog stops it.
void bridge_pump(bridge *b) {
    if (b->state != BRIDGE_CONNECTED || !b->link || b->link->closing) return;
    client *c = b->link;
    while (b->sent_count < b->queue.size() && (int)b->sent_count < b->inflight_max &&
           client_output_pending(c) < LINK_BACKLOG_PAUSE && !c->closing) {
        bridge_item &it = b->queue[b->sent_count];
        if (!send_item(b, it)) {
            // Larger than the remote takes: it can never go.
            b->last_error = "a message beyond the remote's packet size limit was dropped";
            // Erasing moves the next item to the same index, so sent_count stays as it is here and
            // for QoS 0.
            bridge_queue_erase(b, b->sent_count);
            b->dropped++;
        } else if (it.qos == 0) {
            // A QoS 0 message is done once it is in the link's output.
            bridge_queue_erase(b, b->sent_count);
            b->sent++;
        } else {
            b->sent_count++;
        }
    }
}

void bridge_link_event(client *c, uint32_t events) {
    bridge *b = c->bridge;
    // An event can arrive for a record that the bridge no longer uses or that already awaits
    // teardown; both are ignored.
    if (!b || b->link != c || c->closing) return;
    if (b->state == BRIDGE_CONNECTING) {
        if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
        // The outcome of a non-blocking connect is read from SO_ERROR, as a writable socket alone
        // does not tell success from failure.
        int err = 0;
        socklen_t n = sizeof err;
        if (getsockopt(c->sock, SOL_SOCKET, SO_ERROR, &err, &n) != 0) err = errno;
        if (err) return link_fail(b, "connect to %s failed: %s", b->remote.c_str(), strerror(err));
        return tcp_up(b);
    }
    if (b->state == BRIDGE_TLS) return tls_step(b);
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) link_read(b);
    // Tested again because link_read may just have failed the link.
    if ((events & EPOLLOUT) && b->link == c && !c->closing) out_list_add(c);
}

// Drives the state machine of each bridge one step and is the place where failed links are taken
// down, so the handlers above can fail a link without freeing a record still in use by their
// callers.
void bridge_poll() {
    if (s_bridges.list.empty()) return;
    const int64_t now = mono_ms();
    for (auto &bp : s_bridges.list) {
        bridge *b = bp.get();
        if (b->link && b->link->closing) {
            link_down(b);
            continue;
        }
        switch (b->state) {
        case BRIDGE_WAITING:
            if (now >= b->next_attempt_ms) start_resolve(b);
            break;
        case BRIDGE_RESOLVING:
            if (!b->resolving || !b->resolving->done.load(std::memory_order_acquire)) break;
            {
                // Keeps the result alive: join_resolver drops the bridge's own reference.
                auto r = b->resolving;
                join_resolver(b);
                if (r->err != 0 || r->addrs.empty()) {
                    b->last_error = "cannot resolve " + b->cfg.address + ": " +
                                    (r->err ? gai_strerror(r->err) : "no address");
                    set_state(b, BRIDGE_WAITING);
                    schedule_retry(b);
                    break;
                }
                // An unchanged address list keeps its place in the rotation; a new one starts from
                // its first address.
                if (r->addrs != b->addrs) b->addr_next = 0;
                b->addrs = r->addrs;
                start_connect(b);
            }
            break;
        case BRIDGE_CONNECTING:
        case BRIDGE_TLS:
        case BRIDGE_CONNACK:
            if (now - b->phase_started > (int64_t)BRIDGE_CONNECT_TIMEOUT_S * 1000)
                link_fail(b, "%s timed out",
                          b->state == BRIDGE_CONNECTING ? "connect"
                          : b->state == BRIDGE_TLS      ? "TLS handshake"
                                                        : "CONNACK");
            break;
        case BRIDGE_CONNECTED: {
            const int64_t ka = (int64_t)b->keepalive * 1000;
            // With a keep-alive of 60 s a ping goes out after 60 s of silence, and the link fails
            // once nothing has arrived for more than 90 s. A value of 0 turns both off.
            if (ka > 0 && now - b->last_rx > ka * 3 / 2) {
                link_fail(b, "keep-alive timeout: nothing from the remote for %lld ms",
                          (long long)(now - b->last_rx));
                break;
            }
            // Incoming silence counts as well: a bridge that keeps sending would otherwise not
            // test whether the remote still answers. ping_out holds back a second ping until
            // PINGRESP.
            if (ka > 0 && !b->ping_out && (now - b->last_tx >= ka || now - b->last_rx >= ka)) {
                const uint8_t ping[2] = {WIRE_PINGREQ << 4, 0};
                send_raw(b, ping, sizeof ping);
                b->ping_out = true;
            }
            if (b->read_again) link_read(b);
            bridge_pump(b);
            break;
        }
        }
        // Takes down a link that failed during this very pass, without waiting for the next.
        if (b->link && b->link->closing) link_down(b);
    }
}

// Makes all TLS contexts before touching the queues, so a bad certificate setting is reported
// through `why` with -1 before any queue is loaded here. No connection is opened; that is left to
// bridge_poll.
int bridge_start(char *why, size_t cap) {
    for (auto &bp : s_bridges.list) {
        bridge *b = bp.get();
        const bridge_tls_cfg &t = b->cfg.tls;
        if (t.on && !b->tls_ctx) {
            char reason[400];
            b->tls_ctx = tls_client_context_new(t.ca.c_str(), t.cert.c_str(), t.key.c_str(),
                                                t.verify, reason, sizeof reason);
            if (!b->tls_ctx) {
                snprintf(why, cap, "bridge %s: %s", b->cfg.name.c_str(), reason);
                // Releases the contexts already made for earlier bridges.
                bridge_stop();
                return -1;
            }
        }
    }
    for (auto &bp : s_bridges.list) {
        bridge *b = bp.get();
        // Unless the journal's preparation loaded it (and replayed its records).
        if (!b->queue_loaded) bridge_queue_load(b);
        // The mark holds for one start; a later start loads the queue again.
        b->queue_loaded = false;
        b->attempts = 0;
        // Zero is already past on the monotonic clock, so the first poll begins connecting at
        // once.
        b->next_attempt_ms = 0;
        b->state = BRIDGE_WAITING;
        b->state_since = (int64_t)time(nullptr);
        b->q2_in.clear();
        b->attempted = false;
    }
    return 0;
}

void bridge_stop() {
    for (auto &bp : s_bridges.list) {
        bridge *b = bp.get();
        if (b->link && b->state == BRIDGE_CONNECTED && !b->link->closing) {
            // A clean goodbye, written if the socket takes it now.
            const uint8_t disc[3] = {WIRE_DISCONNECT << 4, (uint8_t)(b->cfg.protocol == 5), 0};
            client_queue_bytes(b->link, disc, b->cfg.protocol == 5 ? 3 : 2);
            client_flush(b->link);
        }
        link_free(b);
        join_resolver(b);
        b->state = BRIDGE_WAITING;
        bridge_queue_rewind(b);
        // Freed after link_free, because the link's TLS session was made from this context.
        tls_context_free(b->tls_ctx);
        b->tls_ctx = nullptr;
        bridge_queue_changed(b);
    }
}
