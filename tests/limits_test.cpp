// Limits per connection: the subscription cap refuses filters beyond it
// (and counts them), lets a held filter change its QoS, frees room on
// UNSUBSCRIBE, and leaves other connections alone.
#include <cstring>
#include <string>

#include "core/core.h"
#include "cove.h"
#include "protocol/state/records.h"
#include "test_support.h"

using namespace ct;

namespace {

class Limits : public BrokerFixture {};

int64_t cap_refusals() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.health.subscription_cap;
}

bytes unsubscribe_packet(uint16_t pid, const std::string &filter, int level) {
    bytes head{(uint8_t)(pid >> 8), (uint8_t)pid};
    if (level == 5) head.push_back(0); // no properties
    return packet(0xA2, concat({head, mqtt_str(filter)}));
}

} // namespace

TEST_F(Limits, SubscriptionCapRefusesBeyondItOnly) {
    EXPECT_EQ(-1, mqtt_set_max_subscriptions(-1));
    ASSERT_EQ(0, mqtt_set_max_subscriptions(3));
    for (int level : {4, 5}) {
        SCOPED_TRACE(level);
        TestClient c(port), other(port);
        ASSERT_TRUE(c.handshake("capped" + std::to_string(level), level));
        ASSERT_TRUE(other.handshake("other" + std::to_string(level)));
        const int64_t before = cap_refusals();
        auto suback = [&](uint16_t pid, std::initializer_list<uint8_t> codes) {
            bytes b{0x90, (uint8_t)(2 + codes.size() + (level == 5)), 0, (uint8_t)pid};
            if (level == 5) b.push_back(0);
            b.insert(b.end(), codes);
            return b;
        };
        const uint8_t refused = level == 5 ? 0x97 : 0x80;
        // Four in one packet: the fourth is beyond the cap.
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"a", 0}, {"b", 1}, {"c", 0}, {"d", 0}}, level)));
        EXPECT_TRUE(c.expect(suback(1, {0, 1, 0, refused})));
        EXPECT_EQ(before + 1, cap_refusals());
        // A filter already held changes its QoS; a new one is still refused.
        ASSERT_TRUE(c.send(subscribe_packet(2, {{"a", 1}, {"e", 0}}, level)));
        EXPECT_TRUE(c.expect(suback(2, {1, refused})));
        // The other connection is not limited by this one's subscriptions.
        ASSERT_TRUE(other.send(subscribe_packet(3, {{"x", 0}, {"y", 0}, {"z", 0}})));
        EXPECT_TRUE(other.expect_hex("90 05 00 03 00 00 00"));
        ASSERT_TRUE(other.send_hex("c0 00"));
        EXPECT_TRUE(other.expect_hex("d0 00"));
        // UNSUBSCRIBE makes room.
        ASSERT_TRUE(c.send(unsubscribe_packet(4, "b", level)));
        bytes unsuback = c.recv_packet();
        ASSERT_GE(unsuback.size(), 4u);
        EXPECT_EQ(0xB0, unsuback[0]);
        ASSERT_TRUE(c.send(subscribe_packet(5, {{"e", 0}}, level)));
        EXPECT_TRUE(c.expect(suback(5, {0})));
        // A refused filter receives nothing.
        ASSERT_TRUE(other.send(publish_packet("d", str_bytes("no"))));
        ASSERT_TRUE(other.send(publish_packet("e", str_bytes("yes"))));
        bytes p = c.recv_packet();
        EXPECT_NE(std::string::npos, std::string(p.begin(), p.end()).find("yes"));
        EXPECT_TRUE(c.expect_silence(200));
    }
    std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos, h.find("\"subscription_cap\":4,\"max_subscriptions\":3")) << h;
}

TEST_F(Limits, ZeroMeansNoCap) {
    ASSERT_EQ(0, mqtt_set_max_subscriptions(0));
    TestClient c(port);
    ASSERT_TRUE(c.handshake("many"));
    const int64_t before = cap_refusals();
    for (int round = 0; round < 3; round++) {
        std::vector<std::pair<std::string, int>> filters;
        for (int i = 0; i < 32; i++)
            filters.push_back({"f/" + std::to_string(round * 32 + i), 0});
        ASSERT_TRUE(c.send(subscribe_packet(1, filters)));
        bytes ack = c.recv_packet();
        ASSERT_EQ(2u + 2 + 32, ack.size());
        for (size_t i = 4; i < ack.size(); i++)
            EXPECT_EQ(0, ack[i]);
    }
    EXPECT_EQ(before, cap_refusals());
}

// The count the cap compares with follows the list to the session and back:
// a resumed connection holding the cap's worth is refused a new filter,
// may still change one it holds, and gets room by UNSUBSCRIBE.
TEST_F(Limits, SubscriptionCapFollowsTheSession) {
    ASSERT_EQ(0, mqtt_set_max_subscriptions(3));
    auto connect = [&](TestClient &c, bool present) {
        ASSERT_TRUE(c.connect_to(port));
        ASSERT_TRUE(c.send(connect_packet("capped-session", 4, false)));
        ASSERT_TRUE(c.expect(bytes{0x20, 0x02, (uint8_t)(present ? 1 : 0), 0x00}));
    };
    TestClient first;
    connect(first, false);
    ASSERT_TRUE(first.send(subscribe_packet(1, {{"a", 0}, {"b", 0}, {"c", 0}})));
    EXPECT_TRUE(first.expect_hex("90 05 00 01 00 00 00"));
    first.close();
    ASSERT_TRUE(wait_until(2000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (session *s = s_broker.sessions; s; s = s->next)
            if (!strcmp(s->client_id, "capped-session")) return s->attached_client == nullptr;
        return false;
    }));
    TestClient second;
    connect(second, true);
    const int64_t before = cap_refusals();
    ASSERT_TRUE(second.send(subscribe_packet(2, {{"d", 0}, {"a", 1}})));
    EXPECT_TRUE(second.expect_hex("90 04 00 02 80 01"));
    EXPECT_EQ(before + 1, cap_refusals());
    ASSERT_TRUE(second.send(unsubscribe_packet(3, "b", 4)));
    EXPECT_TRUE(second.expect_hex("B0 02 00 03"));
    ASSERT_TRUE(second.send(subscribe_packet(4, {{"d", 0}, {"e", 0}})));
    EXPECT_TRUE(second.expect_hex("90 04 00 04 00 80"));
    second.close();
    TestClient end(port);
    ASSERT_TRUE(end.handshake("capped-session"));
}
