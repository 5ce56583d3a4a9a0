// The worker loop and the outbound path: connection limits, descriptors above
// 1023, a stalled reader that must not hold up others, garbage input, and
// reused connection records.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/core.h"
#include "cove.h"
#include "probe.h"
#include "protocol/connection.h"
#include "protocol/state/history.h"
#include "test_support.h"
#include "transport/transport.h"

using namespace ct;

class Transport : public BrokerFixture {};

// An integer socket option of a connection record's socket; -1 if it cannot be read.
static int int_sockopt(const client *c, int level, int name) {
    int v = 0;
    socklen_t n = sizeof v;
    return getsockopt(c->sock, level, name, &v, &n) == 0 ? v : -1;
}

TEST_F(Transport, RecordLimitRefusesThe1021st) {
    std::vector<std::unique_ptr<TestClient>> conns;
    for (int i = 0; i < 1020; i++) {
        conns.push_back(std::make_unique<TestClient>(port));
        ASSERT_GE(conns.back()->fd(), 0);
    }
    // All 1020 are records once the worker has accepted them: prove it on the newest.
    ASSERT_TRUE(conns.back()->handshake("last"));
    TestClient extra(port);
    EXPECT_TRUE(extra.expect_closed(3000));
    // Freeing one record makes room again.
    conns.front()->close();
    conns.front().reset();
    EXPECT_TRUE(wait_until(3000, [&] {
        TestClient again(port);
        return (bool)again.handshake("again");
    }));
}

namespace {

int64_t refused_full() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.health.refused_full;
}

// Puts the library's default limit back, as if never set.
struct limit_restore {
    ~limit_restore() {
        s_max_connections = DEFAULT_MAX_CONNECTIONS;
        s_max_connections_set = false;
    }
};

} // namespace

// The limit as a setting: values below 1 or beyond the descriptor limit are
// refused with a message naming what failed, and leave the limit as it was.
TEST_F(Transport, ConnectionLimitRefusesValuesOutsideItsRange) {
    limit_restore restore;
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    ASSERT_NE(RLIM_INFINITY, rl.rlim_cur);
    const int over = (int)rl.rlim_cur + 1;
    const struct {
        int n;
        const char *says;
    } bad[] = {{0, "must be 1 or more"},
               {-1, "must be 1 or more"},
               {INT_MIN, "must be 1 or more"},
               {over, "RLIMIT_NOFILE"},
               {INT_MAX, "RLIMIT_NOFILE"}};
    for (const auto &b : bad) {
        EXPECT_EQ(-1, mqtt_set_max_connections(b.n)) << b.n;
        EXPECT_NE(nullptr, strstr(mqtt_last_error(), "mqtt_set_max_connections")) << b.n;
        EXPECT_NE(nullptr, strstr(mqtt_last_error(), b.says)) << b.n << ": " << mqtt_last_error();
        EXPECT_EQ(DEFAULT_MAX_CONNECTIONS, s_max_connections.load()) << b.n;
    }
    // Unset, the health report says nothing of it (as before the setting existed).
    EXPECT_EQ(std::string::npos, std::string(mqtt_get_health_json()).find("max_connections"));
    EXPECT_EQ(0, mqtt_set_max_connections((int)rl.rlim_cur));
    EXPECT_EQ(0, mqtt_set_max_connections(1));
}

// At exactly N connections the next one is accepted and closed and counted in
// refused_full; the health report and metrics give the count against the
// limit; a closed connection makes room, and a raised limit applies at once.
TEST_F(Transport, ConnectionLimitHoldsExactlyN) {
    limit_restore restore;
    for (int n : {1, 7}) {
        ASSERT_EQ(0, mqtt_set_max_connections(n));
        const int64_t refused_before = refused_full();
        std::vector<std::unique_ptr<TestClient>> conns;
        for (int i = 0; i < n; i++) {
            conns.push_back(std::make_unique<TestClient>(port));
            ASSERT_TRUE(conns.back()->handshake("held-" + std::to_string(i))) << n << " " << i;
        }
        for (int k = 1; k <= 2; k++) {
            TestClient extra(port);
            EXPECT_TRUE(extra.expect_closed(3000)) << n;
            EXPECT_TRUE(wait_until(3000, [&] { return refused_full() == refused_before + k; }))
                << n << ": " << refused_full() - refused_before;
        }
        const std::string health = mqtt_get_health_json();
        const std::string tail = ",\"connections\":" + std::to_string(n) +
                                 ",\"max_connections\":" + std::to_string(n) + "}";
        EXPECT_EQ(health.size() - tail.size(), health.rfind(tail)) << health;
        const std::string metrics = mqtt_get_metrics_text();
        EXPECT_NE(std::string::npos, metrics.find("\ncove_connections " + std::to_string(n) + "\n"))
            << metrics;
        EXPECT_NE(std::string::npos,
                  metrics.find("\ncove_connections_max " + std::to_string(n) + "\n"));
        // The held ones are served as before.
        ASSERT_TRUE(conns.back()->send_hex("C0 00"));
        EXPECT_TRUE(conns.back()->expect_hex("D0 00"));
        // One leaves (its own DISCONNECT: nothing lingers): the next gets in.
        ASSERT_TRUE(conns.front()->send_hex("E0 00"));
        EXPECT_TRUE(conns.front()->expect_closed(3000));
        EXPECT_TRUE(wait_until(3000, [&] {
            TestClient again(port);
            return (bool)again.handshake("again");
        }));
        // A higher limit takes effect for the next accept.
        ASSERT_EQ(0, mqtt_set_max_connections(n + 2));
        {
            TestClient a(port), b(port);
            EXPECT_TRUE(a.handshake("raised-a"));
            EXPECT_TRUE(b.handshake("raised-b"));
        }
        conns.clear();
        ASSERT_TRUE(wait_until(3000, [] {
            std::lock_guard<std::mutex> lock(s_mutex);
            return connections_held() == 0;
        }));
    }
}

TEST_F(Transport, DescriptorsAbove1023AreServed) {
    // Fill this process's descriptor table so the broker's accepted sockets get high numbers.
    std::vector<int> filler;
    for (int i = 0; i < 1100; i++)
        filler.push_back(dup(0));
    TestClient c(port);
    EXPECT_TRUE(c.handshake("high"));
    ASSERT_TRUE(c.send_hex("C0 00"));
    EXPECT_TRUE(c.expect_hex("D0 00"));
    c.close();
    for (int fd : filler)
        close(fd);
}

// A client that never reads while the broker answers it with many megabytes
// must not slow others down, and is cut off once its backlog passes the bound.
TEST_F(Transport, StalledReaderIsCutOffWithoutBlockingOthers) {
    TestClient stalled(port), other(port);
    ASSERT_TRUE(stalled.handshake("stalled"));
    ASSERT_TRUE(other.handshake("other"));
    int small = 4096;
    setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::atomic<bool> sender_done{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        bytes chunk;
        for (int i = 0; i < 32768; i++) {
            chunk.push_back(0xC0);
            chunk.push_back(0x00);
        }
        // 64 MiB of PINGREQ at most: far beyond the 16 MiB backlog bound.
        while (sent < (size_t)64 << 20) {
            ssize_t n = ::send(stalled.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        sender_done = true;
    });
    // Meanwhile the other client's pings are answered promptly, again and again.
    for (int i = 0; i < 20 && !sender_done; i++) {
        ASSERT_TRUE(other.send_hex("C0 00"));
        EXPECT_TRUE(other.expect_hex("D0 00", 3000))
            << "ping " << i; // generous on a loaded machine
    }
    EXPECT_TRUE(wait_until(30000, [&] { return sender_done.load(); }));
    sender.join();
    EXPECT_LT(sent.load(), (size_t)64 << 20) << "the stalled reader was never cut off";
    EXPECT_TRUE(stalled.expect_closed(10000));
    ASSERT_TRUE(other.send_hex("C0 00"));
    EXPECT_TRUE(other.expect_hex("D0 00"));
}

// Random bytes after CONNECT (and instead of it) close only their own connection.
TEST_F(Transport, GarbageClosesOnlyItsConnection) {
    TestClient keeper(port);
    ASSERT_TRUE(keeper.handshake("keeper"));
    std::mt19937 rng(12345);
    for (int round = 0; round < 60; round++) {
        TestClient c(port);
        if (round % 2)
            ASSERT_TRUE(c.handshake("g" + std::to_string(round), round % 4 == 1 ? 4 : 5));
        bytes junk(1 + rng() % 3000);
        for (auto &b : junk)
            b = (uint8_t)rng();
        c.send(junk);
        c.close();
    }
    ASSERT_TRUE(keeper.send_hex("C0 00"));
    EXPECT_TRUE(keeper.expect_hex("D0 00"));
}

TEST_F(Transport, HostStopClosesConnectionsPromptly) {
    TestClient a(port), b(port);
    ASSERT_TRUE(a.handshake("a"));
    EXPECT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_TRUE(a.expect_closed(1000));
    EXPECT_TRUE(b.expect_closed(1000));
}

// Large payloads leave partly at once and partly through the queue; a slow
// reader must still see every byte, in order, interleaved with small packets.
TEST_F(Transport, LargeMessagesToSlowReaderArriveIntactAndInOrder) {
    TestClient sub(port), pub(port);
    int small = 8192;
    setsockopt(sub.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(sub.handshake("sub"));
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"big/#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    std::vector<bytes> payloads;
    for (int i = 0; i < 3; i++) {
        bytes p(500000 + i * 1000);
        for (size_t j = 0; j < p.size(); j++)
            p[j] = (uint8_t)(j * 7 + i);
        payloads.push_back(p);
        ASSERT_TRUE(pub.send(publish_packet("big/" + std::to_string(i), p)));
        ASSERT_TRUE(pub.send(publish_packet("big/small", str_bytes("s" + std::to_string(i)))));
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(publish_packet("big/" + std::to_string(i), payloads[i]), sub.recv_packet(10000))
            << "large message " << i;
        EXPECT_EQ(publish_packet("big/small", str_bytes("s" + std::to_string(i))),
                  sub.recv_packet(5000))
            << "small message " << i;
    }
}

// Connection records and first receive buffers are reused after a connection
// ends: the next connection must start with nothing of the last one, neither
// its will nor its subscriptions nor bytes it left buffered.
TEST_F(Transport, ReusedRecordStartsClean) {
    TestClient sub;
    ASSERT_TRUE(sub.connect_to(port));
    ASSERT_TRUE(sub.handshake("sub"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"r/#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        {
            // Ends uncleanly with a will, a subscription and half a packet buffered.
            TestClient old;
            connect_opts o;
            o.client_id = "old";
            o.will = true;
            o.will_topic = "r/will";
            o.will_payload = "w";
            ASSERT_TRUE(old.connect_to(port));
            ASSERT_TRUE(old.send(connect_packet(o)));
            ASSERT_TRUE(old.expect_hex("20 02 00 00"));
            ASSERT_TRUE(old.send(subscribe_packet(1, {{"x", 0}})));
            ASSERT_TRUE(old.expect_hex("90 03 00 01 00"));
            ASSERT_TRUE(old.send_hex("30 10 00 03"));
            old.close();
        }
        publish_view w = parse_publish(sub.recv_packet(3000));
        ASSERT_TRUE(w.ok);
        EXPECT_EQ("r/will", w.topic);
        ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 1; }));

        // The next connection takes the freed record.
        TestClient next;
        ASSERT_TRUE(next.connect_to(port));
        ASSERT_TRUE(next.handshake("next"));
        ASSERT_TRUE(next.send_hex("C0 00"));
        ASSERT_TRUE(next.expect_hex("D0 00"));
        TestClient pub;
        ASSERT_TRUE(pub.connect_to(port));
        ASSERT_TRUE(pub.handshake("pub"));
        ASSERT_TRUE(pub.send(publish_packet("x", {'p'})));
        EXPECT_TRUE(next.expect_silence(200)); // not subscribed to "x"
        next.close();
        pub.close();
        // No second will from a stale flag.
        EXPECT_TRUE(sub.expect_silence(300));
        ASSERT_TRUE(wait_until(2000, [] { return stat("active_clients") == 1; }));
    }
}

// Accepted connections send without Nagle's delay (small answers such as
// PUBACK must not wait for the peer's next segment).
TEST_F(Transport, AcceptedSocketsHaveNoDelay) {
    TestClient tcp;
    ASSERT_TRUE(tcp.connect_to(port));
    ASSERT_TRUE(tcp.handshake("nodelay"));
    std::lock_guard<std::mutex> lock(s_mutex);
    int seen = 0;
    for (client *c = s_broker.clients; c; c = c->next) {
        EXPECT_EQ(1, int_sockopt(c, IPPROTO_TCP, TCP_NODELAY));
        seen++;
    }
    EXPECT_EQ(1, seen);
}

// The descriptor table is grown once at start: grown later, each step inside an
// accept waits for an RCU grace period while other threads share the table.
TEST_F(Transport, DescriptorTableIsGrownAtStart) {
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    long want = (long)std::min<rlim_t>(rl.rlim_cur, 2048);
    FILE *f = std::fopen("/proc/self/status", "r");
    ASSERT_NE(nullptr, f);
    char line[256];
    long fdsize = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "FDSize:", 7) == 0) fdsize = std::strtol(line + 7, nullptr, 10);
    std::fclose(f);
    EXPECT_GE(fdsize, want);
    // No descriptor was left behind by the growing.
    EXPECT_EQ(-1, fcntl((int)want - 1, F_GETFD));
}

// Large payloads are kept by the history ring in the receive buffer they
// arrived in, and the connection reads on in an exchanged buffer. The small
// packet that follows each large one in the same stream (often in the same
// read) must survive the exchange, and every message must arrive and be
// recorded intact, also after the ring has wrapped and hands back buffers.
TEST_F(Transport, LargePayloadsKeptInTheirBuffersArriveAndAreRecordedIntact) {
    TestClient sub(port), pub(port);
    ASSERT_TRUE(sub.handshake("sub"));
    ASSERT_TRUE(pub.handshake("pub"));
    ASSERT_TRUE(sub.send(subscribe_packet(1, {{"big/#", 0}})));
    ASSERT_TRUE(sub.expect_hex("90 03 00 01 00"));
    const int n = LOG_RING_SIZE / 2 + 20; // 2 messages each: the ring wraps
    auto payload = [](int i) {
        bytes p(100000 + (size_t)(i % 7) * 101);
        for (size_t j = 0; j < p.size(); j++)
            p[j] = (uint8_t)(j * 13 + (size_t)i);
        return p;
    };
    auto small = [](int i) { return str_bytes("small-" + std::to_string(i)); };
    // The writer stays at most AHEAD bytes in front of the reader: a reader
    // that falls 16 MiB behind its publisher is cut off by design, and with
    // several loops a loaded machine may leave this reader that far behind.
    constexpr size_t AHEAD = 8u << 20;
    std::atomic<size_t> received{0};
    std::thread writer([&] {
        bytes stream;
        size_t sent = 0;
        for (int i = 0; i < n; i++) {
            bytes big = publish_packet("big/" + std::to_string(i), payload(i));
            bytes tail = publish_packet("big/s", small(i));
            stream.insert(stream.end(), big.begin(), big.end());
            stream.insert(stream.end(), tail.begin(), tail.end());
            if (stream.size() > 1000000 || i == n - 1) {
                wait_until(20000, [&] { return sent - received.load() <= AHEAD; });
                pub.send(stream);
                sent += stream.size();
                stream.clear();
            }
        }
    });
    int bad = 0;
    for (int i = 0; i < n && bad < 5; i++) {
        const bytes big = sub.recv_packet(10000), tail = sub.recv_packet(5000);
        received += big.size() + tail.size();
        if (big != publish_packet("big/" + std::to_string(i), payload(i))) {
            bad++;
            ADD_FAILURE() << "large message " << i << ": " << big.size() << " bytes";
        }
        if (tail != publish_packet("big/s", small(i))) {
            bad++;
            ADD_FAILURE() << "small message " << i << ": " << tail.size() << " bytes";
        }
    }
    writer.join();
    ASSERT_EQ(0, bad);
    EXPECT_TRUE(sub.expect_silence(100)); // nothing twice

    std::lock_guard<std::mutex> lock(s_mutex);
    ASSERT_EQ(LOG_RING_SIZE, s_history.count);
    int kept_in_place = 0;
    for (int k = 0; k < LOG_RING_SIZE; k++) {
        const log_entry &e = s_history.ring[(s_history.head + k) % LOG_RING_SIZE];
        const int msg = 2 * n - LOG_RING_SIZE + k, i = msg / 2; // this entry's message
        const bytes want = msg % 2 ? small(i) : payload(i);
        ASSERT_NE(nullptr, e.body) << k;
        ASSERT_EQ(want.size(), e.body->len) << k << ": entry " << e.id << " (" << e.topic
                                            << ", first byte " << (int)e.body->data[0] << ")";
        EXPECT_EQ(0, memcmp(e.body->data, want.data(), want.size())) << k;
        EXPECT_EQ(0, e.body->data[e.body->len]) << k;
        if (e.body->block && e.body->data != e.body->block) kept_in_place++;
    }
    // The large ones were taken over, not copied (else this test shows nothing).
    EXPECT_GT(kept_in_place, LOG_RING_SIZE / 4);
}

// A connection that sends large packets gets a receive buffer with room for a
// few of them, where the kernel's limit allows one that large.
TEST_F(Transport, LargePacketsRaiseTheReceiveBuffer) {
    long rmem_max = 0;
    if (FILE *f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &rmem_max) != 1) rmem_max = 0;
        std::fclose(f);
    }
    if (rmem_max < 1024 * 1024)
        GTEST_SKIP() << "net.core.rmem_max is " << rmem_max << ": the buffer is left to the kernel";
    TestClient small(port), big(port);
    ASSERT_TRUE(small.handshake("small"));
    ASSERT_TRUE(big.handshake("big"));
    ASSERT_TRUE(small.send(publish_packet("t", bytes(1000, 's'))));
    ASSERT_TRUE(big.send(publish_packet("t", bytes(300000, 'b'))));
    ASSERT_TRUE(big.send(hex("c0 00"))); // PINGREQ: answered after the large packet
    ASSERT_TRUE(big.expect_hex("d0 00", 5000));
    std::lock_guard<std::mutex> lock(s_mutex);
    int seen = 0;
    const long want = std::min<long>(rmem_max, 4 * 1024 * 1024) * 2; // the kernel doubles it
    for (client *c = s_broker.clients; c; c = c->next) {
        const int v = int_sockopt(c, SOL_SOCKET, SO_RCVBUF);
        ASSERT_GT(v, 0);
        if (std::string(mq(c)->client_id) == "big") {
            EXPECT_GE(v, want);
        } else {
            EXPECT_LT(v, want);
        }
        seen++;
    }
    EXPECT_EQ(2, seen);
}
