// Full MQTT mode over real sockets: the settings, the MQTT 5 CONNACK byte for
// byte, QoS 2 both ways (exactly once, resumed in order after a reconnect and
// a restart), MQTT 3.1, MQTT 5 sessions with expiry, the server's DISCONNECT
// reason codes, SUBACK codes and the checks that close a connection.
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "storage_test_support.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

// The accepting MQTT 5 CONNACK at the defaults, without Session Present:
// Receive Maximum 1024, Retain Available 1, Maximum Packet Size 1048580,
// Topic Alias Maximum 10, Wildcard 1, Subscription Identifiers 1, Shared 1.
const std::string CONNACK5_PROPS = "21 04 00 25 01 27 00 10 00 04 22 00 0A 28 01 29 01 2A 01";
std::string connack5(int present) {
    return "20 16 0" + std::to_string(present) + " 00 13 " + CONNACK5_PROPS;
}

class Full : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        BrokerFixture::SetUp();
    }
};

// An MQTT 5 CONNECT with the given property bytes.
bytes connect5(const std::string &id, bool clean, const bytes &props, int keepalive = 0) {
    bytes body = concat({mqtt_str("MQTT"), bytes{5, (uint8_t)(clean ? 0x02 : 0x00)},
                         bytes{(uint8_t)(keepalive >> 8), (uint8_t)(keepalive & 255)},
                         varlen((uint32_t)props.size()), props, mqtt_str(id)});
    return packet(0x10, body);
}
bytes expiry_prop(uint32_t s) {
    return bytes{0x11, (uint8_t)(s >> 24), (uint8_t)(s >> 16), (uint8_t)(s >> 8), (uint8_t)s};
}
bytes connect31(const std::string &id) {
    return packet(0x10, concat({mqtt_str("MQIsdp"), bytes{3, 0x02, 0, 0}, mqtt_str(id)}));
}
bytes ack(uint8_t type_flags, uint16_t pid) {
    return bytes{type_flags, 2, (uint8_t)(pid >> 8), (uint8_t)pid};
}

// A connected client: CONNECT sent and an accepting CONNACK read.
void join(TestClient &c, int port, const bytes &connect) {
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send(connect));
    bytes got = c.recv_packet();
    ASSERT_TRUE(got.size() >= 4 && got[0] == 0x20 && got[3] == 0) << to_hex(got);
}

void subscribe(TestClient &c, const std::string &filter, int qos, int level) {
    ASSERT_TRUE(c.send(subscribe_packet(1, {{filter, qos}}, level)));
    ASSERT_TRUE(c.expect_hex(level == 5 ? "90 04 00 01 00 0" + std::to_string(qos)
                                        : "90 03 00 01 0" + std::to_string(qos)));
}

int session_count() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.session_count;
}

TEST(FullSettings, OnlyWhileStoppedAndWithinRange) {
    EXPECT_EQ(-1, mqtt_set_max_packet_size(1023));
    EXPECT_EQ(-1, mqtt_set_max_packet_size(268435456));
    EXPECT_EQ(0, mqtt_set_max_packet_size(1024));
    EXPECT_EQ(0, mqtt_set_max_packet_size(268435455));
    EXPECT_EQ(-1, mqtt_set_max_keepalive(-1));
    EXPECT_EQ(-1, mqtt_set_max_keepalive(65536));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    EXPECT_EQ(-1, mqtt_set_full_mqtt(1));
    EXPECT_STREQ("mqtt_set_full_mqtt: stop the broker first", mqtt_last_error());
    EXPECT_EQ(-1, mqtt_set_max_packet_size(4096));
    EXPECT_EQ(-1, mqtt_set_max_keepalive(10));
    mqtt_broker_stop();
    EXPECT_EQ(0, mqtt_set_full_mqtt(1));
}

// Every CONNACK of full mode byte for byte (refusals by their flags and
// reason code), and MQTT 3.1.1 unchanged.
TEST_F(Full, ConnackByteForByte) {
    const bytes auth_method{0x15, 0x00, 0x04, 'S', 'C', 'R', 'A'};
    struct row {
        const char *what;
        bytes connect;
        std::string exact; // the whole answer, or empty
        int reason;        // else: an MQTT 5 refusal with this reason code
    } rows[] = {
        {"MQTT 5 accepted", connect5("c5", true, {}), connack5(0), 0},
        {"MQTT 3.1.1 unchanged", connect_packet("c4", 4, true), "20 02 00 00", 0},
        {"MQTT 3.1 accepted", connect31("c31"), "20 02 00 00", 0},
        {"MQTT 3.1 empty identifier", connect31(""), "20 02 00 02", 0},
        {"MQTT 3.1 identifier of 24 characters", connect31(std::string(24, 'x')), "20 02 00 02", 0},
        {"MQIsdp at level 4",
         packet(0x10, concat({mqtt_str("MQIsdp"), bytes{4, 2, 0, 0}, mqtt_str("x")})),
         "20 02 00 01", 0},
        {"Authentication Method", connect5("c5a", true, auth_method), "", 0x8C},
        {"Receive Maximum 0", connect5("c5r", true, {0x21, 0, 0}), "", 0x82},
        {"Session Expiry twice", connect5("c5e", true, concat({expiry_prop(1), expiry_prop(2)})),
         "", 0x82},
        {"unknown property", connect5("c5u", true, {0x7F, 0}), "", 0x81},
        {"identifier not UTF-8", connect5(std::string("\xC0\x80", 2), true, {}), "", 0x81},
        {"identifier of 128 bytes", connect5(std::string(128, 'i'), true, {}), "", 0x85},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TestClient c(port);
        ASSERT_TRUE(c.send(r.connect));
        const bytes got = c.recv_packet();
        if (!r.exact.empty()) {
            EXPECT_EQ(to_hex(hex(r.exact)), to_hex(got));
        } else {
            ASSERT_GE(got.size(), 5u) << to_hex(got);
            EXPECT_EQ(0x20, got[0]);
            EXPECT_EQ(0x00, got[2]); // no Session Present on a refusal
            EXPECT_EQ(r.reason, got[3]);
            EXPECT_EQ(got.size() - 5, got[4]); // the property block fills the packet
        }
        const bool accepted = r.exact == "20 02 00 00" || r.exact == connack5(0);
        if (!accepted) EXPECT_TRUE(c.expect_closed());
    }
    // The refusal of enhanced authentication says why.
    TestClient c(port);
    ASSERT_TRUE(c.send(connect5("c5a", true, auth_method)));
    const bytes got = c.recv_packet();
    const std::string text = "enhanced authentication is not supported";
    EXPECT_EQ(to_hex(concat({hex("20 2E 00 8C 2B 1F 00 28"), str_bytes(text)})), to_hex(got));
}

// An empty identifier is assigned one and told it; Session Present follows the session.
TEST_F(Full, AssignedIdentifierAndSessionPresent) {
    TestClient a(port);
    ASSERT_TRUE(a.send(connect5("", true, {})));
    const bytes got = a.recv_packet();
    const bytes props = hex(CONNACK5_PROPS);
    ASSERT_GT(got.size(), 5 + props.size() + 3) << to_hex(got);
    EXPECT_EQ(to_hex(hex("20")), to_hex(bytes(got.begin(), got.begin() + 1)));
    EXPECT_EQ(got.size() - 2, got[1]);
    EXPECT_EQ(got.size() - 5, got[4]);
    EXPECT_EQ(to_hex(props), to_hex(bytes(got.begin() + 5, got.begin() + 5 + (long)props.size())));
    // Then the Assigned Client Identifier, last: 12, a two-byte length, the text.
    const size_t at = 5 + props.size();
    EXPECT_EQ(0x12, got[at]);
    const std::string id(got.begin() + (long)at + 3, got.end());
    EXPECT_EQ((size_t)(got[at + 1] << 8 | got[at + 2]), id.size());
    EXPECT_EQ(0u, id.rfind("client_", 0)) << id;

    TestClient p1(port);
    join(p1, port, connect5("p", false, expiry_prop(300)));
    p1.close();
    TestClient p2(port);
    ASSERT_TRUE(p2.send(connect5("p", false, expiry_prop(300))));
    EXPECT_TRUE(p2.expect_hex(connack5(1)));
    TestClient p3(port); // Clean Start: a new session, not present
    ASSERT_TRUE(p3.send(connect5("p", true, expiry_prop(300))));
    EXPECT_TRUE(p3.expect_hex(connack5(0)));
}

TEST(FullKeepalive, ServerKeepAliveWhenLowered) {
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_max_keepalive(30));
    ASSERT_EQ(0, mqtt_set_max_packet_size(2000000));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        // Maximum Packet Size 2000004, then Server Keep Alive 30 for a client asking 60.
        const std::string props =
            "21 04 00 25 01 27 00 1E 84 84 22 00 0A 28 01 29 01 2A 01 13 00 1E";
        TestClient c(port);
        ASSERT_TRUE(c.send(connect5("k", true, {}, 60)));
        EXPECT_TRUE(c.expect_hex("20 19 00 00 16 " + props));
        TestClient d(port); // 20 seconds stands: no Server Keep Alive
        ASSERT_TRUE(d.send(connect5("k2", true, {}, 20)));
        EXPECT_TRUE(d.expect_hex(
            "20 16 00 00 13 21 04 00 25 01 27 00 1E 84 84 22 00 0A 28 01 29 01 2A 01"));
    }
    mqtt_broker_stop();
}

// Inbound QoS 2: PUBREC, delivered once although the PUBLISH comes again
// before the PUBREL, PUBCOMP on PUBREL; an unknown PUBREL gets 0x92 in MQTT 5.
TEST_F(Full, InboundQos2IsDeliveredExactlyOnce) {
    for (int level : {4, 5}) {
        SCOPED_TRACE(level);
        const std::string tag = "in" + std::to_string(level);
        TestClient sub, pub;
        join(sub, port, level == 5 ? connect5("s" + tag, true, {}) : connect_packet("s" + tag));
        subscribe(sub, tag + "/#", 2, level);
        join(pub, port, level == 5 ? connect5("p" + tag, true, {}) : connect_packet("p" + tag));
        const bytes msg = publish_packet(tag + "/x", str_bytes("once"), 2, 7, false, level);
        ASSERT_TRUE(pub.send(msg));
        EXPECT_TRUE(pub.expect(ack(0x50, 7)));
        bytes dup = msg;
        dup[0] |= 0x08;
        ASSERT_TRUE(pub.send(dup));
        EXPECT_TRUE(pub.expect(ack(0x50, 7)));
        ASSERT_TRUE(pub.send(ack(0x62, 7)));
        EXPECT_TRUE(pub.expect(ack(0x70, 7)));
        ASSERT_TRUE(pub.send(ack(0x62, 8)));
        EXPECT_TRUE(pub.expect_hex(level == 5 ? "70 03 00 08 92" : "70 02 00 08"));

        bytes got = sub.recv_packet();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(0x34, got[0]); // QoS 2, granted 2
        const uint16_t pid = (uint16_t)(got[4 + tag.size() + 2] << 8 | got[5 + tag.size() + 2]);
        ASSERT_TRUE(sub.send(ack(0x50, pid)));
        EXPECT_TRUE(sub.expect(ack(0x62, pid)));
        ASSERT_TRUE(sub.send(ack(0x70, pid)));
        EXPECT_TRUE(sub.expect_silence(300)); // the second PUBLISH was not delivered
        // A PUBREC nobody waits for: PUBREL with 0x92 in MQTT 5.
        ASSERT_TRUE(sub.send(ack(0x50, 999)));
        EXPECT_TRUE(sub.expect_hex(level == 5 ? "62 03 03 E7 92" : "62 02 03 E7"));
    }
}

// A persistent QoS 2 subscriber that drops in the middle of two exchanges gets
// the PUBREL of the first (its PUBREC came) and the second PUBLISH again with
// DUP, in that order; the inbound identifier of a persistent publisher also
// survives its reconnect.
TEST_F(Full, Qos2StateResumesAfterReconnectInOrder) {
    {
        TestClient sub;
        join(sub, port, connect_packet("keep", 4, false));
        subscribe(sub, "r/#", 2, 4);
        TestClient pub;
        join(pub, port, connect_packet("pub"));
        ASSERT_TRUE(pub.send(publish_packet("r/1", str_bytes("a"), 2, 1)));
        ASSERT_TRUE(pub.send(publish_packet("r/2", str_bytes("b"), 2, 2)));
        EXPECT_TRUE(pub.expect(concat({ack(0x50, 1), ack(0x50, 2)})));
        bytes m1 = sub.recv_packet(), m2 = sub.recv_packet();
        ASSERT_EQ(to_hex(hex("34 08 00 03 72 2F 31")), to_hex(bytes(m1.begin(), m1.begin() + 7)));
        const uint16_t id1 = (uint16_t)(m1[7] << 8 | m1[8]), id2 = (uint16_t)(m2[7] << 8 | m2[8]);
        ASSERT_TRUE(sub.send(ack(0x50, id1)));
        EXPECT_TRUE(sub.expect(ack(0x62, id1)));
        sub.close(); // no PUBCOMP for 1, no PUBREC for 2

        TestClient back;
        ASSERT_TRUE(back.connect_to(port));
        ASSERT_TRUE(back.send(connect_packet("keep", 4, false)));
        EXPECT_TRUE(back.expect_hex("20 02 01 00"));
        EXPECT_TRUE(back.expect(ack(0x62, id1)));
        bytes again = back.recv_packet();
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(0x3C, again[0]); // QoS 2 with DUP
        EXPECT_EQ(id2, (uint16_t)(again[7] << 8 | again[8]));
        EXPECT_EQ('b', again.back());
        ASSERT_TRUE(back.send(ack(0x70, id1)));
        ASSERT_TRUE(back.send(ack(0x50, id2)));
        EXPECT_TRUE(back.expect(ack(0x62, id2)));
        ASSERT_TRUE(back.send(ack(0x70, id2)));
        EXPECT_TRUE(wait_until(5000, [] {
            std::lock_guard<std::mutex> lock(s_mutex);
            session *s = session_find("keep");
            return s && s->queue_count == 0;
        }));
    }
    TestClient watcher;
    join(watcher, port, connect_packet("watch"));
    subscribe(watcher, "w/#", 2, 4);
    TestClient p1;
    join(p1, port, connect_packet("ppub", 4, false));
    ASSERT_TRUE(p1.send(publish_packet("w/1", str_bytes("x"), 2, 42)));
    EXPECT_TRUE(p1.expect(ack(0x50, 42)));
    p1.close();
    TestClient p2;
    join(p2, port, connect_packet("ppub", 4, false));
    bytes dup = publish_packet("w/1", str_bytes("x"), 2, 42);
    dup[0] |= 0x08;
    ASSERT_TRUE(p2.send(dup));
    EXPECT_TRUE(p2.expect(ack(0x50, 42)));
    ASSERT_TRUE(p2.send(ack(0x62, 42)));
    EXPECT_TRUE(p2.expect(ack(0x70, 42)));
    bytes one = watcher.recv_packet();
    ASSERT_FALSE(one.empty());
    const uint16_t wid = (uint16_t)(one[7] << 8 | one[8]);
    ASSERT_TRUE(watcher.send(ack(0x50, wid)));
    EXPECT_TRUE(watcher.expect(ack(0x62, wid)));
    EXPECT_TRUE(watcher.expect_silence(300));
}

// MQTT 5 sessions: kept for the Session Expiry Interval, none for 0, gone
// once the interval passed; a DISCONNECT may not ask for one late.
TEST_F(Full, Mqtt5SessionExpiry) {
    TestClient pub;
    join(pub, port, connect_packet("pub"));
    {
        TestClient away;
        join(away, port, connect5("away", true, expiry_prop(300)));
        subscribe(away, "e/#", 1, 5);
        TestClient brief;
        join(brief, port, connect5("brief", true, expiry_prop(1)));
        subscribe(brief, "e/#", 1, 5);
        TestClient none;
        join(none, port, connect5("none", true, {}));
        subscribe(none, "e/#", 1, 5);
    }
    ASSERT_TRUE(wait_until(5000, [] { return session_count() == 2; }));
    ASSERT_TRUE(pub.send(publish_packet("e/1", str_bytes("kept"), 1, 1)));
    EXPECT_TRUE(pub.expect(ack(0x40, 1)));
    // "brief" expires about a second after it left; "away" stays.
    EXPECT_TRUE(wait_until(8000, [] { return session_count() == 1; }));
    TestClient back;
    ASSERT_TRUE(back.connect_to(port));
    ASSERT_TRUE(back.send(connect5("away", false, expiry_prop(300))));
    EXPECT_TRUE(back.expect_hex(connack5(1)));
    bytes m = back.recv_packet();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ('t', m.back());

    TestClient late;
    join(late, port, connect5("late", true, {}));
    ASSERT_TRUE(late.send(packet(0xE0, concat({bytes{0x00, 0x05}, expiry_prop(60)}))));
    EXPECT_TRUE(late.expect_hex("E0 02 82 00"));
    EXPECT_TRUE(late.expect_closed());
    // DISCONNECT setting the interval to 0 ends the session with the connection.
    ASSERT_TRUE(back.send(packet(0xE0, concat({bytes{0x00, 0x05}, expiry_prop(0)}))));
    EXPECT_TRUE(back.expect_closed());
    EXPECT_TRUE(wait_until(5000, [] { return session_count() == 0; }));
}

// Each check closes the connection (with the MQTT 5 reason code first) and
// nothing of the bad packet reaches a subscriber or the retained store.
TEST_F(Full, ChecksCloseTheConnectionAndDeliverNothing) {
    TestClient sub;
    join(sub, port, connect_packet("watcher"));
    subscribe(sub, "#", 2, 4);
    struct row {
        const char *what;
        bytes pkt;
        const char *reason; // the MQTT 5 DISCONNECT reason
    } rows[] = {
        {"wildcard + in topic", publish_packet("a/+", str_bytes("x"), 0, 0, true, 5), "81"},
        {"wildcard # in topic", publish_packet("a/#", str_bytes("x"), 1, 1, true, 5), "81"},
        {"empty topic without an alias", publish_packet("", str_bytes("x"), 0, 0, true, 5), "82"},
        {"topic not UTF-8", publish_packet("a\xFF", str_bytes("x"), 0, 0, true, 5), "81"},
        {"topic with U+0000", publish_packet(std::string("a\0b", 3), str_bytes("x"), 0, 0, true, 5),
         "81"},
        {"identifier 0 at QoS 1", publish_packet("a", str_bytes("x"), 1, 0, true, 5), "82"},
        {"identifier 0 at QoS 2", publish_packet("a", str_bytes("x"), 2, 0, true, 5), "82"},
        {"QoS 3", packet(0x37, concat({mqtt_str("a"), bytes{0, 1, 0}, str_bytes("x")})), "81"},
        {"DUP at QoS 0", packet(0x39, concat({mqtt_str("a"), bytes{0}, str_bytes("x")})), "81"},
        {"Topic Alias above the maximum",
         packet(0x31, concat({mqtt_str("a"), bytes{3, 0x23, 0, 11}, str_bytes("x")})), "94"},
        {"Subscription Identifier from a client",
         packet(0x31, concat({mqtt_str("a"), bytes{2, 0x0B, 1}, str_bytes("x")})), "82"},
        {"property block past the end", packet(0x31, concat({mqtt_str("a"), bytes{9, 0x01}})),
         "81"},
        {"SUBSCRIBE with flags 0", packet(0x80, concat({bytes{0, 1, 0}, mqtt_str("a"), bytes{0}})),
         "81"},
        {"SUBSCRIBE identifier 0", packet(0x82, concat({bytes{0, 0, 0}, mqtt_str("a"), bytes{0}})),
         "82"},
        {"SUBSCRIBE reserved option bits",
         packet(0x82, concat({bytes{0, 1, 0}, mqtt_str("a"), bytes{0xC0}})), "81"},
        {"SUBSCRIBE without filters", packet(0x82, bytes{0, 1, 0}), "82"},
        {"SUBSCRIBE with Subscription Identifier 0",
         packet(0x82, concat({bytes{0, 1, 2, 0x0B, 0}, mqtt_str("a"), bytes{0}})), "82"},
        {"PUBACK identifier 0", ack(0x40, 0), "82"},
        {"PUBACK cut short", bytes{0x40, 1, 0}, "81"},
        {"PUBREL with flags 0", ack(0x60, 1), "81"},
        {"PINGREQ with flags", bytes{0xC1, 0}, "81"},
        {"second CONNECT", connect5("again", true, {}), "82"},
        {"AUTH", bytes{0xF0, 0}, "82"},
        {"reserved type 0", bytes{0x00, 0}, "82"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TestClient c;
        join(c, port, connect5("bad", true, {}));
        ASSERT_TRUE(c.send(r.pkt));
        EXPECT_TRUE(c.expect_hex(std::string("E0 02 ") + r.reason + " 00"));
        EXPECT_TRUE(c.expect_closed());
    }
    // The same for MQTT 3.1.1, without the DISCONNECT.
    TestClient c4;
    join(c4, port, connect_packet("bad4"));
    ASSERT_TRUE(c4.send(publish_packet("x/#", str_bytes("x"), 0)));
    EXPECT_TRUE(c4.expect_closed());
    EXPECT_TRUE(sub.expect_silence(300));
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(0, s_broker.retained_count);
}

// A CONNECT field whose length runs past the end of the packet is malformed:
// MQTT 3.1.1 closes without an answer, MQTT 5 answers CONNACK 0x81; no will
// of such a CONNECT is published, and the broker goes on serving the others.
TEST_F(Full, ConnectFieldPastTheEndIsMalformed) {
    TestClient sub;
    join(sub, port, connect_packet("watcher"));
    subscribe(sub, "#", 1, 4);
    // The header up to the client identifier, at level 4 or 5 (empty properties).
    auto head = [](int level, uint8_t flags) {
        bytes h = concat({mqtt_str("MQTT"), bytes{(uint8_t)level, flags, 0x00, 0x3C}});
        if (level == 5) h.push_back(0x00);
        return h;
    };
    struct row {
        const char *what;
        uint8_t flags;
        bytes id;   // the client identifier field
        bytes tail; // the fields after it (after the will properties at level 5)
    } rows[] = {
        {"client identifier", 0x02, hex("00 09 61 62"), {}},
        {"identifier length cut", 0x02, hex("00"), {}},
        {"will topic", 0x06, mqtt_str("w1"), hex("00 09 74")},
        {"will payload", 0x06, mqtt_str("w2"), concat({mqtt_str("t"), hex("00 05 61")})},
        {"will payload length cut", 0x06, mqtt_str("w3"), concat({mqtt_str("t"), hex("00")})},
        {"user name", 0x82, mqtt_str("abcde"), concat({hex("00 FF"), str_bytes("userna")})},
        {"user name length cut", 0x82, mqtt_str("u1"), hex("00")},
        {"password", 0xC2, mqtt_str("p1"), concat({mqtt_str("u"), hex("00 07 70")})},
        {"password with a will", 0xC6, mqtt_str("p2"),
         concat({mqtt_str("t"), mqtt_str("m"), mqtt_str("u"), hex("00 07")})},
    };
    for (int level : {4, 5}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.what) + " at level " + std::to_string(level));
            const bytes will_props = level == 5 && (r.flags & 0x04) ? bytes{0x00} : bytes{};
            TestClient c(port);
            ASSERT_TRUE(
                c.send(packet(0x10, concat({head(level, r.flags), r.id, will_props, r.tail}))));
            if (level == 5) EXPECT_TRUE(c.expect_hex("20 03 00 81 00"));
            EXPECT_TRUE(c.expect_closed());
        }
    }
    // The CONNECT of 27 bytes whose user name runs past the end, as sent.
    TestClient c27(port);
    ASSERT_TRUE(c27.send_hex("10 19 00 04 4D 51 54 54 04 82 00 3C 00 05 61 62 63 64 65 00 FF "
                             "75 73 65 72 6E 61"));
    EXPECT_TRUE(c27.expect_closed());
    EXPECT_TRUE(sub.expect_silence(300));
    ASSERT_TRUE(sub.send_hex("C0 00"));
    EXPECT_TRUE(sub.expect_hex("D0 00"));
    TestClient after;
    join(after, port, connect5("after", true, {}));
}

// SUBACK reason codes of MQTT 5; QoS 2 is granted.
TEST_F(Full, SubackReasonCodes) {
    TestClient c;
    join(c, port, connect5("s", true, {}));
    ASSERT_TRUE(c.send(
        subscribe_packet(9, {{"a/+", 2}, {"a/#/b", 1}, {"$share/g/a", 1}, {"b", 0}, {"c", 1}}, 5)));
    EXPECT_TRUE(c.expect_hex("90 08 00 09 00 02 8F 01 00 01"));
    ASSERT_TRUE(c.send(packet(0xA2, concat({bytes{0, 3, 0}, mqtt_str("a/+"), mqtt_str("zz")}))));
    EXPECT_TRUE(c.expect_hex("B0 05 00 03 00 00 11"));
    TestClient c4;
    join(c4, port, connect_packet("s4"));
    ASSERT_TRUE(c4.send(subscribe_packet(9, {{"a/+", 2}, {"$share/g/a", 1}}, 4)));
    EXPECT_TRUE(c4.expect_hex("90 04 00 09 02 01")); // shared subscriptions for 3.1.1 too
}

// The server's DISCONNECT: session taken over (0x8E), keep-alive timeout
// (0x8D) and the broker stopping (0x8B).
TEST_F(Full, ServerDisconnectReasons) {
    TestClient old;
    join(old, port, connect5("same", true, {}));
    TestClient taker;
    join(taker, port, connect5("same", true, {}));
    EXPECT_TRUE(old.expect_hex("E0 02 8E 00"));
    EXPECT_TRUE(old.expect_closed());

    TestClient idle;
    join(idle, port, connect5("idle", true, {}, 1));
    EXPECT_TRUE(idle.expect_hex("E0 02 8D 00", 6000));
    EXPECT_TRUE(idle.expect_closed());

    TestClient last;
    join(last, port, connect5("last", true, {}));
    mqtt_broker_stop();
    started = false;
    EXPECT_TRUE(last.expect_hex("E0 02 8B 00"));
    EXPECT_TRUE(last.expect_closed());
    EXPECT_TRUE(taker.expect_hex("E0 02 8B 00"));
}

// Above the packet size limit MQTT 5 gets 0x95; a raised limit takes a
// packet beyond the old one, end to end.
TEST(FullPacketSize, TooLargeAndRaisedLimit) {
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_max_packet_size(3u << 20));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient sub;
        join(sub, port, connect_packet("big-sub"));
        subscribe(sub, "big", 1, 4);
        TestClient pub;
        join(pub, port, connect5("big-pub", true, {}));
        const bytes payload((2u << 20) - 100, 'p');
        ASSERT_TRUE(pub.send(publish_packet("big", payload, 1, 5, false, 5)));
        EXPECT_TRUE(pub.expect(ack(0x40, 5), 10000));
        bytes got = sub.recv_packet(20000);
        ASSERT_EQ(1 + 3 + 2 + 3 + 2 + payload.size(), got.size());
        EXPECT_EQ('p', got.back());

        TestClient over;
        join(over, port, connect5("over", true, {}));
        ASSERT_TRUE(over.send(concat({bytes{0x30}, varlen((3u << 20) + 1)})));
        EXPECT_TRUE(over.expect_hex("E0 02 95 00"));
        EXPECT_TRUE(over.expect_closed());
    }
    mqtt_broker_stop();
}

// QoS 2 state and MQTT 5 expiry go into sessions.json and come back after a
// restart; a 1.4 file still loads.
TEST(FullRestart, Qos2StateAndExpirySurviveARestart) {
    TempDir d;
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_set_persistence_enabled(1));
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    uint16_t id1 = 0, id2 = 0;
    {
        TestClient sub;
        join(sub, port, connect5("rs", true, expiry_prop(600)));
        subscribe(sub, "q/#", 2, 5);
        TestClient pub;
        join(pub, port, connect_packet("rp", 4, false));
        ASSERT_TRUE(pub.send(publish_packet("q/1", str_bytes("one"), 2, 11)));
        ASSERT_TRUE(pub.send(publish_packet("q/2", str_bytes("two"), 2, 12)));
        EXPECT_TRUE(pub.expect(concat({ack(0x50, 11), ack(0x50, 12)})));
        bytes m1 = sub.recv_packet(), m2 = sub.recv_packet();
        ASSERT_FALSE(m2.empty());
        id1 = (uint16_t)(m1[7] << 8 | m1[8]);
        id2 = (uint16_t)(m2[7] << 8 | m2[8]);
        ASSERT_TRUE(sub.send(ack(0x50, id1)));
        EXPECT_TRUE(sub.expect(ack(0x62, id1)));
    }
    mqtt_broker_stop();
    const std::string file = read_file(d.path() + "/sessions.json");
    EXPECT_NE(std::string::npos,
              file.find("\"pid\":" + std::to_string(id1) + ",\"qos\":2,\"pubrel\":true"))
        << file;
    EXPECT_NE(std::string::npos, file.find("\"pid\":" + std::to_string(id2) + ",\"qos\":2}"))
        << file;
    EXPECT_NE(std::string::npos, file.find("\"expiry\":600,\"last_seen\":")) << file;
    EXPECT_NE(std::string::npos, file.find("\"pubrel_wait\":[11,12]")) << file;

    ASSERT_EQ(0, mqtt_reset_state()); // memory empty: the next start reads the files
    port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient sub;
        ASSERT_TRUE(sub.connect_to(port));
        ASSERT_TRUE(sub.send(connect5("rs", false, expiry_prop(600))));
        EXPECT_TRUE(sub.expect_hex(connack5(1)));
        EXPECT_TRUE(sub.expect(ack(0x62, id1)));
        bytes again = sub.recv_packet();
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(0x3C, again[0]); // QoS 2, DUP
        EXPECT_EQ(id2, (uint16_t)(again[7] << 8 | again[8]));
        TestClient pub;
        join(pub, port, connect_packet("rp", 4, false));
        bytes dup = publish_packet("q/1", str_bytes("one"), 2, 11);
        dup[0] |= 0x08;
        ASSERT_TRUE(pub.send(dup));
        EXPECT_TRUE(pub.expect(ack(0x50, 11)));
        ASSERT_TRUE(pub.send(ack(0x62, 11)));
        EXPECT_TRUE(pub.expect(ack(0x70, 11)));
        EXPECT_TRUE(sub.expect_silence(300)); // q/1 was not delivered a second time
    }
    mqtt_broker_stop();

    // A file of version 1.4: a session with a QoS 1 queue loads and replays.
    ASSERT_EQ(0, mqtt_reset_state());
    ASSERT_TRUE(
        write_file(d.path() + "/sessions.json",
                   "{\"format\":1,\"saved_ms\":1,\"next_pid\":5,\"sessions\":[{\"client_id\":"
                   "\"old\",\"subs\":[{\"filter\":\"o/#\",\"qos\":1}],\"queue\":[{\"topic\":"
                   "\"o/1\",\"payload_b64\":\"aGk=\",\"retain\":false,\"pid\":4}]}]}"));
    port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient old;
        ASSERT_TRUE(old.connect_to(port));
        ASSERT_TRUE(old.send(connect_packet("old", 4, false)));
        EXPECT_TRUE(old.expect_hex("20 02 01 00"));
        EXPECT_TRUE(old.expect_hex("3A 09 00 03 6F 2F 31 00 04 68 69"));
    }
    mqtt_broker_stop();
}

// A retained payload above 1 MiB, stored under a raised packet size limit,
// loads again at the next start under that limit.
TEST(FullRestart, LargeRetainedPayloadLoadsUnderARaisedLimit) {
    TempDir d;
    ASSERT_EQ(0, mqtt_set_max_packet_size(3u << 20));
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_set_persistence_enabled(1));
    const std::string big((2u << 20), 'r');
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    ASSERT_EQ(0, mqtt_publish("big/r", big.c_str(), 1, 1));
    mqtt_broker_stop();
    ASSERT_EQ(0, mqtt_reset_state());
    port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        retained_msg *r = retained_find("big/r");
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(big.size(), r->body->len);
    }
    mqtt_broker_stop();
}

// An MQTT 5 session whose expiry is 0 ends with its connection: at the
// moment the connection's record is gone, so is the session, and the
// reports count none. However the connection leaves (dropped, DISCONNECT,
// DISCONNECT that sets the interval to 0), with Clean Start 0 or 1.
TEST_F(Full, ExpiryZeroSessionEndsWithItsConnection) {
    struct row {
        const char *what;
        bool clean;
        bytes props;    // of the CONNECT
        bytes farewell; // sent before closing; none: the socket is just closed
    } rows[] = {
        {"dropped, Clean Start 0", false, {}, {}},
        {"DISCONNECT, Clean Start 1", true, {}, hex("E0 00")},
        {"DISCONNECT setting expiry 0", false, expiry_prop(300),
         packet(0xE0, concat({bytes{0x00, 0x05}, expiry_prop(0)}))},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string id = "zero-" + std::to_string(n++);
        {
            TestClient c;
            join(c, port, connect5(id, r.clean, r.props));
            subscribe(c, "z/#", 1, 5);
            if (!r.farewell.empty()) ASSERT_TRUE(c.send(r.farewell));
        }
        bool session_left = true;
        ASSERT_TRUE(wait_until(5000, [&] {
            std::lock_guard<std::mutex> lock(s_mutex);
            for (const client *c = s_broker.clients; c; c = c->next)
                if (id == mq(c)->client_id) return false;
            session_left = session_find(id.c_str()) != nullptr;
            return true;
        }));
        EXPECT_FALSE(session_left);
        const std::string stats = mqtt_get_stats_json();
        EXPECT_NE(std::string::npos, stats.find("\"sessions\":0,")) << stats;
        EXPECT_EQ(0, session_count());
    }
}

} // namespace
