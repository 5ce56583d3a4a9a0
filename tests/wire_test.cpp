// The MQTT field reader and writer: bounds on every read, the Variable Byte
// Integer edges, the property-block rule, property iteration by identifier
// type, and writer round trips.
#include <string>
#include <vector>

#include "protocol/codec/wire.h"
#include "test_support.h"

using namespace ct;

// The seven bytes are exactly 1 + 2 + 4, so three reads in a row use them up, and each wider value
// comes out with its high byte first: 02 03 reads as 0x0203.
TEST(Wire, FixedReadsCheckTheirBoundsAndStayPutWhenShort) {
    bytes b = hex("01 02 03 04 05 06 07");
    wire_reader r = wire_reader_of(b);
    EXPECT_EQ(0x01, wire_u8(r));
    EXPECT_EQ(0x0203, wire_u16(r));
    EXPECT_EQ(0x04050607u, wire_u32(r));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(0u, wire_left(r));
    // kind picks the read and is also the view's length: no bytes for the u8, one for the u16, two
    // for the u32. A short read has to return 0, clear ok and consume nothing, even when some of
    // its bytes are there.
    for (int kind = 0; kind < 3; kind++) {
        wire_reader s = wire_reader_of(std::span<const uint8_t>(b.data(), kind + 0u));
        uint32_t v = kind == 0 ? wire_u8(s) : kind == 1 ? wire_u16(s) : wire_u32(s);
        EXPECT_EQ(0u, v);
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(0u, s.pos);
    }
}

TEST(Wire, VariableByteIntegers) {
    struct Case {
        const char *hex;
        // The code wire_decode_varint returns: 0 for a value, -1 when the input ends while a
        // further byte is still due, -2 when the fourth byte still asks for another. value and
        // used are compared only for 0. Groups of seven bits come lowest first, so 80 01 is 0 + 1
        // * 128 = 128.
        int result;
        uint32_t value;
        size_t used;
    } cases[] = {
        {"00", 0, 0, 1},
        {"7F", 0, 127, 1},
        {"80 01", 0, 128, 2},
        {"FF 7F", 0, 16383, 2},
        {"80 80 01", 0, 16384, 3},
        {"FF FF FF 7F", 0, 268435455, 4},
        {"FF FF FF FF 01", -2, 0, 0},
        {"80", -1, 0, 0},
        {"", -1, 0, 0},
        {"80 80 80", -1, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.hex);
        bytes b = hex(c.hex);
        uint32_t v = 0;
        size_t used = 0;
        ASSERT_EQ(c.result, wire_decode_varint(b, &v, &used));
        if (c.result == 0) {
            EXPECT_EQ(c.value, v);
            EXPECT_EQ(c.used, used);
            // Four bytes hold the longest valid form. The value is encoded again and compared with
            // the input, so a row with result 0 must use the shortest form: a padded 80 00 would
            // come back as 00.
            uint8_t out[4];
            wire_writer w{out, sizeof out};
            wire_put_varint(w, c.value);
            EXPECT_TRUE(w.ok);
            EXPECT_EQ(b, bytes(out, out + w.len));
            EXPECT_EQ(c.used, wire_varint_size(c.value));
        }
    }
    // Eight bytes leave room to spare, so the refusal comes from the value and not from a lack of
    // space.
    uint8_t out[8];
    wire_writer w{out, sizeof out};
    wire_put_varint(w, WIRE_VARINT_MAX + 1);
    EXPECT_FALSE(w.ok);
}

// A length that fits with bytes that do not: the reader fails and steps past
// the length only; a length that does not fit leaves the position alone.
TEST(Wire, LengthPrefixedFields) {
    // Three fields: "ab" ends at offset 4, an empty one at 6, and the last announces five bytes
    // but has one, so the reader stops at 8, just past that length.
    bytes b = hex("00 02 61 62 00 00 00 05 61");
    wire_reader r = wire_reader_of(b);
    EXPECT_EQ("ab", wire_string(r));
    EXPECT_TRUE(wire_binary(r).empty());
    EXPECT_TRUE(r.ok); // an empty field is a field
    EXPECT_EQ(6u, r.pos);
    // Same empty result as the valid empty field above; only ok tells the two apart.
    EXPECT_TRUE(wire_binary(r).empty());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(8u, r.pos);
    wire_reader one = wire_reader_of(std::span<const uint8_t>(b.data(), 1));
    wire_binary(one);
    EXPECT_FALSE(one.ok);
    EXPECT_EQ(0u, one.pos);
}

TEST(Wire, PropertyBlockRule) {
    struct Case {
        const char *name;
        const char *hex;
        // Counts the length prefix as well as the block: 02 01 01 AA gives 1 + 2 = 3, with AA left
        // for whatever follows the block.
        size_t pos_after;
        size_t block_len;
    } cases[] = {
        {"empty block", "00 AA", 1, 0},
        {"block of two", "02 01 01 AA", 3, 2},
        {"two-byte length", "80 01", 2, 0}, // 128 announced, nothing there: to the end
        {"announced beyond the body", "05 01 01", 3, 2},
        {"undecodable length: absent", "80", 0, 0},
        {"five-byte length: absent", "FF FF FF FF 01", 0, 0},
        {"nothing left: absent", "", 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = hex(c.hex);
        wire_reader r = wire_reader_of(b);
        auto block = wire_properties(r);
        EXPECT_EQ(c.pos_after, r.pos);
        EXPECT_EQ(c.block_len, block.size());
        // An absent or cut block is no read error here: ok stays set, and the caller sees just an
        // empty or shorter block.
        EXPECT_TRUE(r.ok);
    }
}

// Every property identifier with a value of its type, read back in order.
TEST(Wire, EveryPropertyIdentifierIsReadByItsType) {
    // The table drives both loops: the first writes a value of each kind, the second expects the
    // same properties in the same order.
    struct Case {
        uint32_t id;
        wire_prop_kind kind;
    } ids[] = {{0x01, WIRE_PROP_BYTE},   {0x02, WIRE_PROP_U32},         {0x03, WIRE_PROP_STRING},
               {0x08, WIRE_PROP_STRING}, {0x09, WIRE_PROP_BINARY},      {0x0B, WIRE_PROP_VARINT},
               {0x11, WIRE_PROP_U32},    {0x12, WIRE_PROP_STRING},      {0x13, WIRE_PROP_U16},
               {0x15, WIRE_PROP_STRING}, {0x16, WIRE_PROP_BINARY},      {0x17, WIRE_PROP_BYTE},
               {0x18, WIRE_PROP_U32},    {0x19, WIRE_PROP_BYTE},        {0x1A, WIRE_PROP_STRING},
               {0x1C, WIRE_PROP_STRING}, {0x1F, WIRE_PROP_STRING},      {0x21, WIRE_PROP_U16},
               {0x22, WIRE_PROP_U16},    {0x23, WIRE_PROP_U16},         {0x24, WIRE_PROP_BYTE},
               {0x25, WIRE_PROP_BYTE},   {0x26, WIRE_PROP_STRING_PAIR}, {0x27, WIRE_PROP_U32},
               {0x28, WIRE_PROP_BYTE},   {0x29, WIRE_PROP_BYTE},        {0x2A, WIRE_PROP_BYTE}};
    uint8_t buf[1024];
    wire_writer w{buf, sizeof buf};
    for (auto &c : ids) {
        wire_put_varint(w, c.id);
        switch (c.kind) {
        case WIRE_PROP_BYTE:
            wire_put_u8(w, 7);
            break;
        case WIRE_PROP_U16:
            wire_put_u16(w, 0x1234);
            break;
        case WIRE_PROP_U32:
            wire_put_u32(w, 0x12345678);
            break;
        case WIRE_PROP_VARINT:
            // 300 needs two bytes, AC 02, so a reader that took only one would lose its place for
            // the properties after it.
            wire_put_varint(w, 300);
            break;
        case WIRE_PROP_STRING:
        case WIRE_PROP_BINARY:
            wire_put_binary(w, str_bytes("val"));
            break;
        case WIRE_PROP_STRING_PAIR:
            wire_put_binary(w, str_bytes("k"));
            wire_put_binary(w, str_bytes("v"));
            break;
        default:
            break;
        }
    }
    // A failed writer stays failed, so this one check covers all the writes above.
    ASSERT_TRUE(w.ok);
    // Bounded by w.len rather than the size of buf, so that the block ends right after the last
    // property.
    wire_reader block{buf, w.len};
    for (auto &c : ids) {
        SCOPED_TRACE(c.id);
        wire_property p;
        ASSERT_EQ(1, wire_next_property(block, &p));
        EXPECT_EQ(c.id, p.id);
        EXPECT_EQ(c.kind, p.kind);
        EXPECT_EQ(c.kind, wire_prop_kind_of(c.id));
        switch (c.kind) {
        case WIRE_PROP_BYTE:
            EXPECT_EQ(7u, p.value);
            break;
        case WIRE_PROP_U16:
            EXPECT_EQ(0x1234u, p.value);
            break;
        case WIRE_PROP_U32:
            EXPECT_EQ(0x12345678u, p.value);
            break;
        case WIRE_PROP_VARINT:
            EXPECT_EQ(300u, p.value);
            break;
        case WIRE_PROP_STRING_PAIR:
            EXPECT_EQ(str_bytes("k"), bytes(p.bytes.begin(), p.bytes.end()));
            EXPECT_EQ(str_bytes("v"), bytes(p.bytes2.begin(), p.bytes2.end()));
            break;
        // Strings and binary data both arrive in p.bytes; only a pair also fills p.bytes2.
        default:
            EXPECT_EQ(str_bytes("val"), bytes(p.bytes.begin(), p.bytes.end()));
            break;
        }
    }
    wire_property end;
    // The return value separates three outcomes: 1 for a property, 0 for a block that is used up,
    // -1 for a malformed one.
    EXPECT_EQ(0, wire_next_property(block, &end));
}

TEST(Wire, MalformedPropertyBlocks) {
    struct Case {
        const char *name;
        // The fault is in the first property of every row, so a single call has to report it.
        const char *hex;
    } cases[] = {
        {"unknown identifier", "04 00"},
        {"identifier 0x30", "30 00"},
        {"u16 cut short", "21 00"},
        {"u32 cut short", "02 00 00 01"},
        {"string runs past the block", "03 00 05 61 62"},
        {"pair without its value", "26 00 01 6B"},
        {"pair value cut short", "26 00 01 6B 00 02 76"},
        {"varint that never ends", "0B FF FF FF FF"},
        {"identifier that never ends", "80"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes b = hex(c.hex);
        wire_reader block = wire_reader_of(b);
        wire_property p;
        EXPECT_EQ(-1, wire_next_property(block, &p));
    }
}

// Three of the four bytes are taken when the second u16 arrives. It is refused whole, so len stays
// 3, and the later u8 is refused too although it would fit.
TEST(Wire, WriterRefusesWhatDoesNotFit) {
    uint8_t buf[4];
    wire_writer w{buf, sizeof buf};
    wire_put_u16(w, 1);
    wire_put_u8(w, 2);
    wire_put_u16(w, 3); // one byte short
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(3u, w.len);
    wire_put_u8(w, 4); // a failed writer stays failed
    EXPECT_EQ(3u, w.len);
    EXPECT_EQ(hex("00 01 02"), bytes(buf, buf + 3));
    // 65536 is one more than a two-byte length can express. The buffer could hold the 65538 bytes,
    // so the length limit alone makes this fail.
    uint8_t big[70000];
    wire_writer b{big, sizeof big};
    wire_put_binary(b, bytes(65536, 0));
    EXPECT_FALSE(b.ok);
}
