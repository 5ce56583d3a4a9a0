// Shared subscriptions under flow control, over real sockets: a member that
// never acknowledges takes no more than its window, and when it goes every
// message the publisher had acknowledged still reaches another member, each
// once (QoS 1 and 2, MQTT 5 with and without a Receive Maximum, MQTT 3.1.1);
// messages that find every member full wait in the group's queue.
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "test_support.h"

using namespace ct;

namespace {

class Shared : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        BrokerFixture::SetUp();
    }
};

// A CONNECT with Clean Start and no session; MQTT 5 with the Receive Maximum
// given (0: none announced).
bytes connect_member(const std::string &id, int level, uint16_t receive_max) {
    if (level != 5) return connect_packet(id, level, true);
    bytes props;
    if (receive_max) props = {0x21, (uint8_t)(receive_max >> 8), (uint8_t)receive_max};
    return packet(0x10, concat({mqtt_str("MQTT"), bytes{5, 0x02, 0, 0},
                                varlen((uint32_t)props.size()), props, mqtt_str(id)}));
}

void join(TestClient &c, int port, const bytes &connect) {
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send(connect));
    const bytes got = c.recv_packet();
    ASSERT_TRUE(got.size() >= 4 && got[0] == 0x20 && got[3] == 0) << to_hex(got);
}

struct delivery {
    std::string payload;
    int qos = -1;
    uint16_t pid = 0;
};

// The payload, QoS and identifier of a PUBLISH the broker sent (MQTT 5 ones
// carry a short property block).
delivery parse_publish(const bytes &p, int level) {
    delivery d;
    size_t i = 1;
    while (i < p.size() && (p[i] & 0x80))
        i++;
    i++;
    if (i + 2 > p.size()) return d;
    i += 2 + (size_t)(p[i] << 8 | p[i + 1]);
    d.qos = (p[0] >> 1) & 3;
    if (d.qos > 0) {
        d.pid = (uint16_t)(p[i] << 8 | p[i + 1]);
        i += 2;
    }
    if (level == 5) i += 1 + p[i];
    if (i <= p.size()) d.payload.assign(p.begin() + (long)i, p.end());
    return d;
}

bytes ack(uint8_t byte0, uint16_t pid) {
    return bytes{byte0, 2, (uint8_t)(pid >> 8), (uint8_t)pid};
}

// Reads packets of c until told to stop, answering every PUBLISH and PUBREL
// and recording each payload received.
struct acker {
    TestClient c;
    int level = 5;
    std::mutex mu;
    std::vector<std::string> got;
    std::thread t;

    void run(std::atomic<bool> &stop) {
        t = std::thread([this, &stop] {
            while (!stop) {
                const bytes p = c.recv_packet(100);
                if (p.empty()) continue;
                if ((p[0] & 0xF0) == 0x60 && p.size() >= 4) {
                    c.send(ack(0x70, (uint16_t)(p[2] << 8 | p[3])));
                    continue;
                }
                if ((p[0] & 0xF0) != 0x30) continue;
                const delivery d = parse_publish(p, level);
                {
                    std::lock_guard<std::mutex> lock(mu);
                    got.push_back(d.payload);
                }
                if (d.qos == 1) c.send(ack(0x40, d.pid));
                if (d.qos == 2) c.send(ack(0x50, d.pid));
            }
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mu);
        return got.size();
    }
};

// Publishes n messages "0".."n-1" to topic at qos and reads every
// acknowledgement; QoS 2 in rounds below the broker's Receive Maximum.
// Returns how many the broker acknowledged (PUBACK, or PUBREC and PUBCOMP).
int publish_all(TestClient &pub, const std::string &topic, int n, int qos) {
    int acked = 0;
    constexpr int ROUND = 500;
    for (int from = 0; from < n; from += ROUND) {
        const int to = from + ROUND < n ? from + ROUND : n;
        bytes batch;
        for (int i = from; i < to; i++) {
            const bytes p = publish_packet(topic, str_bytes(std::to_string(i)), qos,
                                           (uint16_t)(i + 1), false, 5);
            batch.insert(batch.end(), p.begin(), p.end());
        }
        if (!pub.send(batch)) return acked;
        bytes rels;
        for (int i = from; i < to; i++) {
            const bytes a = pub.recv_packet(5000);
            if (a.size() < 4) return acked;
            if (qos == 1 && (a[0] & 0xF0) == 0x40) acked++;
            if (qos == 2 && (a[0] & 0xF0) == 0x50) {
                const bytes rel = ack(0x62, (uint16_t)(a[2] << 8 | a[3]));
                rels.insert(rels.end(), rel.begin(), rel.end());
            }
        }
        if (qos == 2) {
            if (!pub.send(rels)) return acked;
            for (int i = from; i < to; i++) {
                const bytes a = pub.recv_packet(5000);
                if (a.size() >= 4 && (a[0] & 0xF0) == 0x70) acked++;
            }
        }
    }
    return acked;
}

long long health_value(const char *key) {
    const std::string h = mqtt_get_health_json();
    const size_t at = h.find("\"" + std::string(key) + "\":");
    if (at == std::string::npos) return -1;
    return std::stoll(h.substr(at + strlen(key) + 3));
}

// Three members without a session, one of which never acknowledges. The
// publisher sends everything while no member reads (so windows fill and the
// group's queue is used); the acknowledging members then read, and once they
// have all but what the silent member holds, it goes. Every message reaches
// an acknowledging member exactly once, and the silent one never held more
// than its window.
TEST_F(Shared, SilentMemberLeavingLosesNothing) {
    struct row {
        const char *what;
        int silent_level;
        uint16_t receive_max; // of every member (0: none announced)
        int qos;
        int n;
        size_t window; // the most the silent member may hold
    } rows[] = {
        {"MQTT 5, no Receive Maximum, QoS 1", 5, 0, 1, 4000, SHARED_INFLIGHT_MAX},
        {"MQTT 3.1.1 silent member, QoS 2", 4, 0, 2, 4000, SHARED_INFLIGHT_MAX},
        {"Receive Maximum 10, QoS 1", 5, 10, 1, 900, 10},
        {"Receive Maximum 10, QoS 2", 5, 10, 2, 900, 10},
    };
    int round = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string topic = "jobs/" + std::to_string(round);
        const std::string filter = "$share/w" + std::to_string(round) + "/" + topic;
        const std::string tag = std::to_string(round++);
        acker ackers[2];
        for (int i = 0; i < 2; i++) {
            join(ackers[i].c, port,
                 connect_member("ack" + tag + std::to_string(i), 5, r.receive_max));
            ASSERT_TRUE(ackers[i].c.send(subscribe_packet(1, {{filter, r.qos}}, 5)));
            ASSERT_TRUE(ackers[i].c.expect_hex("90 04 00 01 00 0" + std::to_string(r.qos)));
        }
        TestClient silent;
        join(silent, port, connect_member("silent" + tag, r.silent_level, r.receive_max));
        ASSERT_TRUE(silent.send(subscribe_packet(1, {{filter, r.qos}}, r.silent_level)));
        ASSERT_TRUE(silent.recv_packet().size() >= 5); // SUBACK
        TestClient pub;
        join(pub, port, connect_member("pub" + tag, 5, 0));

        const long long dropped_before = health_value("shared_dropped");
        ASSERT_EQ(r.n, publish_all(pub, topic, r.n, r.qos));
        size_t held = 0;
        for (bytes p = silent.recv_packet(500); !p.empty(); p = silent.recv_packet(300))
            if ((p[0] & 0xF0) == 0x30) held++;
        EXPECT_GT(held, 0u) << "the silent member took no share";
        EXPECT_LE(held, r.window) << "a full window got more";

        std::atomic<bool> stop{false};
        for (acker &a : ackers)
            a.run(stop);
        const size_t others = (size_t)r.n - held;
        EXPECT_TRUE(
            wait_until(20000, [&] { return ackers[0].count() + ackers[1].count() >= others; }));
        silent.close();
        auto total = [&] { return ackers[0].count() + ackers[1].count(); };
        wait_until(20000, [&] { return total() >= (size_t)r.n; });
        wait_until(300, [&] { return total() > (size_t)r.n; }); // a duplicate would come now
        stop = true;
        std::multiset<std::string> all;
        for (acker &a : ackers) {
            a.t.join();
            all.insert(a.got.begin(), a.got.end());
        }
        std::set<std::string> unique(all.begin(), all.end());
        EXPECT_EQ((size_t)r.n, unique.size()) << "messages acknowledged to the publisher were lost";
        EXPECT_EQ(unique.size(), all.size()) << "a message reached the group twice";
        EXPECT_EQ(dropped_before, health_value("shared_dropped"));
    }
}

} // namespace

// A member with a session keeps what the group gave it while it is away; when
// the session ends (a Clean Start takeover, or its expiry) what it had not
// acknowledged goes to another member, and what it had (a QoS 1 PUBACK, a
// QoS 2 PUBREC) does not.
TEST_F(Shared, EndingSessionHandsItsMessagesOn) {
    struct row {
        const char *what;
        int qos;
        uint32_t expiry; // the member's Session Expiry Interval
        bool takeover;   // ended by a Clean Start reconnect, else by expiry
    } rows[] = {
        {"QoS 2, Clean Start takeover", 2, 600, true},
        {"QoS 1, session expiry", 1, 1, false},
    };
    int round = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string tag = std::to_string(round++);
        const std::string topic = "work/" + tag, filter = "$share/s" + tag + "/" + topic;
        const std::string id = "keeper" + tag;
        const bytes expiry{0x11, (uint8_t)(r.expiry >> 24), (uint8_t)(r.expiry >> 16),
                           (uint8_t)(r.expiry >> 8), (uint8_t)r.expiry};
        const bytes with_session =
            packet(0x10, concat({mqtt_str("MQTT"), bytes{5, 0x02, 0, 0},
                                 varlen((uint32_t)expiry.size()), expiry, mqtt_str(id)}));
        TestClient keeper;
        join(keeper, port, with_session);
        ASSERT_TRUE(keeper.send(subscribe_packet(1, {{filter, r.qos}}, 5)));
        ASSERT_TRUE(keeper.expect_hex("90 04 00 01 00 0" + std::to_string(r.qos)));
        TestClient pub;
        join(pub, port, connect_member("pub" + tag, 5, 0));
        ASSERT_EQ(4, publish_all(pub, topic, 4, r.qos));
        std::vector<delivery> got;
        for (int i = 0; i < 4; i++)
            got.push_back(parse_publish(keeper.recv_packet(), 5));
        ASSERT_EQ("0", got[0].payload);
        ASSERT_TRUE(keeper.send(ack(r.qos == 2 ? 0x50 : 0x40, got[0].pid)));
        if (r.qos == 2) EXPECT_EQ(0x62, keeper.recv_packet()[0]); // PUBREL; no PUBCOMP follows
        keeper.close();
        ASSERT_TRUE(wait_until(5000, [&] {
            std::lock_guard<std::mutex> lock(s_mutex);
            session *s = session_find(id.c_str());
            return s && !s->attached_client;
        }));
        TestClient other;
        join(other, port, connect_member("other" + tag, 5, 0));
        ASSERT_TRUE(other.send(subscribe_packet(1, {{filter, r.qos}}, 5)));
        ASSERT_TRUE(other.expect_hex("90 04 00 01 00 0" + std::to_string(r.qos)));
        // (A session of 1 s may end any moment now: only the long one is watched.)
        if (r.takeover)
            EXPECT_TRUE(other.expect_silence(300)) << "taken from a session that still lives";
        TestClient again;
        if (r.takeover) join(again, port, connect_member(id, 5, 0));
        std::vector<std::string> handed;
        for (size_t rels = 0; handed.size() < 3 || (r.qos == 2 && rels < 3);) {
            const bytes p = other.recv_packet(5000);
            ASSERT_FALSE(p.empty()) << handed.size() << " handed on";
            if ((p[0] & 0xF0) == 0x60) {
                rels++;
                other.send(ack(0x70, (uint16_t)(p[2] << 8 | p[3])));
                continue;
            }
            const delivery d = parse_publish(p, 5);
            EXPECT_EQ(r.qos, d.qos);
            handed.push_back(d.payload);
            other.send(ack(r.qos == 2 ? 0x50 : 0x40, d.pid));
        }
        EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), handed);
        EXPECT_TRUE(other.expect_silence(300)) << "an acknowledged message went on";
    }
}

// Every member full: the group's queue holds the newest 1,000 messages (as a
// session queue does), counts the older ones it drops, and hands the rest
// out in order once the member acknowledges.
TEST_F(Shared, FullGroupQueueDropsTheOldestAndCountsThem) {
    acker member;
    join(member.c, port, connect_member("only", 5, 10));
    ASSERT_TRUE(member.c.send(subscribe_packet(1, {{"$share/q/load", 1}}, 5)));
    ASSERT_TRUE(member.c.expect_hex("90 04 00 01 00 01"));
    TestClient pub;
    join(pub, port, connect_member("pub", 5, 0));
    const int n = 10 + (int)SESSION_QUEUE_MAX_MSGS + 90;
    ASSERT_EQ(n, publish_all(pub, "load", n, 1));
    EXPECT_EQ(90, health_value("shared_dropped"));
    std::atomic<bool> stop{false};
    member.run(stop);
    const size_t kept = 10 + SESSION_QUEUE_MAX_MSGS;
    EXPECT_TRUE(wait_until(20000, [&] { return member.count() >= kept; }));
    wait_until(300, [&] { return member.count() > kept; });
    stop = true;
    member.t.join();
    std::vector<std::string> want;
    for (int i = 0; i < n; i++)
        if (i < 10 || i >= 100) want.push_back(std::to_string(i));
    EXPECT_EQ(want, member.got) << "the window's ten, then the newest in order";
}
