// The PUBLISH encoder's bytes, and fan-out over real sockets: first match per
// connection, QoS lowering, packet identifiers in connection order, session queueing.
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "protocol/protocol.h"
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
        if (strcmp(c->client_id, id) == 0) return c;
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
        c->session = &attached;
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
        find_client("live")->session = nullptr;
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
