// Packet framing and routing: Remaining Length limits, the pre-CONNECT phase,
// the answers the router gives itself, and the Variable Byte Integer decoder.
#include "core/core.h"
#include "cove.h"
#include "protocol/handlers/handlers.h"
#include "test_support.h"

using namespace ct;

// Result 0 means a value was decoded, -1 that the input ended while a continuation bit was still
// set, and -2 that four bytes all carried that bit. Each byte adds its low seven bits, lowest
// group first: 80 01 gives 0 + 1 * 128 = 128, using 2 bytes.
TEST(Varlen, DecodeTable) {
    struct Case {
        const char *hex;
        size_t avail;
        int result;
        uint32_t value;
        size_t used;
    } cases[] = {
        {"7F", 1, 0, 127, 1},
        {"80 01", 2, 0, 128, 2},
        {"FF FF FF 7F", 4, 0, 268435455, 4},
        {"00", 1, 0, 0, 1},
        {"80", 1, -1, 0, 0},
        {"80 80 80 80", 4, -2, 0, 0},
        {"", 0, -1, 0, 0},
        {"80 80 80 80 01", 5, -2, 0, 0},
    };
    for (const auto &c : cases) {
        bytes b = hex(c.hex);
        // These sentinels differ from every expected value and length in the table, so a write to
        // either output on a failed decode shows up below.
        uint32_t v = 12345;
        size_t used = 99;
        EXPECT_EQ(c.result, decode_varlen(b.data(), c.avail, &v, &used)) << c.hex;
        if (c.result == 0) {
            EXPECT_EQ(c.value, v) << c.hex;
            EXPECT_EQ(c.used, used) << c.hex;
        } else {
            EXPECT_EQ(12345u, v) << "value written on failure: " << c.hex;
            EXPECT_EQ(99u, used) << c.hex;
        }
    }
}

class Framing : public BrokerFixture {};

TEST_F(Framing, PingAndPartialHeader) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    ASSERT_TRUE(c.send_hex("C0"));
    // One byte is a type without its length, so the broker has to hold it and neither answer nor
    // close.
    EXPECT_TRUE(c.expect_silence(150));
    ASSERT_TRUE(c.send_hex("00"));
    EXPECT_TRUE(c.expect_hex("D0 00"));
}

TEST_F(Framing, OversizeLengthClosesBeforeBody) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    // The length decodes to 1 * 128 * 128 * 128 = 2097152, twice the 1048576 accepted further
    // down. No body byte is sent, so the close can only come from the header.
    ASSERT_TRUE(c.send_hex("30 80 80 80 01"));
    EXPECT_TRUE(c.expect_closed());
    EXPECT_STREQ("Remaining Length exceeds MAX_PAYLOAD_LEN", mqtt_last_error());
}

TEST_F(Framing, FiveByteLengthClosesSilently) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    // The fourth length byte still has its continuation bit set, which is the -2 case of the
    // decoder. Unlike an oversize length, this close leaves the last error empty.
    ASSERT_TRUE(c.send_hex("C0 80 80 80 80"));
    EXPECT_TRUE(c.expect_closed());
    EXPECT_STREQ("", mqtt_last_error());
}

TEST_F(Framing, MaximumLengthWaitsForBodyAndIsAccepted) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    // A reserved-type packet (type 0) of exactly 1048576 bytes is consumed silently.
    bytes big = hex("00 80 80 40");
    // The 4 header bytes come on top of the body: 80 80 40 decodes to 64 * 16384 = 1048576.
    big.resize(4 + 1048576, 'x');
    ASSERT_TRUE(c.send(bytes(big.begin(), big.begin() + 1000)));
    EXPECT_TRUE(c.expect_silence(100));
    ASSERT_TRUE(c.send(bytes(big.begin() + 1000, big.end())));
    // The big packet gets no reply of its own, so the answer to this ping is what shows that
    // exactly its bytes were consumed.
    ASSERT_TRUE(c.send_hex("C0 00"));
    EXPECT_TRUE(c.expect_hex("D0 00", 5000));
}

// A maximum-size packet followed in the same write by thousands of small ones
// must never overflow the receive buffer, wherever the reads split.
TEST_F(Framing, MaximumPacketFollowedByManyPings) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    bytes burst = hex("00 80 80 40");
    burst.resize(4 + 1048576, 0x55);
    const int pings = 5000;
    for (int i = 0; i < pings; i++) {
        burst.push_back(0xC0);
        burst.push_back(0x00);
    }
    ASSERT_TRUE(c.send(burst));
    bytes want;
    for (int i = 0; i < pings; i++) {
        want.push_back(0xD0);
        want.push_back(0x00);
    }
    // Matching all 10000 reply bytes shows that no ping was lost or misread where a read ended in
    // the middle of a packet.
    EXPECT_TRUE(c.expect(want, 10000));
}

TEST_F(Framing, FirstPacketMustBeConnect) {
    // A PUBLISH, a SUBSCRIBE and a PINGREQ, each on a new connection because the one before it was
    // closed.
    for (const char *first : {"30 03 00 01 61", "82 06 00 01 00 01 61 00", "C0 00"}) {
        TestClient c(port);
        ASSERT_TRUE(c.send_hex(first));
        EXPECT_TRUE(c.expect_closed()) << first;
    }
}

TEST_F(Framing, PubrelGetsPubcomp) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    ASSERT_TRUE(c.send_hex("62 02 00 07"));
    // The identifier 7 is echoed although this client never opened a QoS 2 exchange with it.
    EXPECT_TRUE(c.expect_hex("70 02 00 07"));
    ASSERT_TRUE(c.send_hex("62 00 C0 00")); // too short: ignored, the ping still answered
    EXPECT_TRUE(c.expect_hex("D0 00"));
}

TEST_F(Framing, IgnoredTypesThenPing) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    // Types 2, 5, 7, 9, 11, 13, 0 and 15 in one write, then a ping.
    ASSERT_TRUE(c.send_hex("20 02 00 00 50 02 00 01 70 02 00 01 90 03 00 01 00 B0 02 00 01 "
                           "D0 00 00 00 F0 00 C0 00"));
    EXPECT_TRUE(c.expect_hex("D0 00"));
    // Catches a late reply to one of the ignored packets, which the single PINGRESP above would
    // not reveal.
    EXPECT_TRUE(c.expect_silence(100));
}

TEST_F(Framing, SecondConnectCloses) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    ASSERT_TRUE(c.send(connect_packet("a")));
    EXPECT_TRUE(c.expect_closed());
}

TEST_F(Framing, DisconnectIgnoresFollowingBytes) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    ASSERT_TRUE(c.send_hex("E0 00 C0 00"));
    EXPECT_TRUE(c.expect_closed());
}

TEST_F(Framing, TwoPacketsInOneWriteAndOneSplit) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("a"));
    ASSERT_TRUE(c.send_hex("C0 00 C0 00"));
    EXPECT_TRUE(c.expect_hex("D0 00 D0 00"));
    // The split falls right after the fixed header, so the length 2 is known while both identifier
    // bytes are still to come.
    ASSERT_TRUE(c.send_hex("62 02"));
    EXPECT_TRUE(c.expect_silence(100));
    ASSERT_TRUE(c.send_hex("12 34"));
    EXPECT_TRUE(c.expect_hex("70 02 12 34"));
}
