// QoS 2 of full MQTT, both ways. Inbound: the identifiers of messages
// delivered and answered with PUBREC whose PUBREL has not come, so a PUBLISH
// sent again before it is not delivered twice; they live in the persistent
// session when there is one (and are saved with it), else in the connection.
// Outbound: a delivery held in a session queue carries its state in the
// record (queued_msg::qos2); one that is not (no session, a retained message)
// is tracked by identifier in the connection until its PUBCOMP (the
// identifier is taken in outbound/out_qos2.cpp, the sets are state/qos2_ids).
//
// Every function here needs s_mutex held.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/journal_hooks.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/outbound/outbound.h"
#include "protocol/routing/routing.h"
#include "protocol/state/qos2_ids.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "transport/engine.h"
#include "transport/transport.h"

namespace {

// Where c's inbound identifiers are kept.
qos2_ids **inbound_set(client *c) {
    session *s = mq(c)->session;
    if (s && s->attached_client == c) return &s->q2_in;
    return &mq(c)->q2_in;
}

// mark: journal_mark() before the change the acknowledgement confirms (the
// default: it confirms none of its own and only keeps the connection's order).
void send_ack(client *c, uint8_t type_flags, uint16_t pid, uint8_t reason,
              uint64_t mark = UINT64_MAX) {
    // Success without properties takes the short form in both versions.
    const bool with_reason = reason != 0 && mq(c)->protocol_level == 5;
    const uint8_t pkt[5] = {type_flags, (uint8_t)(with_reason ? 3 : 2), (uint8_t)(pid >> 8),
                            (uint8_t)(pid & 0xFF), reason};
    ack_send(c, mark, pkt, with_reason ? 5 : 4);
}

// Reads the identifier and, for MQTT 5, the optional reason code and
// properties of PUBACK, PUBREC, PUBREL or PUBCOMP. Returns 0 with *pid and
// *reason set, or the reason code of a fault. want_flags are the low four
// bits the fixed header must carry.
uint8_t read_ack(client *c, uint8_t byte0, uint8_t want_flags, const uint8_t *body, size_t len,
                 uint16_t *pid, uint8_t *reason) {
    if ((byte0 & 0x0F) != want_flags) return WIRE_RC_MALFORMED;
    wire_reader r = wire_reader_of({body, len});
    *pid = wire_u16(r);
    *reason = 0;
    if (!r.ok) return WIRE_RC_MALFORMED;
    if (mq(c)->protocol_level == 5) {
        if (wire_left(r) > 0) *reason = wire_u8(r);
        if (wire_left(r) > 0) {
            props_found props;
            if (const uint8_t rc = props_read(r, PROPS_ACK, &props)) return rc;
        }
    }
    if (wire_left(r) != 0) return WIRE_RC_MALFORMED;
    if (*pid == 0) return WIRE_RC_PROTOCOL_ERROR;
    return 0;
}

// The session record of a QoS 2 delivery to c in the given state, with prev
// its predecessor; null when c has no session or no such record.
queued_msg *session_record(client *c, uint16_t pid, uint8_t state, queued_msg **prev) {
    session *s = mq(c)->session;
    *prev = nullptr;
    if (!s || s->attached_client != c) return nullptr;
    // Bounded by the queue limit; the record sought is nearly always the oldest.
    for (queued_msg *m = s->queue_head; m; *prev = m, m = m->next)
        if (m->packet_id == pid && m->qos2 == state) return m;
    return nullptr;
}

} // namespace

uint32_t qos2_inbound_count(client *c) {
    const qos2_ids *set = *inbound_set(c);
    return set ? set->count : 0;
}

void send_ack_reason(client *c, uint8_t type_flags, uint16_t pid, uint8_t reason, const char *why) {
    // Without a reason code, or for MQTT 3.1.1, the short form.
    // Request Problem Information 0 leaves the Reason String out (MQTT-3.1.2-29),
    // and so does a client whose Maximum Packet Size the longer ack would
    // exceed (MQTT-3.1.2-25: the Reason String goes first).
    const size_t n = why ? (strlen(why) < 64 ? strlen(why) : 64) : 0;
    if (mq(c)->protocol_level != 5 || mq(c)->no_problem_info || !why ||
        (mq(c)->max_packet && 2 + 2 + 1 + 1 + 3 + n > mq(c)->max_packet)) {
        send_ack(c, type_flags, pid, reason);
        return;
    }
    uint8_t pkt[128];
    wire_writer w{pkt, sizeof pkt};
    wire_put_u8(w, type_flags);
    wire_put_varint(w, (uint32_t)(2 + 1 + 1 + 3 + n));
    wire_put_u16(w, pid);
    wire_put_u8(w, reason);
    wire_put_varint(w, (uint32_t)(3 + n));
    wire_put_u8(w, WIRE_P_REASON_STRING);
    wire_put_binary(w, {(const uint8_t *)why, n});
    if (w.ok) ack_send(c, UINT64_MAX, pkt, w.len);
}

handled qos2_publish_in(client *c, const char *topic, std::span<const uint8_t> payload, int retain,
                        uint16_t pid, const msg_props *props) {
    qos2_ids **set = inbound_set(c);
    const uint64_t mark = journal_mark();
    if (!qos2_ids_has(*set, pid)) {
        if (*set && (*set)->count >= SERVER_RECEIVE_MAXIMUM)
            return close_with_reason(c, WIRE_RC_RECEIVE_MAX_EXCEEDED);
        if (!qos2_ids_add(set, pid)) return close_with_reason(c, WIRE_RC_UNSPECIFIED);
        if (mq(c)->session) state_changed(state_kind::sessions);
        journal_note_qos2_in(mq(c)->session, pid, true);
        route_message(topic, payload.empty() ? nullptr : payload.data(), payload.size(), 2, retain,
                      0, mq(c)->client_id, props);
    }
    send_ack(c, WIRE_PUBREC << 4, pid, 0, mark);
    return handled::ok;
}

handled qos2_handle_pubrel(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    uint16_t pid;
    uint8_t reason;
    if (const uint8_t rc = read_ack(c, byte0, 0x02, body, len, &pid, &reason))
        return close_with_reason(c, rc);
    qos2_ids **set = inbound_set(c);
    const bool known = qos2_ids_has(*set, pid);
    const uint64_t mark = journal_mark();
    if (known) {
        qos2_ids_del(*set, pid);
        if (mq(c)->session) state_changed(state_kind::sessions);
        journal_note_qos2_in(mq(c)->session, pid, false);
    }
    send_ack(c, WIRE_PUBCOMP << 4, pid, known ? 0 : WIRE_RC_PACKET_ID_NOT_FOUND, mark);
    return handled::ok;
}

handled qos2_handle_pubrec(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    uint16_t pid;
    uint8_t reason;
    if (const uint8_t rc = read_ack(c, byte0, 0x00, body, len, &pid, &reason))
        return close_with_reason(c, rc);
    // Received (or refused) by the client: a shared member's delivery is done.
    if (mq(c)->shared) shared_acked(c, pid);
    // A reason code from 0x80 on ends the exchange: no PUBREL follows.
    const bool refused = reason >= 0x80;
    queued_msg *prev;
    if (queued_msg *m = session_record(c, pid, QOS2_PUBLISH, &prev)) {
        state_changed(state_kind::sessions);
        if (refused) {
            session_queue_remove(mq(c)->session, prev, m);
            flow_acked(c);
            return handled::ok;
        }
        m->qos2 = QOS2_PUBREL;
        journal_note_qos2_out(mq(c)->session, m);
    } else if (session_record(c, pid, QOS2_PUBREL, &prev)) {
        // A PUBREC again: the PUBREL is sent again.
    } else if (qos2_ids_has(mq(c)->q2_rec, pid)) {
        qos2_ids_del(mq(c)->q2_rec, pid);
        if (refused) {
            flow_acked(c);
            return handled::ok;
        }
        if (!qos2_ids_add(&mq(c)->q2_comp, pid)) return close_with_reason(c, WIRE_RC_UNSPECIFIED);
    } else if (!qos2_ids_has(mq(c)->q2_comp, pid)) {
        if (!refused) send_ack(c, (WIRE_PUBREL << 4) | 0x02, pid, WIRE_RC_PACKET_ID_NOT_FOUND);
        return handled::ok;
    }
    if (!refused) qos2_send_pubrel(c, pid);
    return handled::ok;
}

handled qos2_handle_pubcomp(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    uint16_t pid;
    uint8_t reason;
    if (const uint8_t rc = read_ack(c, byte0, 0x00, body, len, &pid, &reason))
        return close_with_reason(c, rc);
    queued_msg *prev;
    if (queued_msg *m = session_record(c, pid, QOS2_PUBREL, &prev)) {
        state_changed(state_kind::sessions);
        session_queue_remove(mq(c)->session, prev, m);
        flow_acked(c);
        return handled::ok;
    }
    if (qos2_ids_has(mq(c)->q2_comp, pid)) {
        qos2_ids_del(mq(c)->q2_comp, pid);
        flow_acked(c);
    }
    return handled::ok;
}

uint8_t full_check_puback(client *c, uint8_t byte0, const uint8_t *body, size_t len) {
    uint16_t pid;
    uint8_t reason;
    return read_ack(c, byte0, 0x00, body, len, &pid, &reason);
}

void qos2_release(client *c) {
    free(mq(c)->q2_in);
    free(mq(c)->q2_rec);
    free(mq(c)->q2_comp);
    mq(c)->q2_in = mq(c)->q2_rec = mq(c)->q2_comp = nullptr;
}
