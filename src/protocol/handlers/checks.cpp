// Checks of MQTT input: strings, topic names and MQTT 5 property blocks, and
// the close with a reason code that a failed check leads to (the server's
// DISCONNECT).
#include <cstring>

#include "core/core.h"
#include "core/utf8.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "transport/events.h"
#include "transport/transport.h"

const uint64_t PROPS_CONNECT =
    props_bit(WIRE_P_SESSION_EXPIRY) | props_bit(WIRE_P_RECEIVE_MAXIMUM) |
    props_bit(WIRE_P_MAXIMUM_PACKET_SIZE) | props_bit(WIRE_P_TOPIC_ALIAS_MAXIMUM) |
    props_bit(WIRE_P_REQUEST_RESPONSE_INFO) | props_bit(WIRE_P_REQUEST_PROBLEM_INFO) |
    props_bit(WIRE_P_USER_PROPERTY) | props_bit(WIRE_P_AUTH_METHOD) | props_bit(WIRE_P_AUTH_DATA);
const uint64_t PROPS_WILL = props_bit(WIRE_P_WILL_DELAY) | props_bit(WIRE_P_PAYLOAD_FORMAT) |
                            props_bit(WIRE_P_MESSAGE_EXPIRY) | props_bit(WIRE_P_CONTENT_TYPE) |
                            props_bit(WIRE_P_RESPONSE_TOPIC) | props_bit(WIRE_P_CORRELATION_DATA) |
                            props_bit(WIRE_P_USER_PROPERTY);
const uint64_t PROPS_PUBLISH = props_bit(WIRE_P_PAYLOAD_FORMAT) | props_bit(WIRE_P_MESSAGE_EXPIRY) |
                               props_bit(WIRE_P_CONTENT_TYPE) | props_bit(WIRE_P_RESPONSE_TOPIC) |
                               props_bit(WIRE_P_CORRELATION_DATA) | props_bit(WIRE_P_TOPIC_ALIAS) |
                               props_bit(WIRE_P_SUBSCRIPTION_ID) | props_bit(WIRE_P_USER_PROPERTY);
const uint64_t PROPS_ACK = props_bit(WIRE_P_REASON_STRING) | props_bit(WIRE_P_USER_PROPERTY);
const uint64_t PROPS_SUBSCRIBE =
    props_bit(WIRE_P_SUBSCRIPTION_ID) | props_bit(WIRE_P_USER_PROPERTY);
const uint64_t PROPS_UNSUBSCRIBE = props_bit(WIRE_P_USER_PROPERTY);
const uint64_t PROPS_DISCONNECT =
    props_bit(WIRE_P_SESSION_EXPIRY) | props_bit(WIRE_P_REASON_STRING) |
    props_bit(WIRE_P_USER_PROPERTY) | props_bit(WIRE_P_SERVER_REFERENCE);

bool check_utf8(std::span<const uint8_t> s) {
    return s.empty() || utf8_valid_text(s.data(), s.size());
}

bool check_payload_format(const props_found &props, std::span<const uint8_t> payload) {
    // UTF-8 Encoded Character Data: well-formed UTF-8, U+0000 included.
    if (!props.has(WIRE_P_PAYLOAD_FORMAT) || props.value[WIRE_P_PAYLOAD_FORMAT] != 1) return true;
    return payload.empty() || utf8_valid(payload.data(), payload.size());
}

bool topic_name_valid(const uint8_t *name, size_t len) {
    return len > 0 && utf8_valid_text(name, len);
}

bool check_topic_name(std::span<const uint8_t> s) {
    if (s.empty() || !utf8_valid_text(s.data(), s.size())) return false;
    for (uint8_t b : s)
        if (b == '+' || b == '#') return false;
    return true;
}

namespace {

// Values outside these ranges are protocol errors wherever the property appears.
bool value_in_range(const wire_property &p) {
    switch (p.id) {
    case WIRE_P_PAYLOAD_FORMAT:
    case WIRE_P_REQUEST_PROBLEM_INFO:
    case WIRE_P_REQUEST_RESPONSE_INFO:
        return p.value <= 1;
    case WIRE_P_RECEIVE_MAXIMUM:
    case WIRE_P_MAXIMUM_PACKET_SIZE:
        return p.value != 0;
    case WIRE_P_SUBSCRIPTION_ID:
        return p.value >= 1 && p.value <= WIRE_VARINT_MAX;
    default:
        return true;
    }
}

} // namespace

uint8_t props_read(wire_reader &r, uint64_t allowed, props_found *out) {
    *out = {};
    uint32_t plen = 0;
    size_t used = 0;
    if (wire_decode_varint(wire_rest(r), &plen, &used) != 0) return WIRE_RC_MALFORMED;
    if (wire_left(r) - used < plen) return WIRE_RC_MALFORMED;
    wire_reader block{r.data + r.pos + used, plen};
    r.pos += used + plen;
    wire_property p;
    // Each round consumes at least one byte of the block, so the loop ends with it.
    for (;;) {
        const int got = wire_next_property(block, &p);
        if (got == 0) return 0;
        if (got < 0 || p.id >= 64 || !(allowed & props_bit((uint8_t)p.id)))
            return WIRE_RC_MALFORMED;
        if (p.kind == WIRE_PROP_STRING && !check_utf8(p.bytes)) return WIRE_RC_MALFORMED;
        if (p.kind == WIRE_PROP_STRING_PAIR && (!check_utf8(p.bytes) || !check_utf8(p.bytes2)))
            return WIRE_RC_MALFORMED;
        if (p.id != WIRE_P_USER_PROPERTY && out->has((uint8_t)p.id)) return WIRE_RC_PROTOCOL_ERROR;
        if (!value_in_range(p)) return WIRE_RC_PROTOCOL_ERROR;
        if (!out->has((uint8_t)p.id)) {
            out->value[p.id] = p.value;
            out->bytes[p.id] = p.bytes;
        }
        out->seen |= props_bit((uint8_t)p.id);
    }
}

handled close_with_reason(client *c, uint8_t reason) {
    if (mq(c)->protocol_level == 5 && c->connected && !c->closing) send_disconnect(c, reason);
    if (reason == WIRE_RC_QUOTA_EXCEEDED && !c->closing) c->close_reason = CLOSE_QUOTA;
    // The will stays armed: a close for a fault is not a clean end.
    return close_on_fault(c);
}

uint32_t full_subscribe_id(const uint8_t *body, size_t len) {
    wire_reader r = wire_reader_of({body, len});
    wire_u16(r);
    props_found props;
    if (!r.ok || props_read(r, PROPS_SUBSCRIBE, &props)) return 0;
    return props.value[WIRE_P_SUBSCRIPTION_ID];
}

uint8_t full_check_subscribe(const client *c, const uint8_t *body, size_t len, bool unsubscribe,
                             size_t *count) {
    wire_reader r = wire_reader_of({body, len});
    const uint16_t pid = wire_u16(r);
    if (!r.ok) return WIRE_RC_MALFORMED;
    if (pid == 0) return WIRE_RC_PROTOCOL_ERROR; // MQTT-2.2.1-3
    const bool level5 = mq(c)->protocol_level == 5;
    if (level5) {
        props_found props;
        if (const uint8_t rc =
                props_read(r, unsubscribe ? PROPS_UNSUBSCRIBE : PROPS_SUBSCRIBE, &props))
            return rc;
    }
    size_t filters = 0;
    // Each round consumes at least two bytes of the body, so the loop ends with it.
    while (wire_left(r) > 0) {
        const std::span<const uint8_t> f = wire_binary(r);
        if (!r.ok || !check_utf8(f)) return WIRE_RC_MALFORMED;
        if (f.empty()) return WIRE_RC_PROTOCOL_ERROR; // a filter has at least one character
        filters++;
        if (unsubscribe) continue;
        const uint8_t opts = wire_u8(r);
        if (!r.ok) return WIRE_RC_MALFORMED;
        // QoS 3 and reserved bits are malformed (MQTT-3.8.3-4, MQTT-3.8.3-5);
        // in MQTT 5 Retain Handling 3 as well.
        if ((opts & 3) == 3) return WIRE_RC_MALFORMED;
        if (level5 ? ((opts & 0xC0) || ((opts >> 4) & 3) == 3) : (opts & 0xFC) != 0)
            return WIRE_RC_MALFORMED;
        // No Local on a shared subscription (MQTT-3.8.3-4).
        if (level5 && (opts & 0x04) && f.size() >= 7 && memcmp(f.data(), "$share/", 7) == 0)
            return WIRE_RC_PROTOCOL_ERROR;
    }
    if (!filters) return WIRE_RC_PROTOCOL_ERROR; // MQTT-3.8.3-3, MQTT-3.10.3-2
    // The answer carries a code for every filter (MQTT-3.8.4-6): the handler
    // answers as many as the packet holds, each taking at least three bytes.
    if (count) *count = filters;
    return 0;
}

bool check_forwardable_props(std::span<const uint8_t> b) {
    wire_reader r = wire_reader_of(b);
    // Each round consumes at least one byte of the block.
    for (;;) {
        wire_property p;
        const int got = wire_next_property(r, &p);
        if (got == 0) return true;
        if (got < 0) return false;
        switch (p.id) {
        case WIRE_P_PAYLOAD_FORMAT:
            if (p.value > 1) return false;
            break;
        case WIRE_P_CONTENT_TYPE:
        case WIRE_P_RESPONSE_TOPIC:
            if (!check_utf8(p.bytes)) return false;
            break;
        case WIRE_P_CORRELATION_DATA:
            break;
        case WIRE_P_USER_PROPERTY:
            if (!check_utf8(p.bytes) || !check_utf8(p.bytes2)) return false;
            break;
        default:
            return false;
        }
    }
}
