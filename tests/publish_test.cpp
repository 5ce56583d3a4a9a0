// PUBLISH and PUBACK: delivery, acknowledgement, QoS 2 refusal, property
// skipping, malformed bodies, the retained side effects, and PUBACK on a session queue.
#include <cstring>
#include <string>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/connection.h"
#include "protocol/handlers/handlers.h"
#include "protocol/state/history.h"
#include "protocol/state/records.h"
#include "storage/storage.h"
#include "test_support.h"
#include "transport/engine.h"
#include "transport/transport.h"

using namespace ct;

namespace {

class Publish : public BrokerFixture {};

int64_t total_received() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.total_received;
}

int retained_count() {
    std::lock_guard<std::mutex> lock(s_mutex);
    int n = 0;
    for (retained_msg *r = s_broker.retained; r; r = r->next)
        n++;
    return n;
}

// A subscriber connected and subscribed to filter at the given QoS.
void subscribe(TestClient &c, const char *id, const char *filter, int qos, int level = 4) {
    ASSERT_TRUE(c.handshake(id, level));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{filter, qos}}, level)));
    bytes ack = c.recv_packet();
    ASSERT_FALSE(ack.empty());
    ASSERT_EQ(0x90, ack[0]);
}

} // namespace

TEST_F(Publish, Qos0DeliveredWithoutAnswer) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "a", 1);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send_hex("30 05 00 01 61 68 69"));
    EXPECT_TRUE(sub.expect_hex("30 05 00 01 61 68 69"));
    EXPECT_TRUE(pub.expect_silence());
    EXPECT_EQ(1, total_received());
}

TEST_F(Publish, Qos1DeliveredAndAcknowledged) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "a", 1);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = 0x1234;
    }
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send_hex("32 07 00 01 61 00 05 68 69"));
    EXPECT_TRUE(pub.expect_hex("40 02 00 05"));
    EXPECT_TRUE(sub.expect_hex("32 07 00 01 61 12 34 68 69"));
    // The same message again with DUP set is a new message, acknowledged again.
    ASSERT_TRUE(pub.send_hex("3A 07 00 01 61 00 05 68 69"));
    EXPECT_TRUE(pub.expect_hex("40 02 00 05"));
    EXPECT_TRUE(sub.expect_hex("32 07 00 01 61 12 35 68 69"));
}

TEST_F(Publish, Level5AckAndPropertiesSkipped) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "a", 1);
    ASSERT_TRUE(pub.handshake("pub5", 5));
    // Property length 0: the payload starts right after it.
    ASSERT_TRUE(pub.send_hex("30 05 00 01 61 00 78"));
    EXPECT_TRUE(sub.expect_hex("30 04 00 01 61 78"));
    // Three property bytes (payload format indicator and a padding byte) are not payload.
    ASSERT_TRUE(pub.send_hex("32 0B 00 01 61 00 07 03 01 01 00 68 69"));
    EXPECT_TRUE(pub.expect_hex("40 02 00 07")); // no reason code
    bytes got = sub.recv_packet();
    ASSERT_EQ(9u, got.size());
    EXPECT_EQ(hex("68 69"), bytes(got.begin() + 7, got.end()));
    // A property length that cannot be decoded: the payload starts where it was expected.
    ASSERT_TRUE(pub.send_hex("30 06 00 01 61 80 80 80"));
    EXPECT_TRUE(sub.expect_hex("30 06 00 01 61 80 80 80"));
    // A property block announced past the end leaves an empty payload.
    ASSERT_TRUE(pub.send_hex("30 05 00 01 61 09 00"));
    EXPECT_TRUE(sub.expect_hex("30 03 00 01 61"));
}

TEST_F(Publish, Qos2ClosesLevel4) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "#", 1);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send_hex("34 07 00 01 61 00 01 68 69"));
    EXPECT_TRUE(pub.expect_closed());
    EXPECT_STREQ("QoS 2 not supported; closing connection", mqtt_last_error());
    EXPECT_TRUE(sub.expect_silence());
    EXPECT_EQ(1, total_received());
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(0, s_history.count); // nothing recorded
}

TEST_F(Publish, Qos2ClosesLevel5WithDisconnect) {
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub5", 5));
    ASSERT_TRUE(pub.send_hex("35 08 00 01 61 00 01 00 68 69")); // retained, too
    EXPECT_TRUE(pub.expect_hex("E0 02 9B 00"));
    EXPECT_TRUE(pub.expect_closed());
    EXPECT_STREQ("QoS 2 not supported; closing connection", mqtt_last_error());
    EXPECT_EQ(0, retained_count());
}

TEST_F(Publish, QosBitsBothSetAreNotAcknowledged) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "a", 1);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send_hex("36 07 00 01 61 00 05 68 69"));
    bytes got = sub.recv_packet();
    ASSERT_EQ(9u, got.size());
    EXPECT_EQ(0x32, got[0]); // lowered to the granted QoS 1
    EXPECT_EQ(hex("68 69"), bytes(got.begin() + 7, got.end()));
    EXPECT_TRUE(pub.expect_silence());
    std::lock_guard<std::mutex> lock(s_mutex);
    ASSERT_EQ(1, s_history.count);
    EXPECT_EQ(3, s_history.ring[0].qos);
}

// Bodies too short for what they announce are consumed without an answer, and
// the connection reads the next packet in step.
TEST_F(Publish, MalformedBodiesIgnored) {
    const char *cases[] = {
        "30 00",             // no topic length
        "30 01 00",          // half a topic length
        "30 03 00 05 61",    // topic runs past the body
        "32 04 00 01 61 00", // QoS 1 without a whole identifier
        "32 03 00 01 61",    // QoS 1 without any identifier
    };
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "#", 1);
    ASSERT_TRUE(pub.handshake("pub"));
    for (const char *h : cases) {
        ASSERT_TRUE(pub.send_hex(h)) << h;
        ASSERT_TRUE(pub.send_hex("C0 00")) << h;
        EXPECT_TRUE(pub.expect_hex("D0 00")) << h;
    }
    EXPECT_TRUE(sub.expect_silence());
    EXPECT_EQ((int64_t)(sizeof cases / sizeof cases[0]), total_received());
}

TEST_F(Publish, WildcardTopicsAreAccepted) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "#", 0);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("a/+/#", str_bytes("w"))));
    EXPECT_TRUE(sub.expect(publish_packet("a/+/#", str_bytes("w"))));
}

// Topic names that are empty, hold U+0000 or are not well-formed UTF-8: the
// publisher is closed (MQTT 5 first gets DISCONNECT 0x81) and nothing of the
// message reaches a subscriber, the retained store or the history. A NUL used
// to cut the topic, so "a<NUL>secret" reached subscribers of "a".
TEST_F(Publish, InvalidTopicNamesCloseThePublisherAndGoNowhere) {
    struct Case {
        const char *name;
        bytes topic;
    } cases[] = {
        {"empty", {}},
        {"NUL inside", concat({str_bytes("a"), hex("00"), str_bytes("secret")})},
        {"NUL alone", hex("00")},
        {"stray continuation byte", hex("61 80 62")},
        {"overlong two-byte lead C0", hex("C0 AF")},
        {"overlong two-byte lead C1", hex("C1 81")},
        {"overlong three-byte form", hex("E0 80 AF")},
        {"truncated three-byte sequence", hex("61 E2 82")},
        {"truncated before the next byte", hex("E2 82 61")},
        {"UTF-16 surrogate", hex("ED A0 80")},
        {"above U+10FFFF", hex("F4 90 80 80")},
        {"F5 lead", hex("F5 80 80 80")},
        {"FF byte", hex("61 FF")},
    };
    TestClient all(port), a(port);
    subscribe(all, "all", "#", 1);
    subscribe(a, "a", "a", 1);
    int64_t invalid_before;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        invalid_before = s_broker.health.invalid_topics;
    }
    int n = 0;
    for (auto &tc : cases) {
        for (int level : {4, 5}) {
            for (int qos : {0, 1}) {
                SCOPED_TRACE(std::string(tc.name) + " level " + std::to_string(level) + " qos " +
                             std::to_string(qos));
                TestClient pub(port);
                ASSERT_TRUE(pub.handshake("pub", level));
                // Retained, so a store would keep it for every later subscriber.
                bytes body = concat({hex("00"), {(uint8_t)tc.topic.size()}, tc.topic});
                if (qos) body = concat({body, hex("00 07")});
                if (level == 5) body = concat({body, hex("00")});
                body = concat({body, str_bytes("poison")});
                ASSERT_TRUE(pub.send(packet((uint8_t)(0x31 | (qos << 1)), body)));
                if (level == 5) EXPECT_TRUE(pub.expect_hex("E0 02 81 00"));
                EXPECT_TRUE(pub.expect_closed());
                n++;
            }
        }
    }
    // A valid message afterwards is the first thing either subscriber sees.
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("a", str_bytes("fine"))));
    EXPECT_TRUE(all.expect(publish_packet("a", str_bytes("fine"))));
    EXPECT_TRUE(a.expect(publish_packet("a", str_bytes("fine"))));
    EXPECT_EQ(0, retained_count());
    std::lock_guard<std::mutex> lock(s_mutex);
    ASSERT_EQ(1, s_history.count);
    EXPECT_STREQ("a", s_history.ring[0].topic);
    EXPECT_EQ(invalid_before + n, s_broker.health.invalid_topics);
}

// The host gets the same rule: -1 and "Invalid topic name", nothing stored.
TEST_F(Publish, HostPublishRefusesInvalidTopicNames) {
    TestClient all(port);
    subscribe(all, "all", "#", 0);
    for (const char *t :
         {"", "\xC0\xAF", "a\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "x\xE2\x82"}) {
        SCOPED_TRACE(to_hex(str_bytes(t)));
        EXPECT_EQ(-1, mqtt_publish(t, "p", 0, 1));
        EXPECT_STREQ("Invalid topic name", mqtt_last_error());
    }
    EXPECT_EQ(-1, mqtt_publish(nullptr, "p", 0, 1));
    EXPECT_EQ(0, mqtt_publish("caf\xC3\xA9/+", "p", 0, 0)); // UTF-8 and wildcards are fine
    EXPECT_TRUE(all.expect(publish_packet("caf\xC3\xA9/+", str_bytes("p"))));
    EXPECT_EQ(0, retained_count());
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(1, s_history.count);
}

// A will is published like a PUBLISH: a will topic with a NUL or invalid
// UTF-8 refuses the CONNECT, so the will can never be published.
TEST_F(Publish, InvalidWillTopicRefusesTheConnect) {
    TestClient all(port);
    subscribe(all, "all", "#", 0);
    for (const std::string &t : {std::string("w\0x", 3), std::string("w\xC0\xAF")}) {
        TestClient c(port);
        connect_opts o;
        o.client_id = "w";
        o.will = true;
        o.will_topic = t;
        o.will_payload = "bye";
        ASSERT_TRUE(c.send(connect_packet(o)));
        EXPECT_TRUE(c.expect_closed());
    }
    EXPECT_TRUE(all.expect_silence());
}

// A topic cut to 255 bytes never ends inside a character.
TEST_F(Publish, LongTopicIsCutOnACharacterBoundary) {
    std::string topic(254, 'x');
    topic += "\xC3\xA9tail"; // the two-byte character would straddle the cut
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "#", 0);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet(topic, str_bytes("p"), 0, 0, true)));
    EXPECT_TRUE(sub.expect(publish_packet(std::string(254, 'x'), str_bytes("p"))));
    std::lock_guard<std::mutex> lock(s_mutex);
    ASSERT_NE(nullptr, s_broker.retained);
    EXPECT_EQ(std::string(254, 'x'), s_broker.retained->topic);
}

TEST_F(Publish, RetainedIsStoredButForwardedWithoutTheFlag) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "a", 0);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send_hex("31 04 00 01 61 31"));
    EXPECT_TRUE(sub.expect_hex("30 04 00 01 61 31"));
    EXPECT_EQ(1, retained_count());
    // An empty retained payload removes the entry; subscribers still get the
    // empty message, retain flag clear.
    ASSERT_TRUE(pub.send_hex("31 03 00 01 61"));
    EXPECT_TRUE(sub.expect_hex("30 03 00 01 61"));
    EXPECT_EQ(0, retained_count());
    // A late subscriber gets nothing retained.
    TestClient late(port);
    ASSERT_TRUE(late.handshake("late"));
    ASSERT_TRUE(late.send(subscribe_packet(1, {{"a", 1}})));
    EXPECT_TRUE(late.expect_hex("90 03 00 01 01"));
    EXPECT_TRUE(late.expect_silence());
}

TEST_F(Publish, LongTopicDeliveredAndRetainedUnder255Bytes) {
    const std::string topic(300, 'x');
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "#", 0);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet(topic, str_bytes("p"), 0, 0, true)));
    EXPECT_TRUE(sub.expect(publish_packet(topic.substr(0, 255), str_bytes("p"))));
    std::lock_guard<std::mutex> lock(s_mutex);
    ASSERT_NE(nullptr, s_broker.retained);
    EXPECT_EQ(topic.substr(0, 255), s_broker.retained->topic);
    ASSERT_EQ(1, s_history.count);
    EXPECT_EQ(topic.substr(0, 255), s_history.ring[0].topic);
    EXPECT_STREQ("pub", s_history.ring[0].client_id);
}

TEST_F(Publish, MaximumPayloadDeliveredIntact) {
    TestClient sub(port), pub(port);
    subscribe(sub, "sub", "big", 1);
    ASSERT_TRUE(pub.handshake("pub"));
    // Remaining Length exactly MAX_PAYLOAD_LEN: 2 + 3 topic + 2 identifier + payload.
    bytes payload(MAX_PAYLOAD_LEN - 7);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 31 + 7);
    ASSERT_TRUE(pub.send(publish_packet("big", payload, 1, 3)));
    EXPECT_TRUE(pub.expect_hex("40 02 00 03", 10000));
    bytes got = sub.recv_packet(10000);
    ASSERT_EQ(1 + 3 + MAX_PAYLOAD_LEN, got.size());
    EXPECT_EQ(0x32, got[0]);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.end() - (long)payload.size()));
}

// PUBACK removes the acknowledged message from the persistent session's
// queue. The session and its queue are built here by hand.
TEST(Puback, RemovesFromTheSessionQueue) {
    session s{};
    client c{};
    c.sock = -1;
    mq(&c)->session = &s;
    auto add = [&](uint16_t pid, size_t len) {
        queued_msg *m = (queued_msg *)calloc(1, sizeof *m);
        m->body = body_new("t", nullptr, len);
        m->packet_id = pid;
        if (s.queue_tail)
            s.queue_tail->next = m;
        else
            s.queue_head = m;
        s.queue_tail = m;
        s.queue_count++;
        s.queue_bytes += len;
    };
    add(7, 10);
    add(8, 20);
    add(9, 30);
    add(8, 40);
    std::lock_guard<std::mutex> lock(s_mutex);
    auto pids = [&] {
        std::vector<int> out;
        for (queued_msg *m = s.queue_head; m; m = m->next)
            out.push_back(m->packet_id);
        return out;
    };
    const uint8_t ack8[2] = {0, 8}, ack9[2] = {0, 9}, ack7[2] = {0, 7}, ack0[2] = {0, 0};
    fs_state_clean(state_kind::sessions);
    EXPECT_EQ(handled::ok, handle_puback(&c, ack8, 2)); // the first of two with identifier 8
    EXPECT_EQ((std::vector<int>{7, 9, 8}), pids());
    EXPECT_TRUE(fs_state_dirty(state_kind::sessions));
    EXPECT_EQ(3u, s.queue_count);
    EXPECT_EQ(80u, s.queue_bytes);
    EXPECT_EQ(handled::ok, handle_puback(&c, ack8, 2)); // the tail
    EXPECT_EQ((std::vector<int>{7, 9}), pids());
    ASSERT_NE(nullptr, s.queue_tail);
    EXPECT_EQ(9, s.queue_tail->packet_id);
    EXPECT_EQ(handled::ok, handle_puback(&c, ack8, 2)); // nothing left with 8
    EXPECT_EQ(handled::ok, handle_puback(&c, ack0, 2));
    EXPECT_EQ(handled::ok, handle_puback(&c, ack7, 1)); // too short
    EXPECT_EQ((std::vector<int>{7, 9}), pids());
    EXPECT_EQ(handled::ok, handle_puback(&c, ack7, 2)); // the head
    EXPECT_EQ(handled::ok, handle_puback(&c, ack9, 2));
    EXPECT_EQ(nullptr, s.queue_head);
    EXPECT_EQ(nullptr, s.queue_tail);
    EXPECT_EQ(0u, s.queue_count);
    EXPECT_EQ(0u, s.queue_bytes);

    // Without a session a PUBACK is ignored and marks nothing.
    mq(&c)->session = nullptr;
    fs_state_clean(state_kind::sessions);
    EXPECT_EQ(handled::ok, handle_puback(&c, ack7, 2));
    EXPECT_FALSE(fs_state_dirty(state_kind::sessions));
}
