// MQTT 5 deliveries of full mode over real sockets, byte for byte: message
// properties forwarded (live, queued, retained, through the state files),
// MQTT 3.1.1 receivers without them, message expiry, subscription options
// and identifiers with overlapping subscriptions, the client's Receive
// Maximum (also for QoS 2, whose completed exchanges free their packet
// identifiers), outbound topic aliases and the client's Maximum Packet Size.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "protocol/connection.h"
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "storage_test_support.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

class V5 : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        BrokerFixture::SetUp();
    }
};

bytes u16b(uint16_t v) {
    return bytes{(uint8_t)(v >> 8), (uint8_t)v};
}
bytes u32b(uint32_t v) {
    return bytes{(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}
// Properties, each with its identifier.
bytes p_expiry(uint32_t s) {
    return concat({bytes{0x02}, u32b(s)});
}
bytes p_user(const std::string &k, const std::string &v) {
    return concat({bytes{0x26}, mqtt_str(k), mqtt_str(v)});
}
bytes p_str(uint8_t id, const std::string &s) {
    return concat({bytes{id}, mqtt_str(s)});
}
bytes p_u16(uint8_t id, uint16_t v) {
    return concat({bytes{id}, u16b(v)});
}
bytes p_u32(uint8_t id, uint32_t v) {
    return concat({bytes{id}, u32b(v)});
}

bytes connect5(const std::string &id, bool clean, const bytes &props) {
    return packet(0x10, concat({mqtt_str("MQTT"), bytes{5, (uint8_t)(clean ? 0x02 : 0x00), 0, 0},
                                varlen((uint32_t)props.size()), props, mqtt_str(id)}));
}
void join(TestClient &c, int port, const bytes &connect) {
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send(connect));
    bytes got = c.recv_packet();
    ASSERT_TRUE(got.size() >= 4 && got[0] == 0x20 && got[3] == 0) << to_hex(got);
}
// An MQTT 5 PUBLISH with a property block.
bytes publish5(const std::string &topic, const std::string &payload, int qos, uint16_t pid,
               bool retain, const bytes &props) {
    bytes body = mqtt_str(topic);
    if (qos > 0) body = concat({body, u16b(pid)});
    body = concat({body, varlen((uint32_t)props.size()), props, str_bytes(payload)});
    return packet((uint8_t)(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
}
// An MQTT 5 SUBSCRIBE of one filter with its options byte and an optional identifier.
bytes subscribe5(uint16_t pid, const std::string &filter, uint8_t opts, uint32_t sub_id = 0) {
    const bytes props = sub_id ? concat({bytes{0x0B}, varlen(sub_id)}) : bytes{};
    return packet(0x82, concat({u16b(pid), varlen((uint32_t)props.size()), props, mqtt_str(filter),
                                bytes{opts}}));
}
void sub5(TestClient &c, const std::string &filter, uint8_t opts, uint32_t sub_id = 0) {
    ASSERT_TRUE(c.send(subscribe5(1, filter, opts, sub_id)));
    ASSERT_TRUE(c.expect(bytes{0x90, 4, 0, 1, 0, (uint8_t)(opts & 3)}));
}

// A received MQTT 5 PUBLISH taken apart.
struct pub5 {
    bool ok = false;
    uint8_t byte0 = 0;
    std::string topic;
    uint16_t pid = 0;
    bytes props;
    std::string payload;
};
pub5 parse5(const bytes &p) {
    pub5 r;
    if (p.size() < 2 || (p[0] >> 4) != 3) return r;
    size_t i = 1;
    uint32_t rl = 0, mult = 1;
    while (i < p.size() && (p[i] & 0x80)) {
        rl += (p[i++] & 0x7F) * mult;
        mult *= 128;
    }
    if (i >= p.size()) return r;
    rl += p[i++] * mult;
    if (p.size() != i + rl || rl < 2) return r;
    r.byte0 = p[0];
    const size_t tl = (size_t)p[i] << 8 | p[i + 1];
    i += 2;
    r.topic.assign((const char *)&p[i], tl);
    i += tl;
    if (p[0] & 6) {
        r.pid = (uint16_t)(p[i] << 8 | p[i + 1]);
        i += 2;
    }
    uint32_t pl = 0;
    mult = 1;
    while (p[i] & 0x80) {
        pl += (p[i++] & 0x7F) * mult;
        mult *= 128;
    }
    pl += p[i++] * mult;
    r.props.assign(p.begin() + (long)i, p.begin() + (long)(i + pl));
    i += pl;
    r.payload.assign((const char *)p.data() + i, p.size() - i);
    r.ok = true;
    return r;
}
pub5 recv5(TestClient &c, int timeout_ms = 3000) {
    return parse5(c.recv_packet(timeout_ms));
}

// Every forwardable property, user properties with a duplicate pair and a repeated name.
bytes all_props() {
    return concat({bytes{0x01, 0x01}, p_str(0x03, "text/plain"), p_user("k", "v"),
                   p_str(0x08, "resp/t"), concat({bytes{0x09}, mqtt_str("abc")}), p_user("k", "v2"),
                   p_user("k", "v")});
}

size_t queue_count(const char *id) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const session *s = session_find(id);
    return s ? s->queue_count : 0;
}

// Properties travel unchanged, in order, to an MQTT 5 receiver (live, then
// retained to a new subscriber); an MQTT 3.1.1 receiver gets the same message
// without them, byte for byte as in basic mode.
TEST_F(V5, PropertiesForwardedLiveAndRetained) {
    TestClient s5, s4, pub;
    join(s5, port, connect5("s5", true, {}));
    sub5(s5, "p/#", 1);
    join(s4, port, connect_packet("s4", 4, true));
    ASSERT_TRUE(s4.send(subscribe_packet(1, {{"p/#", 1}}, 4)));
    ASSERT_TRUE(s4.expect_hex("90 03 00 01 01"));
    join(pub, port, connect5("pub", true, {}));

    ASSERT_TRUE(pub.send(publish5("p/1", "hi", 1, 7, false, all_props())));
    ASSERT_TRUE(pub.expect_hex("40 02 00 07"));
    pub5 m = recv5(s5);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ("p/1", m.topic);
    EXPECT_EQ(to_hex(all_props()), to_hex(m.props));
    EXPECT_EQ("hi", m.payload);
    EXPECT_EQ(0x32, m.byte0);
    bytes plain = s4.recv_packet();
    ASSERT_EQ(plain.size(), 11u) << to_hex(plain);
    EXPECT_EQ(to_hex(hex("32 09 00 03 70 2F 31")), to_hex(bytes(plain.begin(), plain.begin() + 7)));
    EXPECT_EQ(to_hex(str_bytes("hi")), to_hex(bytes(plain.end() - 2, plain.end())));

    // Retained with an expiry: a new subscriber gets the properties, the
    // retain flag and what remains of the interval.
    const bytes props = concat({p_expiry(100), p_user("a", "1"), p_str(0x03, "ct")});
    ASSERT_TRUE(pub.send(publish5("p/r", "kept", 0, 0, true, props)));
    pub5 live = recv5(s5);
    ASSERT_TRUE(live.ok);
    EXPECT_EQ(0x30, live.byte0); // live delivery: retain clear
    EXPECT_EQ(to_hex(concat({p_expiry(100), p_user("a", "1"), p_str(0x03, "ct")})),
              to_hex(live.props));
    s4.recv_packet();
    TestClient late;
    join(late, port, connect5("late", true, {}));
    sub5(late, "p/r", 0);
    pub5 r = recv5(late);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0x31, r.byte0);
    ASSERT_EQ(props.size(), r.props.size());
    EXPECT_EQ(0x02, r.props[0]);
    const uint32_t left =
        (uint32_t)r.props[1] << 24 | r.props[2] << 16 | r.props[3] << 8 | r.props[4];
    EXPECT_TRUE(left >= 98 && left <= 100) << left;
    EXPECT_EQ(to_hex(concat({p_user("a", "1"), p_str(0x03, "ct")})),
              to_hex(bytes(r.props.begin() + 5, r.props.end())));
}

// An offline session's queue keeps the properties; an expired message is
// dropped from the queue and from the retained store, and the interval
// forwarded is what remains.
TEST_F(V5, QueuedPropertiesAndExpiry) {
    {
        TestClient s;
        join(s, port, connect5("q", true, p_u32(0x11, 600)));
        sub5(s, "e/#", 1, 9);
    }
    ASSERT_TRUE(wait_until(5000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        const session *s = session_find("q");
        return s && !s->attached_client;
    }));
    TestClient pub;
    join(pub, port, connect5("pub", true, {}));
    ASSERT_TRUE(pub.send(publish5("e/short", "gone", 1, 1, false, p_expiry(1))));
    ASSERT_TRUE(pub.send(
        publish5("e/long", "stays", 1, 2, false, concat({p_user("x", "y"), p_expiry(30)}))));
    ASSERT_TRUE(pub.send(publish5("e/ret", "old", 0, 0, true, p_expiry(1))));
    ASSERT_TRUE(pub.expect_hex("40 02 00 01 40 02 00 02"));
    EXPECT_TRUE(wait_until(5000, [] { return queue_count("q") == 2; }));
    // Past the short expiry (whole seconds: wait until more than 1 s went by).
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(10000, [&] {
        return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(2100);
    }));

    TestClient s;
    ASSERT_TRUE(s.connect_to(port));
    ASSERT_TRUE(s.send(connect5("q", false, p_u32(0x11, 600))));
    bytes ack = s.recv_packet();
    ASSERT_TRUE(ack.size() >= 4 && ack[2] == 1) << to_hex(ack);
    pub5 m = recv5(s);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ("e/long", m.topic);
    EXPECT_EQ("stays", m.payload);
    // Expiry first (what remains), then the forwarded ones, then the identifier.
    ASSERT_EQ(5u + p_user("x", "y").size() + 2, m.props.size()) << to_hex(m.props);
    const uint32_t left =
        (uint32_t)m.props[1] << 24 | m.props[2] << 16 | m.props[3] << 8 | m.props[4];
    EXPECT_TRUE(left >= 26 && left <= 28) << left;
    EXPECT_EQ(to_hex(concat({p_user("x", "y"), bytes{0x0B, 9}})),
              to_hex(bytes(m.props.begin() + 5, m.props.end())));
    ASSERT_TRUE(s.send(bytes{0x40, 2, (uint8_t)(m.pid >> 8), (uint8_t)m.pid}));
    EXPECT_TRUE(s.expect_silence(300)); // e/short expired in the queue

    TestClient late;
    join(late, port, connect5("late", true, {}));
    ASSERT_TRUE(late.send(subscribe5(1, "e/ret", 0)));
    ASSERT_TRUE(late.expect_hex("90 04 00 01 00 00"));
    EXPECT_TRUE(late.expect_silence(300)); // expired in the retained store
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(nullptr, retained_find("e/ret"));
}

// No Local, Retain As Published, Retain Handling 0, 1 and 2.
TEST_F(V5, SubscriptionOptions) {
    TestClient pub;
    join(pub, port, connect5("pub", true, {}));
    ASSERT_TRUE(pub.send(publish5("o/r", "R", 0, 0, true, {})));
    struct row {
        const char *what;
        uint8_t opts;
        bool retained_first; // the retained message arrives on the first SUBSCRIBE
        bool retained_again; // and on the same SUBSCRIBE again
    } rows[] = {
        {"Retain Handling 0", 0x00, true, true},
        {"Retain Handling 1", 0x10, true, false},
        {"Retain Handling 2", 0x20, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TestClient c;
        join(c, port, connect5("rh", true, {}));
        for (bool again : {false, true}) {
            ASSERT_TRUE(c.send(subscribe5(1, "o/#", r.opts)));
            ASSERT_TRUE(c.expect_hex("90 04 00 01 00 00"));
            if (again ? r.retained_again : r.retained_first) {
                pub5 m = recv5(c);
                EXPECT_EQ("o/r", m.topic);
                EXPECT_EQ(0x31, m.byte0);
            } else {
                EXPECT_TRUE(c.expect_silence(300));
            }
        }
    }

    // No Local: the publisher's own message does not come back to it (its
    // other subscription without No Local still delivers, once); others get it.
    TestClient self, other;
    join(self, port, connect5("self", true, {}));
    sub5(self, "n/#", 0x04 | 0x20);
    join(other, port, connect5("other", true, {}));
    sub5(other, "n/#", 0x04 | 0x20);
    ASSERT_TRUE(self.send(publish5("n/1", "mine", 0, 0, false, {})));
    EXPECT_EQ("mine", recv5(other).payload);
    EXPECT_TRUE(self.expect_silence(300));
    sub5(self, "n/+", 0x20);
    ASSERT_TRUE(self.send(publish5("n/2", "mine", 0, 0, false, {})));
    EXPECT_EQ("n/2", recv5(self).topic);
    EXPECT_TRUE(self.expect_silence(300));

    // Retain As Published: a live delivery keeps the publisher's retain flag.
    TestClient rap, plain;
    join(rap, port, connect5("rap", true, {}));
    sub5(rap, "a/#", 0x08 | 0x20);
    join(plain, port, connect5("plain", true, {}));
    sub5(plain, "a/#", 0x20);
    ASSERT_TRUE(pub.send(publish5("a/1", "x", 0, 0, true, {})));
    EXPECT_EQ(0x31, recv5(rap).byte0);
    EXPECT_EQ(0x30, recv5(plain).byte0);
    ASSERT_TRUE(pub.send(publish5("a/1", "y", 0, 0, false, {})));
    EXPECT_EQ(0x30, recv5(rap).byte0);
}

// Overlapping subscriptions: one delivery with the highest QoS granted and
// every matching identifier; a subscription without one adds none.
TEST_F(V5, SubscriptionIdentifiersWithOverlap) {
    for (int indexed : {0, 1}) {
        SCOPED_TRACE(indexed ? "through the topic index" : "by the plain walk");
        s_fanout_walk_owners = indexed ? -1 : 16;
        TestClient c, pub;
        join(c, port, connect5("ov", true, {}));
        sub5(c, "s/#", 0, 5);
        sub5(c, "s/+/x", 1, 300); // two-byte identifier
        sub5(c, "+/a/x", 0);
        sub5(c, "s/b/#", 0, 7); // does not match
        join(pub, port, connect5("pub", true, {}));
        ASSERT_TRUE(pub.send(publish5("s/a/x", "m", 1, 3, false, {})));
        pub5 m = recv5(c);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(0x32, m.byte0); // QoS 1, the highest granted
        bytes ids = m.props;
        EXPECT_TRUE(to_hex(ids) == to_hex(hex("0B 05 0B AC 02")) ||
                    to_hex(ids) == to_hex(hex("0B AC 02 0B 05")))
            << to_hex(ids);
        EXPECT_TRUE(c.expect_silence(300)); // once
    }
}

// Receive Maximum 2 with five QoS 1 messages: two in flight, the rest after
// each PUBACK, in order; with and without a session.
TEST_F(V5, ReceiveMaximumWindow) {
    for (bool session : {false, true}) {
        SCOPED_TRACE(session ? "with a session" : "without a session");
        TestClient c, pub;
        const bytes props = session ? concat({p_u16(0x21, 2), p_u32(0x11, 60)}) : p_u16(0x21, 2);
        join(c, port, connect5(session ? "rm-s" : "rm", true, props));
        sub5(c, "w/#", 1);
        join(pub, port, connect5("pub", true, {}));
        for (int i = 1; i <= 5; i++)
            ASSERT_TRUE(pub.send(publish5("w/t", std::to_string(i), 1, (uint16_t)i, false, {})));
        for (int i = 1; i <= 5; i++)
            ASSERT_TRUE(pub.expect(bytes{0x40, 2, 0, (uint8_t)i}));
        std::vector<pub5> got{recv5(c), recv5(c)};
        EXPECT_TRUE(c.expect_silence(400)); // the window is full
        for (int next = 3; next <= 5; next++) {
            const pub5 &oldest = got[got.size() - 2];
            ASSERT_TRUE(c.send(bytes{0x40, 2, (uint8_t)(oldest.pid >> 8), (uint8_t)oldest.pid}));
            got.push_back(recv5(c));
            EXPECT_TRUE(c.expect_silence(150));
        }
        ASSERT_EQ(5u, got.size());
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(std::to_string(i + 1), got[(size_t)i].payload);
    }
}

void wait_detached(const char *id) {
    ASSERT_TRUE(wait_until(5000, [id] {
        std::lock_guard<std::mutex> lock(s_mutex);
        const session *s = session_find(id);
        return s && !s->attached_client;
    }));
}

// A session resumed with Receive Maximum 2 gets its queue two at a time, in
// order; a message whose delivery had started before its expiry passed is
// still completed on the resume (MQTT-3.3.2-5 deletes only copies whose
// delivery had not started), sent again without an expiry.
TEST_F(V5, ResumeUnderReceiveMaximumAndExpiredInFlight) {
    const bytes props = concat({p_u16(0x21, 2), p_u32(0x11, 600)});
    {
        TestClient s;
        join(s, port, connect5("res", true, props));
        sub5(s, "r/#", 1);
        TestClient pub;
        join(pub, port, connect5("pub", true, {}));
        ASSERT_TRUE(pub.send(publish5("r/t", "0", 1, 1, false, p_expiry(1))));
        ASSERT_TRUE(pub.expect_hex("40 02 00 01"));
        pub5 first = recv5(s); // not acknowledged
        ASSERT_TRUE(first.ok);
        EXPECT_EQ(0x02, first.props.at(0));
    }
    wait_detached("res");
    TestClient pub;
    join(pub, port, connect5("pub", true, {}));
    for (int i = 1; i <= 4; i++)
        ASSERT_TRUE(pub.send(publish5("r/t", std::to_string(i), 1, (uint16_t)(i + 1), false, {})));
    ASSERT_TRUE(wait_until(5000, [] { return queue_count("res") == 5; }));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(10000, [&] {
        return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(2100);
    }));

    TestClient s;
    ASSERT_TRUE(s.connect_to(port));
    ASSERT_TRUE(s.send(connect5("res", false, props)));
    bytes ack = s.recv_packet();
    ASSERT_TRUE(ack.size() >= 4 && ack[2] == 1) << to_hex(ack);
    std::vector<pub5> got{recv5(s), recv5(s)};
    EXPECT_TRUE(s.expect_silence(400));
    ASSERT_TRUE(got[0].ok);
    EXPECT_EQ(0x3A, got[0].byte0); // sent again: DUP
    EXPECT_EQ("0", got[0].payload);
    EXPECT_TRUE(got[0].props.empty()) << to_hex(got[0].props);
    for (int next = 2; next <= 4; next++) {
        const pub5 &oldest = got[got.size() - 2];
        ASSERT_TRUE(s.send(bytes{0x40, 2, (uint8_t)(oldest.pid >> 8), (uint8_t)oldest.pid}));
        got.push_back(recv5(s));
        EXPECT_TRUE(s.expect_silence(150));
    }
    ASSERT_EQ(5u, got.size());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(std::to_string(i), got[(size_t)i].payload);
}

// The forwarded properties count toward a session queue's byte limit, so
// large User Properties cannot grow a queue past it; the same bound holds
// for what waits behind the Receive Maximum of a connection without a session.
TEST_F(V5, QueueByteLimitCountsProperties) {
    {
        TestClient s;
        join(s, port, connect5("big", true, p_u32(0x11, 600)));
        sub5(s, "b/#", 1);
    }
    wait_detached("big");
    TestClient waiter; // takes one message and never acknowledges it
    join(waiter, port, connect5("waiter", true, p_u16(0x21, 1)));
    sub5(waiter, "b/#", 1);
    TestClient pub;
    join(pub, port, connect5("pub", true, {}));
    const bytes props = p_user("k", std::string(60000, 'v'));
    const int n = (int)(SESSION_QUEUE_MAX_BYTES / 60000) + 10;
    for (int i = 1; i <= n; i++) {
        ASSERT_TRUE(pub.send(publish5("b/t", "p", 1, (uint16_t)i, false, props)));
        ASSERT_TRUE(pub.expect(bytes{0x40, 2, (uint8_t)(i >> 8), (uint8_t)i}));
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    const session *s = session_find("big");
    ASSERT_NE(nullptr, s);
    EXPECT_LE(s->queue_bytes, SESSION_QUEUE_MAX_BYTES);
    EXPECT_LT(s->queue_count, (size_t)n);
    EXPECT_EQ((size_t)s->queue_count * (1 + props.size()), s->queue_bytes);
    const client *w = s_broker.clients;
    while (w && strcmp(mq(w)->client_id, "waiter") != 0)
        w = w->next;
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(1u, mq(w)->inflight);
    EXPECT_LE(mq(w)->wait_bytes, SESSION_QUEUE_MAX_BYTES);
    EXPECT_GT(mq(w)->wait_count, 0u);
    EXPECT_EQ((size_t)mq(w)->wait_count * (1 + props.size()), mq(w)->wait_bytes);
}

// Topic Alias Maximum 2: the first PUBLISH of a topic carries topic and
// alias, later ones only the alias; a third topic reuses the oldest alias.
TEST_F(V5, OutboundTopicAliases) {
    TestClient c, pub;
    join(c, port, connect5("al", true, p_u16(0x22, 2)));
    sub5(c, "t/#", 0);
    join(pub, port, connect5("pub", true, {}));
    struct row {
        const char *topic;
        const char *want_topic;
        uint16_t alias;
    } rows[] = {{"t/one", "t/one", 1}, {"t/one", "", 1}, {"t/two", "t/two", 2}, {"t/two", "", 2},
                {"t/3", "t/3", 1},     {"t/3", "", 1},   {"t/one", "t/one", 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.topic);
        ASSERT_TRUE(pub.send(publish5(r.topic, "p", 0, 0, false, {})));
        pub5 m = recv5(c);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(r.want_topic, m.topic);
        EXPECT_EQ(to_hex(p_u16(0x23, r.alias)), to_hex(m.props));
        EXPECT_EQ("p", m.payload);
    }
}

// Maximum Packet Size: a message too large for the client is neither sent
// nor queued for it; one that fits arrives. With topic aliases the limit
// leaves room for the alias (a first use carries topic and alias).
TEST_F(V5, ClientMaximumPacketSize) {
    for (bool alias : {false, true}) {
        SCOPED_TRACE(alias ? "with topic aliases" : "without topic aliases");
        const char *id = alias ? "mp-a" : "mp";
        // 1 + 1 + (2 + 3) + 2 + property block + payload: 30 payload bytes
        // make 40 bytes, 43 with a Topic Alias.
        const uint32_t max = alias ? 43 : 40;
        bytes props = concat({p_u32(0x27, max), p_u32(0x11, 60)});
        if (alias) props = concat({props, p_u16(0x22, 1)});
        TestClient c, pub;
        join(c, port, connect5(id, true, props));
        sub5(c, "m/#", 1);
        join(pub, port, connect5("pub", true, {}));
        ASSERT_TRUE(pub.send(publish5("m/a", std::string(31, 'x'), 1, 1, false, {})));
        ASSERT_TRUE(pub.send(publish5("m/b", std::string(30, 'y'), 1, 2, false, {})));
        const bytes got = c.recv_packet();
        EXPECT_EQ(max, got.size());
        pub5 m = parse5(got);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ("m/b", m.topic);
        EXPECT_EQ(1u, queue_count(id)); // only m/b waits for its PUBACK
        EXPECT_TRUE(c.expect_silence(300));
    }
}

// Properties, expiry and subscription options survive a restart through the
// state files; the files carry them as new members.
TEST(V5Restart, PropertiesAndOptionsSurviveARestart) {
    TempDir d;
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_set_persistence_enabled(1));
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    const bytes props = concat({p_user("k", "1"), p_user("k", "1"), p_str(0x08, "r/t")});
    {
        TestClient s;
        join(s, port, connect5("keep", true, p_u32(0x11, 600)));
        sub5(s, "k/#", 1 | 0x04 | 0x08 | 0x10, 42);
    }
    ASSERT_TRUE(wait_until(5000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        const session *s = session_find("keep");
        return s && !s->attached_client;
    }));
    {
        TestClient pub;
        join(pub, port, connect5("pub", true, {}));
        ASSERT_TRUE(
            pub.send(publish5("k/q", "queued", 1, 1, false, concat({props, p_expiry(900)}))));
        ASSERT_TRUE(pub.send(publish5("k/r", "ret", 1, 2, true, props)));
        ASSERT_TRUE(pub.expect_hex("40 02 00 01 40 02 00 02"));
        EXPECT_TRUE(wait_until(5000, [] { return queue_count("keep") == 2; }));
    }
    mqtt_broker_stop();
    const std::string sess = read_file(d.path() + "/sessions.json");
    const std::string ret = read_file(d.path() + "/retained.json");
    EXPECT_NE(std::string::npos, sess.find("\"opts\":28,\"sub_id\":42")) << sess;
    EXPECT_NE(std::string::npos, sess.find("\"props_b64\":")) << sess;
    EXPECT_NE(std::string::npos, sess.find("\"expiry_ms\":")) << sess;
    EXPECT_NE(std::string::npos, ret.find("\"props_b64\":")) << ret;

    ASSERT_EQ(0, mqtt_reset_state());
    port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient s;
        ASSERT_TRUE(s.connect_to(port));
        ASSERT_TRUE(s.send(connect5("keep", false, p_u32(0x11, 600))));
        bytes ack = s.recv_packet();
        ASSERT_TRUE(ack.size() >= 4 && ack[2] == 1) << to_hex(ack);
        pub5 q = recv5(s);
        ASSERT_TRUE(q.ok);
        EXPECT_EQ("k/q", q.topic);
        ASSERT_GT(q.props.size(), 5u);
        EXPECT_EQ(0x02, q.props[0]);
        EXPECT_EQ(to_hex(concat({props, bytes{0x0B, 42}})),
                  to_hex(bytes(q.props.begin() + 5, q.props.end())));
        pub5 r = recv5(s); // queued live (Retain As Published kept its flag)
        EXPECT_EQ("k/r", r.topic);
        EXPECT_EQ(0x33, r.byte0);
        EXPECT_EQ(to_hex(concat({props, bytes{0x0B, 42}})), to_hex(r.props));
        // The subscription kept No Local: its own message does not come back.
        ASSERT_TRUE(s.send(publish5("k/own", "o", 0, 0, false, {})));
        EXPECT_TRUE(s.expect_silence(300));
        TestClient late;
        join(late, port, connect5("late", true, {}));
        sub5(late, "k/r", 0);
        pub5 lr = recv5(late);
        EXPECT_EQ(to_hex(props), to_hex(lr.props));
    }
    mqtt_broker_stop();
}

bytes ack2(uint8_t type, uint16_t pid) {
    return bytes{type, 2, (uint8_t)(pid >> 8), (uint8_t)pid};
}

// Completes one QoS 2 delivery to c: PUBREC, the broker's PUBREL, PUBCOMP.
// Returns the payload, or "" when something else came.
std::string take_qos2(TestClient &c) {
    const pub5 m = recv5(c);
    if (!m.ok || (m.byte0 & 0x06) != 0x04) return "";
    if (!c.send(ack2(0x50, m.pid)) || !c.expect(ack2(0x62, m.pid)) || !c.send(ack2(0x70, m.pid)))
        return "";
    return m.payload;
}

// A completed QoS 2 exchange frees its packet identifier both ways: a
// publisher that reuses a few identifiers, and one that counts through 1,100
// of them (beyond the broker's Receive Maximum of 1,024 were they kept), each
// get every message to a subscriber without a session and Receive Maximum 2
// and to one with a session, in order, when every exchange is completed.
TEST_F(V5, CompletedQos2ExchangesFreeTheirIdentifiers) {
    TestClient window, kept;
    join(window, port, connect5("q2-window", true, p_u16(0x21, 2)));
    sub5(window, "q2/#", 2);
    join(kept, port, connect5("q2-kept", true, p_u32(0x11, 600)));
    sub5(kept, "q2/#", 2);
    const int n = 1100;
    for (int cycle : {3, n}) {
        SCOPED_TRACE(cycle == 3 ? "identifiers 1 to 3 reused" : "identifiers 1 to 1,100");
        TestClient pub;
        join(pub, port, connect5("q2-pub", true, {}));
        for (int i = 0; i < n; i++) {
            const uint16_t pid = (uint16_t)(i % cycle + 1);
            ASSERT_TRUE(pub.send(publish5("q2/t", std::to_string(i), 2, pid, false, {})));
            ASSERT_TRUE(pub.expect(ack2(0x50, pid))) << i;
            ASSERT_TRUE(pub.send(ack2(0x62, pid)));
            ASSERT_TRUE(pub.expect(ack2(0x70, pid))) << i;
            ASSERT_EQ(std::to_string(i), take_qos2(window)) << i;
            ASSERT_EQ(std::to_string(i), take_qos2(kept)) << i;
        }
        EXPECT_TRUE(window.expect_silence(200));
        EXPECT_TRUE(kept.expect_silence(50));
    }
    EXPECT_EQ(0u, queue_count("q2-kept"));
}

// Outbound identifiers of a subscriber without a session come back at each
// PUBCOMP: 66,000 QoS 2 deliveries (more than there are identifiers) all
// arrive, in order, when every exchange is completed. Batches of 250 keep it
// quick: the publisher's exchanges first, then the subscriber's.
TEST_F(V5, Qos2OutboundIdentifiersAreReusedAfterPubcomp) {
    TestClient c, pub;
    join(c, port, connect5("q2-many", true, {}));
    sub5(c, "many/#", 2);
    join(pub, port, connect5("pub", true, {}));
    const int batch = 250, total = 66000;
    for (int base = 0; base < total; base += batch) {
        bytes out;
        for (int k = 0; k < batch; k++)
            out = concat({out, publish5("many/t", std::to_string(base + k), 2, (uint16_t)(k + 1),
                                        false, {})});
        ASSERT_TRUE(pub.send(out));
        out.clear();
        for (int k = 0; k < batch; k++) {
            ASSERT_TRUE(pub.expect(ack2(0x50, (uint16_t)(k + 1)))) << base + k;
            out = concat({out, ack2(0x62, (uint16_t)(k + 1))});
        }
        ASSERT_TRUE(pub.send(out));
        for (int k = 0; k < batch; k++)
            ASSERT_TRUE(pub.expect(ack2(0x70, (uint16_t)(k + 1)))) << base + k;
        std::vector<uint16_t> pids;
        out.clear();
        for (int k = 0; k < batch; k++) {
            const pub5 m = recv5(c);
            ASSERT_TRUE(m.ok && (m.byte0 & 0x06) == 0x04) << base + k;
            ASSERT_EQ(std::to_string(base + k), m.payload);
            pids.push_back(m.pid);
            out = concat({out, ack2(0x50, m.pid)});
        }
        ASSERT_TRUE(c.send(out));
        out.clear();
        for (uint16_t pid : pids) {
            ASSERT_TRUE(c.expect(ack2(0x62, pid))) << base;
            out = concat({out, ack2(0x70, pid)});
        }
        ASSERT_TRUE(c.send(out));
    }
    EXPECT_TRUE(c.expect_silence(200));
}

// Receive Maximum 2 without a session: five QoS 2 messages published at once
// all arrive, two at a time, as each exchange is completed with PUBCOMP.
TEST_F(V5, Qos2WindowWithoutSessionMovesOnAtEachPubcomp) {
    TestClient c, pub;
    join(c, port, connect5("rm2", true, p_u16(0x21, 2)));
    sub5(c, "w2/#", 2);
    join(pub, port, connect5("pub", true, {}));
    for (int i = 1; i <= 5; i++) {
        ASSERT_TRUE(pub.send(publish5("w2/t", std::to_string(i), 2, (uint16_t)i, false, {})));
        ASSERT_TRUE(pub.expect(ack2(0x50, (uint16_t)i)));
        ASSERT_TRUE(pub.send(ack2(0x62, (uint16_t)i)));
        ASSERT_TRUE(pub.expect(ack2(0x70, (uint16_t)i)));
    }
    std::vector<pub5> got{recv5(c), recv5(c)};
    EXPECT_TRUE(c.expect_silence(300)); // two in flight
    for (size_t k = 0; k < got.size() && k < 5; k++) {
        ASSERT_TRUE(got[k].ok) << k;
        const uint16_t pid = got[k].pid;
        ASSERT_TRUE(c.send(ack2(0x50, pid)));
        ASSERT_TRUE(c.expect(ack2(0x62, pid)));
        if (k + 2 < 5) EXPECT_TRUE(c.expect_silence(100)) << "a PUBREC does not free the slot";
        ASSERT_TRUE(c.send(ack2(0x70, pid)));
        if (k + 2 < 5) got.push_back(recv5(c));
    }
    ASSERT_EQ(5u, got.size());
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(std::to_string(i + 1), got[(size_t)i].payload);
    EXPECT_TRUE(c.expect_silence(200));
}

uint32_t expiry_of(const pub5 &m) {
    if (m.props.size() < 5 || m.props[0] != 0x02) return 0;
    return (uint32_t)m.props[1] << 24 | m.props[2] << 16 | m.props[3] << 8 | m.props[4];
}

// The Message Expiry Interval sent on is what remains, rounded up to whole
// seconds: a message delivered at once carries the interval it was published
// with, and one with less than a second left carries 1 (never 0, and never
// the interval it started with).
TEST_F(V5, ExpiryLeftIsRoundedUp) {
    {
        TestClient s;
        join(s, port, connect5("ex", true, p_u32(0x11, 600)));
        sub5(s, "x/#", 1);
    }
    wait_detached("ex");
    TestClient live, pub;
    join(live, port, connect5("live", true, {}));
    sub5(live, "x/#", 1);
    join(pub, port, connect5("pub", true, {}));
    ASSERT_TRUE(pub.send(publish5("x/ten", "10", 1, 1, false, p_expiry(10))));
    ASSERT_TRUE(pub.expect_hex("40 02 00 01"));
    pub5 m = recv5(live);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(10u, expiry_of(m)) << to_hex(m.props);
    ASSERT_TRUE(pub.send(publish5("x/two", "2", 1, 2, false, p_expiry(2))));
    ASSERT_TRUE(pub.expect_hex("40 02 00 02"));
    const auto t0 = std::chrono::steady_clock::now(); // both are older
    m = recv5(live);
    EXPECT_EQ(2u, expiry_of(m)) << to_hex(m.props);
    ASSERT_TRUE(wait_until(5000, [] { return queue_count("ex") == 2; }));
    // 1.55 s on, x/two has less than 0.45 s left and x/ten less than 8.45 s:
    // rounded to the nearest second they would be 0 and 8.
    ASSERT_TRUE(wait_until(5000, [&] {
        return std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(1550);
    }));
    TestClient s;
    ASSERT_TRUE(s.connect_to(port));
    ASSERT_TRUE(s.send(connect5("ex", false, p_u32(0x11, 600))));
    bytes ack = s.recv_packet();
    ASSERT_TRUE(ack.size() >= 4 && ack[2] == 1) << to_hex(ack);
    std::vector<pub5> got{recv5(s), recv5(s)};
    // Both were met within 2 s of their publication (x/two still alive).
    ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
    ASSERT_TRUE(got[0].ok && got[1].ok);
    EXPECT_EQ("x/ten", got[0].topic);
    EXPECT_EQ(9u, expiry_of(got[0])) << to_hex(got[0].props);
    EXPECT_EQ("x/two", got[1].topic);
    EXPECT_EQ(1u, expiry_of(got[1])) << to_hex(got[1].props);
}

// Subscribing again to the same filter replaces its Subscription Identifier:
// a new one replaces the old, and none removes it from later deliveries.
TEST_F(V5, ResubscribeReplacesTheSubscriptionIdentifier) {
    TestClient c, pub;
    join(c, port, connect5("sid", true, {}));
    join(pub, port, connect5("pub", true, {}));
    struct row {
        uint32_t sub_id; // 0: SUBSCRIBE without one
        bytes want;      // the properties of the next delivery
    } rows[] = {{7, hex("0B 07")}, {9, hex("0B 09")}, {0, {}}, {300, hex("0B AC 02")}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.sub_id);
        sub5(c, "id/#", 0, r.sub_id);
        ASSERT_TRUE(pub.send(publish5("id/x", "m", 0, 0, false, {})));
        pub5 m = recv5(c);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(to_hex(r.want), to_hex(m.props));
    }
}

} // namespace
