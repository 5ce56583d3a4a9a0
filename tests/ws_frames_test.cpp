// Tests of the WebSocket frame reader on a live broker: masking, control
// frames, fragmentation, size bounds, compressed messages and bad input.
#include <random>
#include <string>
#include <vector>

#include "cove.h"
#include "ws_test_support.h"

using ct::bytes;

namespace {

const bytes kConnack = ct::hex("20 02 00 00");
const bytes kPingreq = ct::hex("C0 00");
const bytes kPingrespFrame = ct::hex("82 02 D0 00");

class WsFrames : public ct::BrokerFixture {
  protected:
    void SetUp() override {
        ct::BrokerFixture::SetUp();
        ASSERT_EQ(0, start(1)) << mqtt_last_error();
    }
    // An upgraded connection that has sent CONNECT and got its CONNACK.
    void open(ct::WsClient &w, bool deflate, const std::string &id = "w") {
        ASSERT_TRUE(w.upgrade(ws_port, deflate)) << w.answer;
        ASSERT_TRUE(w.send_mqtt(ct::connect_packet(id), deflate));
        ASSERT_EQ(kConnack, w.recv_mqtt());
    }
    void expect_serving() {
        ct::TestClient tcp(port);
        EXPECT_TRUE(tcp.handshake("still-serving"));
        ct::WsClient w;
        ASSERT_NO_FATAL_FAILURE(open(w, true, "still-serving-ws"));
    }
};

// The CONNECT that a proxying client sends as nine compressed messages which
// share one deflate context, each without its 00 00 FF FF tail.
TEST_F(WsFrames, NineSegmentConnectSharesOneContext) {
    const std::vector<bytes> segs = {
        ct::hex("12 00 00"),
        ct::hex("92 00 00"),
        ct::hex("62 60 01 00"),
        ct::hex("F2 0D 0C 09 01 00"),
        ct::hex("62 01 00"),
        ct::hex("62 02 00"),
        ct::hex("62 B0 01 00"),
        ct::hex("62 E0 01 00"),
        ct::hex("CA 2D 2C 29 C9 2A D6 2D 28 CA AF A8 04 00"),
    };
    ct::WsClient w;
    ASSERT_TRUE(w.upgrade(ws_port, true));
    bytes all;
    for (auto &s : segs)
        all = ct::concat({all, ct::ws_frame(0xC2, s)});
    ASSERT_TRUE(w.send(all));
    ct::ws_rx_frame f;
    ASSERT_TRUE(w.recv_frame(f));
    EXPECT_EQ(0xC2, f.b0);
    EXPECT_FALSE(f.masked);
    bytes plain;
    ASSERT_TRUE(w.inflater.inflate_msg(f.payload, plain));
    EXPECT_EQ(kConnack, plain);
}

TEST_F(WsFrames, CompressedMessagesKeepContext) {
    ct::WsClient w;
    ASSERT_TRUE(w.upgrade(ws_port, true));
    bytes conn = ct::connect_packet("ctx");
    // One packet over three messages, then two packets in one message.
    bytes a(conn.begin(), conn.begin() + 3), b(conn.begin() + 3, conn.begin() + 9),
        c(conn.begin() + 9, conn.end());
    for (auto &part : {a, b, c})
        ASSERT_TRUE(w.send_mqtt(part, true));
    EXPECT_EQ(kConnack, w.recv_mqtt());
    ASSERT_TRUE(w.send_mqtt(ct::concat({kPingreq, kPingreq}), true));
    EXPECT_EQ(ct::hex("D0 00"), w.recv_mqtt());
    EXPECT_EQ(ct::hex("D0 00"), w.recv_mqtt());
    // A long compressible message whose packets straddle the 4096-byte steps of the stream buffer.
    bytes many;
    for (int i = 0; i < 3000; i++)
        many.insert(many.end(), kPingreq.begin(), kPingreq.end());
    ASSERT_TRUE(w.send_mqtt(many, true));
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(ct::hex("D0 00"), w.recv_mqtt()) << i;
}

TEST_F(WsFrames, CompressedMessageInFragmentsWithPing) {
    ct::WsClient w;
    ASSERT_TRUE(w.upgrade(ws_port, true));
    bytes z = w.deflater.compress(ct::connect_packet("frag-z"));
    ASSERT_GT(z.size(), 4u);
    size_t m = z.size() / 2;
    bytes p1(z.begin(), z.begin() + 2), p2(z.begin() + 2, z.begin() + m),
        p3(z.begin() + m, z.end());
    ASSERT_TRUE(
        w.send(ct::concat({ct::ws_frame(0x42, p1), ct::ws_frame(0x00, p2),
                           ct::ws_frame(0x89, ct::str_bytes("hi")), ct::ws_frame(0x80, p3)})));
    EXPECT_TRUE(w.expect_hex("8A 02 68 69"));
    EXPECT_EQ(kConnack, w.recv_mqtt());
}

TEST_F(WsFrames, PingAnsweredWithItsPayload) {
    ct::WsClient w;
    ASSERT_NO_FATAL_FAILURE(open(w, false));
    for (size_t n : {0, 1, 7, 125}) {
        bytes payload(n);
        for (size_t i = 0; i < n; i++)
            payload[i] = (uint8_t)(i * 31 + 5);
        ASSERT_TRUE(w.send_frame(0x89, payload));
        EXPECT_TRUE(w.expect(ct::concat({{0x8A, (uint8_t)n}, payload}))) << n;
    }
    // Too long a ping, a pong and the reserved control opcodes: dropped without answer.
    bytes drops = ct::ws_frame(0x89, bytes(126, 'p'));
    for (uint8_t op : {0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F})
        drops = ct::concat({drops, ct::ws_frame(op, ct::str_bytes("x"))});
    ASSERT_TRUE(w.send(ct::concat({drops, ct::ws_frame(0x82, kPingreq)})));
    EXPECT_TRUE(w.expect(kPingrespFrame));
    EXPECT_TRUE(w.expect_silence(50));
}

TEST_F(WsFrames, PingBetweenFragments) {
    ct::WsClient w;
    ASSERT_TRUE(w.upgrade(ws_port, false));
    bytes conn = ct::connect_packet("frag");
    bytes a(conn.begin(), conn.begin() + 5), b(conn.begin() + 5, conn.begin() + 11),
        c(conn.begin() + 11, conn.end());
    ASSERT_TRUE(
        w.send(ct::concat({ct::ws_frame(0x02, a), ct::ws_frame(0x89, ct::str_bytes("p1")),
                           ct::ws_frame(0x00, b), ct::ws_frame(0x89, {}), ct::ws_frame(0x80, c)})));
    EXPECT_TRUE(w.expect_hex("8A 02 70 31 8A 00"));
    EXPECT_TRUE(w.expect(ct::concat({ct::hex("82 04"), kConnack})));
}

TEST_F(WsFrames, UnmaskedFrameGetsClose1002) {
    ct::WsClient w;
    ASSERT_TRUE(w.upgrade(ws_port, false));
    ASSERT_TRUE(w.send(ct::ws_frame(0x82, ct::connect_packet("nomask"), false)));
    EXPECT_TRUE(w.expect_hex("88 02 03 EA"));
    EXPECT_TRUE(w.expect_closed());
    expect_serving();
}

TEST_F(WsFrames, IncompleteHeadersWait) {
    ct::WsClient w;
    ASSERT_NO_FATAL_FAILURE(open(w, false));
    // A PINGREQ in the 16-bit length form, and one in the 7-bit form.
    bytes f16 = ct::ws_frame(0x82, kPingreq, true, 126);
    ASSERT_EQ(10u, f16.size());
    ASSERT_TRUE(w.send(bytes(f16.begin(), f16.begin() + 1)));
    EXPECT_TRUE(w.expect_silence(60));
    ASSERT_TRUE(w.send(bytes(f16.begin() + 1, f16.begin() + 3))); // 3 of the 4 header bytes
    EXPECT_TRUE(w.expect_silence(60));
    ASSERT_TRUE(w.send(bytes(f16.begin() + 3, f16.end())));
    EXPECT_TRUE(w.expect(kPingrespFrame));
    bytes f7 = ct::ws_frame(0x82, kPingreq);
    ASSERT_TRUE(w.send(bytes(f7.begin(), f7.begin() + 1)));
    EXPECT_TRUE(w.expect_silence(60));
    ASSERT_TRUE(w.send(bytes(f7.begin() + 1, f7.end() - 1))); // all but the last payload byte
    EXPECT_TRUE(w.expect_silence(60));
    ASSERT_TRUE(w.send(bytes(f7.end() - 1, f7.end())));
    EXPECT_TRUE(w.expect(kPingrespFrame));
}

TEST_F(WsFrames, TextAndLongFormFramesCarryMqtt) {
    ct::WsClient w;
    ASSERT_NO_FATAL_FAILURE(open(w, false));
    ASSERT_TRUE(
        w.send(ct::concat({ct::ws_frame(0x81, kPingreq), ct::ws_frame(0x82, kPingreq, true, 127),
                           ct::ws_frame(0x83, kPingreq)})));
    EXPECT_TRUE(w.expect(ct::concat({kPingrespFrame, kPingrespFrame, kPingrespFrame})));
}

// Packets need not line up with messages: the MQTT stream is continuous.
TEST_F(WsFrames, PacketsSpanMessages) {
    ct::WsClient w;
    ASSERT_TRUE(w.upgrade(ws_port, false));
    bytes conn = ct::connect_packet("span");
    bytes tail = ct::concat({bytes(conn.begin() + 7, conn.end()), kPingreq, {0xC0}});
    ASSERT_TRUE(w.send_frame(0x82, bytes(conn.begin(), conn.begin() + 7)));
    EXPECT_TRUE(w.expect_silence(50));
    ASSERT_TRUE(w.send_frame(0x82, tail));
    EXPECT_TRUE(w.expect(ct::concat({ct::hex("82 04"), kConnack, kPingrespFrame})));
    EXPECT_TRUE(w.expect_silence(50));
    ASSERT_TRUE(w.send_frame(0x82, {0x00}));
    EXPECT_TRUE(w.expect(kPingrespFrame));
}

// Frames that end the connection without a close frame.
TEST_F(WsFrames, ProtocolErrorsClose) {
    ct::ws_deflater z;
    bytes zping = z.compress(kPingreq);
    struct {
        const char *what;
        bool deflate;
        bytes frames;
    } cases[] = {
        {"RSV1 without negotiation", false, ct::ws_frame(0xC2, zping)},
        {"RSV2", false, ct::ws_frame(0xA2, kPingreq)},
        {"RSV3", false, ct::ws_frame(0x92, kPingreq)},
        {"RSV1 on a continuation", true,
         ct::concat({ct::ws_frame(0x02, {0xC0}), ct::ws_frame(0xC0, {0x00})})},
        {"RSV1 on a ping", true, ct::ws_frame(0xC9, {})},
        {"fragmented ping", false, ct::ws_frame(0x09, {})},
        {"continuation without a message", false, ct::ws_frame(0x80, kPingreq)},
        {"compressed message while one is unfinished", true,
         ct::concat({ct::ws_frame(0x42, zping), ct::ws_frame(0xC2, zping)})},
        {"compressed message while a plain one is unfinished", true,
         ct::concat({ct::ws_frame(0x02, {0xC0}), ct::ws_frame(0xC2, zping)})},
        {"length beyond 64 bits", false, ct::hex("82 FF FF FF FF FF FF FF FF FF 11 22 33 44")},
        {"close", false, ct::ws_frame(0x88, ct::hex("03 E8"))},
    };
    for (auto &c : cases) {
        ct::WsClient w;
        ASSERT_NO_FATAL_FAILURE(open(w, c.deflate, "err"));
        ASSERT_TRUE(w.send(c.frames));
        EXPECT_TRUE(w.recv_some(300).empty()) << c.what; // no close frame, no answer
        EXPECT_TRUE(w.expect_closed()) << c.what;
    }
    expect_serving();
}

// A new data frame abandons an unfinished uncompressed message; bytes already
// inflated from an unfinished compressed one stay in the MQTT stream.
TEST_F(WsFrames, AbandonedFragments) {
    ct::WsClient w;
    ASSERT_NO_FATAL_FAILURE(open(w, false));
    ASSERT_TRUE(w.send(ct::concat({ct::ws_frame(0x02, ct::hex("30 FF")), ct::ws_frame(0x00, {0x01}),
                                   ct::ws_frame(0x82, kPingreq)})));
    EXPECT_TRUE(w.expect(kPingrespFrame));
    EXPECT_TRUE(w.expect_silence(50));

    ct::WsClient wz;
    ASSERT_NO_FATAL_FAILURE(open(wz, true, "wz"));
    ASSERT_TRUE(wz.send(ct::concat(
        {ct::ws_frame(0x42, wz.deflater.compress(kPingreq)), ct::ws_frame(0x82, kPingreq)})));
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(ct::hex("D0 00"), wz.recv_mqtt()) << i;
}

// The MQTT content of one message of n bytes: an ignored packet with the
// largest Remaining Length, then PINGREQs (and a 3-byte ignored PUBREL to
// make an odd size), so that whatever arrives can be counted in PINGRESPs.
bytes big_message(size_t n, int *pings) {
    bytes m = ct::hex("20 80 80 40");
    m.resize(4 + 1048576, 0);
    size_t rest = n - m.size();
    if (rest % 2) {
        m = ct::concat({m, ct::hex("62 01 00")});
        rest -= 3;
    }
    *pings = (int)(rest / 2);
    for (size_t i = 0; i < rest / 2; i++)
        m.insert(m.end(), kPingreq.begin(), kPingreq.end());
    return m;
}

bytes fragments(const bytes &msg, size_t piece) {
    bytes out;
    for (size_t at = 0; at < msg.size(); at += piece) {
        size_t n = std::min(piece, msg.size() - at);
        uint8_t b0 = (at == 0 ? 0x02 : 0x00) | (at + n == msg.size() ? 0x80 : 0x00);
        bytes f = ct::ws_frame(b0, bytes(msg.begin() + at, msg.begin() + at + n));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

TEST_F(WsFrames, MessageSizeBounds) {
    struct {
        const char *what;
        size_t size;
        bool single_frame;
        bool fits;
    } cases[] = {
        {"fragmented, at the bound", 1052672, false, true},
        {"fragmented, one byte over", 1052673, false, false},
        {"one frame filling the receive buffer", 1052672 - 14, true, true},
        {"one frame one byte too large", 1052672 - 13, true, false},
    };
    for (auto &c : cases) {
        int pings = 0;
        bytes msg = big_message(c.size, &pings);
        ASSERT_EQ(c.size, msg.size());
        ct::WsClient w;
        ASSERT_NO_FATAL_FAILURE(open(w, false, "big"));
        ASSERT_TRUE(
            w.send(c.single_frame ? ct::ws_frame(0x82, msg, true, 127) : fragments(msg, 65536)))
            << c.what;
        if (c.fits) {
            bytes got;
            ASSERT_TRUE(w.recv_exact(4 * (size_t)pings, got, 10000)) << c.what;
            bytes want;
            for (int i = 0; i < pings; i++)
                want.insert(want.end(), kPingrespFrame.begin(), kPingrespFrame.end());
            EXPECT_EQ(want, got) << c.what;
            EXPECT_TRUE(w.expect_silence(50)) << c.what;
        } else {
            EXPECT_TRUE(w.expect_closed(10000)) << c.what;
        }
    }
    expect_serving();
}

TEST_F(WsFrames, CorruptDeflateDataCloses) {
    ct::WsClient w;
    ASSERT_NO_FATAL_FAILURE(open(w, true));
    // Block type 3 does not exist in deflate.
    ASSERT_TRUE(w.send_frame(0xC2, ct::hex("FF FF FF FF")));
    EXPECT_TRUE(w.expect_closed());
    EXPECT_STREQ("WS permessage-deflate inflate error", mqtt_last_error());
    expect_serving();
}

// Seeded random bytes after the upgrade, compressed or not: only that
// connection may suffer, the broker keeps serving (run in the sanitizer build too).
TEST_F(WsFrames, RandomBytesAfterUpgrade) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 40; round++) {
        bool deflate = round % 2;
        ct::WsClient w;
        ASSERT_TRUE(w.upgrade(ws_port, deflate));
        bytes junk(1 + rng() % 3000);
        for (auto &b : junk)
            b = (uint8_t)rng();
        if (round % 4 >= 2) {
            // Well-formed masked frames with random payloads reach the inflater and the engine.
            junk =
                ct::concat({ct::ws_frame(deflate ? 0xC2 : 0x82, junk), ct::ws_frame(0x82, junk)});
        }
        ASSERT_TRUE(w.send(junk));
        w.recv_some(20);
        w.close();
    }
    expect_serving();
}

} // namespace
