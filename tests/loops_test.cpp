// Several worker threads (mqtt_set_worker_threads): the setting's bounds,
// and over real sockets on 4 event loops, messages that cross loops in
// order per publisher (also a publisher's QoS 0, 1 and 2 messages while
// receivers are taken over), a session taken over from another loop, shared
// subscriptions served on every loop, and the per-loop health figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cove.h"
#include "test_support.h"
#include "transport/worker_internal.h"

using namespace ct;

namespace {

constexpr int LOOPS = 4;

// The payload of a PUBLISH packet as text, and its QoS; empty for another packet.
std::string publish_payload(const bytes &p, int *qos = nullptr) {
    if (p.empty() || (p[0] >> 4) != 3) return "";
    size_t i = 1;
    while (i < p.size() && (p[i] & 0x80))
        i++;
    i++;
    if (i + 2 > p.size()) return "";
    const size_t tlen = (size_t)p[i] << 8 | p[i + 1];
    i += 2 + tlen;
    const int q = (p[0] >> 1) & 3;
    if (qos) *qos = q;
    if (q) i += 2;
    return i <= p.size() ? std::string(p.begin() + (long)i, p.end()) : "";
}

class Loops : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_worker_threads(LOOPS)) << mqtt_last_error();
        BrokerFixture::SetUp();
    }
    void TearDown() override {
        BrokerFixture::TearDown();
        if (full_) mqtt_set_full_mqtt(0);
        const char *env = getenv("COVE_TEST_THREADS");
        mqtt_set_worker_threads(env && *env ? atoi(env) : 1);
    }
    // Restarts the broker in full mode (QoS 2, shared subscriptions, the
    // will of a connection taken over); the mode goes back at the end.
    void restart_full() {
        mqtt_broker_stop();
        started = false;
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        full_ = true;
        ASSERT_EQ(0, start());
    }
    bool full_ = false;
    // A connected client; connections are handed to the loops in turn.
    std::unique_ptr<TestClient> client(const std::string &id, bool clean = true) {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->connect_to(port));
        EXPECT_TRUE(c->handshake(id, 4, clean));
        return c;
    }
};

TEST(LoopsSetting, BoundsAndOnlyWhileStopped) {
    struct {
        int n;
        int want;
    } cases[] = {{0, -1}, {-3, -1}, {65, -1}, {64, 0}, {1, 0}};
    for (const auto &k : cases) {
        EXPECT_EQ(k.want, mqtt_set_worker_threads(k.n)) << k.n;
        if (k.want != 0) EXPECT_NE(nullptr, strstr(mqtt_last_error(), "1 to 64")) << k.n;
    }
    ASSERT_EQ(0, mqtt_set_worker_threads(2));
    const int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(-1, mqtt_set_worker_threads(3));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "stop the broker first"));
    EXPECT_NE(nullptr, strstr(mqtt_get_health_json(), "\"loops\":[{"));
    EXPECT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_set_worker_threads(1));
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(nullptr, strstr(mqtt_get_health_json(), "\"loops\"")) << "one loop: no new key";
    EXPECT_EQ(0, mqtt_broker_stop());
}

// Publishers and subscribers on every loop: each subscriber gets every
// message of every publisher, in the order each publisher sent them.
TEST_F(Loops, MessagesCrossLoopsInOrderPerPublisher) {
    constexpr int SUBS = 8, PUBS = 4, EACH = 300;
    std::vector<std::unique_ptr<TestClient>> subs, pubs;
    for (int i = 0; i < SUBS; i++) {
        subs.push_back(client("sub" + std::to_string(i)));
        ASSERT_TRUE(subs.back()->send(subscribe_packet(1, {{"order/#", 0}})));
        bytes ack = subs.back()->recv_packet();
        ASSERT_FALSE(ack.empty());
        ASSERT_EQ(0x90, ack[0]);
    }
    for (int i = 0; i < PUBS; i++)
        pubs.push_back(client("pub" + std::to_string(i)));
    for (int k = 0; k < EACH; k++)
        for (int p = 0; p < PUBS; p++) {
            const std::string body = std::to_string(p) + ":" + std::to_string(k);
            ASSERT_TRUE(pubs[p]->send(publish_packet("order/" + std::to_string(p), str_bytes(body),
                                                     1, (uint16_t)(k + 1))));
        }
    for (int p = 0; p < PUBS; p++)
        for (int k = 0; k < EACH; k++) {
            bytes ack = pubs[p]->recv_packet(5000);
            ASSERT_EQ(4u, ack.size()) << "PUBACK " << k << " of publisher " << p;
            ASSERT_EQ(0x40, ack[0]);
        }
    for (int s = 0; s < SUBS; s++) {
        int next[PUBS] = {};
        for (int n = 0; n < PUBS * EACH; n++) {
            const std::string body = publish_payload(subs[s]->recv_packet(5000));
            ASSERT_FALSE(body.empty()) << "subscriber " << s << " message " << n;
            const int p = atoi(body.c_str());
            const int k = atoi(body.c_str() + body.find(':') + 1);
            ASSERT_EQ(next[p], k) << "subscriber " << s << " publisher " << p;
            next[p]++;
        }
        EXPECT_TRUE(subs[s]->expect_silence(100));
    }
    // Every loop served its share, and the figures say so.
    const std::string health = mqtt_get_health_json();
    const size_t at = health.find("\"loops\":[");
    ASSERT_NE(std::string::npos, at) << health;
    int loops = 0;
    for (size_t i = at; (i = health.find("{\"connections\":", i)) != std::string::npos; i++) {
        EXPECT_EQ(3, atoi(health.c_str() + i + 15)) << health; // 12 connections over 4 loops
        loops++;
    }
    EXPECT_EQ(LOOPS, loops) << health;
}

// A loop's wake-up flag says a wake-up is on its way, so while it is set
// no one writes the loop's eventfd again. Host threads publishing as fast as
// they can wake every subscriber's loop over and over, so some wake-up lands
// in the instant a loop takes the previous one; afterwards each loop's flag
// must be down once the loops are idle again. A flag left up with nothing
// in the eventfd would leave that loop deaf to every later wake-up: output
// queued for its connections from elsewhere would wait for its idle timeout
// each time, and a fast publisher on another loop would push its readers
// past their backlog.
TEST_F(Loops, WakeUpsAreNotLostWhileOthersQueueOutput) {
    constexpr int SUBS = LOOPS, HOSTS = 3, EACH = 20000;
    std::vector<std::unique_ptr<TestClient>> subs;
    for (int i = 0; i < SUBS; i++) { // one on each loop
        subs.push_back(client("wake" + std::to_string(i)));
        ASSERT_TRUE(subs.back()->send(subscribe_packet(1, {{"wake/#", 0}})));
        bytes ack = subs.back()->recv_packet();
        ASSERT_FALSE(ack.empty());
        ASSERT_EQ(0x90, ack[0]);
    }
    std::atomic<int> received{0};
    std::vector<std::thread> readers, hosts;
    for (int s = 0; s < SUBS; s++)
        readers.emplace_back([&, s] {
            int next[HOSTS] = {};
            for (int n = 0; n < HOSTS * EACH; n++) {
                const std::string body = publish_payload(subs[s]->recv_packet(10000));
                if (body.empty()) return ADD_FAILURE() << "subscriber " << s << " message " << n;
                const int h = atoi(body.c_str());
                const int k = atoi(body.c_str() + body.find(':') + 1);
                if (h < 0 || h >= HOSTS || next[h] != k)
                    return ADD_FAILURE() << "subscriber " << s << " got " << body;
                next[h]++;
                received++;
            }
        });
    for (int h = 0; h < HOSTS; h++)
        hosts.emplace_back([h] {
            for (int k = 0; k < EACH; k++) {
                const std::string body = std::to_string(h) + ":" + std::to_string(k);
                mqtt_publish("wake/x", body.c_str(), 0, 0);
            }
        });
    for (std::thread &t : hosts)
        t.join();
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(SUBS * HOSTS * EACH, received.load());
    EXPECT_TRUE(wait_until(3000, [] {
        for (int i = 0; i < LOOPS; i++)
            if (s_loops[i].wake_armed.load()) return false;
        return true;
    })) << "a loop's wake-up flag stayed up with no wake-up pending";
}

// Host calls made while every loop sleeps in its wait: a publish to a
// receiver on each loop, and then the end of each receiver's connection
// (mqtt_disconnect_client). The API lists the output or the close under the
// broker lock and wakes the loops once it released it; every loop it listed
// work for takes a wake-up for it, not merely the end of its idle wait
// (a wake collected during the hold and never written would leave each
// delivery and each close waiting up to WORKER_WAIT_MS).
TEST_F(Loops, HostCallsWakeEveryLoopTheyListedWorkFor) {
    std::vector<std::unique_ptr<TestClient>> subs;
    for (int i = 0; i < LOOPS; i++) { // one on each loop
        subs.push_back(client("hostwake" + std::to_string(i)));
        ASSERT_TRUE(subs.back()->send(subscribe_packet(1, {{"hostwake/#", 0}})));
        bytes ack = subs.back()->recv_packet();
        ASSERT_FALSE(ack.empty());
        ASSERT_EQ(0x90, ack[0]);
    }
    auto taken = [] {
        std::vector<uint64_t> v;
        for (int i = 0; i < LOOPS; i++)
            v.push_back(s_loops[i].wakes_taken.load());
        return v;
    };
    // Every loop took a wake-up since `before`.
    auto all_woken = [&](const std::vector<uint64_t> &before) {
        return wait_until(3000, [&] {
            const std::vector<uint64_t> now = taken();
            for (int i = 0; i < LOOPS; i++)
                if (now[i] == before[i]) return false;
            return true;
        });
    };
    for (int round = 0; round < 10; round++) {
        // Idle loops: nothing read or queued, each back in its wait.
        ASSERT_TRUE(wait_until(3000, [] {
            for (int i = 0; i < LOOPS; i++)
                if (s_loops[i].wake_armed.load()) return false;
            return true;
        }));
        const std::vector<uint64_t> before = taken();
        const std::string body = "round " + std::to_string(round);
        ASSERT_EQ(0, mqtt_publish("hostwake/x", body.c_str(), 0, 0));
        for (int s = 0; s < LOOPS; s++)
            ASSERT_EQ(body, publish_payload(subs[s]->recv_packet(5000))) << "subscriber " << s;
        EXPECT_TRUE(all_woken(before)) << "round " << round;
    }
    const std::vector<uint64_t> before = taken();
    for (int i = 0; i < LOOPS; i++)
        ASSERT_EQ(0, mqtt_disconnect_client(("hostwake" + std::to_string(i)).c_str()));
    for (int s = 0; s < LOOPS; s++)
        EXPECT_TRUE(subs[s]->expect_closed(5000)) << "subscriber " << s;
    EXPECT_TRUE(all_woken(before)) << "the closes";
}

// A stop that comes while client ids are being taken over across loops: a
// record another loop ended waits for its own loop to free it, and when the
// stop comes first, the stop frees it (its socket closed, nothing left
// behind: the descriptors are counted here, leaks are the sanitizer's).
TEST_F(Loops, StopWhileTakeoversAcrossLoopsAreInFlight) {
    constexpr int IDS = 7, ROUNDS = 30; // 7 ids: each new connection lands on another loop
    for (int r = 0; r < ROUNDS; r++) {
        mqtt_broker_stop();
        started = false;
        const int fds = count_open_fds();
        ASSERT_EQ(0, start()) << mqtt_last_error();
        std::vector<std::unique_ptr<TestClient>> old, taking;
        for (int i = 0; i < IDS; i++)
            old.push_back(client("take" + std::to_string(i), false));
        for (int i = 0; i < IDS; i++) {
            taking.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(taking.back()->connect_to(port));
        }
        for (int i = 0; i < IDS; i++)
            ASSERT_TRUE(taking[i]->send(connect_packet("take" + std::to_string(i), 4, false)));
        // The first takeover is done; others are under way as the stop comes.
        bytes ack = taking[r % IDS]->recv_packet(5000);
        ASSERT_FALSE(ack.empty());
        EXPECT_EQ(0x20, ack[0]);
        ASSERT_EQ(0, mqtt_broker_stop());
        old.clear();
        taking.clear();
        EXPECT_TRUE(wait_until(2000, [&] { return count_open_fds() <= fds; }))
            << "round " << r << ": " << count_open_fds() - fds << " descriptors left";
    }
    ASSERT_EQ(0, start()) << mqtt_last_error();
}

// A persistent session taken over by a connection on another loop: the old
// connection is closed, the session goes on with the new one, a message
// queued meanwhile at QoS 2 arrives once, and the will of the old one
// (taken over, not a clean end) reaches a subscriber on a third loop.
TEST_F(Loops, TakeoverFromAnotherLoopKeepsTheSessionAndSendsTheWill) {
    restart_full();
    auto watcher = client("watcher");
    ASSERT_TRUE(watcher->send(subscribe_packet(1, {{"will/#", 0}})));
    ASSERT_EQ(0x90, watcher->recv_packet()[0]);
    connect_opts o;
    o.client_id = "dev";
    o.clean = false;
    o.will = true;
    o.will_topic = "will/dev";
    o.will_payload = "gone";
    TestClient first;
    ASSERT_TRUE(first.connect_to(port));
    ASSERT_TRUE(first.send(connect_packet(o)));
    ASSERT_EQ(0x20, first.recv_packet()[0]);
    ASSERT_TRUE(first.send(subscribe_packet(1, {{"cmd/dev", 2}})));
    ASSERT_EQ(0x90, first.recv_packet()[0]);
    // The taking connection is accepted next, so another loop owns it.
    TestClient second;
    ASSERT_TRUE(second.connect_to(port));
    o.will = false;
    ASSERT_TRUE(second.send(connect_packet(o)));
    bytes ack = second.recv_packet(5000);
    ASSERT_EQ(4u, ack.size());
    EXPECT_EQ(0x20, ack[0]);
    EXPECT_EQ(1, ack[2]) << "session present";
    EXPECT_TRUE(first.expect_closed(5000));
    EXPECT_EQ("gone", publish_payload(watcher->recv_packet(5000)));
    // QoS 2 to the session, from a publisher on yet another loop.
    auto pub = client("pub");
    ASSERT_TRUE(pub->send(publish_packet("cmd/dev", str_bytes("go"), 2, 7)));
    EXPECT_TRUE(pub->expect_hex("50 02 00 07", 5000)); // PUBREC
    ASSERT_TRUE(pub->send_hex("62 02 00 07"));         // PUBREL
    EXPECT_TRUE(pub->expect_hex("70 02 00 07", 5000)); // PUBCOMP
    int qos = 0;
    bytes got = second.recv_packet(5000);
    EXPECT_EQ("go", publish_payload(got, &qos));
    EXPECT_EQ(2, qos);
    ASSERT_GE(got.size(), 4u);
    const uint16_t pid = (uint16_t)(got[got.size() - 4] << 8 | got[got.size() - 3]);
    ASSERT_TRUE(second.send(bytes{0x50, 0x02, (uint8_t)(pid >> 8), (uint8_t)pid})); // PUBREC
    EXPECT_TRUE(second.expect(bytes{0x62, 0x02, (uint8_t)(pid >> 8), (uint8_t)pid}, 5000));
    ASSERT_TRUE(second.send(bytes{0x70, 0x02, (uint8_t)(pid >> 8), (uint8_t)pid})); // PUBCOMP
    EXPECT_TRUE(second.expect_silence(200)) << "delivered once";
}

// A shared subscription whose members live on different loops: every
// message goes to exactly one member, and all of them get some.
TEST_F(Loops, SharedSubscriptionMembersOnEveryLoop) {
    restart_full();
    constexpr int MEMBERS = 4, MESSAGES = 200;
    std::vector<std::unique_ptr<TestClient>> members;
    for (int i = 0; i < MEMBERS; i++) {
        members.push_back(client("m" + std::to_string(i)));
        ASSERT_TRUE(members.back()->send(subscribe_packet(1, {{"$share/g/work", 0}})));
        ASSERT_EQ(0x90, members.back()->recv_packet()[0]);
    }
    for (int k = 0; k < MESSAGES; k++)
        ASSERT_EQ(0, mqtt_publish("work", std::to_string(k).c_str(), 0, 0));
    std::map<std::string, int> seen;
    int total = 0;
    for (auto &m : members) {
        int mine = 0;
        for (;;) {
            const std::string body = publish_payload(m->recv_packet(300));
            if (body.empty()) break;
            seen[body]++;
            mine++;
        }
        EXPECT_GT(mine, 0) << "a member got nothing";
        total += mine;
    }
    EXPECT_EQ(MESSAGES, total);
    EXPECT_EQ((size_t)MESSAGES, seen.size()) << "each message to one member only";
}

// What a reader of one publisher's mixed QoS 0, 1 and 2 stream saw, over
// all the connections of its client id: the last number read first-hand of
// each publisher, and of each publisher and QoS, the QoS 1 and 2 numbers
// read at all, and the first fault in the order. Strict: the order of each
// publisher's messages over all QoS levels; else (a session resumed, whose
// queued QoS 1 and 2 messages live QoS 0 ones may overtake) the order for
// each QoS, what MQTT requires.
struct mixed_reader {
    int last[2] = {-1, -1};
    int last_qos[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
    bool strict = true;
    std::vector<bool> owed[2];
    std::string fault;
    // Every publisher's last message read, and every QoS 1 and 2 one.
    bool complete() const {
        for (int p = 0; p < 2; p++) {
            if (last[p] + 1 != (int)owed[p].size()) return false;
            for (size_t k = 0; k < owed[p].size(); k++)
                if (k % 3 && !owed[p][k]) return false;
        }
        return true;
    }
};

// Reads what arrives on c for up to `want` messages (or until it stays
// silent, or everything was read), answering every acknowledgement the
// exchanges ask for. A message sent again (DUP, after a takeover) may
// repeat an older number; any other must be newer than the last before it
// (see mixed_reader::strict).
void read_mixed(TestClient &c, mixed_reader &r, int want) {
    for (int n = 0; n < want;) {
        const bytes p = c.recv_packet(3000);
        if (p.empty()) return;
        const int type = p[0] >> 4;
        if (type == 6 && p.size() == 4) { // PUBREL: PUBCOMP
            c.send(bytes{0x70, 0x02, p[2], p[3]});
            continue;
        }
        int qos = 0;
        const std::string body = publish_payload(p, &qos);
        if (type != 3 || body.size() < 3) continue;
        const int pub = body[0] - '0', k = atoi(body.c_str() + 2);
        if (pub < 0 || pub > 1) {
            r.fault = "unexpected body " + body;
            return;
        }
        const bool dup = p[0] & 0x08;
        if (qos) {
            // The identifier is the two bytes before the payload.
            const size_t at = p.size() - body.size() - 2;
            c.send(bytes{(uint8_t)(qos == 1 ? 0x40 : 0x50), 0x02, p[at], p[at + 1]});
            if ((size_t)k < r.owed[pub].size()) r.owed[pub][(size_t)k] = true;
        }
        int &same_qos = r.last_qos[pub][qos];
        const int before = r.strict ? std::max(r.last[pub], same_qos) : same_qos;
        if (k <= before && !dup && r.fault.empty())
            r.fault = "publisher " + std::to_string(pub) + ": " + std::to_string(k) + " (QoS " +
                      std::to_string(qos) + ") after " + std::to_string(before);
        r.last[pub] = std::max(r.last[pub], k);
        same_qos = std::max(same_qos, k);
        n++;
        if (r.complete()) return;
    }
}

// Two publishers' QoS 0, 1 and 2 messages, each burst read in one piece by
// its loop: the QoS 2 deliveries are encoded under the lock and the others
// copied by the receivers' loops, and every receiver, on every loop, still
// gets each publisher's messages in the order sent, also one whose output
// backs up while it does not read; half of them are taken
// over mid-stream by a connection on another loop, and their sessions still
// deliver every QoS 1 and 2 message, in order apart from what is sent again.
TEST_F(Loops, MixedQoSInOrderPerPublisherOnEveryLoopAcrossTakeovers) {
    restart_full();
    // More receivers than FANOUT_DEFER_MIN, so the deliveries are handed over.
    constexpr int SUBS = 10, EACH = 600;
    std::vector<std::unique_ptr<TestClient>> subs;
    std::vector<mixed_reader> readers(SUBS);
    // Sessions outlive a stop of the broker: each run (--gtest_repeat) has its own.
    static int run = 0;
    run++;
    auto id = [](int i) { return "mix" + std::to_string(run) + "-" + std::to_string(i); };
    for (int i = 0; i < SUBS; i++) {
        if (i == 0) { // a reader with a small window: its output backs up in the broker
            subs.push_back(std::make_unique<TestClient>());
            ASSERT_TRUE(subs.back()->connect_to(port, 4096));
            ASSERT_TRUE(subs.back()->handshake(id(0), 4, false));
        } else {
            subs.push_back(client(id(i), false));
        }
        ASSERT_TRUE(subs.back()->send(subscribe_packet(1, {{"mix/#", 2}})));
        ASSERT_EQ(0x90, subs.back()->recv_packet()[0]);
        for (auto &o : readers[(size_t)i].owed)
            o.assign(EACH, false);
    }
    std::vector<std::unique_ptr<TestClient>> pubs;
    // QoS 0 and 2 messages large enough that the readers' sockets fill while they
    // are not read (QoS 1 ones small: the sessions hold them within their bound).
    const std::string pad(6000, 'x');
    for (int p = 0; p < 2; p++) {
        pubs.push_back(client("mixpub" + std::to_string(p)));
        bytes burst;
        for (int k = 0; k < EACH; k++) {
            const bytes one = publish_packet(
                "mix/" + std::to_string(p),
                str_bytes(std::to_string(p) + ":" + std::to_string(k) + (k % 3 == 1 ? "" : pad)),
                k % 3, (uint16_t)(k + 1));
            burst.insert(burst.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(pubs.back()->send(burst));
    }
    // The odd subscribers are taken over after a third of the stream.
    for (int i = 1; i < SUBS; i += 2) {
        read_mixed(*subs[(size_t)i], readers[(size_t)i], EACH * 2 / 3);
        connect_opts o;
        o.client_id = id(i);
        o.clean = false;
        auto next = std::make_unique<TestClient>();
        ASSERT_TRUE(next->connect_to(port));
        ASSERT_TRUE(next->send(connect_packet(o)));
        // The new connection's first packet is its CONNACK.
        const bytes ack = next->recv_packet(5000);
        ASSERT_EQ(4u, ack.size());
        EXPECT_EQ(0x20, ack[0]);
        EXPECT_EQ(1, ack[2]) << "session present";
        EXPECT_TRUE(subs[(size_t)i]->expect_closed(5000));
        subs[(size_t)i] = std::move(next);
        readers[(size_t)i].strict = false;
    }
    // The publishers' exchanges, answered as they come.
    for (auto &pub : pubs)
        for (int acks = 0; acks < EACH * 2 / 3;) {
            const bytes p = pub->recv_packet(5000);
            ASSERT_EQ(4u, p.size()) << "acknowledgement " << acks;
            if (p[0] == 0x50) {
                pub->send(bytes{0x62, 0x02, p[2], p[3]});
                continue;
            }
            ASSERT_TRUE(p[0] == 0x40 || p[0] == 0x70) << (int)p[0];
            acks++;
        }
    for (int i = 0; i < SUBS; i++) {
        mixed_reader &r = readers[(size_t)i];
        read_mixed(*subs[(size_t)i], r, EACH * 4);
        EXPECT_EQ("", r.fault) << "subscriber " << i;
        for (int p = 0; p < 2; p++) {
            if (i % 2 == 0) EXPECT_EQ(EACH - 1, r.last[p]) << "subscriber " << i;
            for (int k = 0; k < EACH; k++)
                if (k % 3) EXPECT_TRUE(r.owed[p][(size_t)k]) << i << " " << p << ":" << k;
        }
    }
}

} // namespace
