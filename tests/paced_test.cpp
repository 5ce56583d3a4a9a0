// Paced delivery over real sockets: retained sets and session replays larger
// than the outbound bound reach a client that reads, in order and with the
// identifiers they would have had; a client that does not read is held under
// the bound, or cut off by live traffic as before; store changes, PUBACKs,
// queue drops, takeover and stop while paced work waits are safe.
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "probe.h"
#include "protocol/connection.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "test_support.h"
#include "transport/transport.h"
#include "ws_test_support.h"

using namespace ct;

namespace {

constexpr size_t MB = 1000000;
constexpr int BIG_SET = 40;        // 40 MB of retained messages: two and a half times the bound
constexpr int SMALL_BUFFER = 4096; // a paused reader's socket buffer: the kernel holds little

// A NUL-free payload that differs for every index (the host API takes text).
std::string payload_for(int i, size_t size) {
    std::string p(size, 'x');
    for (size_t j = 0; j < size; j++)
        p[j] = (char)('A' + (j + (size_t)i * 7) % 26);
    return p;
}

std::string topic_for(int i) {
    return "big/" + std::to_string(i);
}

// Caller holds s_mutex.
client *record_of(const char *id) {
    for (client *c = s_broker.clients; c; c = c->next)
        if (strcmp(mq(c)->client_id, id) == 0 && c->sock >= 0) return c;
    return nullptr;
}

size_t out_pending(const client *c) {
    return c->out_len - c->out_off;
}

// Packet equality that prints only the start of megabyte packets.
::testing::AssertionResult same_packet(const bytes &want, const bytes &got) {
    if (want == got) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        at++;
    return ::testing::AssertionFailure() << "expected " << to_hex(want) << "\n     got "
                                         << to_hex(got) << "\n first difference at byte " << at;
}

// A client that paused reading with a small receive buffer reads at full
// speed again: with a window of a few KiB every segment waits for a delayed ACK.
void read_freely(TestClient &c) {
    int big = 4 << 20;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
}

// References held on records of the store by paced deliveries.
uint32_t refs_in_store() {
    std::lock_guard<std::mutex> lock(s_mutex);
    uint32_t n = 0;
    for (retained_msg *r = s_broker.retained; r; r = r->next)
        n += r->refs;
    return n;
}

class Paced : public BrokerFixture {
  protected:
    // big/0 .. big/(n-1), retained at QoS 1: delivered big/(n-1) first.
    void publish_set(int n, size_t size) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(0, mqtt_publish(topic_for(i).c_str(), payload_for(i, size).c_str(), 1, 1));
    }
    void set_next_pid(uint16_t pid) {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_broker.out_pkt_id = pid;
    }
    // The retained delivery of big/i at QoS 1, byte for byte.
    static bytes retained_publish(int i, size_t size, uint16_t pid) {
        return publish_packet(topic_for(i), str_bytes(payload_for(i, size)), 1, pid, true);
    }
};

} // namespace

// The fault this pacing exists for: 40 MB of retained messages used to be
// queued at once on SUBSCRIBE, so even a fast reader was cut off after a few.
TEST_F(Paced, FastReaderGetsRetainedSetSeveralTimesTheBound) {
    publish_set(BIG_SET, MB);
    TestClient c(port);
    ASSERT_TRUE(c.handshake("fast"));
    set_next_pid(100);
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"big/#", 1}})));
    ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
    for (int i = BIG_SET - 1; i >= 0; i--) {
        bytes p = c.recv_packet(20000);
        ASSERT_FALSE(p.empty()) << "connection lost before retained delivery " << i;
        ASSERT_TRUE(same_packet(retained_publish(i, MB, (uint16_t)(100 + BIG_SET - 1 - i)), p))
            << "retained delivery " << i;
    }
    ASSERT_TRUE(c.send_hex("C0 00"));
    EXPECT_TRUE(c.expect_hex("D0 00"));
    std::lock_guard<std::mutex> lock(s_mutex);
    client *r = record_of("fast");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, mq(r)->paced_count);
    EXPECT_EQ(nullptr, mq(r)->paced_ring) << "the ring is given back once empty";
}

// The same through WebSocket frames, which share the outbound queue.
TEST_F(Paced, FastWebSocketReaderGetsRetainedSetSeveralTimesTheBound) {
    ASSERT_EQ(0, start(1));
    publish_set(BIG_SET, MB);
    WsClient c;
    ASSERT_TRUE(c.upgrade(ws_port, false)) << "answer: " << c.answer;
    ASSERT_TRUE(c.send_mqtt(connect_packet("wsfast"), false));
    ASSERT_EQ(hex("20 02 00 00"), c.recv_mqtt());
    set_next_pid(7);
    ASSERT_TRUE(c.send_mqtt(subscribe_packet(1, {{"big/#", 1}}), false));
    ASSERT_EQ(hex("90 03 00 01 01"), c.recv_mqtt());
    for (int i = BIG_SET - 1; i >= 0; i--) {
        bytes p = c.recv_mqtt(20000);
        ASSERT_FALSE(p.empty()) << "connection lost before retained delivery " << i;
        ASSERT_TRUE(same_packet(retained_publish(i, MB, (uint16_t)(7 + BIG_SET - 1 - i)), p))
            << "retained delivery " << i;
    }
    ASSERT_TRUE(c.send_mqtt(hex("C0 00"), false));
    EXPECT_EQ(hex("D0 00"), c.recv_mqtt());
}

// A client that stops reading holds at most one share of paced output; topics
// replaced or removed meanwhile go out with their current value or not at
// all, and once it reads it gets the rest in the original order.
TEST_F(Paced, StoreChangesWhileDeliveryWaits) {
    publish_set(BIG_SET, MB);
    TestClient c;
    ASSERT_TRUE(c.connect_to(port, SMALL_BUFFER));
    ASSERT_TRUE(c.handshake("paused"));
    set_next_pid(1);
    ASSERT_TRUE(c.send(subscribe_packet(1, {{"big/#", 1}, {"big/1", 0}})));

    // Delivery order as SUBSCRIBE made it: every topic of big/#, newest first, then big/1.
    std::vector<int> order;
    for (int i = BIG_SET - 1; i >= 0; i--)
        order.push_back(i);
    order.push_back(1);
    std::vector<std::string> value(BIG_SET);
    for (int i = 0; i < BIG_SET; i++)
        value[i] = payload_for(i, MB);

    size_t first_waiting = 0;
    ASSERT_TRUE(wait_until(5000, [&] {
        std::lock_guard<std::mutex> lock(s_mutex);
        client *r = record_of("paused");
        return r && mq(r)->paced_count > 0 && r->out_watch;
    }));
    std::vector<bool> removed(BIG_SET, false);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        client *r = record_of("paused");
        ASSERT_NE(nullptr, r);
        EXPECT_FALSE(r->closing);
        EXPECT_LE(out_pending(r), PACED_LOW_WATER + MB + 64) << "more than one share queued";
        first_waiting = order.size() - mq(r)->paced_count;
        ASSERT_LT(first_waiting + 6, order.size()) << "too little left waiting for this test";
        // Change the store under the same lock hold, so nothing moves meanwhile.
        const int replace_a = order[first_waiting], remove_a = order[first_waiting + 1];
        const int remove_then_recreate = order[first_waiting + 3],
                  replace_b = order[first_waiting + 4];
        for (int i : {replace_a, replace_b}) {
            value[i] = "new value of " + topic_for(i);
            set_retained_message(topic_for(i).c_str(), (const uint8_t *)value[i].data(),
                                 value[i].size(), 1);
        }
        for (int i : {remove_a, remove_then_recreate}) {
            set_retained_message(topic_for(i).c_str(), nullptr, 0, 0);
            removed[i] = true;
        }
        // A topic stored again is a new record, not the one SUBSCRIBE matched.
        set_retained_message(topic_for(remove_then_recreate).c_str(), (const uint8_t *)"again", 5,
                             1);
    }
    EXPECT_EQ(BIG_SET - 1, stat("retained_count"));

    read_freely(c);
    ASSERT_TRUE(c.expect_hex("90 04 00 01 01 00"));
    uint16_t pid = 1;
    for (size_t k = 0; k < order.size(); k++) {
        const int i = order[k];
        const bool last = k + 1 == order.size(); // big/1 through the QoS 0 filter
        if (k >= first_waiting && removed[i]) continue;
        const std::string &v = k < first_waiting ? payload_for(i, MB) : value[i];
        bytes want = publish_packet(topic_for(i), str_bytes(v), last ? 0 : 1, last ? 0 : pid, true);
        if (!last) pid++;
        ASSERT_TRUE(same_packet(want, c.recv_packet(20000)))
            << "delivery " << k << " (" << topic_for(i) << ")";
    }
    ASSERT_TRUE(c.send_hex("C0 00"));
    EXPECT_TRUE(c.expect_hex("D0 00")) << "nothing else came";
    EXPECT_EQ(0u, refs_in_store());
}

// Pacing never shields a client that does not read: live traffic on top of
// its waiting retained set still cuts it off at the bound, and its paced work
// goes with it.
TEST_F(Paced, NonReaderIsStillCutOffAtTheBound) {
    publish_set(BIG_SET, MB);
    TestClient stalled, other(port);
    ASSERT_TRUE(stalled.connect_to(port, SMALL_BUFFER));
    ASSERT_TRUE(stalled.handshake("stalled"));
    ASSERT_TRUE(other.handshake("other"));
    ASSERT_TRUE(stalled.send(subscribe_packet(1, {{"big/#", 0}})));
    ASSERT_TRUE(wait_until(5000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        client *r = record_of("stalled");
        return r && mq(r)->paced_count > 0;
    }));
    EXPECT_GT(refs_in_store(), 0u);
    // 24 live megabytes (beyond the bound less one share) go to the stalled reader.
    const std::string live = payload_for(99, MB);
    for (int i = 0; i < 24 && stat("active_clients") == 2; i++)
        ASSERT_EQ(0, mqtt_publish("big/live", live.c_str(), 0, 0));
    EXPECT_TRUE(wait_until(5000, [] { return stat("active_clients") == 1; }));
    read_freely(stalled);
    EXPECT_TRUE(stalled.expect_closed(10000));
    EXPECT_EQ(0u, refs_in_store());
    ASSERT_TRUE(other.send_hex("C0 00"));
    EXPECT_TRUE(other.expect_hex("D0 00"));
}

// Session replays: a queue larger than one share, messages arriving while it
// is replayed, PUBACKs and drops of messages not yet replayed, takeover.
namespace {

// Eight messages of this size fill the 4 MiB a session may queue but for a
// little room; a ninth is more than fits, so eight new ones push out all older.
constexpr size_t PART = 520192;
constexpr int QUEUED = 8;

class PacedReplay : public Paced {
  protected:
    // A persistent session "p" subscribed to q/# at QoS 1, left detached.
    void make_session() {
        TestClient c(port);
        ASSERT_TRUE(c.send(connect_packet("p", 4, false)));
        ASSERT_TRUE(c.expect_hex("20 02 00 00"));
        ASSERT_TRUE(c.send(subscribe_packet(1, {{"q/#", 1}})));
        ASSERT_TRUE(c.expect_hex("90 03 00 01 01"));
        ASSERT_TRUE(c.send_hex("E0 00"));
        ASSERT_TRUE(c.expect_closed());
        ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 0; }));
    }
    // Queues q/0 .. q/(QUEUED-1); message i was sent before with stored_pid(i) when that is not 0.
    void fill_queue(const std::function<uint16_t(int)> &stored_pid) {
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s = session_find("p");
        ASSERT_NE(nullptr, s);
        for (int i = 0; i < QUEUED; i++) {
            std::string v = payload_for(i, PART);
            session_enqueue(s, ("q/" + std::to_string(i)).c_str(), (const uint8_t *)v.data(),
                            v.size(), 0, stored_pid(i));
        }
        ASSERT_EQ((size_t)QUEUED, s->queue_count);
    }
    // Resumes "p" on a connection whose socket buffers on both ends are
    // small, so the kernel holds little of the replay and most of it waits.
    void resume_slowly(TestClient &c) {
        ASSERT_TRUE(c.connect_to(port, SMALL_BUFFER));
        const int small = SMALL_BUFFER;
        ASSERT_TRUE(wait_until(2000, [&] {
            std::lock_guard<std::mutex> lock(s_mutex);
            client *r = s_broker.clients; // the newest record is this connection's
            if (!r || mq(r)->client_id[0] || r->sock < 0) return false;
            return setsockopt(r->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
        }));
        ASSERT_TRUE(c.send(connect_packet("p", 4, false)));
    }
    // Undoes resume_slowly on both ends, so the client reads at full speed.
    void read_freely_resumed(TestClient &c) {
        read_freely(c);
        std::lock_guard<std::mutex> lock(s_mutex);
        client *r = record_of("p");
        ASSERT_NE(nullptr, r);
        int big = 4 << 20;
        setsockopt(r->sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    // Index of the first queued message not yet replayed; -1 when the replay is over.
    int replay_position() {
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s = session_find("p");
        if (!s || !s->replay_next) return -1;
        int k = 0;
        for (queued_msg *m = s->queue_head; m && m != s->replay_next; m = m->next)
            k++;
        return k;
    }
    size_t queued() {
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s = session_find("p");
        return s ? s->queue_count : 0;
    }
    static bytes queued_publish(int i, uint16_t pid, bool dup) {
        bytes p = publish_packet("q/" + std::to_string(i), str_bytes(payload_for(i, PART)), 1, pid);
        if (dup) p[0] |= 0x08;
        return p;
    }
};

} // namespace

// Oldest first: messages sent before come again with DUP and their
// identifier, the others take the next identifiers; messages published while
// the replay waits follow it, in order, with the identifiers after those.
TEST_F(PacedReplay, LargeQueueThenMessagesPublishedMeanwhile) {
    make_session();
    fill_queue([](int i) { return (uint16_t)(i < 3 ? 500 + i : 0); });
    set_next_pid(1000);
    TestClient c;
    resume_slowly(c);
    ASSERT_TRUE(wait_until(5000, [&] { return replay_position() > 0; }))
        << "no part of the replay waits for the client";
    for (int i = 0; i < 3; i++) {
        const std::string v = "live " + std::to_string(i);
        ASSERT_EQ(0, mqtt_publish("q/live", v.c_str(), 1, 0));
    }
    EXPECT_EQ((size_t)QUEUED + 3, queued()) << "new messages wait in the session queue";

    read_freely_resumed(c);
    ASSERT_TRUE(c.expect_hex("20 02 01 00"));
    uint16_t next = 1000;
    for (int i = 0; i < QUEUED; i++) {
        const bool sent_before = i < 3;
        const uint16_t pid = sent_before ? (uint16_t)(500 + i) : next++;
        ASSERT_TRUE(same_packet(queued_publish(i, pid, sent_before), c.recv_packet(10000)))
            << "queued message " << i;
    }
    std::vector<uint16_t> pids;
    for (int i = 0; i < 3; i++) {
        publish_view p = parse_publish(c.recv_packet(5000));
        ASSERT_TRUE(p.ok) << "live message " << i;
        EXPECT_EQ("live " + std::to_string(i), p.payload);
        EXPECT_EQ(0x32, p.byte0);
        EXPECT_EQ(next++, p.pid);
        pids.push_back(p.pid);
    }
    EXPECT_TRUE(c.expect_silence(200));
    // Everything stays until acknowledged, then goes.
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(c.send(puback((uint16_t)(500 + i))));
    for (uint16_t pid = 1000; pid < 1005; pid++)
        ASSERT_TRUE(c.send(puback(pid)));
    for (uint16_t pid : pids)
        ASSERT_TRUE(c.send(puback(pid)));
    EXPECT_TRUE(wait_until(2000, [&] { return queued() == 0; }));
    // Once the replay is over, new messages go out at once again.
    ASSERT_EQ(0, mqtt_publish("q/after", "x", 1, 0));
    publish_view after = parse_publish(c.recv_packet());
    EXPECT_EQ("x", after.payload);
}

// Messages that leave the queue before the replay reaches them (a PUBACK for
// a stored identifier, drops of the oldest when new messages overflow the
// queue) are skipped: the replay goes on with what is still queued.
TEST_F(PacedReplay, PubackAndDropsOfMessagesNotYetReplayed) {
    make_session();
    fill_queue([](int i) { return (uint16_t)(600 + i); });
    TestClient c;
    resume_slowly(c);
    ASSERT_TRUE(wait_until(5000, [&] { return replay_position() > 0; }))
        << "no part of the replay waits for the client";
    const int waiting_from = replay_position();
    ASSERT_LT(waiting_from, QUEUED - 1);
    ASSERT_TRUE(c.send(puback(600 + QUEUED - 1))); // the newest, not replayed yet
    ASSERT_TRUE(wait_until(2000, [&] { return queued() == (size_t)QUEUED - 1; }));
    // Eight new half-MiB messages push every old one out of the 4 MiB queue,
    // also the one the replay was about to send.
    set_next_pid(2000);
    for (int i = 0; i < QUEUED; i++)
        ASSERT_EQ(0, mqtt_publish("q/new", payload_for(100 + i, PART).c_str(), 1, 0));
    EXPECT_EQ((size_t)QUEUED, queued());

    read_freely_resumed(c);
    ASSERT_TRUE(c.expect_hex("20 02 01 00"));
    // The old messages already handed to the socket, then the new ones once each.
    bytes got = c.recv_packet(10000);
    int old_seen = 0;
    while (parse_publish(got).ok && parse_publish(got).topic != "q/new") {
        ASSERT_TRUE(same_packet(queued_publish(old_seen, (uint16_t)(600 + old_seen), true), got))
            << "old message " << old_seen;
        old_seen++;
        got = c.recv_packet(10000);
    }
    publish_view p = parse_publish(got);
    EXPECT_GE(old_seen, waiting_from);
    EXPECT_LT(old_seen, QUEUED - 1);
    for (int i = 0; i < QUEUED; i++) {
        ASSERT_TRUE(p.ok) << "new message " << i;
        EXPECT_EQ("q/new", p.topic);
        EXPECT_TRUE(payload_for(100 + i, PART) == p.payload) << "payload of new message " << i;
        EXPECT_FALSE(p.dup) << "sent once, not again by the replay";
        EXPECT_EQ(2000 + i, p.pid);
        if (i + 1 < QUEUED) p = parse_publish(c.recv_packet(10000));
    }
    EXPECT_TRUE(c.expect_silence(200));
}

// A takeover while the replay waits: the new connection gets the whole queue
// from the oldest, the part the old one was sent again with DUP and the same
// identifiers, the rest with the identifiers that follow.
TEST_F(PacedReplay, TakeoverStartsTheReplayOver) {
    make_session();
    fill_queue([](int) { return (uint16_t)0; });
    set_next_pid(3000);
    TestClient first, second;
    resume_slowly(first);
    ASSERT_TRUE(wait_until(5000, [&] { return replay_position() > 0; }))
        << "no part of the replay waits for the client";
    const int sent_to_first = replay_position();
    ASSERT_TRUE(second.connect_to(port));
    ASSERT_TRUE(second.send(connect_packet("p", 4, false)));
    ASSERT_TRUE(second.expect_hex("20 02 01 00"));
    EXPECT_TRUE(first.expect_closed(10000));
    // The first connection may have been sent a message more after the look above.
    int dup_count = 0;
    for (int i = 0; i < QUEUED; i++) {
        bytes got = second.recv_packet(10000);
        const bool dup = !got.empty() && (got[0] & 0x08);
        if (dup) {
            ASSERT_EQ(dup_count, i) << "DUP only on the part sent before";
            dup_count++;
        }
        ASSERT_TRUE(same_packet(queued_publish(i, (uint16_t)(3000 + i), dup), got))
            << "queued message " << i;
    }
    EXPECT_GE(dup_count, sent_to_first);
    EXPECT_LT(dup_count, QUEUED) << "the first connection had the whole queue";
    EXPECT_TRUE(second.expect_silence(200));
}

// A stop, a reset and a client hanging up while retained deliveries and a
// session replay wait free everything (the sanitizer build checks for leaks
// and stale pointers). A SUBSCRIBE during the replay queues its retained
// deliveries behind it.
TEST_F(PacedReplay, StopAndHangUpWithPacedWorkPending) {
    publish_set(BIG_SET, MB);
    make_session();
    fill_queue([](int) { return (uint16_t)0; });
    TestClient gone, resumed;
    ASSERT_TRUE(gone.connect_to(port, SMALL_BUFFER));
    ASSERT_TRUE(gone.handshake("gone"));
    ASSERT_TRUE(gone.send(subscribe_packet(1, {{"big/#", 1}})));
    resume_slowly(resumed);
    ASSERT_TRUE(wait_until(5000, [&] { return replay_position() > 0; }))
        << "no part of the replay waits for the client";
    ASSERT_TRUE(resumed.send(subscribe_packet(1, {{"big/#", 1}, {"#", 0}})));
    ASSERT_TRUE(wait_until(5000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        client *a = record_of("gone"), *b = record_of("p");
        return a && b && mq(a)->paced_count > 0 && mq(b)->paced_count == 2u * BIG_SET;
    }));
    EXPECT_GE(replay_position(), 0) << "retained deliveries wait behind the replay";

    gone.close();
    ASSERT_TRUE(wait_until(5000, [] { return stat("active_clients") == 1; }));
    EXPECT_EQ(2u * BIG_SET, refs_in_store()) << "only the resumed connection's entries are left";
    for (int i = 0; i < BIG_SET; i += 2)
        ASSERT_EQ(0, mqtt_publish(topic_for(i).c_str(), "", 0, 1));
    EXPECT_EQ(BIG_SET / 2, stat("retained_count"));
    EXPECT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_EQ(0u, refs_in_store());
    EXPECT_EQ(-1, replay_position());
    EXPECT_EQ(0, mqtt_reset_state());
    EXPECT_EQ(0, stat("retained_count"));
    EXPECT_EQ(0, stat("sessions"));
}
