// Journal record payloads: a small binary encoding (LEB128 varints, zigzag
// for signed values, length-prefixed byte strings) and one encoder and one
// decoder per record type. Decoders check every bound and every value range,
// and accept a payload only when it is consumed exactly.
//
// Payload layouts ("bytes" is a varint length and that many bytes):
//   RETAINED_SET      topic:bytes qos:u8 updated_ms:i64 expiry_ms:i64 props:bytes payload:bytes
//   RETAINED_DELETE   topic:bytes
//   SESSION_CREATED   client:bytes protocol:u8 expiry_s:varint created_ms:i64
//   SESSION_REMOVED   client:bytes reason:u8
//   SUB_ADDED         client:bytes filter:bytes group:bytes qos:u8 opts:u8 sub_id:varint
//   SUB_REMOVED       client:bytes filter:bytes group:bytes
//   BODY              id:varint topic:bytes qos:u8 retain:u8 expiry_ms:i64 props:bytes
//   payload:bytes MSG_QUEUED        body_id:varint count:varint count*(client:bytes
//   packet_id:varint qos:u8) DELIVERY_ACKED    client:bytes packet_id:varint body_id:varint
//   reason:u8 (0) DELIVERY_DROPPED  the same, reason a journal_drop_reason QOS2_STATE client:bytes
//   packet_id:varint step:u8 PACKET_ID         client:bytes (empty: broker-wide) next:varint
//   then, when client is set: packet_id:varint body_id:varint (given to a queued message)
//   BRIDGE_QUEUED     bridge:bytes seq:varint topic:bytes qos:u8 retain:u8 props:bytes
//   payload:bytes expiry_ms:i64
//   BRIDGE_DONE       bridge:bytes seq:varint
//   BRIDGE_CUT        bridge:bytes count:varint
#include <cstdio>

#include "storage/journal.h"

namespace {

// The three bridge decoders apply this limit. The encoders write a name of whatever length they
// are given, so a caller has to stay within it for the record to be readable again.
constexpr size_t BRIDGE_NAME_MAX = 255;
// Equal to 2^28 - 1, the largest value that fits in four varint bytes of seven bits each, and the
// highest subscription identifier MQTT 5 allows.
constexpr uint64_t SUB_ID_MAX = 268435455;
// The mask covers bits 2 to 5. MQTT 5 keeps QoS in bits 0 and 1 of the same options byte, but here
// QoS is a field of its own, so those two bits must be zero in opts.
constexpr uint8_t SUB_OPTS_BITS = 0x3C; // no local, retain as published, retain handling

// The view points into the input and copies nothing, so it must not outlive the bytes being
// decoded.
std::string_view sv(std::span<const uint8_t> s) {
    return {reinterpret_cast<const char *>(s.data()), s.size()};
}

// Sets the input only: the decoders depend on a fresh journal_reader starting at position 0 with
// ok true.
journal_reader reader_of(std::span<const uint8_t> in) {
    journal_reader r;
    r.in = in;
    return r;
}

// A byte string of min..max bytes.
std::string_view get_text(journal_reader &r, size_t min, size_t max) {
    // The upper bound is enforced on the length prefix by journal_get_bytes, before any text is
    // taken; only the lower bound is left to check here.
    std::string_view s = journal_get_bytes(r, max);
    if (s.size() < min) r.ok = false;
    return r.ok ? s : std::string_view();
}

// With min 1 this refuses packet identifier 0, with min 0 it lets it through. The varint is capped
// at 65535, so the cast cannot drop bits.
uint16_t get_u16(journal_reader &r, uint16_t min) {
    uint64_t v = journal_get_varint(r, 65535);
    if (v < min) r.ok = false;
    return r.ok ? static_cast<uint16_t>(v) : 0;
}

} // namespace

// Types without a case of their own, unknown ones included, count as sessions. A new retained or
// bridge record type must therefore be listed here, or it is assigned to the wrong store without
// any error.
journal_store_kind journal_store_of(uint16_t type) {
    switch (type) {
    case JOURNAL_RETAINED_SET:
    case JOURNAL_RETAINED_DELETE:
        return journal_store_kind::retained;
    case JOURNAL_BRIDGE_QUEUED:
    case JOURNAL_BRIDGE_DONE:
    case JOURNAL_BRIDGE_CUT:
        return journal_store_kind::bridge;
    default:
        return journal_store_kind::sessions;
    }
}

// ---- primitives ------------------------------------------------------------

void journal_put_varint(std::string &out, uint64_t v) {
    // A 64-bit value splits into at most ten groups of seven bits, so the buffer needs room for
    // ten bytes.
    char b[JOURNAL_VARINT_MAX];
    size_t n = 0;
    // The lowest seven bits go first, and the high bit of a byte says that another follows. For
    // 300 the loop writes 0xAC (44 with the high bit set) and leaves 2, so the bytes are AC 02.
    // Zero skips the loop and still takes one byte. This is the shortest form, the only one
    // journal_get_varint accepts.
    while (v >= 0x80) {
        b[n++] = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    b[n++] = static_cast<char>(v);
    out.append(b, n);
}

void journal_put_bytes(std::string &out, std::string_view b) {
    // An empty string is written as a single zero byte, so an empty field still holds its place in
    // the layout.
    journal_put_varint(out, b.size());
    out.append(b);
}

void journal_put_u8(std::string &out, uint8_t v) {
    out += static_cast<char>(v);
}

void journal_put_i64(std::string &out, int64_t v) {
    // The shift below is done on the unsigned value, so the sign bit simply falls out at the top.
    uint64_t u = static_cast<uint64_t>(v);
    // Zigzag puts the sign in bit 0, so small values of either sign stay short: 0, -1, 1, -2
    // become 0, 1, 2, 3. Without it -1 would be 2^64 - 1 and take ten bytes.
    journal_put_varint(out, (u << 1) ^ (v < 0 ? ~uint64_t(0) : 0));
}

uint64_t journal_get_varint(journal_reader &r, uint64_t max) {
    uint64_t v = 0;
    // Failure is sticky: once ok is false the loop body does not run and the result is 0. That
    // lets a decoder read all its fields in a row and test the outcome once at the end.
    for (size_t i = 0; r.ok; i++) {
        // Running out of input in the middle of a number ends here and is a failure, not a short
        // value.
        if (r.pos >= r.in.size() || i >= JOURNAL_VARINT_MAX) break;
        // Position moves before the byte is judged, so after a failure pos says nothing useful.
        // Refusing overlong forms leaves one encoding per value: 80 00 is not taken for zero,
        // while a lone 00 is, since the zero test starts at the second byte.
        uint8_t b = r.in[r.pos++];
        // The tenth byte holds bit 63 only; a last byte of zero is an overlong form.
        if ((i == 9 && b > 1) || (i > 0 && b == 0)) break;
        // AC 02 gives 44 from the first byte and 2 << 7 = 256 from the second, together 300. The
        // tenth byte is shifted by 63, and the check above has limited it to 0 or 1, so no bit is
        // lost.
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            // The limit can only be tested on the last byte, when the value is complete. A value
            // above it fails the reader and is not clamped.
            if (v > max) break;
            return v;
        }
    }
    r.ok = false;
    return 0;
}

std::string_view journal_get_bytes(journal_reader &r, size_t max) {
    uint64_t n = journal_get_varint(r, max);
    // The reader never moves pos past the end of the input, so the subtraction cannot wrap. Adding
    // n to pos instead could overflow for a caller that passes a very large max.
    if (!r.ok || n > r.in.size() - r.pos) {
        r.ok = false;
        return {};
    }
    std::string_view s = sv(r.in.subspan(r.pos, n));
    r.pos += n;
    return s;
}

uint8_t journal_get_u8(journal_reader &r, uint8_t max) {
    // Unlike the varint reader, this one leaves pos on the byte it refuses.
    if (!r.ok || r.pos >= r.in.size() || r.in[r.pos] > max) {
        r.ok = false;
        return 0;
    }
    return r.in[r.pos++];
}

int64_t journal_get_i64(journal_reader &r) {
    uint64_t u = journal_get_varint(r);
    // Undoes the zigzag: ~(u & 1) + 1 is 0 for an even u and all ones for an odd one. For u = 3, 1
    // XOR all ones is -2. Every 64-bit pattern is a valid result, so a caller that needs a range
    // has to test it itself.
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

bool journal_reader_done(const journal_reader &r) {
    // Both halves matter: ok catches a bad field, the position catches bytes left over. A field
    // added at the end of a layout is therefore refused by a decoder that does not know it, and a
    // record without the field by one that expects it.
    return r.ok && r.pos == r.in.size();
}

// ---- encoders --------------------------------------------------------------

uint16_t journal_encode(std::string &out, const journal_retained_set &r) {
    // The order of these calls is the format, and the matching journal_decode must read in the
    // same order. Encoders append to out without clearing it, so it should be empty at the start
    // of a payload. They check no ranges; the return value is the type to hand to journal_append
    // with the payload.
    journal_put_bytes(out, r.topic);
    journal_put_u8(out, r.qos);
    journal_put_i64(out, r.updated_ms);
    journal_put_i64(out, r.expiry_ms);
    journal_put_bytes(out, r.props);
    journal_put_bytes(out, r.payload);
    return JOURNAL_RETAINED_SET;
}

uint16_t journal_encode(std::string &out, const journal_retained_delete &r) {
    journal_put_bytes(out, r.topic);
    return JOURNAL_RETAINED_DELETE;
}

uint16_t journal_encode(std::string &out, const journal_session_created &r) {
    journal_put_bytes(out, r.client_id);
    journal_put_u8(out, r.protocol);
    journal_put_varint(out, r.expiry_s);
    journal_put_i64(out, r.created_ms);
    return JOURNAL_SESSION_CREATED;
}

uint16_t journal_encode(std::string &out, const journal_session_removed &r) {
    journal_put_bytes(out, r.client_id);
    journal_put_u8(out, r.reason);
    return JOURNAL_SESSION_REMOVED;
}

uint16_t journal_encode(std::string &out, const journal_sub_added &r) {
    journal_put_bytes(out, r.client_id);
    journal_put_bytes(out, r.filter);
    journal_put_bytes(out, r.share_group);
    journal_put_u8(out, r.qos);
    journal_put_u8(out, r.opts);
    journal_put_varint(out, r.sub_id);
    return JOURNAL_SUB_ADDED;
}

uint16_t journal_encode(std::string &out, const journal_sub_removed &r) {
    journal_put_bytes(out, r.client_id);
    journal_put_bytes(out, r.filter);
    journal_put_bytes(out, r.share_group);
    return JOURNAL_SUB_REMOVED;
}

uint16_t journal_encode(std::string &out, const journal_body &r) {
    journal_put_varint(out, r.id);
    journal_put_bytes(out, r.topic);
    journal_put_u8(out, r.qos);
    journal_put_u8(out, r.retain ? 1 : 0);
    journal_put_i64(out, r.expiry_ms);
    journal_put_bytes(out, r.props);
    journal_put_bytes(out, r.payload);
    return JOURNAL_BODY;
}

namespace {
// Shared by both MSG_QUEUED encoders, so a record for one session and a record for many have the
// same layout.
void put_target(std::string &out, const journal_target &t) {
    journal_put_bytes(out, t.client_id);
    journal_put_varint(out, t.packet_id);
    journal_put_u8(out, t.qos);
}
} // namespace

uint16_t journal_encode(std::string &out, const journal_msg_queued &r) {
    journal_put_varint(out, r.body_id);
    // The decoder refuses a count of zero or one above JOURNAL_TARGETS_MAX, so a caller must pass
    // a list within those bounds.
    journal_put_varint(out, r.targets.size());
    for (auto &t : r.targets)
        put_target(out, t);
    return JOURNAL_MSG_QUEUED;
}

// Gives the same bytes as journal_encode would for a list of one target, without building a list.
uint16_t journal_encode_queued_one(std::string &out, uint64_t body_id, const journal_target &t) {
    journal_put_varint(out, body_id);
    journal_put_varint(out, 1);
    put_target(out, t);
    return JOURNAL_MSG_QUEUED;
}

uint16_t journal_encode(std::string &out, const journal_delivery &r, bool dropped) {
    journal_put_bytes(out, r.client_id);
    journal_put_varint(out, r.packet_id);
    journal_put_varint(out, r.body_id);
    // An acknowledged delivery writes 0 whatever r.reason holds, so both record types keep one
    // layout and one decoder.
    journal_put_u8(out, dropped ? r.reason : 0);
    return dropped ? JOURNAL_DELIVERY_DROPPED : JOURNAL_DELIVERY_ACKED;
}

uint16_t journal_encode(std::string &out, const journal_qos2 &r) {
    journal_put_bytes(out, r.client_id);
    journal_put_varint(out, r.packet_id);
    journal_put_u8(out, r.step);
    return JOURNAL_QOS2_STATE;
}

uint16_t journal_encode(std::string &out, const journal_packet_id &r) {
    journal_put_bytes(out, r.client_id);
    journal_put_varint(out, r.next);
    // Nothing in the record flags the two extra fields: the decoder makes the same choice from the
    // client id it has just read. For a broker-wide record, packet_id and body_id are dropped even
    // if they are set.
    if (!r.client_id.empty()) {
        journal_put_varint(out, r.packet_id);
        journal_put_varint(out, r.body_id);
    }
    return JOURNAL_PACKET_ID;
}

uint16_t journal_encode(std::string &out, const journal_bridge_queued &r) {
    journal_put_bytes(out, r.bridge);
    journal_put_varint(out, r.seq);
    journal_put_bytes(out, r.topic);
    journal_put_u8(out, r.qos);
    journal_put_u8(out, r.retain ? 1 : 0);
    journal_put_bytes(out, r.props);
    journal_put_bytes(out, r.payload);
    // The expiry comes last here, whereas in BODY it stands before the properties. The two layouts
    // look alike but are not interchangeable.
    journal_put_i64(out, r.expiry_ms);
    return JOURNAL_BRIDGE_QUEUED;
}

uint16_t journal_encode(std::string &out, const journal_bridge_done &r) {
    journal_put_bytes(out, r.bridge);
    journal_put_varint(out, r.seq);
    return JOURNAL_BRIDGE_DONE;
}

uint16_t journal_encode(std::string &out, const journal_bridge_cut &r) {
    journal_put_bytes(out, r.bridge);
    journal_put_varint(out, r.count);
    return JOURNAL_BRIDGE_CUT;
}

// ---- decoders --------------------------------------------------------------

bool journal_decode(std::span<const uint8_t> in, journal_retained_set *r) {
    // The pattern of all the decoders: fields are filled as they are read and the verdict comes at
    // the end, so after a false return *r may be partly filled and must not be used.
    journal_reader d = reader_of(in);
    r->topic = get_text(d, 1, JOURNAL_TOPIC_MAX);
    r->qos = journal_get_u8(d, 2);
    r->updated_ms = journal_get_i64(d);
    r->expiry_ms = journal_get_i64(d);
    r->props = journal_get_bytes(d, JOURNAL_PROPS_MAX);
    // A payload inside a record is always shorter than this limit; the bound that bites is the
    // number of bytes left, checked in journal_get_bytes.
    r->payload = journal_get_bytes(d, JOURNAL_RECORD_MAX);
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_retained_delete *r) {
    journal_reader d = reader_of(in);
    r->topic = get_text(d, 1, JOURNAL_TOPIC_MAX);
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_session_created *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
    r->protocol = journal_get_u8(d, 5);
    // The getter sets the upper bound and this line the lower, leaving 3, 4 and 5, the protocol
    // levels of MQTT 3.1, 3.1.1 and 5.0.
    if (r->protocol < 3) d.ok = false;
    r->expiry_s = static_cast<uint32_t>(journal_get_varint(d, UINT32_MAX));
    r->created_ms = journal_get_i64(d);
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_session_removed *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
    // The accepted reasons run from 1 to this constant, so a reason added with a higher value
    // needs a new bound here, or its records fail to decode.
    r->reason = journal_get_u8(d, JOURNAL_SESSION_CLEAN_START);
    if (r->reason == 0) d.ok = false;
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_sub_added *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
    r->filter = get_text(d, 1, JOURNAL_TOPIC_MAX);
    // The minimum is 0 because a subscription may have no share group; the client and the filter
    // must not be empty.
    r->share_group = get_text(d, 0, JOURNAL_TOPIC_MAX);
    r->qos = journal_get_u8(d, 2);
    // The whole byte is read first and judged by its bits afterwards. 0x2C passes (retain handling
    // 2 and both flags), 0x30 fails on retain handling 3, and 0x01 fails on the mask.
    r->opts = journal_get_u8(d);
    // Retain handling 3 is not a value MQTT 5 defines.
    if ((r->opts & ~SUB_OPTS_BITS) || ((r->opts >> 4) & 3) == 3) d.ok = false;
    r->sub_id = static_cast<uint32_t>(journal_get_varint(d, SUB_ID_MAX));
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_sub_removed *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
    r->filter = get_text(d, 1, JOURNAL_TOPIC_MAX);
    r->share_group = get_text(d, 0, JOURNAL_TOPIC_MAX);
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_body *r) {
    journal_reader d = reader_of(in);
    r->id = journal_get_varint(d);
    // Body id 0 is kept free to mean no body: a delivery record may carry it when it names its
    // message by packet identifier.
    if (r->id == 0) d.ok = false;
    r->topic = get_text(d, 1, JOURNAL_TOPIC_MAX);
    r->qos = journal_get_u8(d, 2);
    r->retain = journal_get_u8(d, 1) != 0;
    r->expiry_ms = journal_get_i64(d);
    r->props = journal_get_bytes(d, JOURNAL_PROPS_MAX);
    r->payload = journal_get_bytes(d, JOURNAL_RECORD_MAX);
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_msg_queued *r) {
    journal_reader d = reader_of(in);
    // The targets are appended below, so a struct that is used again would otherwise keep those of
    // the previous record.
    r->targets.clear();
    r->body_id = journal_get_varint(d);
    if (r->body_id == 0) d.ok = false;
    // Each target takes at least three bytes, so the count is checked
    // against what is left before anything is reserved.
    uint64_t n = journal_get_varint(d, JOURNAL_TARGETS_MAX);
    // With 7 bytes left at most 2 targets can follow, so a count of 3 is refused at once. This
    // ties the memory reserved to the size of the record and not to a number read from it.
    if (!d.ok || n == 0 || n > (in.size() - d.pos) / 3) return false;
    r->targets.reserve(n);
    // The loop stops after the first bad target, which has already been added by then. The final
    // check returns false in that case, and the list is to be discarded.
    for (uint64_t i = 0; i < n && d.ok; i++) {
        journal_target t;
        t.client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
        // Zero is accepted here, since a PACKET_ID record can give a queued message its identifier
        // later.
        t.packet_id = get_u16(d, 0);
        t.qos = journal_get_u8(d, 2);
        r->targets.push_back(t);
    }
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_delivery *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
    r->packet_id = get_u16(d, 0);
    r->body_id = journal_get_varint(d);
    // Serves ACKED and DROPPED records alike. The record type is not known here, so reason 0 is
    // accepted for both.
    r->reason = journal_get_u8(d, JOURNAL_DROP_REFUSED);
    // Either identifier may be zero on its own, because the other still names the message.
    if (r->packet_id == 0 && r->body_id == 0) d.ok = false; // names no message
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_qos2 *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 1, JOURNAL_CLIENT_ID_MAX);
    // MQTT does not allow packet identifier 0, and a QoS 2 exchange has no other key in this
    // record, so 0 is refused here.
    r->packet_id = get_u16(d, 1);
    r->step = journal_get_u8(d, JOURNAL_QOS2_OUT_COMPLETE);
    if (r->step == 0) d.ok = false;
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_packet_id *r) {
    journal_reader d = reader_of(in);
    r->client_id = get_text(d, 0, JOURNAL_CLIENT_ID_MAX);
    r->next = get_u16(d, 1);
    // Cleared first, so a broker-wide record leaves definite zeros; journal_describe tells the two
    // kinds apart by packet_id.
    r->packet_id = 0;
    r->body_id = 0;
    // A client id that failed to decode is empty too and skips this branch, but ok is already
    // false, so the record is still refused.
    if (!r->client_id.empty()) { // a session's record: an identifier given
        r->packet_id = get_u16(d, 1);
        r->body_id = journal_get_varint(d);
    }
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_bridge_queued *r) {
    journal_reader d = reader_of(in);
    r->bridge = get_text(d, 1, BRIDGE_NAME_MAX);
    r->seq = journal_get_varint(d);
    if (r->seq == 0) d.ok = false; // numbers start at 1
    r->topic = get_text(d, 1, JOURNAL_TOPIC_MAX);
    r->qos = journal_get_u8(d, 2);
    r->retain = journal_get_u8(d, 1) != 0;
    r->props = journal_get_bytes(d, JOURNAL_PROPS_MAX);
    r->payload = journal_get_bytes(d, JOURNAL_RECORD_MAX);
    r->expiry_ms = journal_get_i64(d);
    // The signed reader lets any value through, so the sign is tested here. The BODY and
    // RETAINED_SET decoders set no such limit on their expiry.
    if (r->expiry_ms < 0) d.ok = false;
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_bridge_done *r) {
    journal_reader d = reader_of(in);
    r->bridge = get_text(d, 1, BRIDGE_NAME_MAX);
    r->seq = journal_get_varint(d);
    if (r->seq == 0) d.ok = false;
    return journal_reader_done(d);
}

bool journal_decode(std::span<const uint8_t> in, journal_bridge_cut *r) {
    journal_reader d = reader_of(in);
    r->bridge = get_text(d, 1, BRIDGE_NAME_MAX);
    // Zero is a valid count here, unlike the sequence numbers of the other two bridge records.
    r->count = journal_get_varint(d, JOURNAL_BRIDGE_QUEUE_MAX);
    return journal_reader_done(d);
}

// ---- description -----------------------------------------------------------

namespace {

// At most 64 bytes of a field, bytes outside printable ASCII as \xNN.
std::string shown(std::string_view s) {
    std::string o = "\"";
    // The limit counts bytes of the input, not of the output: 64 escaped bytes give 256
    // characters. A cut through a multi-byte UTF-8 character does no harm, as its bytes are shown
    // in hex anyway.
    for (size_t i = 0; i < s.size() && i < 64; i++) {
        // Where char is signed, a byte from 0x80 up would be negative and print as eight hex
        // digits with a run of f in front.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Quotes and backslashes are escaped as well, so a quote inside the field cannot be taken
        // for its end: a"b is shown as "a\x22b".
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            o += static_cast<char>(c);
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        }
    }
    if (s.size() > 64) o += "...";
    return o + "\"";
}

std::string num(uint64_t v) {
    return std::to_string(v);
}

} // namespace

bool journal_describe(uint16_t type, std::span<const uint8_t> in, std::string *t) {
    // Each case runs the full decoder before it writes, so false means an unknown type or a
    // payload the decoder refuses, and *t is then unchanged. The text is a selection of the fields
    // and can include the start of a message payload.
    switch (type) {
    case JOURNAL_RETAINED_SET: {
        journal_retained_set r;
        if (!journal_decode(in, &r)) return false;
        *t = "retained set " + shown(r.topic) + " qos " + num(r.qos) + " " + shown(r.payload);
        return true;
    }
    case JOURNAL_RETAINED_DELETE: {
        journal_retained_delete r;
        if (!journal_decode(in, &r)) return false;
        *t = "retained delete " + shown(r.topic);
        return true;
    }
    case JOURNAL_SESSION_CREATED: {
        journal_session_created r;
        if (!journal_decode(in, &r)) return false;
        *t = "session created " + shown(r.client_id) + " expiry " + num(r.expiry_s);
        return true;
    }
    case JOURNAL_SESSION_REMOVED: {
        journal_session_removed r;
        if (!journal_decode(in, &r)) return false;
        *t = "session removed " + shown(r.client_id) + " reason " + num(r.reason);
        return true;
    }
    case JOURNAL_SUB_ADDED: {
        journal_sub_added r;
        if (!journal_decode(in, &r)) return false;
        *t = "subscription added " + shown(r.client_id) + " " + shown(r.filter) + " qos " +
             num(r.qos);
        return true;
    }
    case JOURNAL_SUB_REMOVED: {
        journal_sub_removed r;
        if (!journal_decode(in, &r)) return false;
        *t = "subscription removed " + shown(r.client_id) + " " + shown(r.filter);
        return true;
    }
    case JOURNAL_BODY: {
        journal_body r;
        if (!journal_decode(in, &r)) return false;
        *t = "body " + num(r.id) + " " + shown(r.topic) + " " + shown(r.payload);
        return true;
    }
    case JOURNAL_MSG_QUEUED: {
        journal_msg_queued r;
        if (!journal_decode(in, &r)) return false;
        *t = "queued body " + num(r.body_id) + " for " + num(r.targets.size()) + " session(s)";
        return true;
    }
    case JOURNAL_DELIVERY_ACKED:
    // Both types share a decoder and a struct, so only the type can tell which word to print. The
    // body id is left out: a record that names its message by body alone reads "packet 0".
    case JOURNAL_DELIVERY_DROPPED: {
        journal_delivery r;
        if (!journal_decode(in, &r)) return false;
        *t = std::string(type == JOURNAL_DELIVERY_ACKED ? "acked " : "dropped ") +
             shown(r.client_id) + " packet " + num(r.packet_id);
        return true;
    }
    case JOURNAL_QOS2_STATE: {
        journal_qos2 r;
        if (!journal_decode(in, &r)) return false;
        *t = "qos2 " + shown(r.client_id) + " packet " + num(r.packet_id) + " step " + num(r.step);
        return true;
    }
    case JOURNAL_PACKET_ID: {
        journal_packet_id r;
        if (!journal_decode(in, &r)) return false;
        *t = "packet id " + shown(r.client_id) + " next " + num(r.next);
        // A session's record has an identifier of at least 1, so this part is missing only for a
        // broker-wide record.
        if (r.packet_id) *t += " given " + num(r.packet_id);
        return true;
    }
    case JOURNAL_BRIDGE_QUEUED: {
        journal_bridge_queued r;
        if (!journal_decode(in, &r)) return false;
        *t = "bridge " + shown(r.bridge) + " queued " + num(r.seq) + " " + shown(r.topic);
        return true;
    }
    case JOURNAL_BRIDGE_DONE: {
        journal_bridge_done r;
        if (!journal_decode(in, &r)) return false;
        *t = "bridge " + shown(r.bridge) + " done " + num(r.seq);
        return true;
    }
    case JOURNAL_BRIDGE_CUT: {
        journal_bridge_cut r;
        if (!journal_decode(in, &r)) return false;
        *t = "bridge " + shown(r.bridge) + " checkpoint of " + num(r.count) + " message(s)";
        return true;
    }
    }
    // Reached only by a type without a case above. A new record type needs a case here as well as
    // its encoder and decoder.
    return false;
}
