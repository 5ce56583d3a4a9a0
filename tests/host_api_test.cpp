// Host traffic and state: mqtt_publish, mqtt_reset_state and the statistics
// line, with and without a running broker and with real subscribers.
#include <cstring>
#include <string>

#include "cove.h"
#include "probe.h"
#include "test_support.h"

using namespace ct;

// Pins the whole line, key order included, as it reads before any start. The ports are then 1883
// and 9001. A stopped broker goes on reporting the port of its last start, so this test needs a
// process in which no broker ran and nothing was published earlier.
TEST(HostApi, StatisticsBeforeAnyStart) {
    EXPECT_STREQ("{\"status\":\"stopped\",\"tcp_port\":1883,\"ws_port\":9001,\"active_clients\":0,"
                 "\"total_published\":0,\"total_received\":0,\"bytes_in\":0,\"bytes_out\":0,"
                 "\"uptime_seconds\":0,\"retained_count\":0,\"sessions\":0,\"session_queued\":0,"
                 "\"session_dropped\":0}",
                 mqtt_get_stats_json());
}

TEST(HostApi, PublishRefusesMissingTopic) {
    EXPECT_EQ(-1, mqtt_publish(nullptr, "x", 0, 0));
    EXPECT_STREQ("Invalid topic name", mqtt_last_error());
    // Retain is set here, so an empty topic that slipped through would show up in retained_count
    // as well as in total_published.
    EXPECT_EQ(-1, mqtt_publish("", "x", 1, 1));
    EXPECT_EQ(0, stat("total_published"));
    EXPECT_EQ(0, stat("retained_count"));
    EXPECT_STREQ("[]", mqtt_poll_messages_json(0));
    // A success does not clear the error text.
    EXPECT_EQ(0, mqtt_publish("t", "x", 0, 0));
    EXPECT_STREQ("Invalid topic name", mqtt_last_error());
    // One, not three: the two refused calls were not counted.
    EXPECT_EQ(1, stat("total_published"));
}

// Published while stopped, delivered as retained after a start.
TEST(HostApi, RetainedHostMessageWhileStopped) {
    ASSERT_EQ(0, mqtt_publish("a", "hi", 1, 1));
    EXPECT_EQ(1, stat("retained_count"));
    EXPECT_EQ(1, stat("total_published"));
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    {
        TestClient c(port);
        ASSERT_TRUE(c.handshake("sub"));
        // The message was stored before this client existed, so it can only arrive as a retained
        // one, after the SUBACK.
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"a", 1}})));
        EXPECT_TRUE(c.expect_hex("90 03 00 01 01"));
        publish_view p = parse_publish(c.recv_packet());
        ASSERT_TRUE(p.ok);
        EXPECT_EQ("a", p.topic);
        EXPECT_EQ("hi", p.payload);
        EXPECT_EQ(1, p.qos);
        // Set because a new subscription triggered the delivery. A live message published without
        // retain arrives with the flag clear, as HostPublishDelivery checks.
        EXPECT_TRUE(p.retain);
    }
    mqtt_broker_stop();
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need a running
// broker get a suite of their own.
class HostApiRunning : public BrokerFixture {};

// A NULL payload with retain clears the retained message and still reaches
// current subscribers, as an empty message with the retain flag set.
TEST_F(HostApiRunning, NullPayloadClearsRetained) {
    TestClient c(port);
    ASSERT_TRUE(c.handshake("sub"));
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"a", 1}})));
    ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
    ASSERT_EQ(0, mqtt_publish("a", "v", 0, 1));
    // QoS 0 despite the granted 1, because the host published at 0. The packet therefore has no
    // packet id and its bytes are fixed: 0x31 is PUBLISH with retain, and the length 4 is two
    // length bytes, "a" and "v".
    EXPECT_TRUE(c.expect_hex("31 04 00 01 61 76"));
    EXPECT_EQ(1, stat("retained_count"));
    ASSERT_EQ(0, mqtt_publish("a", nullptr, 0, 1));
    EXPECT_TRUE(c.expect_hex("31 03 00 01 61"));
    EXPECT_EQ(0, stat("retained_count"));
    // A later subscriber gets nothing retained.
    TestClient d(port);
    ASSERT_TRUE(d.handshake("late"));
    ASSERT_TRUE(d.send(subscribe_packet(2, {{"a", 1}})));
    EXPECT_TRUE(d.expect_hex("90 03 00 02 01"));
    EXPECT_TRUE(d.expect_silence(200));
}

// Host messages go out with the retain flag the host passed, at the lower of
// the host's QoS and the granted one.
TEST_F(HostApiRunning, HostPublishDelivery) {
    TestClient q0(port), q1(port);
    ASSERT_TRUE(q0.handshake("q0"));
    ASSERT_TRUE(q1.handshake("q1"));
    // Both filters match h/x, so one host publish at QoS 1 shows both outcomes: min(1, 0) = 0 here
    // and min(1, 1) = 1 for q1.
    ASSERT_TRUE(q0.send(subscribe_packet(1, {{"h/#", 0}})));
    ASSERT_TRUE(q0.expect_hex("90 03 00 01 00"));
    ASSERT_TRUE(q1.send(subscribe_packet(1, {{"h/+", 1}})));
    ASSERT_TRUE(q1.expect_hex("90 03 00 01 01"));
    ASSERT_EQ(0, mqtt_publish("h/x", "payload", 1, 0));
    // 0x0C is 12: two length bytes, three of topic and seven of payload.
    EXPECT_TRUE(q0.expect(concat({hex("30 0C 00 03"), str_bytes("h/x"), str_bytes("payload")})));
    // Parsed instead of compared byte by byte, since the broker picks the packet id. MQTT forbids
    // 0 as an id at QoS 1.
    publish_view p = parse_publish(q1.recv_packet());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(1, p.qos);
    EXPECT_FALSE(p.retain);
    EXPECT_EQ("payload", p.payload);
    EXPECT_NE(0, p.pid);
    json_doc msgs(mqtt_poll_messages_json(1));
    ASSERT_EQ(1u, msgs.size());
    EXPECT_EQ("broker", str_of(msgs.at(0), "client_id"));
}

TEST_F(HostApiRunning, ResetRefusedWhileRunningThenClearsState) {
    ASSERT_EQ(0, mqtt_publish("r", "kept", 1, 1));
    {
        TestClient c(port);
        // A persistent session, so the subscription to "q" outlives the connection and can collect
        // a message later.
        ASSERT_TRUE(c.send(connect_packet("persist", 4, false)));
        ASSERT_TRUE(c.expect_hex("20 02 00 00"));
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"q", 1}})));
        ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
        // QoS 0 leaves nothing awaiting an acknowledgement, so the session_queued of 1 below comes
        // from the host's "queued" alone.
        ASSERT_TRUE(c.send(publish_packet("q", str_bytes("x"), 0)));
        ASSERT_TRUE(c.send_hex("E0 00"));
        ASSERT_TRUE(c.expect_closed());
    }
    // The host message is queued only if the broker already sees the client as offline, so wait
    // for its count to drop, not just for the closed socket.
    ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 0; }));
    ASSERT_EQ(0, mqtt_publish("q", "queued", 1, 0));
    EXPECT_EQ(1, stat("sessions"));
    EXPECT_EQ(1, stat("session_queued"));
    long long received = stat("total_received");
    EXPECT_EQ(1, received);

    // The refusal must change nothing: the retained message and the session are counted again
    // right after it.
    EXPECT_EQ(-1, mqtt_reset_state());
    EXPECT_STREQ("mqtt_reset_state: stop the broker first", mqtt_last_error());
    EXPECT_EQ(1, stat("retained_count"));
    EXPECT_EQ(1, stat("sessions"));
    long long last_id;
    {
        // Three messages were logged by now, but an argument of 1 yields a single entry. It has to
        // be the newest for the id check at the end to hold.
        json_doc before(mqtt_poll_messages_json(1));
        ASSERT_EQ(1u, before.size());
        last_id = int_of(before.at(0), "id");
    }

    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_EQ(0, mqtt_reset_state());
    EXPECT_EQ(0, stat("retained_count"));
    EXPECT_EQ(0, stat("sessions"));
    EXPECT_EQ(0, stat("session_queued"));
    EXPECT_EQ(received, stat("total_received"));
    // The two host publishes, "r" and "q"; the client's own message counts under total_received.
    EXPECT_EQ(2, stat("total_published")) << "counters survive a reset";
    EXPECT_STREQ("[]", mqtt_poll_messages_json(0));
    EXPECT_STREQ("[]", mqtt_get_topics_json());
    // Ids keep increasing after a reset.
    ASSERT_EQ(0, mqtt_publish("after", "1", 0, 0));
    json_doc msgs(mqtt_poll_messages_json(0));
    ASSERT_EQ(1u, msgs.size());
    // Exactly one higher, so the reset neither restarts the sequence nor uses up an id.
    EXPECT_EQ(last_id + 1, int_of(msgs.at(0), "id"));
}

TEST_F(HostApiRunning, StatisticsWhileRunning) {
    TestClient pre(port); // no CONNECT yet: counts as active too
    TestClient c(port);
    ASSERT_TRUE(c.handshake("s"));
    ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 2; }));
    ASSERT_TRUE(c.send(publish_packet("t", str_bytes("x"), 1, 7)));
    ASSERT_TRUE(c.expect_hex("40 02 00 07"));
    // QoS 2 is refused by closing, and still counted as received.
    ASSERT_TRUE(c.send(publish_packet("t", str_bytes("y"), 2, 8)));
    EXPECT_TRUE(c.expect_closed());
    // The one left is pre, which never sent a packet.
    ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 1; }));

    json_doc st(mqtt_get_stats_json());
    yyjson_val *o = st.root();
    ASSERT_NE(nullptr, o);
    EXPECT_EQ("status,tcp_port,ws_port,active_clients,total_published,total_received,bytes_in,"
              "bytes_out,uptime_seconds,retained_count,sessions,session_queued,session_dropped",
              keys_of(o));
    EXPECT_EQ("running", str_of(o, "status"));
    EXPECT_EQ(port, int_of(o, "tcp_port"));
    EXPECT_EQ(0, int_of(o, "ws_port"));
    EXPECT_EQ(2, int_of(o, "total_received"));
    EXPECT_EQ(0, int_of(o, "total_published"));
    // The CONNECT takes at least 15 bytes and each of the two PUBLISH packets 8, so even the
    // refused one need not be counted in full to pass 20.
    EXPECT_GT(int_of(o, "bytes_in"), 20);
    // CONNACK and PUBACK are four bytes each.
    EXPECT_GE(int_of(o, "bytes_out"), 8);
    EXPECT_GE(int_of(o, "uptime_seconds"), 0);
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    // Uptime falls back to 0 with the stop, while the port below is kept.
    EXPECT_EQ(0, stat("uptime_seconds"));
    EXPECT_EQ(port, stat("tcp_port")) << "the port of the last start";
}
