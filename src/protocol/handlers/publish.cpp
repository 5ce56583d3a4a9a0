// PUBLISH and PUBACK from a connected client: history, retained store, fan-out
// and acknowledgement. Does not own the stores it feeds or the session queues.
#include <cstdlib>
#include <vector>

#include "core/core.h"
#include "core/journal_hooks.h"
#include "protocol/codec/profile.h"
#include "protocol/codec/wire.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/outbound/outbound.h"
#include "protocol/policy/authorize.h"
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "transport/engine.h"
#include "transport/transport.h"

// The properties of a PUBLISH block (its Variable Byte Integer length
// first) that travel unchanged to MQTT 5 receivers, in the order received,
// appended to out. The block was checked by props_read.
static void collect_forwarded(std::span<const uint8_t> block, std::vector<uint8_t> &out) {
    out.clear();
    wire_reader r = wire_reader_of(block);
    wire_reader props = wire_reader_of(wire_properties(r));
    // Each round consumes at least one byte of the block.
    for (;;) {
        const size_t start = props.pos;
        wire_property p;
        if (wire_next_property(props, &p) != 1) break;
        switch (p.id) {
        case WIRE_P_PAYLOAD_FORMAT:
        case WIRE_P_CONTENT_TYPE:
        case WIRE_P_RESPONSE_TOPIC:
        case WIRE_P_CORRELATION_DATA:
        case WIRE_P_USER_PROPERTY:
            out.insert(out.end(), props.data + start, props.data + props.pos);
            break;
        default:
            break;
        }
    }
}

// Scratch for the forwarded properties of the PUBLISH being handled (s_mutex).
static std::vector<uint8_t> s_forwarded;

// Returns ok when the packet was handled or ignored as malformed, close when
// the connection must close (QoS 2, an invalid topic name). The payload is not copied here: it
// points into the receive buffer, and every consumer copies what it keeps.
handled handle_publish(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    s_broker.total_received++;
    c->msgs_in++;
    const int qos = (byte0 >> 1) & 3;
    const int retain = byte0 & 1;
    const bool level5 = mq(c)->protocol_level == 5;

    const bool full = profile_of(c).strict;
    if (qos == 2 && !full) {
        set_last_error("QoS 2 not supported; closing connection");
        if (level5) send_disconnect(c, WIRE_RC_QOS_NOT_SUPPORTED);
        return close_on_fault(c);
    }
    wire_reader r = wire_reader_of({body, len});
    const std::span<const uint8_t> name = wire_binary(r);
    if (!r.ok)
        return full ? close_with_reason(c, WIRE_RC_MALFORMED)
                    : handled::ok; // else consumed unanswered
    // Full mode, MQTT 5: an empty name stands for a Topic Alias, resolved below.
    const bool alias_form = full && level5 && name.empty();
    if (!alias_form &&
        (!topic_name_valid(name.data(), name.size()) || (full && !check_topic_name(name)))) {
        // A topic that is empty, holds U+0000 or is not UTF-8 would be cut at
        // the NUL (reaching subscribers of another topic) or break every
        // client that checks what it receives: the connection goes, and
        // nothing of the message is kept or forwarded.
        s_broker.health.invalid_topics++;
        if (level5) send_disconnect(c, WIRE_RC_MALFORMED);
        return close_on_fault(c);
    }
    // Full mode: a topic longer than the broker keeps is refused, not cut.
    if (full && name.size() >= TOPIC_CAP) return close_with_reason(c, WIRE_RC_TOPIC_NAME_INVALID);
    char topic[TOPIC_CAP];
    copy_text_n(topic, sizeof topic, name.data(), name.size());

    // QoS 3 is read like QoS 1 (an identifier follows) but never acknowledged.
    const uint16_t pid = qos > 0 ? wire_u16(r) : 0;
    if (!r.ok) return full ? close_with_reason(c, WIRE_RC_MALFORMED) : handled::ok;
    if (full && qos > 0 && pid == 0)
        return close_with_reason(c, WIRE_RC_PROTOCOL_ERROR); // MQTT-2.2.1-3
    msg_props mprops;
    mprops.from = c;
    if (level5 && full) {
        props_found props;
        const size_t block_at = r.pos;
        if (const uint8_t rc = props_read(r, PROPS_PUBLISH, &props))
            return close_with_reason(c, rc);
        if (const uint8_t rc = topic_alias_resolve(c, props.has(WIRE_P_TOPIC_ALIAS),
                                                   props.value[WIRE_P_TOPIC_ALIAS], topic))
            return close_with_reason(c, rc);
        // Only a server sends a Subscription Identifier.
        if (props.has(WIRE_P_SUBSCRIPTION_ID)) return close_with_reason(c, WIRE_RC_PROTOCOL_ERROR);
        if (props.has(WIRE_P_RESPONSE_TOPIC) &&
            !check_topic_name(props.bytes[WIRE_P_RESPONSE_TOPIC]))
            return close_with_reason(c, WIRE_RC_PROTOCOL_ERROR);
        // A QoS 1 or 2 PUBLISH beyond the Receive Maximum the CONNACK
        // announced (QoS 1 is answered at once, so only the QoS 2 exchanges
        // awaiting their PUBREL are in flight) closes with 0x93.
        if (qos == 1 && qos2_inbound_count(c) >= SERVER_RECEIVE_MAXIMUM)
            return close_with_reason(c, WIRE_RC_RECEIVE_MAX_EXCEEDED);
        if (!check_payload_format(props, wire_rest(r))) {
            // Not delivered. QoS 1 and 2 are refused in their acknowledgement
            // (a refused PUBREC ends the exchange); QoS 0 has none, so the
            // connection closes with the same code.
            if (qos == 0) return close_with_reason(c, WIRE_RC_PAYLOAD_FORMAT_INVALID);
            if (qos < 3)
                send_ack_reason(c, (uint8_t)((qos == 1 ? WIRE_PUBACK : WIRE_PUBREC) << 4), pid,
                                WIRE_RC_PAYLOAD_FORMAT_INVALID, "payload is not valid UTF-8");
            return handled::ok;
        }
        collect_forwarded({body + block_at, r.pos - block_at}, s_forwarded);
        mprops.fwd = s_forwarded;
        mprops.has_expiry = props.has(WIRE_P_MESSAGE_EXPIRY);
        mprops.expiry_s = props.value[WIRE_P_MESSAGE_EXPIRY];
    } else if (level5) {
        // Properties are skipped unread; an undecodable length is taken as absent.
        wire_properties(r);
    }
    const std::span<const uint8_t> payload = wire_rest(r);
    if (qos == 2) return qos2_publish_in(c, topic, payload, retain, pid, full ? &mprops : nullptr);

    if (!authorize_publish(c, topic)) return authorize_publish_denied(c, qos, pid);
    // Forwarded client messages always leave with the retain flag clear.
    const uint64_t mark = journal_mark();
    route_message(topic, payload.empty() ? nullptr : payload.data(), payload.size(), qos, retain, 0,
                  mq(c)->client_id, full ? &mprops : nullptr);
    if (qos == 1) {
        const uint8_t puback[4] = {WIRE_PUBACK << 4, 0x02, (uint8_t)(pid >> 8),
                                   (uint8_t)(pid & 0xFF)};
        ack_send(c, mark, puback, sizeof puback);
    }
    return handled::ok;
}

// The queue record of an acknowledged QoS 1 delivery goes.
static void puback_remove(session *s, uint16_t pid) {
    if (!s) return;
    state_changed(state_kind::sessions);
    queued_msg *prev = nullptr;
    for (queued_msg *m = s->queue_head; m; prev = m, m = m->next) {
        if (m->packet_id != pid) continue;
        session_queue_remove(s, prev, m);
        break;
    }
}

// Removes the acknowledged message from the persistent session's queue.
// PUBACKs of connections without a session are ignored: their QoS 1
// deliveries are not kept.
handled handle_puback(client *c, const uint8_t *body, size_t len) {
    session *s = mq(c)->session;
    wire_reader r = wire_reader_of({body, len});
    const uint16_t pid = wire_u16(r);
    if (mq(c)->shared && r.ok) shared_acked(c, pid);
    if (!r.ok) return handled::ok;
    if (pid != 0) {
        puback_remove(s, pid);
        // Full mode: one QoS 1 delivery fewer in flight, which may let waiting ones go.
        if (profile_of(c).flow_control) flow_acked(c);
    } else if (s) {
        state_changed(state_kind::sessions);
    }
    return handled::ok;
}
