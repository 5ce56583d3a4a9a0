// The broker-wide memory cap: the running count of output, retained and
// queued bytes (a shared message counted once, back to zero when all goes),
// QoS 0 refused to a stalled reader while others keep receiving, retained
// stores refused while deliveries continue, session queues trimmed, one
// warning per episode, and nothing changed below the cap or without one.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/memory_cap.h"
#include "cove.h"
#include "probe.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "test_support.h"
#include "ws_test_support.h"

using namespace ct;

namespace {

class MemoryCap : public BrokerFixture {};

broker_memory memory() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.memory;
}

int64_t used() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return memcap_used();
}

int retained_count() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.retained_count;
}

size_t queued(const char *id) {
    std::lock_guard<std::mutex> lock(s_mutex);
    session *s = session_find(id);
    return s ? s->queue_count : (size_t)-1;
}

// Reads PUBLISH packets until one whose payload starts with `marker` arrives;
// the count of others read before it, or -1 when the marker never came.
int read_until_marker(TestClient &c, const std::string &marker, int timeout_ms = 30000) {
    int others = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        bytes p = c.recv_packet(timeout_ms);
        if (p.empty()) return -1;
        if ((p[0] >> 4) != 3) continue;
        std::string s(p.begin(), p.end());
        if (s.find(marker) != std::string::npos) return others;
        others++;
    }
    return -1;
}

void persistent(TestClient &c, int port, const std::string &id, bool present) {
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(c.send(connect_packet(id, 4, false)));
    ASSERT_TRUE(c.expect_hex(present ? "20 02 01 00" : "20 02 00 00"));
}

} // namespace

TEST_F(MemoryCap, SetterBoundsAndReportMembers) {
    EXPECT_EQ(-1, mqtt_set_memory_limit(1));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "mqtt_set_memory_limit"));
    EXPECT_EQ(-1, mqtt_set_memory_limit(MEMORY_LIMIT_MIN - 1));
    EXPECT_EQ(0, mqtt_set_memory_limit(MEMORY_LIMIT_MIN));
    EXPECT_EQ(0, mqtt_set_memory_limit(0));
    // Without a cap the report is the one hosts have always read.
    std::string h = mqtt_get_health_json();
    EXPECT_EQ(std::string::npos, h.find("memory_")) << h;
    EXPECT_EQ("]}", h.substr(h.size() - 2));
    ASSERT_EQ(0, mqtt_set_memory_limit(5ull << 30)); // any time, beyond 32 bits too
    h = mqtt_get_health_json();
    // The new members follow the listeners, so every older key keeps its place.
    const size_t l = h.find("\"listeners\":[");
    const size_t m = h.find(",\"memory_limit_bytes\":5368709120,\"memory_used_bytes\":0,");
    ASSERT_NE(std::string::npos, l) << h;
    ASSERT_NE(std::string::npos, m) << h;
    EXPECT_LT(l, m);
    for (const char *key :
         {"memory_output_bytes", "memory_held_bytes", "memory_qos0_dropped",
          "memory_retained_refused", "memory_queue_dropped", "memory_limit_episodes"})
        EXPECT_NE(std::string::npos, h.find(std::string("\"") + key + "\":0")) << key;
    EXPECT_EQ('}', h.back());
}

// One body held by the retained store and three session queues counts once;
// every holder that goes takes its share, and the count ends at zero.
TEST_F(MemoryCap, SharedBodyCountsOnceAndAllComesBack) {
    EXPECT_EQ(0, used());
    const char *ids[] = {"s1", "s2", "s3"};
    for (const char *id : ids) {
        TestClient c;
        persistent(c, port, id, false);
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"t/#", 1}})));
        ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
        ASSERT_TRUE(c.send_hex("E0 00"));
        ASSERT_TRUE(c.expect_closed());
    }
    ASSERT_TRUE(wait_until(5000, [] { return ct::stat("active_clients") == 0; }));
    const std::string payload(1000, 'x');
    ASSERT_EQ(0, mqtt_publish("t/a", payload.c_str(), 1, 1));
    for (const char *id : ids)
        ASSERT_EQ(1u, queued(id));
    EXPECT_EQ((int64_t)(3 + 1000), memory().held_bytes);

    // The retained store lets go (an empty retained message); the queues still hold it.
    ASSERT_EQ(0, mqtt_publish("t/a", "", 0, 1));
    EXPECT_EQ(0, retained_count());
    EXPECT_EQ((int64_t)(3 + 1000), memory().held_bytes);

    // Two sessions resume and acknowledge it; the third session still holds it.
    for (int i = 0; i < 2; i++) {
        TestClient c;
        persistent(c, port, ids[i], true);
        bytes p = c.recv_packet();
        ASSERT_GE(p.size(), 6u);
        ASSERT_EQ(0x32, p[0] & 0xF6);
        const size_t pid_at = p.size() - 1000 - 2;
        ASSERT_TRUE(c.send(bytes{0x40, 0x02, p[pid_at], p[pid_at + 1]}));
        ASSERT_TRUE(wait_until(5000, [&] { return queued(ids[i]) == 0; }));
        EXPECT_EQ((int64_t)(3 + 1000), memory().held_bytes) << i;
        ASSERT_TRUE(c.send_hex("E0 00"));
        ASSERT_TRUE(c.expect_closed());
    }
    {
        TestClient c(port);
        ASSERT_TRUE(c.send(connect_packet(ids[2], 4, true))); // a clean start ends the session
        ASSERT_TRUE(c.expect_hex("20 02 00 00"));
        EXPECT_EQ(0, memory().held_bytes);
    }
    ASSERT_TRUE(wait_until(5000, [] { return ct::stat("active_clients") == 0; }));
    const broker_memory m = memory();
    EXPECT_EQ(0, m.output_bytes + m.held_bytes);
    // What is left: the history's two entries and the two sessions' subscriptions.
    EXPECT_EQ((int64_t)(3 + 1000 + 3), m.history_bytes);
    EXPECT_EQ(used(), m.history_bytes + m.state_bytes);
    EXPECT_EQ(2 * memcap_subscription_size("t/#", sizeof(subscription)), m.state_bytes);
    EXPECT_EQ(0, m.qos0_dropped + m.retained_refused + m.queue_dropped + m.episodes);
}

// A reader that stops reading while a publisher floods it: beyond the cap its
// QoS 0 deliveries are refused, so the output held stays near the cap instead
// of growing to the 16 MiB backlog bound that would cut it off, while a
// reader that keeps up goes on receiving and pings are answered.
TEST_F(MemoryCap, StalledReaderStaysBoundedOthersKeepWorking) {
    constexpr uint64_t CAP = 4u << 20;
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    TestClient stalled, fast(port), pinger(port), pub(port);
    ASSERT_TRUE(stalled.connect_to(port, 4096));
    ASSERT_TRUE(stalled.handshake("stalled"));
    ASSERT_TRUE(fast.handshake("fast"));
    ASSERT_TRUE(pinger.handshake("pinger"));
    ASSERT_TRUE(pub.handshake("pub"));
    for (TestClient *c : {&stalled, &fast}) {
        ASSERT_TRUE(c->send(subscribe_packet(1, {{"flood/#", 1}})));
        ASSERT_TRUE(c->expect_hex("90 03 00 01 01"));
    }
    std::atomic<int> fast_got{-1};
    std::thread reader([&] { fast_got = read_until_marker(fast, "END"); });

    constexpr int MESSAGES = 2000; // 2000 x 16 KB: 32 MB, twice the backlog bound
    const bytes payload(16000, 'p');
    int64_t peak = 0;
    for (int i = 0; i < MESSAGES; i++) {
        ASSERT_TRUE(pub.send(publish_packet("flood/" + std::to_string(i % 8), payload)));
        if (i % 100 == 99) {
            peak = std::max(peak, memory().output_bytes);
            ASSERT_TRUE(pinger.send_hex("C0 00"));
            EXPECT_TRUE(pinger.expect_hex("D0 00", 10000)) << "ping after " << i;
        }
    }
    // The publisher's last message (QoS 1: never refused) closes the flood for the fast reader.
    ASSERT_TRUE(pub.send(publish_packet("flood/end", str_bytes("END"), 1, 7)));
    EXPECT_TRUE(pub.expect_hex("40 02 00 07", 30000));
    reader.join();
    peak = std::max(peak, memory().output_bytes);

    const broker_memory m = memory();
    EXPECT_GT(m.qos0_dropped, 0);
    // An episode ends only once the count falls below seven eighths of the
    // cap. On one loop the fast reader's share of the output stays small and
    // the flood is one episode. On several, that reader's output waits for
    // its own loop in larger batches, and one drained at once can take the
    // count below the mark between two refusals: a second episode, still far
    // from a warning per message.
    const char *loops = getenv("COVE_TEST_THREADS");
    if (loops && atoi(loops) > 1) {
        EXPECT_GE(m.episodes, 1);
        EXPECT_LE(m.episodes, 3);
    } else {
        EXPECT_EQ(1, m.episodes);
    }
    // Near the cap: each connection may pass it by its allowance and one packet.
    EXPECT_LE(peak, (int64_t)(CAP + 4 * (MEMORY_QOS0_ALLOWANCE + 16384))) << peak;
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "memory limit")) << mqtt_last_error();
    std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos, h.find("\"backlog_closed\":0,")) << h;
    EXPECT_NE(std::string::npos,
              h.find("\"memory_qos0_dropped\":" + std::to_string(m.qos0_dropped)))
        << h;
    // The fast reader only loses what arrives while its own output is backed
    // up; it got the flood's end and most of the flood.
    EXPECT_GE(fast_got.load(), MESSAGES / 2) << fast_got.load();

    // The stalled reader was never cut off: once it reads it gets the flood's
    // end, after what it was queued.
    int stalled_got = read_until_marker(stalled, "END");
    EXPECT_GT(stalled_got, 0);
    EXPECT_LT(stalled_got, MESSAGES);
    ASSERT_TRUE(stalled.send_hex("C0 00"));
    EXPECT_TRUE(stalled.expect_hex("D0 00"));
    EXPECT_TRUE(wait_until(10000, [] { return memory().output_bytes == 0; }));
}

// WebSocket output (frames around the packets) is counted and capped the same way.
TEST_F(MemoryCap, StalledWebSocketReaderIsCappedToo) {
    constexpr uint64_t CAP = 2u << 20;
    ASSERT_EQ(0, start(1)) << mqtt_last_error();
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    WsClient ws;
    ASSERT_TRUE(ws.upgrade(ws_port, false));
    // A window far below the cap, yet wide enough that reading the backlog later is quick.
    int small = 65536;
    setsockopt(ws.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(ws.send_mqtt(connect_packet("ws-stalled"), false));
    ASSERT_EQ(hex("20 02 00 00"), ws.recv_mqtt());
    ASSERT_TRUE(ws.send_mqtt(subscribe_packet(1, {{"flood/#", 1}}), false));
    ASSERT_EQ(hex("90 03 00 01 01"), ws.recv_mqtt());
    TestClient pub(port);
    ASSERT_TRUE(pub.handshake("pub"));
    const bytes payload(16000, 'w');
    int64_t peak = 0;
    for (int i = 0; i < 1000; i++) {
        ASSERT_TRUE(pub.send(publish_packet("flood/x", payload)));
        if (i % 100 == 99) {
            ASSERT_TRUE(pub.send_hex("C0 00")); // the publisher's pings still come back
            ASSERT_TRUE(pub.expect_hex("D0 00", 10000)) << i;
            peak = std::max(peak, memory().output_bytes);
        }
    }
    ASSERT_TRUE(pub.send(publish_packet("flood/end", str_bytes("END"), 1, 9)));
    ASSERT_TRUE(pub.expect_hex("40 02 00 09", 30000));
    const broker_memory m = memory();
    EXPECT_GT(m.qos0_dropped, 0);
    EXPECT_GT(m.output_bytes, (int64_t)(CAP / 2)); // the frames are counted while unsent
    EXPECT_LE(std::max(peak, m.output_bytes), (int64_t)(CAP + MEMORY_QOS0_ALLOWANCE + 16384 * 2));
    // Still connected: it reads what it was queued, up to the flood's end.
    int got = 0;
    for (bool end = false; !end;) {
        publish_view v = parse_publish(ws.recv_mqtt(10000));
        ASSERT_TRUE(v.ok) << "after " << got;
        end = v.payload == "END";
        got++;
    }
    EXPECT_LT(got, 1000);
    EXPECT_TRUE(wait_until(10000, [] { return memory().output_bytes == 0; }));
}

// Retained stores beyond the cap are refused while the messages are still
// delivered; a refused replacement takes the old message with it; what
// shrinks the store is always allowed and makes room again.
TEST_F(MemoryCap, RetainedRefusedBeyondCapDeliveriesContinue) {
    constexpr uint64_t CAP = MEMORY_LIMIT_MIN; // 1 MiB
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    TestClient sub(port);
    ASSERT_TRUE(sub.handshake("sub"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"r/#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    const std::string payload(100000, 'r');
    auto delivered = [&](const std::string &topic) {
        return parse_publish(sub.recv_packet(5000)).topic == topic;
    };
    int stored = 0;
    for (int i = 0; i < 20; i++) {
        const std::string topic = "r/" + std::to_string(i);
        ASSERT_EQ(0, mqtt_publish(topic.c_str(), payload.c_str(), 0, 1));
        EXPECT_TRUE(delivered(topic)) << topic;
        if (retained_count() == stored + 1) stored++;
    }
    // 100 KB each: ten fit under 1 MiB, the rest were refused.
    EXPECT_EQ(10, stored);
    EXPECT_EQ(20, retained_count() + memory().retained_refused);
    EXPECT_LE(memory().held_bytes, (int64_t)CAP);
    EXPECT_EQ(1, memory().episodes);
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "memory limit")) << mqtt_last_error();

    // A replacement of the same size adds nothing: stored.
    const std::string same(100000, 's');
    ASSERT_EQ(0, mqtt_publish("r/0", same.c_str(), 0, 1));
    EXPECT_TRUE(delivered("r/0"));
    EXPECT_EQ(10, retained_count());
    // A larger replacement is refused, and the topic keeps no stale message.
    const std::string larger(200000, 'l');
    const int64_t refused = memory().retained_refused;
    ASSERT_EQ(0, mqtt_publish("r/1", larger.c_str(), 0, 1));
    EXPECT_TRUE(delivered("r/1"));
    EXPECT_EQ(refused + 1, memory().retained_refused);
    EXPECT_EQ(9, retained_count());
    {
        TestClient late(port);
        ASSERT_TRUE(late.handshake("late"));
        ASSERT_TRUE(late.send(subscribe_packet(1, {{"r/1", 0}, {"r/0", 0}})));
        ASSERT_TRUE(late.expect_hex("90 04 00 01 00 00"));
        publish_view p = parse_publish(late.recv_packet(5000));
        EXPECT_EQ("r/0", p.topic); // the replaced value
        EXPECT_EQ(same, p.payload);
        EXPECT_TRUE(late.expect_silence(300)); // nothing for r/1
    }
    // Clearing three topics brings the count below seven eighths: the next
    // refusal is a new episode with a warning of its own.
    // (Each delivery is read, so no output is held while the store is counted.)
    for (const char *t : {"r/2", "r/3", "r/4"}) {
        ASSERT_EQ(0, mqtt_publish(t, "", 0, 1));
        EXPECT_TRUE(delivered(t));
    }
    EXPECT_EQ(6, retained_count());
    ASSERT_EQ(0, mqtt_publish("r/new", payload.c_str(), 0, 1)); // room again: stored
    EXPECT_TRUE(delivered("r/new"));
    EXPECT_EQ(7, retained_count());
    for (int i = 0; i < 5; i++) {
        const std::string topic = "r/more" + std::to_string(i);
        ASSERT_EQ(0, mqtt_publish(topic.c_str(), payload.c_str(), 0, 1));
        EXPECT_TRUE(delivered(topic));
    }
    EXPECT_EQ(10, retained_count());
    EXPECT_EQ(2, memory().episodes);
}

// Detached sessions' queues give up their oldest messages beyond the cap (the
// newest stay), counted both as session drops and by the cap.
TEST_F(MemoryCap, SessionQueuesDropOldestBeyondCap) {
    constexpr uint64_t CAP = 2u << 20;
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    for (const char *id : {"q1", "q2"}) {
        TestClient c;
        persistent(c, port, id, false);
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"q/#", 1}})));
        ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
        ASSERT_TRUE(c.send_hex("E0 00"));
        ASSERT_TRUE(c.expect_closed());
    }
    ASSERT_TRUE(wait_until(5000, [] { return ct::stat("active_clients") == 0; }));
    const std::string payload(65536, 'q');
    constexpr int MESSAGES = 60; // 3.75 MiB: each queue alone stays within its own 4 MiB
    auto numbered = [&](int i) {
        std::string head = std::to_string(1000 + i).substr(1) + "|"; // every one the same size
        return head + payload;
    };
    for (int i = 0; i < MESSAGES; i++) {
        std::string text = numbered(i);
        ASSERT_EQ(0, mqtt_publish("q/x", text.c_str(), 1, 0));
    }
    const broker_memory m = memory();
    // Each queue beyond the cap gives up as much as it gains: the count
    // passes the cap by less than one message and stays there.
    EXPECT_LE(m.held_bytes, (int64_t)(CAP + 3 + payload.size() + 4));
    // Both queues share the bodies: they keep the same newest messages.
    EXPECT_EQ(queued("q1"), queued("q2"));
    const size_t kept = queued("q1");
    EXPECT_GE(kept, 25u);
    EXPECT_LT(kept, (size_t)MESSAGES);
    EXPECT_EQ((int64_t)(2 * (MESSAGES - kept)), m.queue_dropped);
    EXPECT_EQ(2 * (MESSAGES - (long long)kept), ct::stat("session_dropped"));

    TestClient c;
    persistent(c, port, "q1", true);
    // The replay starts at the oldest kept: the first that was not dropped.
    publish_view p = parse_publish(c.recv_packet(5000));
    EXPECT_EQ(numbered(MESSAGES - (int)kept), p.payload);
}

// A cap far above what the traffic holds changes nothing: every retained
// store is kept and a slow reader gets every QoS 0 message.
TEST_F(MemoryCap, BelowTheCapNothingChanges) {
    ASSERT_EQ(0, mqtt_set_memory_limit(256ull << 20));
    TestClient slow, pub(port);
    ASSERT_TRUE(slow.connect_to(port, 4096));
    ASSERT_TRUE(slow.handshake("slow"));
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(slow.send(subscribe_packet(1, {{"b/#", 0}})));
    ASSERT_TRUE(slow.expect_hex("90 03 00 01 00"));
    const bytes payload(10000, 'b');
    constexpr int MESSAGES = 400; // 4 MB: far more than the socket takes while unread
    for (int i = 0; i < MESSAGES; i++)
        ASSERT_TRUE(pub.send(publish_packet("b/" + std::to_string(i), payload, 0, 0, true)));
    ASSERT_TRUE(pub.send(publish_packet("b/end", str_bytes("END"))));
    ASSERT_TRUE(wait_until(10000, [] { return retained_count() == MESSAGES; }));
    EXPECT_EQ(MESSAGES, read_until_marker(slow, "END"));
    const broker_memory m = memory();
    EXPECT_EQ(0, m.qos0_dropped + m.retained_refused + m.queue_dropped + m.episodes);
    int64_t want = 0; // every retained body: "b/N" and its payload
    for (int i = 0; i < MESSAGES; i++)
        want += (int64_t)(2 + std::to_string(i).size() + payload.size());
    EXPECT_EQ(want, m.held_bytes);
}

// What else clients make the broker hold, beyond the cap: one case each.
namespace {

bytes connect5(const std::string &id) {
    return packet(0x10, concat({mqtt_str("MQTT"), bytes{5, 0x02, 0, 0, 0}, mqtt_str(id)}));
}
bytes publish5_alias(const std::string &topic, uint16_t alias, const std::string &payload) {
    return packet(0x30,
                  concat({mqtt_str(topic), bytes{3, 0x23, (uint8_t)(alias >> 8), (uint8_t)alias},
                          str_bytes(payload)}));
}

// Binds aliases 1, 2, ... to distinct topics, one at a time (each confirmed by
// a ping, so the broker never closes on unread input) until the broker closes
// with DISCONNECT 0x97; the alias refused, or -1.
int bind_until_closed(TestClient &c, const std::string &topic, int most) {
    for (int i = 1; i < most; i++) {
        if (!c.send(concat(
                {publish5_alias(topic + std::to_string(i), (uint16_t)i, "v"), hex("C0 00")})))
            return -1;
        const bytes p = c.recv_packet(5000);
        if (p == hex("D0 00")) continue;
        return p == hex("E0 02 97 00") ? i : -1; // DISCONNECT, Quota exceeded
    }
    return -1;
}

// Fills the cap with retained messages of `size` bytes on r/N; the number stored.
int fill_retained(size_t size, int offered) {
    const std::string payload(size, 'r');
    for (int i = 0; i < offered; i++)
        EXPECT_EQ(0, mqtt_publish(("r/" + std::to_string(i)).c_str(), payload.c_str(), 0, 1));
    return retained_count();
}

} // namespace

// The history: small payloads stay listed beyond the cap, large ones are let
// go oldest first (the entries stay, shown empty), and the count keeps the
// history within what the cap leaves.
TEST_F(MemoryCap, HistoryGivesUpLargePayloadsBeyondTheCap) {
    constexpr uint64_t CAP = 2u << 20;
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    const std::string large(200000, 'L');
    for (int i = 0; i < 40; i++) // 8 MB to a topic nobody reads
        ASSERT_EQ(0, mqtt_publish("h/large", large.c_str(), 0, 0));
    ASSERT_EQ(0, mqtt_publish("h/small", "still here", 0, 0));
    const broker_memory m = memory();
    EXPECT_LE(m.history_bytes, (int64_t)(CAP + large.size() + 16)) << m.history_bytes;
    EXPECT_GE(m.history_stripped, 30);
    EXPECT_EQ(0, m.episodes); // the history only borrows what is free: no warning
    const std::string poll = mqtt_poll_messages_json(0);
    EXPECT_NE(std::string::npos, poll.find("\"payload\":\"still here\"")) << poll.substr(0, 200);
    EXPECT_NE(std::string::npos, poll.find("\"topic\":\"h/large\",\"payload\":\"\""));
    // The newest large one is still listed whole.
    EXPECT_NE(std::string::npos, poll.find(large));
    const std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos,
              h.find("\"memory_history_stripped\":" + std::to_string(m.history_stripped)))
        << h;
}

// A subscriber that reads as fast as it can receives every stored retained
// message, however many the cap holds: paced delivery waits, never refuses.
TEST_F(MemoryCap, ReadingSubscriberGetsEveryStoredRetainedMessage) {
    constexpr uint64_t CAP = 2u << 20;
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    const int stored = fill_retained(1000, 4000); // 4 MB offered, about half stored
    ASSERT_GT(stored, 1000);
    ASSERT_LT(stored, 4000);
    TestClient sub(port);
    ASSERT_TRUE(sub.handshake("reader"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"r/#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    int got = 0;
    while (got < stored) {
        bytes p = sub.recv_packet(5000);
        if (p.empty()) break;
        if ((p[0] & 0xF1) == 0x31) got++;
    }
    EXPECT_EQ(stored, got);
    EXPECT_TRUE(sub.expect_silence(300));
    EXPECT_EQ(0, memory().qos0_dropped);
}

// QoS 1 to readers that stopped reading: beyond the cap their output stays
// near the QoS 0 allowance, the rest waits (session queue or the connection's
// waiting list), and once they read they get the newest in order.
TEST_F(MemoryCap, QoS1ToStalledReadersWaitsInTheirQueues) {
    constexpr uint64_t CAP = 2u << 20;
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    TestClient clean, kept, pub(port);
    ASSERT_TRUE(clean.connect_to(port, 4096));
    ASSERT_TRUE(clean.handshake("clean"));
    ASSERT_TRUE(kept.connect_to(port, 4096));
    ASSERT_TRUE(kept.send(connect_packet("kept", 4, false)));
    ASSERT_TRUE(kept.expect_hex("20 02 00 00"));
    for (TestClient *c : {&clean, &kept}) {
        ASSERT_TRUE(c->send(subscribe_packet(1, {{"q/#", 1}})));
        ASSERT_TRUE(c->expect_hex("90 03 00 01 01"));
    }
    ASSERT_TRUE(pub.handshake("pub"));
    constexpr int MESSAGES = 600; // 600 x 16 KB: 9.6 MB for each reader
    for (int i = 0; i < MESSAGES; i++) {
        std::string text = std::to_string(10000 + i) + std::string(16000, 'q');
        ASSERT_TRUE(pub.send(publish_packet("q/x", str_bytes(text), 1, (uint16_t)(i + 1))));
    }
    ASSERT_TRUE(pub.send_hex("C0 00"));
    for (int i = 0; i < MESSAGES; i++)
        ASSERT_EQ(0x40, pub.recv_packet(10000)[0]) << i;
    const broker_memory m = memory();
    EXPECT_GT(m.deferred, 0);
    EXPECT_GT(m.queue_dropped, 0); // the waiting messages gave up their oldest
    // Without the wait each reader would hold its 9.6 MB as output; with it
    // each holder passes the cap by at most its allowance and a few messages.
    EXPECT_LE(used(), (int64_t)(CAP + 2 * MEMORY_QOS0_ALLOWANCE + 8 * 16100)) << used();
    EXPECT_LE(m.output_bytes, (int64_t)(CAP + 2 * 16100));
    // Once reading, each gets what it was sent and then what waited, in
    // order, up to the newest.
    for (TestClient *c : {&clean, &kept}) {
        int last = -1;
        while (last < 10000 + MESSAGES - 1) {
            publish_view v = parse_publish(c->recv_packet(10000));
            ASSERT_TRUE(v.ok) << "after " << last;
            const int n = std::stoi(v.payload.substr(0, 5));
            EXPECT_GT(n, last);
            last = n;
        }
    }
    EXPECT_TRUE(wait_until(10000, [] { return memory().output_bytes == 0; }));
}

// Subscriptions and topic aliases count in the cap. Beyond it a connection
// keeps its first few filters and is refused more (0x97 for MQTT 5, 0x80 for
// 3.1.1); an alias table past its allowance closes with DISCONNECT 0x97.
class MemoryCapFull : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        ASSERT_EQ(0, mqtt_set_topic_alias_maximum(65535));
        BrokerFixture::SetUp();
    }
    void TearDown() override {
        BrokerFixture::TearDown();
        mqtt_set_topic_alias_maximum(DEFAULT_TOPIC_ALIAS_MAX);
        mqtt_set_full_mqtt(0);
    }
};

TEST_F(MemoryCapFull, SubscriptionsAndAliasesBeyondTheCap) {
    constexpr uint64_t CAP = 2u << 20;
    ASSERT_EQ(0, mqtt_set_memory_limit(CAP));
    fill_retained(1000, 3000); // the cap is full
    struct level_case {
        int level;
        uint8_t refused;
    } cases[] = {{4, 0x80}, {5, 0x97}};
    for (const level_case &k : cases) {
        TestClient c(port);
        const std::string id = "subs" + std::to_string(k.level);
        ASSERT_TRUE(c.send(k.level == 5 ? connect5(id) : connect_packet(id)));
        ASSERT_EQ(0x20, c.recv_packet()[0]);
        std::vector<std::pair<std::string, int>> filters;
        for (size_t i = 0; i < MEMORY_SUBS_ALLOWANCE + 4; i++)
            filters.push_back({"s/" + std::to_string(i), 1});
        ASSERT_TRUE(c.send(subscribe_packet(1, filters, k.level)));
        const bytes ack = c.recv_packet();
        ASSERT_EQ(0x90, ack[0]) << to_hex(ack);
        const size_t codes = ack.size() - 4 - (k.level == 5 ? 1 : 0);
        ASSERT_EQ(filters.size(), codes) << to_hex(ack);
        const uint8_t *code = ack.data() + ack.size() - codes;
        for (size_t i = 0; i < codes; i++)
            EXPECT_EQ(i < MEMORY_SUBS_ALLOWANCE ? 1 : k.refused, code[i]) << k.level << " " << i;
        // A filter it holds may still be changed.
        ASSERT_TRUE(c.send(subscribe_packet(2, {{"s/0", 0}}, k.level)));
        const bytes again = c.recv_packet();
        EXPECT_EQ(0, again.back()) << to_hex(again);
    }
    EXPECT_EQ(8, memory().subscribe_refused);

    // Aliases: the first 64 KiB of a connection's table are always taken.
    TestClient a(port);
    ASSERT_TRUE(a.send(connect5("aliases")));
    ASSERT_EQ(0x20, a.recv_packet()[0]);
    const std::string topic(200, 't');
    // 200 aliases (about 44 KiB) are still taken; the table then closes the connection.
    EXPECT_GT(bind_until_closed(a, topic, 2000), 200);
    EXPECT_TRUE(a.expect_closed());
    EXPECT_EQ(1, memory().alias_refused);
    const std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos, h.find("\"memory_subscribe_refused\":8,")) << h;
    EXPECT_NE(std::string::npos, h.find("\"memory_alias_refused\":1,")) << h;
}

// Without the cap the per-connection alias bound still holds.
TEST_F(MemoryCapFull, AliasTableBoundedPerConnection) {
    TestClient a(port);
    ASSERT_TRUE(a.send(connect5("aliases")));
    ASSERT_EQ(0x20, a.recv_packet()[0]);
    const std::string topic(200, 't');
    // About 1 MiB of topics of 200 bytes: some 4,800 aliases.
    const int bound = bind_until_closed(a, topic, 6000);
    EXPECT_GT(bound, 4000);
    EXPECT_LT(bound, 5000);
}
