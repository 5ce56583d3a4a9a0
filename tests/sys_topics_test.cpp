// $SYS topics: published retained by the broker every interval, seen by
// "$SYS/#" subscribers (also ones that come later) and host subscriptions,
// never by "#", and kept out of the history.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cove.h"
#include "probe.h"
#include "test_support.h"

using namespace ct;

namespace {
class SysTopics : public BrokerFixture {
  protected:
    void TearDown() override {
        mqtt_set_sys_interval(0);
        BrokerFixture::TearDown();
    }
};

// Reads PUBLISH packets until one on topic arrives; its payload, or "" after the deadline.
std::string next_on(TestClient &c, const std::string &topic, bool *retain = nullptr) {
    for (int i = 0; i < 200; i++) {
        publish_view p = parse_publish(c.recv_packet(5000));
        if (!p.ok) return "";
        if (p.topic == topic) {
            if (retain) *retain = p.retain;
            return p.payload;
        }
    }
    return "";
}
} // namespace

TEST_F(SysTopics, PublishedRetainedForSysSubscribersOnly) {
    TestClient all(port), sys(port);
    ASSERT_TRUE(all.handshake("all"));
    ASSERT_TRUE(all.send(subscribe_packet(1, {{"#", 0}})));
    ASSERT_TRUE(all.expect_hex("90 03 00 01 00"));
    ASSERT_TRUE(sys.handshake("sys"));
    ASSERT_TRUE(sys.send(subscribe_packet(1, {{"$SYS/#", 0}})));
    ASSERT_TRUE(sys.expect_hex("90 03 00 01 00"));
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("plain", str_bytes("x"))));
    ASSERT_TRUE(parse_publish(all.recv_packet()).ok);

    ASSERT_EQ(0, mqtt_set_sys_interval(1));
    bool retain = false;
    EXPECT_EQ("cove version 1.5.0", next_on(sys, "$SYS/broker/version", &retain));
    EXPECT_TRUE(retain); // as published by the broker: retained
    EXPECT_EQ("3", next_on(sys, "$SYS/broker/clients/connected"));
    EXPECT_EQ("1", next_on(sys, "$SYS/broker/messages/received"));
    EXPECT_NE("", next_on(sys, "$SYS/broker/load/messages/received/1min"));
    // The next round comes after the interval, with the uptime again.
    EXPECT_NE("", next_on(sys, "$SYS/broker/uptime"));
    EXPECT_TRUE(all.expect_silence(300)); // "#" matches no $SYS topic

    // A later subscriber gets the last values as retained messages, with no
    // new round coming meanwhile.
    ASSERT_EQ(0, mqtt_set_sys_interval(3600));
    TestClient late(port);
    ASSERT_TRUE(late.handshake("late"));
    ASSERT_TRUE(late.send(subscribe_packet(1, {{"$SYS/broker/clients/+", 0}})));
    ASSERT_TRUE(late.expect_hex("90 03 00 01 00"));
    retain = false;
    EXPECT_NE("", next_on(late, "$SYS/broker/clients/total", &retain));
    EXPECT_TRUE(retain);

    // A host subscription gets the last values first, with the retain flag.
    struct got {
        std::mutex m;
        std::vector<std::pair<std::string, int>> v;
    } g;
    int id = mqtt_host_subscribe(
        "$SYS/broker/version", 0,
        [](void *ctx, const char *topic, const void *, size_t, int, int retain, const char *) {
            got *x = (got *)ctx;
            std::lock_guard<std::mutex> l(x->m);
            x->v.emplace_back(topic, retain);
        },
        &g);
    ASSERT_GE(id, 1);
    ASSERT_TRUE(wait_until(5000, [&] {
        std::lock_guard<std::mutex> l(g.m);
        return !g.v.empty();
    }));
    {
        std::lock_guard<std::mutex> l(g.m);
        EXPECT_EQ("$SYS/broker/version", g.v[0].first);
        EXPECT_EQ(1, g.v[0].second);
    }
    EXPECT_EQ(0, mqtt_host_unsubscribe(id));

    // Not in the retained store: not counted, listed or saved with the rest.
    EXPECT_EQ(0, stat("retained_count"));
    EXPECT_EQ(std::string::npos, std::string(mqtt_get_topics_json()).find("$SYS"));
    // Only the client's message is in the history.
    json_doc h(mqtt_poll_messages_json(0));
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ("plain", str_of(h.at(0), "topic"));
    EXPECT_EQ(-1, mqtt_set_sys_interval(-1));
}

// clients/disconnected counts the persistent sessions that have no
// connection: 0 while the only one is connected (a clean connection beside
// it counts in neither), 1 once it left; clients/total counts both kinds.
TEST_F(SysTopics, DisconnectedCountsSessionsWithoutAConnection) {
    TestClient sys(port);
    ASSERT_TRUE(sys.handshake("sys"));
    ASSERT_TRUE(sys.send(subscribe_packet(1, {{"$SYS/broker/clients/+", 0}})));
    ASSERT_TRUE(sys.expect_hex("90 03 00 01 00"));
    auto p = std::make_unique<TestClient>(port);
    ASSERT_TRUE(p->handshake("persistent", 4, false));
    ASSERT_EQ(0, mqtt_set_sys_interval(1));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ("2", next_on(sys, "$SYS/broker/clients/connected"));
        EXPECT_EQ("0", next_on(sys, "$SYS/broker/clients/disconnected"));
        EXPECT_EQ("2", next_on(sys, "$SYS/broker/clients/total"));
    }
    p.reset();
    // A round may have begun before the session was left: wait for a 1.
    std::string v;
    for (int round = 0; round < 3 && v != "1"; round++)
        v = next_on(sys, "$SYS/broker/clients/disconnected");
    EXPECT_EQ("1", v);
    EXPECT_EQ("2", next_on(sys, "$SYS/broker/clients/total"));
    EXPECT_EQ("1", next_on(sys, "$SYS/broker/clients/connected"));
    EXPECT_EQ("1", next_on(sys, "$SYS/broker/clients/disconnected"));
}
