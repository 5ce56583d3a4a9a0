// The bounds-checked MQTT field reader and writer declared in wire.h. Pure
// functions over caller memory: no state, no allocation.
#include "protocol/codec/wire.h"

#include <cstring>

// Decodes and encodes the big-endian integers, variable byte integers, length-prefixed fields and
// properties of MQTT packets, in memory the caller owns. A reader moves pos past what it takes;
// when a field does not fit it clears ok and returns zero or an empty span, except
// wire_properties, which leaves ok alone. Returned spans point into the packet, so they last only
// as long as it does. Writers reserve room for a whole field through wire_room before storing it.
// wire_next_property ties the readers together: the identifier's kind from the table here selects
// how the value is read.
wire_prop_kind wire_prop_kind_of(uint32_t id) {
    switch (id) {
    case 0x01: // Payload Format Indicator
    case 0x17: // Request Problem Information
    case 0x19: // Request Response Information
    case 0x24: // Maximum QoS
    case 0x25: // Retain Available
    case 0x28: // Wildcard Subscription Available
    case 0x29: // Subscription Identifier Available
    case 0x2A: // Shared Subscription Available
        return WIRE_PROP_BYTE;
    case 0x13: // Server Keep Alive
    case 0x21: // Receive Maximum
    case 0x22: // Topic Alias Maximum
    case 0x23: // Topic Alias
        return WIRE_PROP_U16;
    case 0x02: // Message Expiry Interval
    case 0x11: // Session Expiry Interval
    case 0x18: // Will Delay Interval
    case 0x27: // Maximum Packet Size
        return WIRE_PROP_U32;
    case 0x0B: // Subscription Identifier
        return WIRE_PROP_VARINT;
    case 0x03: // Content Type
    case 0x08: // Response Topic
    case 0x12: // Assigned Client Identifier
    case 0x15: // Authentication Method
    case 0x1A: // Response Information
    case 0x1C: // Server Reference
    case 0x1F: // Reason String
        return WIRE_PROP_STRING;
    case 0x09: // Correlation Data
    case 0x16: // Authentication Data
        return WIRE_PROP_BINARY;
    case 0x26: // User Property
        return WIRE_PROP_STRING_PAIR;
    default:
        return WIRE_PROP_UNKNOWN;
    }
}

uint8_t wire_u8(wire_reader &r) {
    if (wire_left(r) < 1) {
        r.ok = false;
        return 0;
    }
    return r.data[r.pos++];
}

uint16_t wire_u16(wire_reader &r) {
    if (wire_left(r) < 2) {
        r.ok = false;
        return 0;
    }
    uint16_t v = (uint16_t)((r.data[r.pos] << 8) | r.data[r.pos + 1]);
    r.pos += 2;
    return v;
}

uint32_t wire_u32(wire_reader &r) {
    if (wire_left(r) < 4) {
        r.ok = false;
        return 0;
    }
    const uint8_t *p = r.data + r.pos;
    r.pos += 4;
    // The casts come before the shifts because a byte of 128 or more, promoted to int, would
    // overflow when shifted by 24.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Sums seven bits per byte, lowest group first: 0xC1 0x02 gives 65 + 2 * 128 = 321. Returns -1
// when the bytes end too early and -2 when a fourth byte still announces another; value and used
// are written only on success.
int wire_decode_varint(std::span<const uint8_t> bytes, uint32_t *value, size_t *used) {
    uint32_t v = 0, mul = 1;
    for (size_t i = 0; i < bytes.size() && i < 4; i++) {
        v += (uint32_t)(bytes[i] & 127) * mul;
        if (!(bytes[i] & 128)) {
            *value = v;
            *used = i + 1;
            return 0;
        }
        if (i == 3) return -2;
        mul *= 128;
    }
    return -1;
}

uint32_t wire_varint(wire_reader &r) {
    uint32_t v = 0;
    size_t used = 0;
    if (wire_decode_varint(wire_rest(r), &v, &used) != 0) {
        r.ok = false;
        return 0;
    }
    r.pos += used;
    return v;
}

std::span<const uint8_t> wire_binary(wire_reader &r) {
    if (wire_left(r) < 2) {
        r.ok = false;
        return {};
    }
    const size_t n = ((size_t)r.data[r.pos] << 8) | r.data[r.pos + 1];
    r.pos += 2;
    // The length bytes are already consumed here, so a failed read leaves pos just behind them,
    // and handle_connect can set ok again and read on.
    if (wire_left(r) < n) {
        r.ok = false;
        return {};
    }
    std::span<const uint8_t> b{r.data + r.pos, n};
    r.pos += n;
    return b;
}

std::span<const uint8_t> wire_properties(wire_reader &r) {
    uint32_t plen = 0;
    size_t used = 0;
    if (wire_decode_varint(wire_rest(r), &plen, &used) != 0) return {};
    const size_t start = r.pos + used;
    const size_t avail = r.len - start; // start <= len: used bytes were inside the body
    // A declared length beyond the packet is cut to what is there: 10 declared with 6 left yields
    // 6 bytes and leaves pos at the end.
    const size_t n = plen < avail ? plen : avail;
    r.pos = start + n;
    return {r.data + start, n};
}

// Returns 1 with a property in out, 0 at the end of the block with out untouched, and -1 when the
// property is malformed.
int wire_next_property(wire_reader &block, wire_property *out) {
    if (wire_left(block) == 0) return 0;
    *out = {};
    out->id = wire_varint(block);
    out->kind = block.ok ? wire_prop_kind_of(out->id) : WIRE_PROP_UNKNOWN;
    switch (out->kind) {
    case WIRE_PROP_BYTE:
        out->value = wire_u8(block);
        break;
    case WIRE_PROP_U16:
        out->value = wire_u16(block);
        break;
    case WIRE_PROP_U32:
        out->value = wire_u32(block);
        break;
    case WIRE_PROP_VARINT:
        out->value = wire_varint(block);
        break;
    case WIRE_PROP_STRING:
    case WIRE_PROP_BINARY:
        out->bytes = wire_binary(block);
        break;
    case WIRE_PROP_STRING_PAIR:
        out->bytes = wire_binary(block);
        // After a failed first string pos is not at the second one, so reading on would take the
        // wrong bytes.
        if (block.ok) out->bytes2 = wire_binary(block);
        break;
    case WIRE_PROP_UNKNOWN:
        // The length of an unknown property's value cannot be told, so nothing after it can be
        // located.
        block.ok = false;
        break;
    }
    return block.ok ? 1 : -1;
}

static bool wire_room(wire_writer &w, size_t n) {
    // Subtracting avoids the overflow that len + n could have; it relies on len never passing cap.
    // Once ok is false, later writes are refused too, so a packet cannot continue after a gap.
    if (!w.ok || w.cap - w.len < n) {
        w.ok = false;
        return false;
    }
    return true;
}

void wire_put_u8(wire_writer &w, uint8_t v) {
    if (wire_room(w, 1)) w.buf[w.len++] = v;
}

void wire_put_u16(wire_writer &w, uint16_t v) {
    if (!wire_room(w, 2)) return;
    w.buf[w.len++] = (uint8_t)(v >> 8);
    w.buf[w.len++] = (uint8_t)(v & 0xFF);
}

void wire_put_u32(wire_writer &w, uint32_t v) {
    if (!wire_room(w, 4)) return;
    for (int shift = 24; shift >= 0; shift -= 8)
        w.buf[w.len++] = (uint8_t)(v >> shift);
}

// Gives 1 for 127, 2 for 128 and 3 for 16384. The PUBLISH encoder sizes its buffer with this, so
// it must agree with the loop in wire_put_varint.
size_t wire_varint_size(uint32_t v) {
    size_t n = 1;
    for (; v >= 128; v /= 128)
        n++;
    return n;
}

void wire_put_varint(wire_writer &w, uint32_t v) {
    if (v > WIRE_VARINT_MAX) {
        w.ok = false;
        return;
    }
    if (!wire_room(w, wire_varint_size(v))) return;
    // The test comes last so that 0 still produces one byte; 321 becomes 0xC1 0x02.
    do {
        uint8_t b = (uint8_t)(v % 128);
        v /= 128;
        if (v > 0) b |= 128;
        w.buf[w.len++] = b;
    } while (v > 0);
}

void wire_put_bytes(wire_writer &w, std::span<const uint8_t> b) {
    if (!wire_room(w, b.size())) return;
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!b.empty()) memcpy(w.buf + w.len, b.data(), b.size());
    w.len += b.size();
}

void wire_put_binary(wire_writer &w, std::span<const uint8_t> b) {
    if (b.size() > 65535) {
        w.ok = false;
        return;
    }
    // Reserving prefix and data together keeps a length from being written without its bytes.
    if (!wire_room(w, 2 + b.size())) return;
    wire_put_u16(w, (uint16_t)b.size());
    wire_put_bytes(w, b);
}
