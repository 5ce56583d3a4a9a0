// The input checks of the handlers (checks.cpp): strings, topic names,
// MQTT 5 property blocks, SUBSCRIBE bodies, and the close with a reason
// code. Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/codec/wire.h"
#include "transport/engine.h"

struct client;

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
// A payload whose Payload Format Indicator says UTF-8 must be well-formed
// UTF-8 (the receiver may check it: 0x99 when it is not).
bool check_payload_format(const props_found &props, std::span<const uint8_t> payload);
// A topic name that may be published: at least one byte, well-formed UTF-8,
// no U+0000 (wildcard characters are not checked here).
bool topic_name_valid(const uint8_t *name, size_t len);
