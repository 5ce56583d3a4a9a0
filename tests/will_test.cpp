// Will messages end to end: published on every unclean end of a connection
// (socket closed, keep-alive expiry, protocol error, outbound backlog overflow),
// never on DISCONNECT, takeover or broker stop; never to the dying connection itself.
#include <sys/socket.h>

#include <string>

#include "cove.h"
#include "probe.h"
#include "test_support.h"

using namespace ct;

namespace {

class Will : public BrokerFixture {
  protected:
    // A subscriber of filter at QoS 1, ready.
    void subscribe(TestClient &c, const std::string &id, const std::string &filter) {
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.handshake(id));
        ASSERT_TRUE(c.send(subscribe_packet(1, {{filter, 1}})));
        ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
    }
    // A connection with a will armed, connected.
    void connect_with_will(TestClient &c, const std::string &id, const std::string &topic,
                           const std::string &payload, int qos, bool retain, int keepalive = 0,
                           bool clean = true) {
        connect_opts o;
        o.client_id = id;
        o.clean = clean;
        o.keepalive = keepalive;
        o.will = true;
        o.will_topic = topic;
        o.will_payload = payload;
        o.will_qos = qos;
        o.will_retain = retain;
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(connect_packet(o)));
        ASSERT_TRUE(c.expect_hex("20 02 00 00"));
    }
    // Whether the history ring holds a message on topic.
    static bool history_has(const std::string &topic) {
        json_doc d(mqtt_poll_messages_json(0));
        for (size_t i = 0; i < d.size(); i++)
            if (str_of(d.at(i), "topic") == topic) return true;
        return false;
    }
};

} // namespace

TEST_F(Will, PublishedWhenSocketClosesWithoutDisconnect) {
    TestClient sub, dying;
    subscribe(sub, "sub", "w/#");
    connect_with_will(dying, "dying", "w/status", "gone", 1, false);
    dying.close();
    publish_view p = parse_publish(sub.recv_packet(3000));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("w/status", p.topic);
    EXPECT_EQ("gone", p.payload);
    EXPECT_EQ(1, p.qos);
    EXPECT_FALSE(p.retain);
    EXPECT_EQ(0, stat("retained_count"));
    json_doc d(mqtt_poll_messages_json(1));
    EXPECT_EQ("dying", str_of(d.at(0), "client_id"));
}

// A retained will reaches live subscribers with the retain bit clear and
// later subscribers as a retained message.
TEST_F(Will, RetainedWillReachesLaterSubscriber) {
    TestClient sub, dying;
    subscribe(sub, "sub", "w/#");
    connect_with_will(dying, "dying", "w/last", "bye", 1, true);
    dying.close();
    publish_view live = parse_publish(sub.recv_packet(3000));
    ASSERT_TRUE(live.ok);
    EXPECT_FALSE(live.retain);
    EXPECT_EQ("bye", live.payload);
    TestClient later;
    subscribe(later, "later", "w/last");
    publish_view kept = parse_publish(later.recv_packet());
    ASSERT_TRUE(kept.ok);
    EXPECT_TRUE(kept.retain);
    EXPECT_EQ("bye", kept.payload);
    EXPECT_EQ(1, kept.qos);
}

TEST_F(Will, PublishedOnKeepAliveExpiry) {
    TestClient sub, quiet;
    subscribe(sub, "sub", "ka");
    connect_with_will(quiet, "quiet", "ka", "timeout", 0, false, 1);
    // Nothing more is sent: after one and a half keep-alive periods the broker gives up.
    bytes p = sub.recv_packet(6000);
    EXPECT_EQ(to_hex(concat({hex("30 0B 00 02"), str_bytes("ka"), str_bytes("timeout")})),
              to_hex(p));
    EXPECT_TRUE(quiet.expect_closed(3000));
}

TEST_F(Will, PublishedOnProtocolError) {
    TestClient sub, bad;
    subscribe(sub, "sub", "pe");
    connect_with_will(bad, "bad", "pe", "qos2", 0, false);
    ASSERT_TRUE(bad.send(publish_packet("x", str_bytes("y"), 2, 3))); // refused by closing
    EXPECT_TRUE(bad.expect_closed());
    publish_view p = parse_publish(sub.recv_packet(3000));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("qos2", p.payload);
}

// A connection that stops reading is cut off once its backlog passes the
// bound: an unclean end, so its will goes out.
TEST_F(Will, PublishedOnOutboundBacklogOverflow) {
    TestClient sub, stalled;
    subscribe(sub, "sub", "stall/will");
    connect_with_will(stalled, "stalled", "stall/will", "cut", 0, false);
    int small = 4096;
    setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.send(subscribe_packet(1, {{"flood", 0}})));
    std::string mib(1048576, 'f');
    for (int i = 0; i < 24 && !history_has("stall/will"); i++)
        ASSERT_EQ(0, mqtt_publish("flood", mib.c_str(), 0, 0));
    ASSERT_TRUE(wait_until(5000, [] { return history_has("stall/will"); }));
    publish_view p = parse_publish(sub.recv_packet(3000));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ("cut", p.payload);
}

TEST_F(Will, NotPublishedOnDisconnect) {
    TestClient sub, polite;
    subscribe(sub, "sub", "d");
    connect_with_will(polite, "polite", "d", "never", 0, true);
    ASSERT_TRUE(polite.send_hex("E0 00"));
    EXPECT_TRUE(polite.expect_closed());
    EXPECT_TRUE(sub.expect_silence(300));
    EXPECT_FALSE(history_has("d"));
    EXPECT_EQ(0, stat("retained_count"));
}

TEST_F(Will, NotPublishedOnTakeover) {
    TestClient sub, first, second;
    subscribe(sub, "sub", "t");
    connect_with_will(first, "same", "t", "kicked", 0, true);
    ASSERT_TRUE(second.connect_to(port));
    ASSERT_TRUE(second.handshake("same"));
    EXPECT_TRUE(first.expect_closed());
    EXPECT_TRUE(sub.expect_silence(300));
    EXPECT_FALSE(history_has("t"));
}

TEST_F(Will, NotPublishedOnStop) {
    TestClient dying;
    connect_with_will(dying, "dying", "s", "stop", 1, true);
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_TRUE(dying.expect_closed());
    EXPECT_FALSE(history_has("s"));
    EXPECT_EQ(0, stat("retained_count"));
}

TEST_F(Will, EmptyTopicIsNeverPublished) {
    TestClient sub, dying;
    subscribe(sub, "sub", "#");
    connect_with_will(dying, "dying", "", "nothing", 0, true);
    dying.close();
    ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 1; }));
    EXPECT_TRUE(sub.expect_silence(200));
    EXPECT_STREQ("[]", mqtt_poll_messages_json(0));
    EXPECT_EQ(0, stat("retained_count"));
}

// The dying connection never gets its own will, not even through its
// persistent session after it comes back.
TEST_F(Will, OwnWillNeverReachesItsPublisher) {
    TestClient self;
    connect_with_will(self, "self", "own/will", "mine", 1, false, 0, false);
    ASSERT_TRUE(self.send(subscribe_packet(1, {{"own/#", 1}})));
    ASSERT_TRUE(self.expect_hex("90 03 00 01 01"));
    TestClient other;
    subscribe(other, "other", "own/#");
    self.close();
    publish_view p = parse_publish(other.recv_packet(3000));
    ASSERT_TRUE(p.ok) << "others get it";
    EXPECT_EQ("mine", p.payload);
    EXPECT_EQ(0, stat("session_queued"));
    TestClient back(port);
    ASSERT_TRUE(back.send(connect_packet("self", 4, false)));
    EXPECT_TRUE(back.expect_hex("20 02 01 00"));
    EXPECT_TRUE(back.expect_silence(300));
}
