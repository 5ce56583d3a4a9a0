// The properties of a PUBLISH a bridge receives over MQTT 5: which travel on
// with the message (wire bytes, in the order received), the expiry taken
// apart, and the blocks that make the bridge drop the link.
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "core/core.h"
#include "protocol/codec/wire.h"
#include "protocol/routing/routing.h"
#include "test_support.h"

using namespace ct;

namespace {

// Builds one property as its identifier byte followed by a length-prefixed string, so "a" becomes
// the identifier, 00 01, 61.
bytes prop_str(uint8_t id, const std::string &s) {
    return concat({{id}, mqtt_str(s)});
}
// A user property carries two strings, and unlike the other properties built here it may appear
// more than once in a block.
bytes prop_pair(const std::string &k, const std::string &v) {
    return concat({{WIRE_P_USER_PROPERTY}, mqtt_str(k), mqtt_str(v)});
}

} // namespace

TEST(BridgeProps, ForwardableOnesKeepTheirOrderAndTheExpiryTravelsApart) {
    const bytes pfi = hex("01 01");
    const bytes u1 = prop_pair("b", "2"), u2 = prop_pair("a", "1"), u3 = prop_pair("b", "3");
    const bytes ct = prop_str(WIRE_P_CONTENT_TYPE, "text/plain");
    const bytes rt = prop_str(WIRE_P_RESPONSE_TOPIC, "reply/here");
    // Binary data behind a two-byte length: the three bytes 00 FF 01 would not pass as MQTT text,
    // so they must travel on unchecked.
    const bytes cd = concat({{WIRE_P_CORRELATION_DATA}, hex("00 03 00 FF 01")});
    const bytes expiry = hex("02 00 00 0E 10"); // 3600 s
    const bytes sub_id = hex("0B 05");          // the remote's subscription: not carried on
    // The two properties that are left out sit between ones that are kept, so the forwarded bytes
    // have to be joined from three separate runs: u1 pfi, u2 ct, and rt cd u3.
    const bytes block = concat({u1, pfi, expiry, u2, ct, sub_id, rt, cd, u3});
    std::vector<uint8_t> buf;
    msg_props out;
    ASSERT_EQ(nullptr, bridge_publish_props(block, buf, &out));
    // u1 and u3 share the name "b" with u2 between them, so sorting or merging by name would fail
    // here.
    EXPECT_EQ(concat({u1, pfi, u2, ct, rt, cd, u3}), bytes(out.fwd.begin(), out.fwd.end()));
    EXPECT_TRUE(out.has_expiry);
    EXPECT_EQ(3600u, out.expiry_s);

    // The buffer is reused: the next message carries only its own.
    ASSERT_EQ(nullptr, bridge_publish_props(u2, buf, &out));
    EXPECT_EQ(u2, bytes(out.fwd.begin(), out.fwd.end()));
    // The same out held an expiry after the first call, so this shows that each call clears the
    // flag.
    EXPECT_FALSE(out.has_expiry);
    // An empty block is valid and yields nothing to forward.
    ASSERT_EQ(nullptr, bridge_publish_props({}, buf, &out));
    EXPECT_TRUE(out.fwd.empty());
    EXPECT_FALSE(out.has_expiry);
}

TEST(BridgeProps, BlocksTheLinkRefuses) {
    // Each block is refused for its own reason. In the string past the block, the length says 9
    // but only two bytes follow; in C3 28, the first byte opens a two-byte sequence that 28 cannot
    // continue.
    struct Case {
        const char *what;
        bytes block;
    } cases[] = {
        {"topic alias never allowed", hex("23 00 01")},
        {"payload format given twice", hex("01 00 01 01")},
        {"content type given twice",
         concat({prop_str(WIRE_P_CONTENT_TYPE, "a"), prop_str(WIRE_P_CONTENT_TYPE, "b")})},
        {"expiry given twice", hex("02 00 00 00 01 02 00 00 00 02")},
        {"payload format 2", hex("01 02")},
        {"response topic with #", prop_str(WIRE_P_RESPONSE_TOPIC, "a/#")},
        {"response topic with +", prop_str(WIRE_P_RESPONSE_TOPIC, "a/+/b")},
        {"empty response topic", prop_str(WIRE_P_RESPONSE_TOPIC, "")},
        {"content type not UTF-8", concat({{WIRE_P_CONTENT_TYPE}, hex("00 02 C3 28")})},
        {"user property name with U+0000",
         concat({{WIRE_P_USER_PROPERTY}, hex("00 01 00"), mqtt_str("v")})},
        {"user property value not UTF-8",
         concat({{WIRE_P_USER_PROPERTY}, mqtt_str("k"), hex("00 01 FF")})},
        {"a CONNECT property", hex("11 00 00 00 0A")},
        {"an unknown identifier", hex("7F 00")},
        {"a string past the block", concat({{WIRE_P_CONTENT_TYPE}, hex("00 09 61 62")})},
        {"a cut expiry", hex("02 00 00")},
    };
    for (const Case &c : cases) {
        // Fresh for each case, so nothing left by an earlier block can affect the result.
        std::vector<uint8_t> buf;
        msg_props out;
        // A non-null return means refusal; EXPECT lets the remaining cases run after a failure.
        EXPECT_NE(nullptr, bridge_publish_props(c.block, buf, &out)) << c.what;
    }
}
