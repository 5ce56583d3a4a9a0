// Full MQTT, the MQTT 5 connection side over real sockets: topic aliases a
// client sets, the payload format check, the Receive Maximum, Request Problem
// Information, every filter of a large SUBSCRIBE answered, UNSUBACK codes,
// and shared subscriptions (one receiver per message, round robin, hand-over
// of unacknowledged messages, no retained messages, invalid share names).
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "protocol/state/will_delay.h"
#include "storage_test_support.h"
#include "test_support.h"

using namespace ct;

namespace {

class Full5 : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        BrokerFixture::SetUp();
    }
};

bytes connect5(const std::string &id, const bytes &props = {}, bool clean = true) {
    bytes body = concat({mqtt_str("MQTT"), bytes{5, (uint8_t)(clean ? 0x02 : 0), 0, 0},
                         varlen((uint32_t)props.size()), props, mqtt_str(id)});
    return packet(0x10, body);
}

void join(TestClient &c, int port, const bytes &connect) {
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send(connect));
    const bytes got = c.recv_packet();
    ASSERT_TRUE(got.size() >= 4 && got[0] == 0x20 && got[3] == 0) << to_hex(got);
}

// An MQTT 5 PUBLISH with a property block.
bytes publish5(const std::string &topic, const bytes &props, const std::string &payload,
               int qos = 0, uint16_t pid = 0) {
    bytes body = mqtt_str(topic);
    if (qos > 0) body = concat({body, bytes{(uint8_t)(pid >> 8), (uint8_t)pid}});
    body = concat({body, varlen((uint32_t)props.size()), props, str_bytes(payload)});
    return packet((uint8_t)(0x30 | (qos << 1)), body);
}
bytes alias(uint16_t a) {
    return bytes{0x23, (uint8_t)(a >> 8), (uint8_t)a};
}

// The topic and payload of a PUBLISH received by an MQTT 5 client.
struct got_msg {
    std::string topic, payload;
    int qos = -1;
    uint16_t pid = 0;
};
got_msg parse5(const bytes &p) {
    got_msg m;
    if (p.size() < 5 || (p[0] & 0xF0) != 0x30) return m;
    size_t i = 1;
    while (p[i] & 0x80)
        i++;
    i++;
    const size_t tl = (size_t)(p[i] << 8 | p[i + 1]);
    m.topic.assign(p.begin() + (long)i + 2, p.begin() + (long)(i + 2 + tl));
    i += 2 + tl;
    m.qos = (p[0] >> 1) & 3;
    if (m.qos > 0) {
        m.pid = (uint16_t)(p[i] << 8 | p[i + 1]);
        i += 2;
    }
    i += 1 + p[i]; // property block (short ones only here)
    m.payload.assign(p.begin() + (long)i, p.end());
    return m;
}

void subscribe5(TestClient &c, const std::string &filter, int qos) {
    ASSERT_TRUE(c.send(subscribe_packet(1, {{filter, qos}}, 5)));
    ASSERT_TRUE(c.expect_hex("90 04 00 01 00 0" + std::to_string(qos)));
}

TEST(Full5Settings, TopicAliasMaximumOnlyWhileStoppedAndInRange) {
    EXPECT_EQ(-1, mqtt_set_topic_alias_maximum(-1));
    EXPECT_EQ(-1, mqtt_set_topic_alias_maximum(65536));
    EXPECT_STREQ("mqtt_set_topic_alias_maximum: n must be 0 to 65535", mqtt_last_error());
    EXPECT_EQ(0, mqtt_set_topic_alias_maximum(65535));
    ASSERT_EQ(0, mqtt_set_topic_alias_maximum(0));
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    EXPECT_EQ(-1, mqtt_set_topic_alias_maximum(5));
    EXPECT_STREQ("mqtt_set_topic_alias_maximum: stop the broker first", mqtt_last_error());
    {
        // Maximum 0: the property is left out, and any alias is invalid.
        TestClient c(port);
        ASSERT_TRUE(c.send(connect5("z")));
        EXPECT_TRUE(c.expect_hex("20 13 00 00 10 21 04 00 25 01 27 00 10 00 04 28 01 29 01 2A 01"));
        ASSERT_TRUE(c.send(publish5("t", alias(1), "x")));
        EXPECT_TRUE(c.expect_hex("E0 02 94 00"));
        EXPECT_TRUE(c.expect_closed());
    }
    mqtt_broker_stop();
}

// The alias table: set by name + alias, used by alias alone, rebound, kept
// per connection; every fault closes with its reason code and delivers nothing.
TEST_F(Full5, TopicAliasesFromTheClient) {
    TestClient sub;
    join(sub, port, connect5("sub"));
    subscribe5(sub, "#", 1);
    TestClient pub;
    join(pub, port, connect5("pub"));
    ASSERT_TRUE(pub.send(publish5("a/one", alias(1), "1")));
    ASSERT_TRUE(pub.send(publish5("", alias(1), "2")));
    ASSERT_TRUE(pub.send(publish5("a/ten", alias(10), "3", 1, 5)));
    EXPECT_TRUE(pub.expect_hex("40 02 00 05"));
    ASSERT_TRUE(pub.send(publish5("", alias(10), "4", 2, 6)));
    EXPECT_TRUE(pub.expect_hex("50 02 00 06"));
    ASSERT_TRUE(pub.send(publish5("a/two", alias(1), "5"))); // rebinds 1
    ASSERT_TRUE(pub.send(publish5("", alias(1), "6")));
    const std::vector<std::pair<std::string, std::string>> want = {{"a/one", "1"}, {"a/one", "2"},
                                                                   {"a/ten", "3"}, {"a/ten", "4"},
                                                                   {"a/two", "5"}, {"a/two", "6"}};
    for (const auto &[topic, payload] : want) {
        const bytes p = sub.recv_packet();
        const got_msg m = parse5(p);
        EXPECT_EQ(topic, m.topic) << to_hex(p);
        EXPECT_EQ(payload, m.payload);
        if (m.qos == 1)
            ASSERT_TRUE(sub.send(bytes{0x40, 2, (uint8_t)(m.pid >> 8), (uint8_t)m.pid}));
        if (m.qos == 2) {
            ASSERT_TRUE(sub.send(bytes{0x50, 2, (uint8_t)(m.pid >> 8), (uint8_t)m.pid}));
            EXPECT_TRUE(sub.expect(bytes{0x62, 2, (uint8_t)(m.pid >> 8), (uint8_t)m.pid}));
        }
    }

    struct row {
        const char *what;
        bytes first; // sent before the fault, accepted (may be empty)
        bytes fault;
        const char *reason;
    } rows[] = {
        {"alias 0", {}, publish5("b", alias(0), "x"), "94"},
        {"alias above the maximum", {}, publish5("b", alias(11), "x", 1, 1), "94"},
        {"unknown alias without a topic", {}, publish5("", alias(2), "x"), "82"},
        // Aliases belong to the connection that set them.
        {"alias of another connection", {}, publish5("", alias(10), "x"), "82"},
        {"known alias, then one out of range", publish5("c", alias(3), "ok"),
         publish5("", alias(65535), "x"), "94"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TestClient c;
        join(c, port, connect5("bad"));
        if (!r.first.empty()) {
            ASSERT_TRUE(c.send(r.first));
            EXPECT_EQ("ok", parse5(sub.recv_packet()).payload);
        }
        ASSERT_TRUE(c.send(r.fault));
        EXPECT_TRUE(c.expect_hex(std::string("E0 02 ") + r.reason + " 00"));
        EXPECT_TRUE(c.expect_closed());
    }
    EXPECT_TRUE(sub.expect_silence(300));
}

// Payload Format Indicator 1 with a payload that is not UTF-8: PUBACK or
// PUBREC 0x99 (with a Reason String unless problem information is refused),
// DISCONNECT 0x99 at QoS 0, nothing delivered; a will likewise at CONNECT.
TEST_F(Full5, PayloadFormatInvalid) {
    TestClient sub;
    join(sub, port, connect5("sub"));
    subscribe5(sub, "#", 2);
    const bytes pfi1{0x01, 0x01};
    const std::string bad("ok\xFF", 3);
    const std::string why = "1F 00 1A " + to_hex(str_bytes("payload is not valid UTF-8"));
    TestClient p(port);
    join(p, port, connect5("p"));
    ASSERT_TRUE(p.send(publish5("f", pfi1, bad, 1, 3)));
    EXPECT_TRUE(p.expect_hex("40 21 00 03 99 1D " + why));
    ASSERT_TRUE(p.send(publish5("f", pfi1, bad, 2, 4)));
    EXPECT_TRUE(p.expect_hex("50 21 00 04 99 1D " + why));
    // The refused PUBREC ended the exchange: the same identifier is a new message.
    ASSERT_TRUE(p.send(publish5("f", pfi1, "fine", 2, 4)));
    EXPECT_TRUE(p.expect_hex("50 02 00 04"));
    // Indicator 0 takes any bytes.
    ASSERT_TRUE(p.send(publish5("f", {0x01, 0x00}, bad, 0)));
    EXPECT_EQ("fine", parse5(sub.recv_packet()).payload);
    EXPECT_EQ(bad, parse5(sub.recv_packet()).payload);

    TestClient quiet(port);
    join(quiet, port, connect5("quiet", {0x17, 0x00})); // Request Problem Information 0
    ASSERT_TRUE(quiet.send(publish5("f", pfi1, bad, 1, 9)));
    EXPECT_TRUE(quiet.expect_hex("40 03 00 09 99"));
    ASSERT_TRUE(quiet.send(publish5("f", pfi1, bad, 0)));
    EXPECT_TRUE(quiet.expect_hex("E0 02 99 00"));
    EXPECT_TRUE(quiet.expect_closed());

    // A Maximum Packet Size the Reason String would exceed: the ack goes without it.
    TestClient small(port);
    join(small, port, connect5("small", {0x27, 0, 0, 0, 20}));
    ASSERT_TRUE(small.send(publish5("f", pfi1, bad, 1, 7)));
    EXPECT_TRUE(small.expect_hex("40 03 00 07 99"));

    // A will with the indicator and a payload that is not UTF-8: CONNACK 0x99.
    const bytes will =
        packet(0x10, concat({mqtt_str("MQTT"), bytes{5, 0x06, 0, 0, 0}, mqtt_str("w"),
                             bytes{2, 0x01, 0x01}, mqtt_str("w/t"), mqtt_str(bad)}));
    TestClient w(port);
    ASSERT_TRUE(w.send(will));
    const bytes ack = w.recv_packet();
    ASSERT_GE(ack.size(), 4u) << to_hex(ack);
    EXPECT_EQ(0x99, ack[3]);
    EXPECT_TRUE(w.expect_closed());
    EXPECT_TRUE(sub.expect_silence(300));
}

// The broker's Receive Maximum (1024): one more QoS 2 exchange awaiting its
// PUBREL, or a QoS 1 PUBLISH while 1024 are, closes with 0x93.
TEST_F(Full5, ReceiveMaximumExceeded) {
    for (int qos : {2, 1}) {
        SCOPED_TRACE(qos);
        TestClient c;
        join(c, port, connect5("rm"));
        bytes burst;
        for (int i = 1; i <= 1024; i++)
            burst = concat({burst, publish5("r", {}, "x", 2, (uint16_t)i)});
        ASSERT_TRUE(c.send(burst));
        for (int i = 1; i <= 1024; i++)
            ASSERT_TRUE(c.expect(bytes{0x50, 2, (uint8_t)(i >> 8), (uint8_t)i}, 10000)) << i;
        // A PUBLISH again with an identifier in flight does not count.
        ASSERT_TRUE(c.send(publish5("r", {}, "x", 2, 1)));
        EXPECT_TRUE(c.expect_hex("50 02 00 01"));
        ASSERT_TRUE(c.send(publish5("r", {}, "x", qos, 2000)));
        EXPECT_TRUE(c.expect_hex("E0 02 93 00"));
        EXPECT_TRUE(c.expect_closed());
    }
    // Below the maximum QoS 1 flows as before.
    TestClient ok;
    join(ok, port, connect5("ok"));
    ASSERT_TRUE(ok.send(publish5("r", {}, "x", 2, 1)));
    EXPECT_TRUE(ok.expect_hex("50 02 00 01"));
    ASSERT_TRUE(ok.send(publish5("r", {}, "x", 1, 2)));
    EXPECT_TRUE(ok.expect_hex("40 02 00 02"));
}

// More than 32 filters in one packet: every one answered, in order, with
// invalid filters marked; UNSUBACK 0x8F for an invalid filter, 0x11 for one
// not subscribed. Basic mode still closes past 32.
TEST_F(Full5, EveryFilterAnsweredAndUnsubackCodes) {
    TestClient c;
    join(c, port, connect5("many"));
    bytes sub{0, 7, 0};
    std::string want = "00 07 00";
    for (int i = 0; i < 300; i++) {
        const bool bad = i % 50 == 49;
        sub = concat({sub, mqtt_str(bad ? "x/#/y" : "m/" + std::to_string(i)), bytes{1}});
        want += bad ? " 8F" : " 01";
    }
    ASSERT_TRUE(c.send(packet(0x82, sub)));
    const bytes suback = c.recv_packet();
    ASSERT_GE(suback.size(), 3u);
    EXPECT_EQ(to_hex(concat({bytes{0x90}, varlen(303)})),
              to_hex(bytes(suback.begin(), suback.begin() + 3)));
    EXPECT_EQ(to_hex(hex(want)), to_hex(bytes(suback.begin() + 3, suback.end())));
    ASSERT_TRUE(c.send(publish5("m/298", {}, "hit", 0)));
    const bytes hitp = c.recv_packet();
    EXPECT_EQ("hit", parse5(hitp).payload) << to_hex(hitp);

    bytes unsub{0, 8, 0};
    std::string uwant = "00 08 00";
    for (int i = 0; i < 40; i++) {
        unsub = concat({unsub, mqtt_str("m/" + std::to_string(i))});
        uwant += " 00";
    }
    unsub = concat({unsub, mqtt_str("a/#/b"), mqtt_str("a/b+"), mqtt_str("$share//a"),
                    mqtt_str("never"), mqtt_str("m/0")});
    uwant += " 8F 8F 8F 11 11";
    ASSERT_TRUE(c.send(packet(0xA2, unsub)));
    EXPECT_TRUE(c.expect(concat({bytes{0xB0, 48}, hex(uwant)})));
}

// Shared subscriptions: one member per message, round robin; members come
// and go; a plain subscriber beside the group gets every message; no
// retained message on subscribing; invalid share names refused.
TEST_F(Full5, SharedSubscriptionRoundRobin) {
    ASSERT_EQ(0, mqtt_publish("s/kept", "old", 1, 1));
    TestClient plain;
    join(plain, port, connect5("plain"));
    subscribe5(plain, "s/#", 0);
    EXPECT_EQ("old", parse5(plain.recv_packet()).payload); // retained, outside the group
    TestClient m[3];
    for (int i = 0; i < 3; i++) {
        join(m[i], port, connect5("m" + std::to_string(i)));
        subscribe5(m[i], "$share/g/s/#", 0);
    }
    for (TestClient &x : m)
        EXPECT_TRUE(x.expect_silence(200)); // no retained message for a group
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        EXPECT_EQ(1u, shared_group_count());
        EXPECT_EQ(3u, shared_member_count());
    }
    TestClient pub;
    join(pub, port, connect5("pub"));
    for (int i = 0; i < 9; i++)
        ASSERT_TRUE(pub.send(publish5("s/t", {}, std::to_string(i))));
    std::map<int, int> per_member;
    std::vector<std::string> seen;
    for (int k = 0; k < 3; k++) {
        for (int n = 0; n < 3; n++) {
            const got_msg g = parse5(m[k].recv_packet());
            ASSERT_EQ("s/t", g.topic);
            seen.push_back(g.payload);
            per_member[k]++;
        }
        EXPECT_TRUE(m[k].expect_silence(100));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8"}), seen);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(std::to_string(i), parse5(plain.recv_packet()).payload);

    // A member leaves (unsubscribe), one goes (close): the last one gets everything.
    ASSERT_TRUE(m[0].send(packet(0xA2, concat({bytes{0, 2, 0}, mqtt_str("$share/g/s/#")}))));
    EXPECT_TRUE(m[0].expect_hex("B0 04 00 02 00 00"));
    m[1].close();
    ASSERT_TRUE(wait_until(5000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        return shared_member_count() == 1;
    }));
    ASSERT_TRUE(pub.send(publish5("s/u", {}, "a")));
    ASSERT_TRUE(pub.send(publish5("s/u", {}, "b")));
    EXPECT_EQ("a", parse5(m[2].recv_packet()).payload);
    EXPECT_EQ("b", parse5(m[2].recv_packet()).payload);
    EXPECT_TRUE(m[0].expect_silence(200));

    // Another group on the same filter gets its own copy; a share name with
    // a wildcard, an empty one or one without a filter is invalid.
    TestClient other;
    join(other, port, connect5("other"));
    ASSERT_TRUE(other.send(subscribe_packet(3,
                                            {{"$share/h/s/#", 1},
                                             {"$share//s", 0},
                                             {"$share/a+/s", 0},
                                             {"$share/x#/s", 0},
                                             {"$share/nofilter", 0},
                                             {"$share/n/", 0},
                                             {"$share/n/a/#/b", 0}},
                                            5)));
    EXPECT_TRUE(other.expect_hex("90 0A 00 03 00 01 8F 8F 8F 8F 8F 8F"));
    ASSERT_TRUE(pub.send(publish5("s/v", {}, "both")));
    EXPECT_EQ("both", parse5(m[2].recv_packet()).payload);
    EXPECT_EQ("both", parse5(other.recv_packet()).payload);
}

// A QoS 1 message sent to a member that goes before its PUBACK is sent to
// another member; an acknowledged one is not sent again.
TEST_F(Full5, SharedUnacknowledgedMessageGoesToAnotherMember) {
    TestClient a, b;
    join(a, port, connect5("a"));
    subscribe5(a, "$share/w/job", 1);
    join(b, port, connect5("b"));
    subscribe5(b, "$share/w/job", 1);
    TestClient pub;
    join(pub, port, connect5("pub"));
    ASSERT_TRUE(pub.send(publish5("job", {}, "one", 1, 1)));
    ASSERT_TRUE(pub.send(publish5("job", {}, "two", 1, 2)));
    EXPECT_TRUE(pub.expect_hex("40 02 00 01 40 02 00 02"));
    // Round robin: one each. Whoever got "one" acknowledges it and then goes.
    const bytes pa = a.recv_packet(), pb = b.recv_packet();
    const got_msg ga = parse5(pa), gb = parse5(pb);
    ASSERT_EQ(1, ga.qos);
    ASSERT_EQ(1, gb.qos);
    TestClient &leaver = ga.payload == "one" ? a : b;
    TestClient &stayer = ga.payload == "one" ? b : a;
    const got_msg &lg = ga.payload == "one" ? ga : gb;
    const got_msg &sg = ga.payload == "one" ? gb : ga;
    EXPECT_EQ("two", sg.payload);
    ASSERT_TRUE(leaver.send(bytes{0x40, 2, (uint8_t)(lg.pid >> 8), (uint8_t)lg.pid}));
    ASSERT_TRUE(pub.send(publish5("job", {}, "three", 1, 3)));
    EXPECT_TRUE(pub.expect_hex("40 02 00 03"));
    const got_msg third = parse5(leaver.recv_packet());
    EXPECT_EQ("three", third.payload); // its turn again
    leaver.close();                    // "three" unacknowledged: it goes to the stayer
    const got_msg again = parse5(stayer.recv_packet(5000));
    EXPECT_EQ("three", again.payload);
    EXPECT_EQ(1, again.qos);
    EXPECT_TRUE(stayer.expect_silence(300)); // "one" was acknowledged: not again
}

// An MQTT 5 CONNECT with a QoS 0 will on "w/<id>" (payload "gone <id>"), the
// given Session Expiry and Will Delay, and a User Property among the will's.
bytes connect_will(const std::string &id, bool clean, uint32_t expiry, uint32_t delay) {
    const bytes props{0x11, (uint8_t)(expiry >> 24), (uint8_t)(expiry >> 16),
                      (uint8_t)(expiry >> 8), (uint8_t)expiry};
    const bytes wprops = concat({bytes{0x18, (uint8_t)(delay >> 24), (uint8_t)(delay >> 16),
                                       (uint8_t)(delay >> 8), (uint8_t)delay},
                                 bytes{0x26}, mqtt_str("k"), mqtt_str("v")});
    return packet(0x10,
                  concat({mqtt_str("MQTT"), bytes{5, (uint8_t)(0x04 | (clean ? 0x02 : 0)), 0, 0},
                          varlen((uint32_t)props.size()), props, mqtt_str(id),
                          varlen((uint32_t)wprops.size()), wprops, mqtt_str("w/" + id),
                          mqtt_str("gone " + id)}));
}

size_t wills_waiting() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return will_delay_count();
}

// The Will Delay Interval: the will waits for the delay, or for the end of
// the session when that comes first; a reconnect that resumes the session in
// time cancels it, one with Clean Start ends the session and so sends it.
TEST_F(Full5, WillDelay) {
    TestClient watch;
    join(watch, port, connect5("watch"));
    subscribe5(watch, "w/#", 0);
    struct row {
        const char *what;
        uint32_t expiry, delay;
        bool no_session_will_now; // no delay: sent at once
    } rows[] = {
        {"delay 0 sends at once", 300, 0, true},
        {"session expiry 0: the session ends now", 0, 30, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TestClient c;
        join(c, port, connect_will("now", true, r.expiry, r.delay));
        c.close();
        const bytes p = watch.recv_packet(3000);
        EXPECT_EQ("gone now", parse5(p).payload);
        // The will's User Property travels with it; its Will Delay Interval does not.
        EXPECT_NE(std::string::npos, to_hex(p).find("26 00 01 6B 00 01 76")) << to_hex(p);
        EXPECT_EQ(std::string::npos, to_hex(p).find("18 00 00")) << to_hex(p);
    }
    {
        TestClient c;
        join(c, port, connect_will("late", true, 300, 1));
        c.close();
        ASSERT_TRUE(wait_until(3000, [] { return wills_waiting() == 1; }));
        // At least the delay passes first (the second it was taken may be nearly over).
        EXPECT_EQ("gone late", parse5(watch.recv_packet(6000)).payload);
        EXPECT_EQ(0u, wills_waiting());
    }
    {
        // The session (2 s) ends before the delay (60 s): the will goes with it.
        TestClient c;
        join(c, port, connect_will("short", true, 2, 60));
        c.close();
        EXPECT_TRUE(watch.expect_silence(500));
        EXPECT_EQ("gone short", parse5(watch.recv_packet(8000)).payload);
    }
    {
        // Resumed in time: never sent; the resumed connection's own will stays armed.
        TestClient c;
        join(c, port, connect_will("back", true, 300, 2));
        c.close();
        ASSERT_TRUE(wait_until(3000, [] { return wills_waiting() == 1; }));
        TestClient again;
        join(again, port, connect_will("back", false, 300, 0));
        EXPECT_EQ(0u, wills_waiting());
        EXPECT_TRUE(watch.expect_silence(3500));
        again.close();
        EXPECT_EQ("gone back", parse5(watch.recv_packet(3000)).payload);
    }
    {
        // Clean Start ends the old session, and its waiting will is sent.
        TestClient c;
        join(c, port, connect_will("fresh", true, 300, 60));
        c.close();
        ASSERT_TRUE(wait_until(3000, [] { return wills_waiting() == 1; }));
        TestClient again;
        join(again, port, connect5("fresh"));
        EXPECT_EQ("gone fresh", parse5(watch.recv_packet(3000)).payload);
    }
    {
        // DISCONNECT 0 drops the will; 0x04 sends it after its delay.
        TestClient c;
        join(c, port, connect_will("clean", true, 300, 1));
        ASSERT_TRUE(c.send(bytes{0xE0, 1, 0x00}));
        EXPECT_TRUE(c.expect_closed());
        TestClient d;
        join(d, port, connect_will("with", true, 300, 1));
        ASSERT_TRUE(d.send(bytes{0xE0, 1, 0x04}));
        EXPECT_TRUE(d.expect_closed());
        EXPECT_EQ("gone with", parse5(watch.recv_packet(6000)).payload);
        EXPECT_TRUE(watch.expect_silence(1500));
    }
}

// A takeover closes the older connection without a DISCONNECT from its
// client: its will goes when the takeover ends its session (Clean Start 1,
// or no session to resume), at once whatever its delay, and is dropped when
// the new connection resumes the session. Before MQTT 5 it always goes
// (MQTT-3.1.2-8), never into the session its own connection held.
TEST_F(Full5, WillOnTakeover) {
    TestClient watch;
    join(watch, port, connect5("watch"));
    subscribe5(watch, "w/#", 0);
    const struct row {
        const char *id;
        int level;
        uint32_t expiry, delay; // MQTT 5; a 3.1.1 session is kept when expiry > 0
        bool new_clean, will;
    } rows[] = {
        {"v5-no-session-clean", 5, 0, 0, true, true},
        {"v5-no-session-resume", 5, 0, 0, false, true}, // nothing to resume: it ended
        {"v5-session-clean", 5, 300, 0, true, true},
        {"v5-delayed-clean", 5, 300, 60, true, true},
        {"v5-session-resumed", 5, 300, 0, false, false},
        {"v5-delayed-resumed", 5, 300, 60, false, false},
        {"v4-clean", 4, 0, 0, true, true},
        {"v4-session-resumed", 4, 1, 0, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        TestClient old;
        if (r.level == 5) {
            join(old, port, connect_will(r.id, true, r.expiry, r.delay));
        } else {
            connect_opts o;
            o.client_id = r.id;
            o.clean = r.expiry == 0;
            o.will = true;
            o.will_topic = std::string("w/") + r.id;
            o.will_payload = std::string("gone ") + r.id;
            o.will_qos = 1;
            join(old, port, connect_packet(o));
            // Subscribed to its own will: the session it hands on must not queue it.
            ASSERT_TRUE(old.send(subscribe_packet(1, {{"w/#", 1}})));
            ASSERT_TRUE(old.expect_hex("90 03 00 01 01"));
        }
        TestClient taker;
        join(taker, port,
             r.level == 5 ? connect5(r.id, {}, r.new_clean) : connect_packet(r.id, 4, r.new_clean));
        EXPECT_TRUE(old.expect_closed());
        if (r.will) EXPECT_EQ(std::string("gone ") + r.id, parse5(watch.recv_packet(3000)).payload);
        EXPECT_TRUE(watch.expect_silence(300));
        EXPECT_TRUE(taker.expect_silence(100));
        EXPECT_EQ(0u, wills_waiting());
    }
}

// A will is never sent before its Will Delay Interval, nor before the end of
// its session when that comes first, though the broker counts whole seconds
// elsewhere: the second of the drop may be nearly over.
TEST_F(Full5, WillDelayNeverEarly) {
    TestClient watch;
    join(watch, port, connect5("watch"));
    subscribe5(watch, "w/#", 0);
    using clock = std::chrono::steady_clock;
    const struct row {
        const char *id;
        uint32_t delay, expiry;
        int earliest_ms;
    } rows[] = {
        {"d3e5", 3, 5, 3000}, // the delay passes first
        {"d3e3", 3, 3, 3000}, // both at once
        {"d4e2", 4, 2, 2000}, // the session ends first
    };
    TestClient c[3];
    clock::time_point dropped[3];
    for (int i = 0; i < 3; i++)
        join(c[i], port, connect_will(rows[i].id, true, rows[i].expiry, rows[i].delay));
    for (int i = 0; i < 3; i++) {
        dropped[i] = clock::now();
        c[i].close();
    }
    for (int n = 0; n < 3; n++) {
        const std::string got = parse5(watch.recv_packet(8000)).payload;
        const auto at = clock::now();
        int i = 0;
        while (i < 3 && got != std::string("gone ") + rows[i].id)
            i++;
        ASSERT_LT(i, 3) << got;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(at - dropped[i]).count();
        EXPECT_GE(ms, rows[i].earliest_ms) << rows[i].id;
        EXPECT_LE(ms, rows[i].earliest_ms + 2500) << rows[i].id;
    }
}

// A session keeps its shared subscription while away (the online members
// get the messages meanwhile; with none online it queues them), in
// sessions.json too, and after a restart.
TEST(Full5Restart, SessionMembershipPersists) {
    TempDir d;
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    ASSERT_EQ(0, mqtt_set_persistence_enabled(1));
    const bytes keep{0x11, 0, 0, 0x02, 0x58}; // Session Expiry 600
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient a, b, pub;
        join(a, port, connect5("sa", keep));
        subscribe5(a, "$share/p/q/#", 1);
        join(b, port, connect5("sb"));
        subscribe5(b, "$share/p/q/#", 1);
        a.close();
        ASSERT_TRUE(wait_until(5000, [] {
            std::lock_guard<std::mutex> lock(s_mutex);
            session *s = session_find("sa");
            return s && !s->attached_client;
        }));
        join(pub, port, connect5("pub"));
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(
                pub.send(publish5("q/x", {}, "on" + std::to_string(i), 1, (uint16_t)(i + 1))));
        for (int i = 0; i < 4; i++) {
            const got_msg g = parse5(b.recv_packet());
            EXPECT_EQ("on" + std::to_string(i), g.payload); // the online member takes them all
            ASSERT_TRUE(b.send(bytes{0x40, 2, (uint8_t)(g.pid >> 8), (uint8_t)g.pid}));
        }
        b.close();
        ASSERT_TRUE(wait_until(5000, [] {
            std::lock_guard<std::mutex> lock(s_mutex);
            return shared_member_count() == 1;
        }));
        ASSERT_TRUE(pub.send(publish5("q/y", {}, "queued", 1, 9)));
        EXPECT_TRUE(pub.expect_hex("40 02 00 01 40 02 00 02 40 02 00 03 40 02 00 04 40 02 00 09"));
    }
    mqtt_broker_stop();
    const std::string file = read_file(d.path() + "/sessions.json");
    EXPECT_NE(std::string::npos, file.find("\"shared\":[{\"filter\":\"$share/p/q/#\",\"qos\":1}]"))
        << file;
    ASSERT_EQ(0, mqtt_reset_state());
    port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient a;
        ASSERT_TRUE(a.connect_to(port));
        ASSERT_TRUE(a.send(connect5("sa", keep, false)));
        const bytes ack = a.recv_packet();
        ASSERT_GE(ack.size(), 4u);
        EXPECT_EQ(1, ack[2]); // session present
        EXPECT_EQ("queued", parse5(a.recv_packet()).payload);
        TestClient pub;
        join(pub, port, connect5("pub"));
        ASSERT_TRUE(pub.send(publish5("q/z", {}, "after", 0)));
        EXPECT_EQ("after", parse5(a.recv_packet()).payload);
    }
    mqtt_broker_stop();
}

// Shared memberships count against the per-connection subscription cap.
TEST(Full5Limits, SharedMembershipsAreCapped) {
    ASSERT_EQ(0, mqtt_set_full_mqtt(1));
    ASSERT_EQ(0, mqtt_set_max_subscriptions(2));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr));
    {
        TestClient c;
        join(c, port, connect5("capped"));
        ASSERT_TRUE(c.send(subscribe_packet(
            4, {{"$share/a/t", 1}, {"$share/b/t", 1}, {"$share/c/t", 1}, {"$share/a/t", 0}}, 5)));
        EXPECT_TRUE(c.expect_hex("90 07 00 04 00 01 01 97 00"));
    }
    mqtt_broker_stop();
}

} // namespace
