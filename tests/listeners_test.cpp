// Listeners: the JSON settings of added listeners, the bind address of the
// classic pair, IPv6, failures that name the listener and its reason, the
// health report's listener list, and TLS connections that stall or send
// garbage while another client keeps its round trips.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "test_support.h"
#include "tls_test_support.h"
#include "transport/listeners.h"

using namespace ct;

namespace {

class Listeners : public BrokerFixture {};

bool ipv6_loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, (sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A socket listening on addr:port, standing in for another program.
int occupy(const char *addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string listener_json(const char *transport, const char *addr, int port,
                          const std::string &tls = "") {
    return std::string("{\"transport\":\"") + transport + "\",\"address\":\"" + addr +
           "\",\"port\":" + std::to_string(port) + tls + "}";
}

// Restarts the fixture's broker with the added listeners in place.
::testing::AssertionResult restart(BrokerFixture &, int &port, int ws = 0, int *ws_port = nullptr) {
    mqtt_broker_stop();
    port = free_tcp_port();
    int w = ws ? free_tcp_port() : 0;
    if (ws_port) *ws_port = w;
    if (mqtt_broker_start(port, w, nullptr) != 0)
        return ::testing::AssertionFailure() << mqtt_last_error();
    return ::testing::AssertionSuccess();
}

} // namespace

// Every malformed listener text is refused with a reason, and nothing of it
// is kept; the well-formed ones are accepted.
TEST_F(Listeners, JsonSettingsAreCheckedMemberByMember) {
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    const struct {
        const char *json;
        const char *error; // null: accepted
    } CASES[] = {
        {"{\"port\":8883}", nullptr},
        {"{\"transport\":\"ws\",\"address\":\"::\",\"port\":1}", nullptr},
        {"{\"transport\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":65535,"
         "\"tls\":{\"cert\":\"c.pem\",\"key\":\"k.pem\",\"ca\":\"ca.pem\",\"require_client_cert\":"
         "true}}",
         nullptr},
        {"", "not valid JSON"},
        {"[1]", "not a JSON object"},
        {"{\"port\":0}", "\"port\" must be 1 to 65535"},
        {"{\"port\":65536}", "\"port\" must be 1 to 65535"},
        {"{\"port\":\"80\"}", "\"port\" must be 1 to 65535"},
        {"{\"address\":\"::1\"}", "\"port\" is missing"},
        {"{\"port\":1,\"address\":\"localhost\"}", "numeric IPv4 or IPv6"},
        {"{\"port\":1,\"address\":\"1.2.3.4\\u0000\"}", "numeric IPv4 or IPv6"},
        {"{\"port\":1,\"transport\":\"udp\"}", "\"transport\" must be"},
        {"{\"port\":1,\"prot\":2}", "unknown member"},
        {"{\"port\":1,\"tls\":true}", "\"tls\" must be an object"},
        {"{\"port\":1,\"tls\":{\"cert\":\"c\"}}", "needs \"cert\" and \"key\""},
        {"{\"port\":1,\"tls\":{\"cert\":\"c\",\"key\":\"\"}}", "\"key\" must be a file name"},
        {"{\"port\":1,\"tls\":{\"cert\":\"c\",\"key\":\"k\",\"require_client_cert\":true}}",
         "needs \"ca\""},
        {"{\"port\":1,\"tls\":{\"cert\":\"c\",\"key\":\"k\",\"verify\":1}}", "unknown member in"},
    };
    for (const auto &c : CASES) {
        ASSERT_EQ(0, mqtt_clear_listeners());
        int r = mqtt_add_listener(c.json);
        if (!c.error) {
            EXPECT_EQ(0, r) << c.json << ": " << mqtt_last_error();
            continue;
        }
        EXPECT_EQ(-1, r) << c.json;
        EXPECT_NE(nullptr, strstr(mqtt_last_error(), c.error))
            << c.json << ": " << mqtt_last_error();
    }
    EXPECT_EQ(-1, mqtt_add_listener(nullptr));
    // At most LISTENERS_ADDED_MAX.
    ASSERT_EQ(0, mqtt_clear_listeners());
    for (int i = 0; i < LISTENERS_ADDED_MAX; i++)
        ASSERT_EQ(0, mqtt_add_listener(listener_json("tcp", "127.0.0.1", 20000 + i).c_str()));
    EXPECT_EQ(-1, mqtt_add_listener("{\"port\":1}"));
    ASSERT_EQ(0, mqtt_clear_listeners());
    // Settings change only while stopped.
    ASSERT_EQ(0, start());
    EXPECT_EQ(-1, mqtt_add_listener("{\"port\":1}"));
    EXPECT_STREQ("mqtt_add_listener: stop the broker first", mqtt_last_error());
    EXPECT_EQ(-1, mqtt_clear_listeners());
    EXPECT_EQ(-1, mqtt_set_bind_address("127.0.0.1"));
}

TEST_F(Listeners, AddedIpv6ListenerServesMqttBesideTheClassicOne) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    const int p6 = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_add_listener(listener_json("tcp", "::1", p6).c_str()));
    ASSERT_TRUE(restart(*this, port));
    TestClient v6;
    ASSERT_TRUE(v6.connect_addr("::1", p6));
    EXPECT_TRUE(v6.handshake("six"));
    TestClient v4(port);
    EXPECT_TRUE(v4.handshake("four"));
    // A message crosses from one listener to the other.
    ASSERT_TRUE(v6.send(subscribe_packet(1, {{"x/#", 0}})));
    EXPECT_TRUE(v6.expect_hex("90 03 00 01 00"));
    ASSERT_TRUE(v4.send(publish_packet("x/y", str_bytes("hi"))));
    EXPECT_TRUE(v6.expect(publish_packet("x/y", str_bytes("hi"))));

    std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos,
              h.find("\"listeners\":[{\"transport\":\"tcp\",\"address\":\"0.0.0.0\",\"port\":" +
                     std::to_string(port) +
                     ",\"tls\":false,\"listening\":true,\"error\":\"\"},"
                     "{\"transport\":\"tcp\",\"address\":\"::1\",\"port\":" +
                     std::to_string(p6) + ",\"tls\":false,\"listening\":true,\"error\":\"\"}]}"))
        << h;
    // Added listeners stay for the next start until cleared.
    ASSERT_TRUE(restart(*this, port));
    ASSERT_TRUE(v6.connect_addr("::1", p6));
    EXPECT_TRUE(v6.handshake("again"));
    v6.close();
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_clear_listeners());
    ASSERT_TRUE(restart(*this, port));
    EXPECT_FALSE(v6.connect_addr("::1", p6));
}

// The bind address moves both classic listeners; the statistics are unchanged.
TEST_F(Listeners, BindAddressMovesTheClassicPair) {
    if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(-1, mqtt_set_bind_address("example.org"));
    EXPECT_EQ(-1, mqtt_set_bind_address("127.0.0.1:80"));
    ASSERT_EQ(0, mqtt_set_bind_address("::1"));
    int ws = 0;
    ASSERT_TRUE(restart(*this, port, 1, &ws));
    TestClient c;
    EXPECT_FALSE(c.connect_addr("127.0.0.1", port));
    EXPECT_FALSE(c.connect_addr("127.0.0.1", ws));
    ASSERT_TRUE(c.connect_addr("::1", port));
    EXPECT_TRUE(c.handshake("v6"));
    TestClient w;
    EXPECT_TRUE(w.connect_addr("::1", ws));
    std::string stats = mqtt_get_stats_json();
    EXPECT_NE(std::string::npos, stats.find("\"tcp_port\":" + std::to_string(port) +
                                            ",\"ws_port\":" + std::to_string(ws) + ","))
        << stats;
    c.close();
    w.close();
    // null restores every IPv4 interface.
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_set_bind_address(nullptr));
    ASSERT_TRUE(restart(*this, port));
    EXPECT_TRUE(c.connect_addr("127.0.0.1", port));
}

// An added listener that cannot open fails the whole start, names itself and
// the reason, and leaves nothing open (the fixture checks the descriptors).
TEST_F(Listeners, FailedAddedListenerFailsTheStartWithItsReason) {
    const int busy = free_tcp_port();
    int blocker = occupy("127.0.0.1", busy);
    ASSERT_GE(blocker, 0);
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    ASSERT_EQ(0, mqtt_add_listener(listener_json("ws", "127.0.0.1", busy).c_str()));
    const int p = free_tcp_port();
    EXPECT_EQ(-1, mqtt_broker_start(p, 0, nullptr));
    EXPECT_EQ("cannot listen on websocket port " + std::to_string(busy) +
                  ": Address already in use (127.0.0.1)",
              std::string(mqtt_last_error()));
    EXPECT_EQ(0, mqtt_broker_status());
    TestClient c;
    EXPECT_FALSE(c.connect_addr("127.0.0.1", p)); // the classic one was closed again
    // A TLS listener whose certificate cannot be read names the file.
    ASSERT_EQ(0, mqtt_clear_listeners());
    ASSERT_EQ(0, mqtt_add_listener(listener_json("tcp", "127.0.0.1", free_tcp_port(),
                                                 ",\"tls\":{\"cert\":\"/nonexistent/c.pem\","
                                                 "\"key\":\"/nonexistent/k.pem\"}")
                                       .c_str()));
    EXPECT_EQ(-1, mqtt_broker_start(free_tcp_port(), 0, nullptr));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "cannot listen on tls port")) << mqtt_last_error();
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "cannot load /nonexistent/c.pem"))
        << mqtt_last_error();
    close(blocker);
    ASSERT_EQ(0, mqtt_clear_listeners());
    ASSERT_EQ(0, start());
}

// With the classic TCP listener off only the added listeners serve; with
// nothing else to open the start fails and says why. The setting stays until
// turned back on.
TEST_F(Listeners, ClassicTcpListenerCanBeTurnedOff) {
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    ASSERT_EQ(0, mqtt_set_tcp_listener(0));
    const int tcp = free_tcp_port();
    EXPECT_EQ(-1, mqtt_broker_start(tcp, 0, nullptr));
    EXPECT_STREQ("no listener to open: the TCP listener is off and none other is set",
                 mqtt_last_error());
    EXPECT_EQ(0, mqtt_broker_status());
    const int added = free_tcp_port();
    ASSERT_EQ(0, mqtt_add_listener(listener_json("tcp", "127.0.0.1", added).c_str()));
    ASSERT_EQ(0, mqtt_broker_start(tcp, 0, nullptr)) << mqtt_last_error();
    EXPECT_EQ(-1, mqtt_set_tcp_listener(1)); // only while stopped
    TestClient c;
    EXPECT_FALSE(c.connect_addr("127.0.0.1", tcp));
    ASSERT_TRUE(c.connect_addr("127.0.0.1", added));
    EXPECT_TRUE(c.handshake("only-added"));
    c.close();
    std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos,
              h.find("\"listeners\":[{\"transport\":\"tcp\",\"address\":\"127.0.0.1\",\"port\":" +
                     std::to_string(added) + ",\"tls\":false,\"listening\":true,\"error\":\"\"}]"))
        << h;
    ASSERT_EQ(0, mqtt_broker_stop());
    ASSERT_EQ(0, mqtt_set_tcp_listener(1));
    ASSERT_EQ(0, mqtt_clear_listeners());
    ASSERT_EQ(0, start());
    started = true;
    EXPECT_TRUE(c.connect_addr("127.0.0.1", port));
}

// The classic TCP listener keeps its old message; its record tells the reason.
TEST_F(Listeners, ClassicTcpFailureKeepsItsMessage) {
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    const int busy = free_tcp_port();
    int blocker = occupy("0.0.0.0", busy);
    ASSERT_GE(blocker, 0);
    EXPECT_EQ(-1, mqtt_broker_start(busy, 0, nullptr));
    EXPECT_STREQ("Failed to bind TCP port", mqtt_last_error());
    std::string h = mqtt_get_health_json();
    EXPECT_NE(std::string::npos,
              h.find("\"listening\":false,\"error\":\"cannot listen on tcp port " +
                     std::to_string(busy) + ": Address already in use\""))
        << h;
    close(blocker);
}

// The classic WebSocket listener stays best effort: the start succeeds, but
// the failure is no longer silent.
TEST_F(Listeners, ClassicWebSocketFailureIsReportedNotFatal) {
    ASSERT_EQ(0, mqtt_broker_stop());
    started = false;
    const int ws = free_tcp_port();
    int blocker = occupy("0.0.0.0", ws);
    ASSERT_GE(blocker, 0);
    port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, ws, nullptr)) << mqtt_last_error();
    started = true;
    const std::string why =
        "cannot listen on websocket port " + std::to_string(ws) + ": Address already in use";
    EXPECT_EQ(why, std::string(mqtt_last_error()));
    std::string h = mqtt_get_health_json();
    EXPECT_NE(
        std::string::npos,
        h.find("{\"transport\":\"ws\",\"address\":\"0.0.0.0\",\"port\":" + std::to_string(ws) +
               ",\"tls\":false,\"listening\":false,\"error\":\"" + why + "\"}"))
        << h;
    TestClient c(port);
    EXPECT_TRUE(c.handshake("still-served"));
    close(blocker);
}

// Hosts read the health report by its keys: the ones that existed come first, in order.
TEST_F(Listeners, HealthReportKeepsItsKeysFirst) {
    std::string h = mqtt_get_health_json();
    EXPECT_EQ(0u,
              h.find("{\"connect_timeouts\":0,\"keepalive_timeouts\":0,\"backlog_closed\":0,"
                     "\"refused_full\":0,\"too_large\":0,\"invalid_topics\":0,"
                     "\"connect_timeout_seconds\":10,\"host_dropped\":0,\"host_events_dropped\":0,"
                     "\"tls_handshake_failures\":0,"
                     "\"tls_handshake_timeouts\":0,\"acl_denied_subscribe\":0,"
                     "\"acl_denied_publish\":0,\"acl_denied_delivery\":0,\"subscription_cap\":0,"
                     "\"max_subscriptions\":10000,\"listeners\":["))
        << h;
    EXPECT_EQ('}', h.back());
}

// ---- TLS ----

namespace {

class Tls : public BrokerFixture {
  protected:
    int tls_port = 0;
    test_cert certs;
    void start_tls() {
        ASSERT_TRUE(certs.make()) << "openssl could not make a certificate";
        ASSERT_EQ(0, mqtt_broker_stop());
        tls_port = free_tcp_port();
        std::string tls =
            ",\"tls\":{\"cert\":\"" + certs.cert + "\",\"key\":\"" + certs.key + "\"}";
        ASSERT_EQ(0, mqtt_add_listener(listener_json("tcp", "127.0.0.1", tls_port, tls).c_str()))
            << mqtt_last_error();
        ASSERT_TRUE(restart(*this, port));
    }
};

int64_t health_counter(int64_t broker_health::*field) {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_broker.health.*field;
}

} // namespace

// Packets larger than a TLS record, in both directions: the session buffers
// records the socket no longer reports, and the worker reads them anyway.
TEST_F(Tls, LargePacketsCrossInBothDirections) {
    start_tls();
    tls_client a, b;
    ASSERT_TRUE(a.connect(tls_port));
    ASSERT_TRUE(b.connect(tls_port));
    ASSERT_TRUE(a.write(connect_packet("a")));
    EXPECT_EQ(hex("20 02 00 00"), a.read_exact(4));
    ASSERT_TRUE(b.write(connect_packet("b")));
    EXPECT_EQ(hex("20 02 00 00"), b.read_exact(4));
    ASSERT_TRUE(a.write(subscribe_packet(1, {{"big", 0}})));
    EXPECT_EQ(hex("90 03 00 01 00"), a.read_exact(5));
    for (size_t size : {100u, 20000u, 300000u}) {
        bytes payload(size);
        for (size_t i = 0; i < size; i++)
            payload[i] = (uint8_t)(i * 7 + size);
        bytes pub = publish_packet("big", payload);
        // Two packets back to back: the second sits in the session after the first is read.
        ASSERT_TRUE(b.write(concat({pub, pub})));
        ASSERT_EQ(pub, a.read_exact(pub.size())) << size;
        ASSERT_EQ(pub, a.read_exact(pub.size())) << size;
    }
}

// A handshake that stalls is closed by its timeout, and malformed records end
// their own connection at once; a plain client's round trips go on meanwhile.
TEST_F(Tls, StalledAndMalformedHandshakesCloseOnlyThemselves) {
    ASSERT_EQ(0, mqtt_set_connect_timeout(1));
    start_tls();
    TestClient plain(port);
    ASSERT_TRUE(plain.handshake("plain"));

    TestClient stalled(tls_port);
    ASSERT_TRUE(stalled.send_hex("16 03 01 02 00 01")); // a ClientHello that never ends
    TestClient garbage(tls_port);
    ASSERT_TRUE(garbage.send(str_bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    TestClient bad_record(tls_port);
    ASSERT_TRUE(bad_record.send_hex("16 03 03 00 04 01 00 00 00")); // an empty ClientHello

    EXPECT_TRUE(garbage.expect_closed(5000));
    EXPECT_TRUE(bad_record.expect_closed(5000));
    EXPECT_TRUE(wait_until(
        10000, [] { return health_counter(&broker_health::tls_handshake_failures) >= 2; }));
    // The plain client is answered at every step while the stalled one waits.
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(plain.send_hex("c0 00"));
        ASSERT_TRUE(plain.expect_hex("d0 00", 2000)) << i;
    }
    EXPECT_TRUE(stalled.expect_closed(10000));
    EXPECT_EQ(1, health_counter(&broker_health::tls_handshake_timeouts));
    EXPECT_EQ(0, health_counter(&broker_health::connect_timeouts));
    ASSERT_TRUE(plain.send_hex("c0 00"));
    EXPECT_TRUE(plain.expect_hex("d0 00"));
}

// The last bytes of a connection the broker ends go out over TLS, in order,
// followed by the session's closing alert: a refusing CONNACK, and a backlog
// a reader had not taken yet when the host ended its connection.
TEST_F(Tls, LastBytesAndTheClosingAlertReachTheClient) {
    start_tls();
    // The end of the session: an orderly closing alert, not a failure.
    auto closed_politely = [](tls_client &c) {
        uint8_t byte;
        const int r = SSL_read(c.ssl, &byte, 1);
        return r == 0 && SSL_get_error(c.ssl, r) == SSL_ERROR_ZERO_RETURN;
    };
    {
        tls_client refused;
        ASSERT_TRUE(refused.connect(tls_port));
        ASSERT_TRUE(refused.write(connect_packet("refused", 9))); // refused: return code 1
        EXPECT_EQ(hex("20 02 00 01"), refused.read_exact(4));
        EXPECT_TRUE(closed_politely(refused));
    }
    tls_client slow;
    ASSERT_TRUE(slow.connect(tls_port, {}, 4096));
    ASSERT_TRUE(slow.write(connect_packet("slow")));
    ASSERT_EQ(hex("20 02 00 00"), slow.read_exact(4));
    ASSERT_TRUE(slow.write(subscribe_packet(1, {{"backlog", 0}})));
    ASSERT_EQ(hex("90 03 00 01 00"), slow.read_exact(5));
    constexpr int COUNT = 200; // 200 KB, within what a lingering socket keeps
    std::string body(1000, 'x');
    for (int i = 0; i < COUNT; i++) {
        const std::string n = std::to_string(1000 + i);
        ASSERT_EQ(0, mqtt_publish("backlog", (n + body).c_str(), 0, 0));
    }
    ASSERT_EQ(0, mqtt_disconnect_client("slow"));
    for (int i = 0; i < COUNT; i++) {
        const bytes want = publish_packet("backlog", str_bytes(std::to_string(1000 + i) + body));
        ASSERT_EQ(want, slow.read_exact(want.size())) << "message " << i;
    }
    EXPECT_TRUE(closed_politely(slow));
}

namespace {

std::vector<std::string> s_events;
std::mutex s_events_mutex;

void collect_event(void *, const char *json) {
    std::lock_guard<std::mutex> lock(s_events_mutex);
    s_events.emplace_back(json);
}

std::string connected_event_of(const char *id) {
    std::lock_guard<std::mutex> lock(s_events_mutex);
    const std::string want = std::string("\"client_id\":\"") + id + "\"";
    for (const std::string &e : s_events)
        if (e.find("\"event\":\"connected\"") != std::string::npos &&
            e.find(want) != std::string::npos)
            return e;
    return "";
}

} // namespace

// The connected event says whether the connection came over TLS.
TEST_F(Tls, ConnectedEventNamesTls) {
    ASSERT_EQ(0, mqtt_set_event_callback(collect_event, nullptr));
    start_tls();
    tls_client secure;
    ASSERT_TRUE(secure.connect(tls_port));
    ASSERT_TRUE(secure.write(connect_packet("secure")));
    EXPECT_EQ(hex("20 02 00 00"), secure.read_exact(4));
    TestClient plain(port);
    ASSERT_TRUE(plain.handshake("plain"));
    ASSERT_TRUE(wait_until(5000, [] {
        return !connected_event_of("secure").empty() && !connected_event_of("plain").empty();
    }));
    EXPECT_NE(std::string::npos, connected_event_of("secure").find("\"tls\":true"))
        << connected_event_of("secure");
    EXPECT_NE(std::string::npos, connected_event_of("plain").find("\"tls\":false"))
        << connected_event_of("plain");
    mqtt_set_event_callback(nullptr, nullptr);
}
