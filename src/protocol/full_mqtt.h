// Full MQTT: what the handlers reach only while full_mqtt() is on. The QoS 2
// exchanges (qos2.cpp), the CONNACK with its properties (connack.cpp), the
// checks of MQTT 5 property blocks and of strings (checks.cpp) and the expiry
// of MQTT 5 sessions (session_expiry.cpp). Every function here needs s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/codec/wire.h"

struct client;
struct session;
struct msg_props;
struct msg_body;
enum class handled : int8_t; // protocol.h

// The broker's Receive Maximum: QoS 2 messages a client may have waiting for
// their PUBREL at once.
constexpr uint16_t SERVER_RECEIVE_MAXIMUM = 1024;

// ---- Checks (checks.cpp) ----

// A string the standards allow: well-formed UTF-8 without U+0000 (MQTT-1.5.4-1,
// MQTT-1.5.4-2). The empty string is allowed.
bool check_utf8(std::span<const uint8_t> s);
// A whole property block of properties a message carries to its receivers
// (Payload Format Indicator 0 or 1, Content Type, Response Topic, Correlation
// Data, User Properties) with valid strings: what a saved message may hold.
bool check_forwardable_props(std::span<const uint8_t> b);
// A topic name a client may publish to: at least one byte, a valid string,
// no wildcard character (MQTT-3.3.2-2).
bool check_topic_name(std::span<const uint8_t> s);

// The properties of one block: a bit per identifier seen, with the first
// value of each (numbers in value, strings and binary data in bytes).
struct props_found {
    uint64_t seen = 0;
    uint32_t value[64] = {};
    std::span<const uint8_t> bytes[64] = {};
    bool has(uint8_t id) const { return id < 64 && (seen >> id) & 1; }
};
// Property sets by packet, as bit masks of the identifiers allowed.
constexpr uint64_t props_bit(uint8_t id) {
    return uint64_t(1) << id;
}
extern const uint64_t PROPS_CONNECT, PROPS_WILL, PROPS_PUBLISH, PROPS_ACK, PROPS_SUBSCRIBE,
    PROPS_UNSUBSCRIBE, PROPS_DISCONNECT;
// Reads the property block at r's position, which must lie wholly inside the
// body. Returns 0 with *out filled and r past the block, or the reason code
// of the fault: 0x81 for a block that does not decode, an identifier not
// allowed here, a string that is not valid; 0x82 for a property given twice
// (User Property excepted) or a value out of its range.
uint8_t props_read(wire_reader &r, uint64_t allowed, props_found *out);

// The whole of a SUBSCRIBE or UNSUBSCRIBE body: identifier, properties and
// every filter (with its options). 0 with *filters (when given) set to the
// count, or the reason code to close with.
uint8_t full_check_subscribe(const client *c, const uint8_t *body, size_t len, bool unsubscribe,
                             size_t *filters = nullptr);
// The Subscription Identifier of an MQTT 5 SUBSCRIBE body already checked; 0 for none.
uint32_t full_subscribe_id(const uint8_t *body, size_t len);

// Closes c for a protocol fault: an MQTT 5 client first gets DISCONNECT with
// the reason code. Returns close for the handler to return.
handled close_with_reason(client *c, uint8_t reason);

// ---- Topic aliases from clients (topic_alias.cpp) ----

// Bytes one connection's alias table may take, its topics included: room for
// every alias of the default maximum many times over, and for 65,535 aliases
// of short topics; a client binding beyond it is closed with 0x97.
constexpr size_t TOPIC_ALIAS_BYTES_MAX = 1u << 20;

// Resolves the topic of an MQTT 5 PUBLISH: topic holds the name the packet
// carried (maybe empty, TOPIC_CAP bytes) and is set from the alias table
// when it is empty; a name with an alias binds the alias. 0, or the reason
// code to close with.
uint8_t topic_alias_resolve(client *c, bool has_alias, uint32_t alias, char *topic);
// Frees c's alias table (teardown).
void topic_alias_release(client *c);

// A payload whose Payload Format Indicator says UTF-8 must be well-formed
// UTF-8 (the receiver may check it: 0x99 when it is not).
bool check_payload_format(const props_found &props, std::span<const uint8_t> payload);

// ---- QoS 2 (qos2.cpp) ----

// A set of packet identifiers in flight, allocated on first use.
struct qos2_ids {
    uint32_t count;
    uint64_t bits[1024];
};
bool qos2_ids_has(const qos2_ids *set, uint16_t id);
// False only when the set could not be allocated.
bool qos2_ids_add(qos2_ids **set, uint16_t id);
void qos2_ids_del(qos2_ids *set, uint16_t id);
// Identifiers in the set (0 for a set never allocated).
inline uint32_t qos2_ids_count(const qos2_ids *set) {
    return set ? set->count : 0;
}
// Calls f(id) for every identifier in the set, in ascending order.
template <class F> void qos2_ids_each(const qos2_ids *set, F &&f) {
    if (!set || !set->count) return;
    for (uint32_t w = 0; w < 1024; w++)
        for (uint64_t bits = set->bits[w]; bits; bits &= bits - 1)
            f((uint16_t)(w * 64 + (uint32_t)__builtin_ctzll(bits)));
}

// Inbound PUBLISH QoS 2, already checked: delivered once (route_message) and
// answered with PUBREC; a second PUBLISH with the same identifier before its
// PUBREL is answered but not delivered again. Returns ok, or close when the
// connection was closed.
// props: the message's MQTT 5 properties (see route_message), or null.
handled qos2_publish_in(client *c, const char *topic, std::span<const uint8_t> payload, int retain,
                        uint16_t pid, const msg_props *props = nullptr);
// QoS 2 PUBLISH packets of c awaiting their PUBREL, which count against the
// Receive Maximum the broker announced.
uint32_t qos2_inbound_count(client *c);
// Sends an MQTT 5 acknowledgement (PUBACK, PUBREC) with a reason code, and a
// Reason String when c did not ask for problem information to be left out.
void send_ack_reason(client *c, uint8_t type_flags, uint16_t pid, uint8_t reason, const char *why);
// PUBREL, PUBREC and PUBCOMP of a connection in full mode (byte0 is checked here).
handled qos2_handle_pubrel(client *c, uint8_t byte0, const uint8_t *body, size_t len);
handled qos2_handle_pubrec(client *c, uint8_t byte0, const uint8_t *body, size_t len);
handled qos2_handle_pubcomp(client *c, uint8_t byte0, const uint8_t *body, size_t len);
// The checks of a PUBACK (identifier, MQTT 5 reason code and properties):
// 0, or the reason code to close with.
uint8_t full_check_puback(client *c, uint8_t byte0, const uint8_t *body, size_t len);
// An identifier for a QoS 2 delivery to c that is not held in a session
// queue (a connection without a session, a retained message), tracked until
// its PUBCOMP. 0 when no memory was left for the tracking.
uint16_t qos2_out_track(client *c);
// Sends PUBREL for a delivery whose PUBREC came (also on a session replay).
void qos2_send_pubrel(client *c, uint16_t pid);
// Frees what c holds for QoS 2 (teardown).
void qos2_release(client *c);

// ---- MQTT 5 deliveries (fanout.cpp, out_v5.cpp) ----

// What an MQTT 5 PUBLISH carries beyond an MQTT 3.1.1 one.
struct publish_v5 {
    std::span<const uint8_t> fwd; // forwarded properties (msg_body::props)
    bool has_expiry = false;
    uint32_t expiry_left = 0;      // the Message Expiry Interval that remains
    uint16_t alias = 0;            // Topic Alias, 0 for none
    bool alias_only = false;       // the topic name is left empty (the alias is known)
    std::span<const uint32_t> ids; // Subscription Identifiers
};
// An MQTT 5 PUBLISH with these properties; the caller frees *out. -1 when it
// cannot be encoded or allocated.
int build_publish_v5(const char *topic, const uint8_t *payload, size_t len, int qos, int retain,
                     uint16_t packet_id, const publish_v5 &x, uint8_t **out, size_t *out_len);
// Bytes of that packet, without encoding it (SIZE_MAX when it cannot be encoded).
size_t publish_v5_size(size_t topic_len, size_t len, int qos, const publish_v5 &x);
// Subscription identifiers a delivery carries at most.
constexpr size_t DELIVERY_IDS_MAX = 64;
// The identifiers of c's subscriptions that match topic (at most
// DELIVERY_IDS_MAX), for deliveries made after the fan-out (replay, waiting).
size_t out_ids_for(const client *c, const char *topic, uint32_t *ids);
// The MQTT 5 part of a delivery of b to c made now: properties, expiry and
// identifiers (ids must stay valid while x is used). False when b has expired.
bool out_v5_of(const msg_body *b, int64_t now_ms, std::span<const uint32_t> ids, publish_v5 *x);
// Outbound Topic Alias: the alias c knows topic by, or a new one (when
// *fresh is set the topic must be sent with it), reusing the oldest when all
// are taken. 0 when c takes no aliases or memory ran out.
uint16_t out_alias(client *c, const char *topic, bool *fresh);
// Flow control: true when c may take one more QoS 1 or 2 delivery now (its
// Receive Maximum is not reached).
bool flow_window_open(const client *c);
// A QoS 1 or 2 PUBLISH went to c; and one was acknowledged (PUBACK,
// PUBCOMP, a PUBREC refusing it), which sends what waits behind the window.
void flow_sent(client *c);
void flow_acked(client *c);
// Keeps a QoS 1 or 2 delivery for a connection without a session until the
// window opens, or while the memory cap holds it back (bounded like a session
// queue and by the cap; the oldest goes first). Also used in basic mode.
void flow_wait_add(client *c, msg_body *b, int qos, int retain);
// Sends (or drops, when expired or too large) the oldest waiting delivery;
// false when none waits or the window is closed. Paced work (paced.cpp).
bool flow_wait_step(client *c);
// Frees what c holds for MQTT 5 deliveries (teardown).
void out_v5_release(client *c);

// ---- CONNACK (connack.cpp) ----

// What CONNECT decided, for the MQTT 5 CONNACK.
struct connack_info {
    uint8_t reason; // 0 accepts
    bool session_present;
    bool assigned_id;        // the client sent an empty identifier
    int server_keepalive;    // -1 when the client's keep-alive stands
    const char *reason_text; // Reason String of a refusal, or null
};
// Sends the MQTT 5 CONNACK: accepted with the server's properties, or a
// refusal with its reason code (and Reason String).
void connack_send_v5(client *c, const connack_info &info);

// ---- MQTT 5 session expiry (session_expiry.cpp) ----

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

// ---- Delayed wills (will_delay.cpp) ----

// At teardown: keeps c's will, when it has a Will Delay Interval and its
// session s outlives the connection, until the delay or the session's end.
// False when the will is to be published now.
bool will_delay_hold(client *c, session *s);
// A connection resumed s: its waiting will is not sent (MQTT-3.1.3-9).
void will_delay_cancel(session *s);
// s ends: its waiting will is published by the next tick.
void will_delay_session_end(session *s);
// Publishes the wills whose time came and the publish rules still allow.
// Called by the worker every cycle; one comparison while none is due.
void will_delay_tick();
// The same at a given time on the monotonic clock, in milliseconds
// (INT64_MAX: every waiting will now).
void will_delay_tick_at(int64_t now_ms);
size_t will_delay_count();
// Drops every waiting will (reset of state).
void will_delay_clear();
// The MQTT 5 Will Properties of a CONNECT (block: the property block with its
// length, already checked by props_read into props): the forwarded ones are
// kept on c with the will, the delay and expiry apart. False without memory.
bool will_keep_props(client *c, std::span<const uint8_t> block, const props_found &props);

// ---- DISCONNECT and shutdown (disconnect.cpp) ----

// DISCONNECT from a client in full mode: reason code, properties, a new
// Session Expiry Interval, and whether the will is published.
handled full_handle_disconnect(client *c, uint8_t byte0, const uint8_t *body, size_t len);
// Tells every connected MQTT 5 client that the broker stops (0x8B).
void full_notify_shutdown();
