// The PUBLISH encoder's bytes, and fan-out over real sockets: first match per
// connection, QoS lowering, packet identifiers in connection order, session queueing.
#include <cstring>
#include <string>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/codec/publish.h"
#include "protocol/connection.h"
#include "protocol/routing/routing.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

namespace {

bytes build(const char *topic, const bytes &payload, int qos, int retain, uint16_t pid, int level,
            bool null_payload = false) {
    uint8_t *pkt = nullptr;
    size_t len = 0;
    if (build_publish_packet(topic, null_payload ? nullptr : payload.data(), payload.size(), qos,
                             retain, pid, level, &pkt, &len) != 0)
        return {};
    bytes out(pkt, pkt + len);
    free(pkt);
    return out;
}

class Fanout : public BrokerFixture {};

void subscribe(TestClient &c, const char *id, const std::vector<std::pair<std::string, int>> &f,
               int level = 4) {
    ASSERT_TRUE(c.handshake(id, level));
    ASSERT_TRUE(c.send(subscribe_packet(1, f, level)));
    bytes ack = c.recv_packet();
    ASSERT_FALSE(ack.empty());
    ASSERT_EQ(0x90, ack[0]);
}

// Publishes from the host side the way the host API does: with s_mutex held.
void dispatch(const char *topic, const char *payload, int qos, int retain = 0) {
    std::lock_guard<std::mutex> lock(s_mutex);
    dispatch_to_subscribers(topic, (const uint8_t *)payload, strlen(payload), qos, retain);
}

client *find_client(const char *id) {
    for (client *c = s_broker.clients; c; c = c->next)
        if (strcmp(mq(c)->client_id, id) == 0) return c;
    return nullptr;
}

} // namespace

TEST(BuildPublish, BytesTable) {
    struct Case {
        const char *name;
        bytes got;
        const char *want;
    } cases[] = {
        {"level 4 QoS 0", build("a", str_bytes("x"), 0, 0, 0, 4), "30 04 00 01 61 78"},
        {"level 5 QoS 0", build("a", str_bytes("x"), 0, 0, 0, 5), "30 05 00 01 61 00 78"},
        {"level 4 QoS 1 id 2", build("a", str_bytes("x"), 1, 0, 2, 4), "32 06 00 01 61 00 02 78"},
        {"level 5 QoS 1 retained", build("a", str_bytes("x"), 1, 1, 0xABCD, 5),
         "33 07 00 01 61 AB CD 00 78"},
        {"identifier ignored at QoS 0", build("a", str_bytes("x"), 0, 1, 9, 4),
         "31 04 00 01 61 78"},
        {"empty payload", build("t", {}, 0, 0, 0, 4), "30 03 00 01 74"},
        {"absent payload", build("t", str_bytes("zz"), 0, 0, 0, 4, true), "30 03 00 01 74"},
        {"empty topic", build("", str_bytes("x"), 0, 0, 0, 4), "30 03 00 00 78"},
        {"negative QoS sent as 0", build("a", str_bytes("x"), -1, 0, 5, 4), "30 04 00 01 61 78"},
        {"QoS 3 keeps its bits", build("a", str_bytes("x"), 3, 0, 1, 4), "36 06 00 01 61 00 01 78"},
        {"unknown level uses the level 4 form", build("a", str_bytes("x"), 0, 0, 0, 3),
         "30 04 00 01 61 78"},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(to_hex(hex(tc.want)), to_hex(tc.got)) << tc.name;
}

TEST(BuildPublish, RemainingLengthEncoding) {
    // 200-byte payload on "t": Remaining Length 203, encoded CB 01.
    bytes p = build("t", bytes(200, 0x55), 0, 0, 0, 4);
    ASSERT_EQ(1u + 2 + 203, p.size());
    EXPECT_EQ(hex("30 CB 01 00 01 74"), bytes(p.begin(), p.begin() + 6));
    // Boundaries of the length bytes: 127 / 128 and 16383 / 16384 and a 1 MiB body.
    struct Case {
        size_t payload;
        const char *rl;
    } cases[] = {
        {124, "7F"}, {125, "80 01"}, {16380, "FF 7F"}, {16381, "80 80 01"}, {1048573, "80 80 40"}};
    for (const auto &tc : cases) {
        bytes b = build("t", bytes(tc.payload, 1), 0, 0, 0, 4);
        bytes rl = hex(tc.rl);
        ASSERT_EQ(1 + rl.size() + 3 + tc.payload, b.size()) << tc.payload;
        EXPECT_EQ(rl, bytes(b.begin() + 1, b.begin() + 1 + (long)rl.size())) << tc.payload;
    }
}

TEST(BuildPublish, RefusesWhatCannotBeEncoded) {
    uint8_t *pkt = (uint8_t *)0x1;
    size_t len = 77;
    const std::string huge(65536, 't');
    EXPECT_EQ(-1, build_publish_packet(huge.c_str(), nullptr, 0, 0, 0, 0, 4, &pkt, &len));
    EXPECT_EQ(-1, build_publish_packet(nullptr, nullptr, 0, 0, 0, 0, 4, &pkt, &len));
    EXPECT_EQ((uint8_t *)0x1, pkt); // out-arguments untouched
    EXPECT_EQ(77u, len);
}

TEST_F(Fanout, FirstMatchDecidesTheQos) {
    // Newer subscription first in the list: a/b (QoS 1) wins over a/# (QoS 0).
    TestClient one(port), two(port);
    subscribe(one, "one", {{"a/#", 0}});
    ASSERT_TRUE(one.send(subscribe_packet(2, {{"a/b", 1}})));
    ASSERT_TRUE(one.expect_hex("90 03 00 02 01"));
    // The other order: a/# (QoS 0) is newer and wins.
    subscribe(two, "two", {{"a/b", 1}});
    ASSERT_TRUE(two.send(subscribe_packet(2, {{"a/#", 0}})));
    ASSERT_TRUE(two.expect_hex("90 03 00 02 00"));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = 5;
    }
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(pub.send(publish_packet("a/b", str_bytes("m"), 1, 1)));
    ASSERT_TRUE(pub.expect_hex("40 02 00 01"));
    EXPECT_TRUE(one.expect_hex("32 08 00 03 61 2F 62 00 05 6D"));
    EXPECT_TRUE(two.expect_hex("30 06 00 03 61 2F 62 6D"));
    // Each once only.
    EXPECT_TRUE(one.expect_silence());
    EXPECT_TRUE(two.expect_silence());
}

TEST_F(Fanout, QosIsTheLowerOfMessageAndGrant) {
    TestClient q0(port), q1(port);
    subscribe(q0, "q0", {{"t", 0}});
    subscribe(q1, "q1", {{"t", 1}});
    dispatch("t", "x", 1);
    EXPECT_TRUE(q0.expect_hex("30 04 00 01 74 78")); // no identifier
    bytes got = q1.recv_packet();
    ASSERT_EQ(8u, got.size());
    EXPECT_EQ(0x32, got[0]);
    dispatch("t", "y", 0);
    EXPECT_TRUE(q0.expect_hex("30 04 00 01 74 79"));
    EXPECT_TRUE(q1.expect_hex("30 04 00 01 74 79"));
    // A host message keeps the retain flag it was given.
    dispatch("t", "z", 0, 1);
    EXPECT_TRUE(q0.expect_hex("31 04 00 01 74 7A"));
    EXPECT_TRUE(q1.expect_hex("31 04 00 01 74 7A"));
    // A negative QoS from the host is delivered as QoS 0.
    dispatch("t", "n", -1);
    EXPECT_TRUE(q1.expect_hex("30 04 00 01 74 6E"));
    EXPECT_TRUE(q0.expect_hex("30 04 00 01 74 6E"));
}

// Identifiers come from one counter, taken in connection-list order (newest
// first), and each receiver gets the packet form of its protocol level.
TEST_F(Fanout, IdentifiersInConnectionOrderAcrossLevels) {
    TestClient a(port), b(port), c(port), d(port);
    subscribe(a, "a", {{"m/#", 1}});
    subscribe(b, "b", {{"m/+", 1}}, 5);
    subscribe(c, "c", {{"m/x", 0}});
    subscribe(d, "d", {{"#", 1}});
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = 100;
    }
    dispatch("m/x", "p", 1);
    EXPECT_TRUE(d.expect_hex("32 08 00 03 6D 2F 78 00 64 70"));
    EXPECT_TRUE(c.expect_hex("30 06 00 03 6D 2F 78 70"));
    EXPECT_TRUE(b.expect_hex("32 09 00 03 6D 2F 78 00 65 00 70"));
    EXPECT_TRUE(a.expect_hex("32 08 00 03 6D 2F 78 00 66 70"));
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(103, s_broker.out_pkt_id);
}

TEST_F(Fanout, IdentifiersWrapFrom65535To1) {
    TestClient s(port);
    subscribe(s, "s", {{"w", 1}});
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = 65534;
    }
    for (int i = 0; i < 3; i++)
        dispatch("w", "v", 1);
    EXPECT_TRUE(s.expect_hex("32 06 00 01 77 FF FE 76"));
    EXPECT_TRUE(s.expect_hex("32 06 00 01 77 FF FF 76"));
    EXPECT_TRUE(s.expect_hex("32 06 00 01 77 00 01 76"));
}

TEST_F(Fanout, NoMatchNoDeliveryAndNoIdentifier) {
    TestClient s(port);
    subscribe(s, "s", {{"a/+", 1}, {"$SYS/#", 1}});
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = 10;
    }
    dispatch("a/b/c", "x", 1);
    dispatch("b", "x", 1);
    EXPECT_TRUE(s.expect_silence());
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(10, s_broker.out_pkt_id);
}

// Sessions are attached by hand here: a live connection with a session keeps
// QoS 1 deliveries queued under their identifier; a detached session queues
// QoS 1 matches with identifier 0 and never QoS 0 ones.
TEST_F(Fanout, SessionsQueueQos1Deliveries) {
    TestClient live(port);
    subscribe(live, "live", {{"q/#", 1}});
    session attached{}, away{}, away_q0{};
    copy_text(away.client_id, sizeof away.client_id, "away");
    ASSERT_EQ(0, subs_add(&away.subs, "q/+", 1));
    ASSERT_EQ(0, subs_add(&away_q0.subs, "q/#", 0));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        client *c = find_client("live");
        ASSERT_NE(nullptr, c);
        mq(c)->session = &attached;
        attached.attached_client = c;
        away_q0.next = s_broker.sessions;
        away.next = &away_q0;
        attached.next = &away;
        s_broker.sessions = &attached;
        s_broker.out_pkt_id = 300;
    }
    dispatch("q/1", "a", 1);
    dispatch("q/1", "b", 0);
    EXPECT_TRUE(live.expect_hex("32 08 00 03 71 2F 31 01 2C 61"));
    EXPECT_TRUE(live.expect_hex("30 06 00 03 71 2F 31 62"));
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        ASSERT_EQ(1u, attached.queue_count);
        EXPECT_EQ(300, attached.queue_head->packet_id);
        EXPECT_STREQ("q/1", attached.queue_head->body->topic);
        ASSERT_EQ(1u, away.queue_count);
        EXPECT_EQ(0, away.queue_head->packet_id);
        EXPECT_EQ(0, memcmp(away.queue_head->body->data, "a", 1));
        EXPECT_EQ(0u, away_q0.queue_count);
        EXPECT_EQ(301, s_broker.out_pkt_id); // the detached session took none

        // Undo the hand-made wiring before the broker stops.
        mq(find_client("live"))->session = nullptr;
        s_broker.sessions = away_q0.next;
        for (session *s : {&attached, &away, &away_q0}) {
            for (queued_msg *m = s->queue_head; m;) {
                queued_msg *n = m->next;
                body_release(m->body);
                free(m);
                m = n;
            }
            subs_free(s->subs);
        }
    }
}

TEST_F(Fanout, ClosingConnectionWithoutSessionIsSkipped) {
    TestClient a(port), b(port);
    subscribe(a, "a", {{"x", 1}});
    subscribe(b, "b", {{"x", 1}});
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        find_client("a")->closing = 1;
        s_broker.out_pkt_id = 50;
        dispatch_to_subscribers("x", (const uint8_t *)"v", 1, 1, 0);
        EXPECT_EQ(51, s_broker.out_pkt_id); // only b took an identifier
    }
    EXPECT_TRUE(b.expect_hex("32 06 00 01 78 00 32 76"));
    EXPECT_TRUE(a.expect_closed());
}

// A message most receivers take is delivered by marking the owners of the
// index's matches and one pass in connection order; it must give exactly what
// the plain walk gives: one PUBLISH per connection at the QoS of its newest
// matching subscription, identifiers taken newest connection first.
TEST_F(Fanout, BroadcastGivesWhatTheWalkGives) {
    constexpr int N = 24;
    std::vector<TestClient> cs(N);
    for (int i = 0; i < N; i++) {
        cs[i].connect_to(port);
        const std::string id = "c" + std::to_string(i);
        // Two overlapping filters whose order decides the QoS: even ones
        // subscribe to b/# last (QoS 0 wins), odd ones to b/x last (QoS 1 wins).
        if (i % 2 == 0)
            subscribe(cs[i], id.c_str(), {{"b/x", 1}, {"b/#", 0}});
        else
            subscribe(cs[i], id.c_str(), {{"b/#", 0}, {"b/x", 1}});
    }
    auto run = [&](int walk_owners, uint16_t first_pid) {
        std::vector<bytes> got(N);
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_fanout_walk_owners = walk_owners;
            s_broker.out_pkt_id = first_pid;
            dispatch_to_subscribers("b/x", (const uint8_t *)"m", 1, 1, 0);
            s_fanout_walk_owners = 16;
        }
        for (int i = 0; i < N; i++) {
            got[i] = cs[i].recv_packet();
            EXPECT_TRUE(cs[i].expect_silence(50)) << i;
        }
        return got;
    };
    // 1,000 owners: the plain walk; 16 (the default): the marked pass.
    const std::vector<bytes> walked = run(1000, 10);
    const std::vector<bytes> marked = run(16, 10);
    uint16_t pid = 10;
    for (int i = N - 1; i >= 0; i--) { // newest connection first
        SCOPED_TRACE(i);
        EXPECT_EQ(to_hex(walked[i]), to_hex(marked[i]));
        if (i % 2 == 0) {
            EXPECT_EQ("30 06 00 03 62 2F 78 6D", to_hex(marked[i]));
        } else {
            const bytes want{0x32,         0x08, 0, 3, 'b', '/', 'x', (uint8_t)(pid >> 8),
                             (uint8_t)pid, 'm'};
            EXPECT_EQ(to_hex(want), to_hex(marked[i]));
            pid++;
        }
    }
}

namespace {

// One filter of a shape: in full mode each goes in a SUBSCRIBE of its own,
// with its options and Subscription Identifier (0: none).
struct sub_plan {
    std::string filter;
    int qos = 0;
    uint8_t opts = 0; // 0x04 No Local, 0x08 Retain As Published
    uint32_t id = 0;
};

// A connection of a shape, subscribed in this order; `away`: a persistent
// session (MQTT 3.1.1) whose connection leaves before the message.
struct conn_plan {
    std::vector<sub_plan> subs;
    bool away = false;
};

struct fan_shape {
    const char *name;
    std::vector<conn_plan> conns;
    const char *topic;
    int publisher; // the connection that publishes (No Local), or -1 for one of its own
    // PUBLISH packets each live connection receives (-1 for away ones), in
    // basic mode and, where it differs, in full mode.
    std::vector<int> want;
    std::vector<int> want_full = {};
};

// n filters f/N/+/x: never matching any topic of the shapes.
std::vector<sub_plan> bystander_filters(int n) {
    std::vector<sub_plan> f;
    for (int i = 0; i < n; i++)
        f.push_back({"f/" + std::to_string(i) + "/+/x", 1});
    return f;
}

std::vector<fan_shape> fan_shapes() {
    std::vector<fan_shape> t;
    t.push_back({"a bystander with many non-matching filters",
                 {{{{"t/x", 1}}}, {bystander_filters(300)}},
                 "t/x",
                 -1,
                 {1, 0}});
    // Overlapping filters of one connection, among non-matching ones, with
    // QoS, options and identifiers that differ: one delivery at the highest
    // QoS with every identifier, in the order the list holds them.
    std::vector<sub_plan> many = bystander_filters(40);
    for (sub_plan s : std::vector<sub_plan>{{"m/#", 0, 0, 1},
                                            {"m/+", 1, 0x08, 2},
                                            {"+/x", 0},
                                            {"#", 0, 0, 4},
                                            {"m/x", 0, 0, 5},
                                            {"+/+", 0, 0, 6}})
        many.push_back(s);
    t.push_back({"many matching filters on one connection",
                 {{many}, {{{"m/x", 1}}}, {bystander_filters(40)}},
                 "m/x",
                 -1,
                 {1, 1, 0}});
    std::vector<conn_plan> crowd;
    std::vector<int> crowd_want;
    for (int i = 0; i < 14; i++) {
        std::vector<sub_plan> f;
        if (i % 3 == 0) f = {{"o/#", 0, 0, (uint32_t)(10 + i)}, {"o/x", 1}};
        if (i % 3 == 1) f = {{"o/x", 1, 0, 7}, {"+/#", 0, 0x08, (uint32_t)(30 + i)}};
        if (i % 3 == 2) f = {{"p/x", 1}, {"o/y", 1, 0, 3}};
        crowd.push_back({f});
        crowd_want.push_back(i % 3 == 2 ? 0 : 1);
    }
    crowd.push_back({{{"o/+", 1, 0, 99}}, true});
    crowd_want.push_back(-1);
    t.push_back(
        {"overlapping filters on many connections, a session away", crowd, "o/x", -1, crowd_want});
    t.push_back({"a topic beginning with $",
                 {{{{"#", 1}}},
                  {{{"+/x", 1}}},
                  {{{"$t/#", 0, 0, 8}}},
                  {{{"$t/+", 1, 0, 9}, {"#", 1}}},
                  {{{"+/+", 1}, {"$t/x", 0}}},
                  {{{"$t/x", 1}}, true}},
                 "$t/x",
                 -1,
                 {0, 0, 1, 1, 1, -1}});
    t.push_back({"shared subscriptions beside ordinary ones",
                 {{{{"$share/g/s/x", 1}}},
                  {{{"$share/g/s/#", 1}, {"s/+", 0, 0, 2}}},
                  {{{"s/x", 1, 0, 3}}},
                  {bystander_filters(50)}},
                 "s/x",
                 -1,
                 // Basic mode: "$share/..." is an ordinary filter. Full mode:
                 // each group has one member, which gets the message as well
                 // as what its ordinary filter gives.
                 {0, 1, 1, 0},
                 {1, 2, 1, 0}});
    // The publisher holds a No Local filter and one without it; the other
    // holds only No Local ones, which count for it.
    t.push_back({"No Local",
                 {{{{"n/#", 1, 0x04, 1}, {"n/+", 0, 0, 2}}},
                  {{{"n/#", 1, 0x04}}},
                  {{{"n/x", 1, 0x04, 5}}, true}},
                 "n/x",
                 0,
                 {1, 1, -1}});
    return t;
}

// A retained PUBLISH of this QoS (level 5: with an empty property block).
bytes publish(const char *topic, uint16_t pid, const std::string &payload, int qos, int level) {
    bytes body = mqtt_str(topic);
    if (qos > 0) body.insert(body.end(), {(uint8_t)(pid >> 8), (uint8_t)pid});
    if (level == 5) body.push_back(0);
    body.insert(body.end(), payload.begin(), payload.end());
    return packet((uint8_t)(0x31 | qos << 1), body);
}

bytes subscribe_one(uint16_t pid, const sub_plan &s, int level) {
    if (level == 4) return subscribe_packet(pid, {{s.filter, s.qos}});
    const bytes props = s.id ? concat({bytes{0x0B}, varlen(s.id)}) : bytes{};
    return packet(0x82,
                  concat({bytes{(uint8_t)(pid >> 8), (uint8_t)pid}, varlen((uint32_t)props.size()),
                          props, mqtt_str(s.filter), bytes{(uint8_t)(s.opts | s.qos)}}));
}

// The QoS 1 PUBLISH's identifier (level 5: the topic is followed by it
// before the properties, as for level 4).
uint16_t publish_pid(const bytes &p) {
    size_t i = 1;
    while (i < p.size() && (p[i] & 0x80))
        i++;
    i++;
    const size_t tlen = (size_t)p[i] << 8 | p[i + 1];
    i += 2 + tlen;
    return (uint16_t)(p[i] << 8 | p[i + 1]);
}

// Reads c's packets up to the PINGRESP that answers a PINGREQ sent now: the
// broker handles it after the publish, so everything the publish gave c
// comes before it. QoS 1 deliveries are acknowledged. PUBACKs are left out.
std::vector<std::string> drain(TestClient &c) {
    std::vector<std::string> got;
    if (!c.send_hex("C0 00")) return {"(send failed)"};
    for (;;) {
        bytes p = c.recv_packet();
        if (p.empty()) return {"(no PINGRESP)"};
        if (p[0] == 0xD0) return got;
        if (p[0] == 0x40) continue;
        got.push_back(to_hex(p));
        if ((p[0] & 0xF0) == 0x30 && (p[0] & 0x06) == 0x02) {
            const uint16_t pid = publish_pid(p);
            c.send(bytes{0x40, 2, (uint8_t)(pid >> 8), (uint8_t)pid});
        }
    }
}

struct way_guard {
    ~way_guard() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_fanout_way = fanout_way::chosen;
    }
};

// Every shape, published once through each way of finding receivers: each
// connection must get the same bytes (identifiers, Subscription Identifiers
// in the same order, QoS, retain flag) and each session away the same queue.
void run_fan_shapes(int port, bool full) {
    const int level = full ? 5 : 4;
    way_guard guard;
    int serial = 0;
    for (const fan_shape &shape : fan_shapes()) {
        SCOPED_TRACE(shape.name);
        const size_t n = shape.conns.size();
        std::vector<TestClient> cs(n);
        std::vector<std::string> ids(n);
        for (size_t i = 0; i < n; i++) {
            const conn_plan &plan = shape.conns[i];
            ids[i] = (full ? "full-shape" : "shape") + std::to_string(serial++);
            ASSERT_TRUE(cs[i].connect_to(port));
            ASSERT_TRUE(plan.away ? cs[i].handshake(ids[i], 4, false)
                                  : cs[i].handshake(ids[i], level));
            uint16_t pid = 1;
            for (const sub_plan &s : plan.subs) {
                ASSERT_TRUE(cs[i].send(subscribe_one(pid++, s, plan.away ? 4 : level)));
                bytes ack = cs[i].recv_packet();
                ASSERT_FALSE(ack.empty());
                ASSERT_EQ(0x90, ack[0]);
            }
            if (plan.away) {
                cs[i].close();
                const std::string id = ids[i];
                ASSERT_TRUE(wait_until(2000, [&] {
                    std::lock_guard<std::mutex> lock(s_mutex);
                    for (session *s = s_broker.sessions; s; s = s->next)
                        if (id == s->client_id) return s->attached_client == nullptr;
                    return false;
                }));
            }
        }
        TestClient own;
        TestClient *pub = shape.publisher >= 0 ? &cs[(size_t)shape.publisher] : &own;
        if (shape.publisher < 0) {
            ASSERT_TRUE(own.connect_to(port));
            ASSERT_TRUE(own.handshake("shape-pub" + std::to_string(serial++), level));
        }
        auto queued = [&](size_t i) {
            std::lock_guard<std::mutex> lock(s_mutex);
            for (session *s = s_broker.sessions; s; s = s->next)
                if (ids[i] == s->client_id) return (int)s->queue_count;
            return -100;
        };
        std::vector<std::vector<std::string>> first;
        std::vector<int> first_queued;
        uint16_t msg = 1;
        for (fanout_way way :
             {fanout_way::walk, fanout_way::sorted, fanout_way::marked, fanout_way::chosen}) {
            SCOPED_TRACE((int)way);
            std::vector<int> before(n);
            for (size_t i = 0; i < n; i++)
                before[i] = shape.conns[i].away ? queued(i) : 0;
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                s_fanout_way = way;
                s_broker.out_pkt_id = 500;
            }
            ASSERT_TRUE(pub->send(publish(shape.topic, msg++, "p", 1, level)));
            std::vector<std::vector<std::string>> got(n);
            std::vector<int> got_queued(n, 0);
            // The publisher first: once it has its PUBACK, the message has
            // gone to every queue, so the others' PINGREQs come after it.
            const std::vector<std::string> own_got = drain(*pub);
            if (shape.publisher >= 0)
                got[(size_t)shape.publisher] = own_got;
            else
                EXPECT_TRUE(own_got.empty());
            const std::vector<int> &want =
                full && !shape.want_full.empty() ? shape.want_full : shape.want;
            for (size_t i = 0; i < n; i++) {
                if (shape.conns[i].away) {
                    got_queued[i] = queued(i) - before[i];
                    continue;
                }
                if ((int)i != shape.publisher) got[i] = drain(cs[i]);
                EXPECT_EQ((size_t)want[i], got[i].size()) << i;
            }
            if (first.empty()) {
                first = got;
                first_queued = got_queued;
                continue;
            }
            for (size_t i = 0; i < n; i++) {
                EXPECT_EQ(first[i], got[i]) << i;
                EXPECT_EQ(first_queued[i], got_queued[i]) << i;
            }
        }
        for (size_t i = 0; i < n; i++)
            if (shape.conns[i].away) EXPECT_EQ(1, first_queued[i]) << i;
        // No retained message is left for the next shape's subscribers.
        ASSERT_TRUE(pub->send(publish(shape.topic, 0, "", 0, level)));
        drain(*pub);
        for (size_t i = 0; i < n; i++) {
            if (!shape.conns[i].away) {
                if ((int)i != shape.publisher) drain(cs[i]);
                continue;
            }
            // A clean session ends the one away.
            TestClient end;
            ASSERT_TRUE(end.connect_to(port));
            ASSERT_TRUE(end.handshake(ids[i], 4, true));
        }
    }
}

// Basic mode (MQTT 3.1.1 receivers) or full mode (MQTT 5 receivers:
// identifiers, No Local, Retain As Published, shared subscriptions).
class FanoutModes : public BrokerFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(GetParam() ? 1 : 0));
        BrokerFixture::SetUp();
    }
};

} // namespace

// The walk, the sorted matches, the marked pass and the chosen way give the
// same deliveries for every shape.
TEST_P(FanoutModes, EveryWayGivesWhatTheWalkGives) {
    run_fan_shapes(port, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, FanoutModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "full" : "basic");
                         });
