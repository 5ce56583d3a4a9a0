// The MQTT wire format: packet-type and reason-code constants, a bounds-checked
// reader over one packet body and the matching writer. Handlers read and write
// every field through these; nothing here knows about connections or state.
//
// Reader rule: every read checks the bytes left first. A read that does not fit
// marks the reader failed, returns a zero value and leaves the position where
// it was, so a handler can test `ok` once after a group of reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Control packet types (the high nibble of the first byte).
enum wire_type : uint8_t {
    WIRE_CONNECT = 1,
    WIRE_CONNACK = 2,
    WIRE_PUBLISH = 3,
    WIRE_PUBACK = 4,
    WIRE_PUBREC = 5,
    WIRE_PUBREL = 6,
    WIRE_PUBCOMP = 7,
    WIRE_SUBSCRIBE = 8,
    WIRE_SUBACK = 9,
    WIRE_UNSUBSCRIBE = 10,
    WIRE_UNSUBACK = 11,
    WIRE_PINGREQ = 12,
    WIRE_PINGRESP = 13,
    WIRE_DISCONNECT = 14,
    WIRE_AUTH = 15,
};

// The packet type of a fixed header's first byte.
constexpr uint8_t wire_packet_type(uint8_t byte0) {
    return byte0 >> 4;
}

// Reason codes the broker sends (MQTT 5), and the MQTT 3.1.1 CONNACK return codes.
enum wire_reason : uint8_t {
    WIRE_RC_SUCCESS = 0x00,
    WIRE_RC_GRANTED_QOS_1 = 0x01,
    WIRE_RC_GRANTED_QOS_2 = 0x02,
    WIRE_RC_DISCONNECT_WITH_WILL = 0x04,
    WIRE_RC_NO_SUBSCRIPTION = 0x11,
    WIRE_RC_UNSPECIFIED = 0x80,
    WIRE_RC_MALFORMED = 0x81,
    WIRE_RC_PROTOCOL_ERROR = 0x82,
    WIRE_RC_UNSUPPORTED_VERSION = 0x84,
    WIRE_RC_CLIENT_ID_NOT_VALID = 0x85,
    WIRE_RC_BAD_CREDENTIALS = 0x86,
    WIRE_RC_NOT_AUTHORIZED = 0x87,
    WIRE_RC_SERVER_SHUTTING_DOWN = 0x8B,
    WIRE_RC_BAD_AUTH_METHOD = 0x8C,
    WIRE_RC_KEEPALIVE_TIMEOUT = 0x8D,
    WIRE_RC_SESSION_TAKEN_OVER = 0x8E,
    WIRE_RC_TOPIC_FILTER_INVALID = 0x8F,
    WIRE_RC_TOPIC_NAME_INVALID = 0x90,
    WIRE_RC_PACKET_ID_NOT_FOUND = 0x92,
    WIRE_RC_RECEIVE_MAX_EXCEEDED = 0x93,
    WIRE_RC_TOPIC_ALIAS_INVALID = 0x94,
    WIRE_RC_PACKET_TOO_LARGE = 0x95,
    WIRE_RC_QUOTA_EXCEEDED = 0x97,
    WIRE_RC_ADMINISTRATIVE_ACTION = 0x98,
    WIRE_RC_PAYLOAD_FORMAT_INVALID = 0x99,
    WIRE_RC_QOS_NOT_SUPPORTED = 0x9B,
    WIRE_RC_SHARED_SUBS_NOT_SUPPORTED = 0x9E,
    WIRE_RC_SUB_IDS_NOT_SUPPORTED = 0xA1,
};

// MQTT 5 property identifiers the broker reads or writes.
enum wire_prop_id : uint8_t {
    WIRE_P_PAYLOAD_FORMAT = 0x01,
    WIRE_P_MESSAGE_EXPIRY = 0x02,
    WIRE_P_CONTENT_TYPE = 0x03,
    WIRE_P_RESPONSE_TOPIC = 0x08,
    WIRE_P_CORRELATION_DATA = 0x09,
    WIRE_P_SUBSCRIPTION_ID = 0x0B,
    WIRE_P_SESSION_EXPIRY = 0x11,
    WIRE_P_ASSIGNED_CLIENT_ID = 0x12,
    WIRE_P_SERVER_KEEP_ALIVE = 0x13,
    WIRE_P_AUTH_METHOD = 0x15,
    WIRE_P_AUTH_DATA = 0x16,
    WIRE_P_REQUEST_PROBLEM_INFO = 0x17,
    WIRE_P_WILL_DELAY = 0x18,
    WIRE_P_REQUEST_RESPONSE_INFO = 0x19,
    WIRE_P_SERVER_REFERENCE = 0x1C,
    WIRE_P_REASON_STRING = 0x1F,
    WIRE_P_RECEIVE_MAXIMUM = 0x21,
    WIRE_P_TOPIC_ALIAS_MAXIMUM = 0x22,
    WIRE_P_TOPIC_ALIAS = 0x23,
    WIRE_P_MAXIMUM_QOS = 0x24,
    WIRE_P_RETAIN_AVAILABLE = 0x25,
    WIRE_P_USER_PROPERTY = 0x26,
    WIRE_P_MAXIMUM_PACKET_SIZE = 0x27,
    WIRE_P_WILDCARD_SUB_AVAILABLE = 0x28,
    WIRE_P_SUB_ID_AVAILABLE = 0x29,
    WIRE_P_SHARED_SUB_AVAILABLE = 0x2A,
};
enum wire_connack_v4 : uint8_t {
    WIRE_CONNACK_ACCEPTED = 0x00,
    WIRE_CONNACK_BAD_PROTOCOL = 0x01,
    WIRE_CONNACK_ID_REJECTED = 0x02,
    WIRE_CONNACK_NOT_AUTHORIZED = 0x05,
};

// The type of an MQTT 5 property's value, by property identifier.
enum wire_prop_kind : uint8_t {
    WIRE_PROP_UNKNOWN, // not a property identifier
    WIRE_PROP_BYTE,
    WIRE_PROP_U16,
    WIRE_PROP_U32,
    WIRE_PROP_VARINT,
    WIRE_PROP_STRING,
    WIRE_PROP_BINARY,
    WIRE_PROP_STRING_PAIR,
};
wire_prop_kind wire_prop_kind_of(uint32_t id);

struct wire_reader {
    const uint8_t *data;
    size_t len;
    size_t pos = 0;
    bool ok = true;
};

inline wire_reader wire_reader_of(std::span<const uint8_t> body) {
    return wire_reader{body.data(), body.size()};
}
inline size_t wire_left(const wire_reader &r) {
    return r.pos <= r.len ? r.len - r.pos : 0;
}
inline std::span<const uint8_t> wire_rest(const wire_reader &r) {
    return {r.data + r.pos, wire_left(r)};
}

uint8_t wire_u8(wire_reader &r);
uint16_t wire_u16(wire_reader &r);
uint32_t wire_u32(wire_reader &r);

// Variable Byte Integer. Result: 0 ok (value, used written), -1 ran out of
// bytes, -2 a fourth byte that still continues (malformed).
int wire_decode_varint(std::span<const uint8_t> bytes, uint32_t *value, size_t *used);
uint32_t wire_varint(wire_reader &r);

// A two-byte length and that many bytes. When the length itself fits but the
// bytes do not, the reader fails and, unlike other reads, moves past the
// length: the broker's CONNECT reading has always stepped over a length whose
// field ran out, and later fields are read from there.
std::span<const uint8_t> wire_binary(wire_reader &r);
inline std::string_view wire_string(wire_reader &r) {
    auto b = wire_binary(r);
    return {(const char *)b.data(), b.size()};
}

// The MQTT 5 property block at the reader's position: its Variable Byte
// Integer length, then the properties. When the length decodes, the reader
// moves past the block (to the end of the body when the block is announced
// beyond it) and the block's bytes are returned; when it does not decode, the
// block is taken as absent: the position stays and an empty block is returned.
std::span<const uint8_t> wire_properties(wire_reader &r);

// One property of a block, in order. `value` holds the number for the numeric
// kinds; `bytes` the string or binary data (for a pair, the name), `bytes2` the
// pair's value.
struct wire_property {
    uint32_t id;
    wire_prop_kind kind;
    uint32_t value;
    std::span<const uint8_t> bytes;
    std::span<const uint8_t> bytes2;
};
// Reads the next property of a block reader. Returns 1 with *out filled, 0 at
// the end of the block, -1 when the block is malformed (an unknown identifier
// or a value that runs past the block).
int wire_next_property(wire_reader &block, wire_property *out);

// A writer into a caller's buffer. A write that does not fit marks it failed
// and writes nothing; `len` is the bytes written so far.
struct wire_writer {
    uint8_t *buf;
    size_t cap;
    size_t len = 0;
    bool ok = true;
};
void wire_put_u8(wire_writer &w, uint8_t v);
void wire_put_u16(wire_writer &w, uint16_t v);
void wire_put_u32(wire_writer &w, uint32_t v);
void wire_put_varint(wire_writer &w, uint32_t v);
void wire_put_bytes(wire_writer &w, std::span<const uint8_t> b);
// A two-byte length and the bytes (at most 65,535).
void wire_put_binary(wire_writer &w, std::span<const uint8_t> b);
// Bytes a Variable Byte Integer of this value takes (1 to 4).
size_t wire_varint_size(uint32_t v);
// Largest value a Variable Byte Integer can carry.
constexpr uint32_t WIRE_VARINT_MAX = 268435455;
