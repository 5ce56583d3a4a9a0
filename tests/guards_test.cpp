// Guards that keep one peer from hurting the others: the CONNECT timeout for
// silent sockets and unfinished WebSocket upgrades, the keep-alive rule, the
// health report that counts them, and generated client identifiers that
// never collide with a live connection or a stored session.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "protocol/connection.h"
#include "protocol/state/history.h"
#include "protocol/state/records.h"
#include "protocol/state/sessions.h"
#include "test_support.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"
#include "ws_test_support.h"

using namespace ct;

namespace {

class Guards : public BrokerFixture {};

int64_t connect_timeouts() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.health.connect_timeouts;
}

// The newest connection record's socket number: the one the broker accepted last.
int newest_record_sock() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.clients ? s_broker.clients->sock : -1;
}

} // namespace

// One peer holding every connection slot with sockets that never send
// CONNECT used to lock every client out for good. With the timeout the slots
// come free and a real client is served within the timeout and a few cycles.
TEST_F(Guards, SilentSocketsAreClosedAndARealClientGetsIn) {
    // No timeout while the slots fill, however long that takes on a busy machine.
    ASSERT_EQ(0, mqtt_set_connect_timeout(0));
    std::vector<std::unique_ptr<TestClient>> silent;
    for (int i = 0; i < MAX_CLIENT_RECORDS; i++) {
        silent.push_back(std::make_unique<TestClient>(port));
        ASSERT_GE(silent.back()->fd(), 0);
    }
    ASSERT_TRUE(wait_until(30000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_worker.client_count == MAX_CLIENT_RECORDS;
    }));
    // Every slot is taken: a real client is refused for now.
    {
        TestClient early(port);
        EXPECT_TRUE(early.expect_closed(3000));
    }
    // With a 1 s timeout the silent ones go within a few seconds (the setting
    // applies to records that are already waiting).
    ASSERT_EQ(0, mqtt_set_connect_timeout(1));
    EXPECT_TRUE(wait_until(15000, [] { return connect_timeouts() >= MAX_CLIENT_RECORDS; }));
    TestClient real(port);
    EXPECT_TRUE(real.handshake("real"));
    ASSERT_TRUE(real.send_hex("C0 00"));
    EXPECT_TRUE(real.expect_hex("D0 00"));
    for (auto &s : silent)
        EXPECT_TRUE(s->expect_closed(1000));
    // Each was counted once, and nothing was published for them.
    EXPECT_EQ(MAX_CLIENT_RECORDS, connect_timeouts());
    std::string health = mqtt_get_health_json();
    EXPECT_NE(std::string::npos, health.find("\"connect_timeouts\":1020,")) << health;
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(0, s_history.count);
}

// WebSocket: an upgrade request left unfinished, and a finished upgrade with
// no CONNECT after it, are both closed; a connected client is not.
TEST_F(Guards, UnfinishedWebSocketUpgradeAndMissingConnectAreClosed) {
    ASSERT_EQ(0, start(free_tcp_port()));
    ASSERT_EQ(0, mqtt_set_connect_timeout(1));
    TestClient half(ws_port);
    ASSERT_TRUE(half.send(str_bytes("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\n")));
    WsClient upgraded;
    ASSERT_TRUE(upgraded.upgrade(ws_port, false));
    WsClient live;
    ASSERT_TRUE(live.upgrade(ws_port, false));
    ASSERT_TRUE(live.send_mqtt(connect_packet("live"), false));
    EXPECT_EQ(hex("20 02 00 00"), live.recv_mqtt());

    EXPECT_TRUE(half.expect_closed(4000));
    EXPECT_TRUE(upgraded.expect_closed(4000));
    EXPECT_EQ(2, connect_timeouts());
    ASSERT_TRUE(live.send_mqtt(hex("C0 00"), false));
    EXPECT_EQ(hex("D0 00"), live.recv_mqtt());
}

// Timeout 0 is the old behaviour: a socket that never sends CONNECT stays.
TEST_F(Guards, ZeroTimeoutNeverCloses) {
    EXPECT_EQ(-1, mqtt_set_connect_timeout(-1));
    EXPECT_STREQ("mqtt_set_connect_timeout: seconds must be 0 or more", mqtt_last_error());
    ASSERT_EQ(0, mqtt_set_connect_timeout(0));
    TestClient idle(port);
    ASSERT_TRUE(wait_until(2000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_worker.client_count == 1;
    }));
    std::lock_guard<std::mutex> lock(s_mutex);
    worker_check_timeouts(s_broker.clients, s_broker.clients->accepted_at + 100000);
    EXPECT_FALSE(s_broker.clients->closing);
}

// The exact boundaries of both timeout rules, on real records: a connected
// client with keep-alive K is closed only once more than 1.5 K seconds have
// passed without a byte; a record that has not completed CONNECT only once
// more than the connect timeout has passed since its accept.
TEST_F(Guards, TimeoutRulesActExactlyAtTheirBoundaries) {
    ASSERT_EQ(0, mqtt_set_connect_timeout(10));
    TestClient pending(port);
    ASSERT_TRUE(wait_until(2000, [] { return newest_record_sock() >= 0; }));
    struct Case {
        int keepalive;
        int64_t open_at;   // seconds after the last byte: still open
        int64_t closed_at; // one second later: closed
    } cases[] = {{1, 1, 2},    {2, 3, 4},    {3, 4, 5},
                 {10, 15, 16}, {60, 90, 91}, {65535, 98302, 98303}};
    for (auto &tc : cases) {
        SCOPED_TRACE("keep-alive " + std::to_string(tc.keepalive));
        TestClient c(port);
        connect_opts o;
        o.client_id = "k" + std::to_string(tc.keepalive);
        o.keepalive = tc.keepalive;
        ASSERT_TRUE(c.send(connect_packet(o)));
        ASSERT_TRUE(c.expect_hex("20 02 00 00"));
        std::lock_guard<std::mutex> lock(s_mutex);
        client *r = s_broker.clients;
        ASSERT_STREQ(o.client_id.c_str(), mq(r)->client_id);
        worker_check_timeouts(r, r->last_activity + tc.open_at);
        EXPECT_FALSE(r->closing);
        worker_check_timeouts(r, r->last_activity + tc.closed_at);
        EXPECT_TRUE(r->closing);
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    client *p = nullptr;
    for (client *c = s_broker.clients; c; c = c->next)
        if (!c->connected) p = c;
    ASSERT_NE(nullptr, p);
    worker_check_timeouts(p, p->accepted_at + 10);
    EXPECT_FALSE(p->closing);
    worker_check_timeouts(p, p->accepted_at + 11);
    EXPECT_TRUE(p->closing);
    // A connected client without keep-alive is never timed out.
    EXPECT_EQ(6, s_broker.health.keepalive_timeouts);
    EXPECT_EQ(1, s_broker.health.connect_timeouts);
}

// The same rules through the wheel of deadlines, in real time: a keep-alive
// shorter than the CONNECT timeout ends at its own bound (the deadline moved
// earlier when CONNECT completed), activity keeps pushing a deadline out and
// the bound then counts from the last byte, and a socket that never sends
// CONNECT goes at the CONNECT timeout. Times are whole seconds, so each is
// open for the full bound and closed within one second (and a cycle) more.
TEST_F(Guards, DeadlinesActAtTheirBoundsInRealTime) {
    ASSERT_EQ(0, mqtt_set_connect_timeout(10));
    int64_t keepalive_before, connect_before;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        keepalive_before = s_broker.health.keepalive_timeouts;
        connect_before = s_broker.health.connect_timeouts;
    }
    auto connected = [this](TestClient &c, const char *id, int keepalive) {
        connect_opts o;
        o.client_id = id;
        o.keepalive = keepalive;
        return c.connect_to(port) && c.send(connect_packet(o)) && c.expect_hex("20 02 00 00");
    };
    // Keep-alive 1: silent for more than 1.5 s is closed, long before the
    // CONNECT timeout of 10 s that its record was first filed under. Then a
    // socket without CONNECT, with a timeout of 2 s set while it waits (the
    // change files every record anew, so it comes after the first case).
    std::thread short_keepalive([&] {
        {
            TestClient c;
            ASSERT_TRUE(connected(c, "ka1", 1));
            EXPECT_TRUE(c.expect_silence(950));
            EXPECT_TRUE(c.expect_closed(1400));
        }
        TestClient c(port);
        ASSERT_TRUE(wait_until(2000, [] {
            std::lock_guard<std::mutex> lock(s_mutex);
            return s_broker.clients && !s_broker.clients->connected;
        }));
        ASSERT_EQ(0, mqtt_set_connect_timeout(2));
        EXPECT_TRUE(c.expect_silence(1950));
        EXPECT_TRUE(c.expect_closed(1400));
    });
    // Keep-alive 2 with a PINGREQ every 0.7 s for 4 s: never closed; then
    // silent, open for 3 s and closed within the fourth.
    std::thread busy([&] {
        TestClient c;
        ASSERT_TRUE(connected(c, "ka2", 2));
        for (int i = 0; i < 6; i++) {
            EXPECT_TRUE(c.expect_silence(700)) << i;
            ASSERT_TRUE(c.send_hex("C0 00"));
            EXPECT_TRUE(c.expect_hex("D0 00")) << i;
        }
        EXPECT_TRUE(c.expect_silence(2950));
        EXPECT_TRUE(c.expect_closed(1400));
    });
    short_keepalive.join();
    busy.join();
    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_EQ(keepalive_before + 2, s_broker.health.keepalive_timeouts);
    EXPECT_EQ(connect_before + 1, s_broker.health.connect_timeouts);
}

// An anonymous client used to be named client_<socket number>, taking over a
// device that had chosen that name and clearing a stored session of it.
TEST_F(Guards, GeneratedIdentifiersNeverTakeALiveOrStoredName) {
    // The anonymous client's socket is accepted first, so its number is known
    // before a device takes the name it would have been given.
    TestClient anon(port);
    ASSERT_TRUE(wait_until(2000, [] { return newest_record_sock() >= 0; }));
    const std::string taken = "client_" + std::to_string(newest_record_sock() & 0xFFFF);
    TestClient device(port);
    ASSERT_TRUE(device.handshake(taken));
    ASSERT_TRUE(anon.send(connect_packet("", 4, true)));
    EXPECT_TRUE(anon.expect_hex("20 02 00 00"));
    ASSERT_TRUE(device.send_hex("C0 00"));
    EXPECT_TRUE(device.expect_hex("D0 00"));

    // A stored session with the name the next anonymous client would get.
    TestClient anon2(port);
    ASSERT_TRUE(wait_until(2000, [] {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_worker.client_count == 3;
    }));
    const std::string stored = "client_" + std::to_string(newest_record_sock() & 0xFFFF);
    {
        TestClient away(port);
        ASSERT_TRUE(away.send(connect_packet(stored, 4, false)));
        ASSERT_TRUE(away.expect_hex("20 02 00 00"));
    }
    ASSERT_TRUE(wait_until(2000, [&] {
        std::lock_guard<std::mutex> lock(s_mutex);
        session *s = session_find(stored.c_str());
        return s && !s->attached_client;
    }));
    ASSERT_TRUE(anon2.send(connect_packet("", 5, true)));
    EXPECT_TRUE(anon2.expect_hex("20 03 00 00 00"));

    std::lock_guard<std::mutex> lock(s_mutex);
    EXPECT_NE(nullptr, session_find(stored.c_str()));
    std::vector<std::string> names;
    for (client *c = s_broker.clients; c; c = c->next)
        if (c->connected && !c->closing) names.push_back(mq(c)->client_id);
    ASSERT_EQ(3u, names.size());
    for (const std::string &n : names) {
        EXPECT_TRUE(n.starts_with("client_")) << n;
        EXPECT_EQ(1, std::count(names.begin(), names.end(), n)) << n;
        EXPECT_NE(stored, n);
    }
}
