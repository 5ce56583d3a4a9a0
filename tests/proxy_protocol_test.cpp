// PROXY protocol listeners: the header parser on a table of good, short and
// malformed headers, then real connections on TCP, TLS and WebSocket
// listeners with "proxy_protocol": the source address in the clients report,
// events and the auth hook, headers in pieces or with CONNECT behind them,
// missing or malformed headers closed without hurting other clients, and a
// plain listener that never reads one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "cove.h"
#include "probe.h"
#include "test_support.h"
#include "tls_test_support.h"
#include "transport/proxy_header.h"
#include "ws_test_support.h"

using namespace ct;

namespace {

const bytes V2_SIG = hex("0D 0A 0D 0A 00 0D 0A 51 55 49 54 0A");

// A version 2 header: command byte, family byte, then the block (length added).
bytes v2(uint8_t cmd, uint8_t fam, const bytes &block) {
    return concat(
        {V2_SIG, bytes{cmd, fam, (uint8_t)(block.size() >> 8), (uint8_t)block.size()}, block});
}

// 203.0.113.7:51000 -> 192.0.2.1:1883 in the version 2 IPv4 block.
const bytes V2_INET = hex("CB 00 71 07  C0 00 02 01  C7 38  07 5B");
// 2001:db8::5:443 -> 2001:db8::1:1883 in the version 2 IPv6 block.
const bytes V2_INET6 = hex("20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 05"
                           "20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB 07 5B");

struct parse_case {
    const char *name;
    bytes in;
    proxy_parse want;
    const char *addr; // the source address when PROXY_DONE names one; "" for none
    int port;
};

std::string addr_text(const proxy_header &h) {
    char buf[INET6_ADDRSTRLEN] = "";
    inet_ntop(h.family, h.addr, buf, sizeof buf);
    return buf;
}

} // namespace

// Every header form, the source it names and the bytes it takes; a byte
// behind the header never changes the outcome; malformed forms are refused.
TEST(ProxyHeaderParse, TableOfHeaders) {
    const std::string long_unknown = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n"; // 107
    const parse_case cases[] = {
        {"v1 tcp4", str_bytes("PROXY TCP4 203.0.113.7 192.0.2.1 51000 1883\r\n"), PROXY_DONE,
         "203.0.113.7", 51000},
        {"v1 tcp6", str_bytes("PROXY TCP6 2001:db8::5 2001:db8::1 443 1883\r\n"), PROXY_DONE,
         "2001:db8::5", 443},
        {"v1 port 0 and 65535", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n"), PROXY_DONE,
         "1.2.3.4", 0},
        {"v1 unknown", str_bytes("PROXY UNKNOWN\r\n"), PROXY_DONE, "", 0},
        {"v1 unknown with fields", str_bytes("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"), PROXY_DONE,
         "", 0},
        {"v1 longest line", str_bytes(long_unknown), PROXY_DONE, "", 0},
        {"v1 line too long", str_bytes("PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"),
         PROXY_INVALID},
        {"v1 no line end within 107", str_bytes("PROXY UNKNOWN " + std::string(120, 'x')),
         PROXY_INVALID},
        {"v1 double space", str_bytes("PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"), PROXY_INVALID},
        {"v1 trailing space", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"), PROXY_INVALID},
        {"v1 missing port", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), PROXY_INVALID},
        {"v1 extra field", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), PROXY_INVALID},
        {"v1 port too big", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"), PROXY_INVALID},
        {"v1 port leading zero", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n"), PROXY_INVALID},
        {"v1 port sign", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n"), PROXY_INVALID},
        {"v1 octet too big", str_bytes("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"), PROXY_INVALID},
        {"v1 three octets", str_bytes("PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"), PROXY_INVALID},
        {"v1 ipv6 as tcp4", str_bytes("PROXY TCP4 ::1 ::1 1 2\r\n"), PROXY_INVALID},
        {"v1 ipv4 as tcp6", str_bytes("PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"), PROXY_INVALID},
        {"v1 unknown protocol", str_bytes("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"), PROXY_INVALID},
        {"v1 lower case", str_bytes("proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"), PROXY_INVALID},
        {"v1 bare line feed", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"), PROXY_INVALID},
        {"v1 carriage return alone", str_bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rX"), PROXY_INVALID},
        {"v1 empty", str_bytes("PROXY \r\n"), PROXY_INVALID},
        {"v2 tcp4", v2(0x21, 0x11, V2_INET), PROXY_DONE, "203.0.113.7", 51000},
        {"v2 tcp6", v2(0x21, 0x21, V2_INET6), PROXY_DONE, "2001:db8::5", 443},
        {"v2 tcp4 with TLVs", v2(0x21, 0x11, concat({V2_INET, hex("04 00 00  05 00 02 AB CD")})),
         PROXY_DONE, "203.0.113.7", 51000},
        {"v2 local", v2(0x20, 0x00, {}), PROXY_DONE, "", 0},
        {"v2 local with an ipv4 block", v2(0x20, 0x11, V2_INET), PROXY_DONE, "", 0},
        {"v2 unspec", v2(0x21, 0x00, hex("01 02 03")), PROXY_DONE, "", 0},
        {"v2 unix stream", v2(0x21, 0x31, bytes(216, 0)), PROXY_DONE, "", 0},
        {"v2 block too short", v2(0x21, 0x11, hex("CB 00 71 07 C0 00 02 01 C7 38 07")),
         PROXY_INVALID},
        {"v2 tlv beyond the block", v2(0x21, 0x11, concat({V2_INET, hex("04 00 05 AA")})),
         PROXY_INVALID},
        {"v2 tlv header cut", v2(0x21, 0x11, concat({V2_INET, hex("04 00")})), PROXY_INVALID},
        {"v2 udp", v2(0x21, 0x12, V2_INET), PROXY_INVALID},
        {"v2 unknown family", v2(0x21, 0x41, V2_INET), PROXY_INVALID},
        {"v2 version 1", v2(0x11, 0x11, V2_INET), PROXY_INVALID},
        {"v2 command 2", v2(0x22, 0x11, V2_INET), PROXY_INVALID},
        {"v2 bad signature",
         concat({hex("0D 0A 0D 0A 00 0D 0A 51 55 49 54 0B 21 11 00 0C"), V2_INET}), PROXY_INVALID},
        {"mqtt connect", connect_packet("c"), PROXY_INVALID},
        {"http request", str_bytes("GET / HTTP/1.1\r\n\r\n"), PROXY_INVALID},
        {"tls client hello", hex("16 03 01 02 00 01 00 01 FC 03 03"), PROXY_INVALID},
    };
    for (const parse_case &pc : cases) {
        for (const bytes &tail : {bytes{}, hex("10 0C 00 04")}) {
            const bytes in = concat({pc.in, tail});
            proxy_header h{};
            const proxy_parse r = proxy_header_parse(in, &h);
            ASSERT_EQ(pc.want, r) << pc.name << " tail " << tail.size();
            if (r != PROXY_DONE) continue;
            EXPECT_EQ(pc.in.size(), h.length) << pc.name;
            EXPECT_EQ(pc.addr[0] != 0, h.has_source) << pc.name;
            if (pc.addr[0]) {
                EXPECT_EQ(pc.addr, addr_text(h)) << pc.name;
                EXPECT_EQ(pc.port, h.port) << pc.name;
            }
        }
        if (pc.want != PROXY_DONE) continue;
        // Every proper prefix of a valid header asks for more and leaves room
        // to look ahead; once a version 2 length is known the room is exactly
        // the rest, and a version 1 line's room reaches its end.
        for (size_t n = 0; n < pc.in.size(); n++) {
            std::span<const uint8_t> part(pc.in.data(), n);
            proxy_header h{};
            ASSERT_EQ(PROXY_NEED_MORE, proxy_header_parse(part, &h)) << pc.name << " cut " << n;
            const size_t room = proxy_header_room(part);
            EXPECT_GT(room, 0u) << pc.name << " cut " << n;
            if (pc.in[0] == 'P')
                EXPECT_GE(room, pc.in.size() - n) << pc.name << " cut " << n;
            else if (n >= PROXY_V2_FIXED)
                EXPECT_EQ(room, pc.in.size() - n) << pc.name << " cut " << n;
        }
    }
}

// The largest version 2 block (65535 bytes of TLVs) is read whole.
TEST(ProxyHeaderParse, LargestVersion2Block) {
    bytes block = V2_INET;
    while (block.size() + 3 + 60000 <= 65535) {
        block.insert(block.end(), {0xEE, 0xEA, 0x60});
        block.insert(block.end(), 60000, 0x42);
    }
    const size_t last = 65535 - block.size() - 3;
    block.insert(block.end(), {0xEE, (uint8_t)(last >> 8), (uint8_t)last});
    block.insert(block.end(), last, 0x43);
    ASSERT_EQ(65535u, block.size());
    const bytes in = v2(0x21, 0x11, block);
    proxy_header h{};
    ASSERT_EQ(PROXY_DONE, proxy_header_parse(in, &h));
    EXPECT_EQ(PROXY_V2_MAX, h.length);
    EXPECT_EQ("203.0.113.7", addr_text(h));
}

// ---- Real connections ----

namespace {

std::vector<std::string> s_events;
std::mutex s_events_mutex;
std::vector<std::string> s_auth_peers;

void collect_event(void *, const char *json) {
    std::lock_guard<std::mutex> lock(s_events_mutex);
    s_events.emplace_back(json);
}

std::string event_of(const char *kind, const std::string &id) {
    std::lock_guard<std::mutex> lock(s_events_mutex);
    for (const std::string &e : s_events)
        if (e.find(std::string("\"event\":\"") + kind + "\"") != std::string::npos &&
            e.find("\"client_id\":\"" + id + "\"") != std::string::npos)
            return e;
    return "";
}

int record_auth_peer(void *, const char *, const unsigned char *, int, const char *,
                     const char *peer, const char *) {
    std::lock_guard<std::mutex> lock(s_events_mutex);
    s_auth_peers.emplace_back(peer);
    return 1;
}

// The clients report's entry for the client id, or null.
struct report_entry {
    json_doc doc{mqtt_get_clients_json()};
    yyjson_val *entry = nullptr;
    explicit report_entry(const std::string &id) {
        for (size_t i = 0; i < doc.size(); i++)
            if (str_of(doc.at(i), "client_id") == id) entry = doc.at(i);
    }
};

long long health_json_int(const char *key) {
    json_doc d(mqtt_get_health_json());
    return int_of(d.root(), key);
}

// The local port of a test client's socket: the peer port the broker sees.
int local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    getsockname(fd, (sockaddr *)&ss, &n);
    return ss.ss_family == AF_INET6 ? ntohs(((sockaddr_in6 *)&ss)->sin6_port)
                                    : ntohs(((sockaddr_in *)&ss)->sin_port);
}

std::string listener_json(const char *transport, int port, const std::string &more = "") {
    return std::string("{\"transport\":\"") + transport +
           "\",\"address\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"proxy_protocol\":true" + more + "}";
}

// The broker with one proxied TCP listener (and optionally more) beside the
// fixture's plain one.
class ProxyListener : public BrokerFixture {
  protected:
    int proxy_port = 0;
    void SetUp() override {
        BrokerFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(s_events_mutex);
            s_events.clear();
            s_auth_peers.clear();
        }
        ASSERT_EQ(0, mqtt_set_event_callback(collect_event, nullptr));
    }
    void TearDown() override {
        mqtt_set_event_callback(nullptr, nullptr);
        BrokerFixture::TearDown();
        mqtt_clear_listeners();
    }
    // Restarts with the proxied TCP listener and the extra listener texts.
    void restart_with(const std::vector<std::string> &extra = {}) {
        ASSERT_EQ(0, mqtt_broker_stop());
        proxy_port = free_tcp_port();
        ASSERT_EQ(0, mqtt_add_listener(listener_json("tcp", proxy_port).c_str()))
            << mqtt_last_error();
        for (const std::string &j : extra)
            ASSERT_EQ(0, mqtt_add_listener(j.c_str())) << mqtt_last_error();
        port = free_tcp_port();
        ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    }
};

} // namespace

// Each header form, sent at once with CONNECT behind it in the same write:
// the clients report, the connected event and the auth hook name the
// header's source; UNKNOWN and LOCAL keep the socket's own address.
TEST_F(ProxyListener, HeaderSourceIsTheClientAddress) {
    mqtt_set_auth_callback(record_auth_peer, nullptr);
    restart_with();
    const struct {
        const char *id;
        bytes header;
        const char *peer; // null: the socket's own (127.0.0.1 and its port)
        int peer_port;
    } cases[] = {
        {"v1-tcp4", str_bytes("PROXY TCP4 203.0.113.7 192.0.2.1 51000 1883\r\n"), "203.0.113.7",
         51000},
        {"v1-tcp6", str_bytes("PROXY TCP6 2001:db8::5 2001:db8::1 443 1883\r\n"), "2001:db8::5",
         443},
        {"v1-unknown", str_bytes("PROXY UNKNOWN\r\n"), nullptr, 0},
        {"v2-tcp4", v2(0x21, 0x11, concat({V2_INET, hex("04 00 02 AA BB")})), "203.0.113.7", 51000},
        {"v2-tcp6", v2(0x21, 0x21, V2_INET6), "2001:db8::5", 443},
        {"v2-local", v2(0x20, 0x00, {}), nullptr, 0},
    };
    for (const auto &k : cases) {
        TestClient cl(proxy_port);
        ASSERT_TRUE(cl.send(concat({k.header, connect_packet(k.id)}))) << k.id;
        ASSERT_TRUE(cl.expect_hex("20 02 00 00")) << k.id;
        const std::string want_peer = k.peer ? k.peer : "127.0.0.1";
        const int want_port = k.peer ? k.peer_port : local_port(cl.fd());
        {
            report_entry r(k.id);
            ASSERT_NE(nullptr, r.entry) << k.id << " " << mqtt_get_clients_json();
            EXPECT_EQ(want_peer, str_of(r.entry, "peer")) << k.id;
            EXPECT_EQ(want_port, int_of(r.entry, "peer_port")) << k.id;
        }
        ASSERT_TRUE(wait_until(5000, [&] { return !event_of("connected", k.id).empty(); }));
        const std::string ev = event_of("connected", k.id);
        EXPECT_NE(std::string::npos, ev.find("\"peer\":\"" + want_peer + "\"")) << ev;
        EXPECT_NE(std::string::npos, ev.find("\"peer_port\":" + std::to_string(want_port))) << ev;
        std::lock_guard<std::mutex> lock(s_events_mutex);
        ASSERT_FALSE(s_auth_peers.empty());
        EXPECT_EQ(want_peer, s_auth_peers.back()) << k.id;
    }
    mqtt_set_auth_callback(nullptr, nullptr);
}

// A header that arrives in pieces (the signature cut, the length cut, the
// v1 line cut before its CRLF) is collected without an answer or a close,
// and the CONNECT behind it is served.
TEST_F(ProxyListener, HeaderSplitAcrossWrites) {
    restart_with();
    const struct {
        const char *id;
        bytes header;
        std::vector<size_t> cuts;
    } cases[] = {
        {"split-v1", str_bytes("PROXY TCP4 198.51.100.9 192.0.2.1 40000 1883\r\n"), {1, 6, 20, 46}},
        {"split-v2", v2(0x21, 0x11, concat({V2_INET, hex("05 00 03 01 02 03")})), {5, 13, 15, 20}},
    };
    for (const auto &k : cases) {
        TestClient cl(proxy_port);
        size_t from = 0;
        for (size_t cut : k.cuts) {
            ASSERT_TRUE(cl.send(bytes(k.header.begin() + from, k.header.begin() + cut)));
            ASSERT_TRUE(cl.expect_silence(100)) << k.id << " after " << cut;
            from = cut;
        }
        // The rest of the header and the first bytes of CONNECT, then the rest.
        const bytes conn = connect_packet(k.id);
        ASSERT_TRUE(cl.send(concat({bytes(k.header.begin() + from, k.header.end()),
                                    bytes(conn.begin(), conn.begin() + 3)})));
        ASSERT_TRUE(cl.expect_silence(100)) << k.id;
        ASSERT_TRUE(cl.send(bytes(conn.begin() + 3, conn.end())));
        ASSERT_TRUE(cl.expect_hex("20 02 00 00")) << k.id;
        report_entry r(k.id);
        ASSERT_NE(nullptr, r.entry) << mqtt_get_clients_json();
        EXPECT_NE("127.0.0.1", str_of(r.entry, "peer")) << k.id;
        EXPECT_EQ((long long)(k.header.size() + conn.size()), int_of(r.entry, "bytes_in"));
    }
}

// A connection without a valid header is closed; a proxied client already
// connected keeps its round trips. A plain listener treats a PROXY line as a
// malformed MQTT packet, as it always did.
TEST_F(ProxyListener, MissingOrMalformedHeaderCloses) {
    restart_with();
    TestClient good(proxy_port);
    ASSERT_TRUE(good.send(concat(
        {str_bytes("PROXY TCP4 203.0.113.7 192.0.2.1 51000 1883\r\n"), connect_packet("good")})));
    ASSERT_TRUE(good.expect_hex("20 02 00 00"));
    const bytes bad[] = {
        connect_packet("no-header"),
        str_bytes("PROXY TCP4 203.0.113.7 192.0.2.1 51000 1883\n"),
        str_bytes("PROXY TCP4 203.0.113.777 192.0.2.1 51000 1883\r\n"),
        str_bytes("PROXY TCP4 203.0.113.7  192.0.2.1 51000 1883\r\n"),
        str_bytes("PROXY TCP4 203.0.113.7 192.0.2.1 70000 1883\r\n"),
        str_bytes("PROXY UNKNOWN " + std::string(100, 'x')),
        v2(0x21, 0x11, hex("CB 00 71 07")),
        v2(0x31, 0x11, V2_INET),
        str_bytes("GET /mqtt HTTP/1.1\r\n\r\n"),
    };
    for (const bytes &b : bad) {
        TestClient cl(proxy_port);
        ASSERT_TRUE(cl.send(concat({b, connect_packet("bad")})));
        EXPECT_TRUE(cl.expect_closed(3000)) << to_hex(b);
        ASSERT_TRUE(good.send_hex("c0 00"));
        ASSERT_TRUE(good.expect_hex("d0 00")) << to_hex(b);
    }
    EXPECT_EQ("", event_of("connected", "bad"));
    EXPECT_EQ("", event_of("connected", "no-header"));

    // "PR" reads as a PUBREC of 82 bytes before CONNECT: once they are in,
    // the connection is closed, and the CONNECT inside is never served.
    TestClient plain(port);
    ASSERT_TRUE(plain.send(concat({str_bytes("PROXY TCP4 203.0.113.7 192.0.2.1 51000 1883\r\n"),
                                   connect_packet("plain"), bytes(40, 0)})));
    EXPECT_TRUE(plain.expect_closed(3000));
    EXPECT_EQ("", event_of("connected", "plain"));
    ASSERT_TRUE(good.send_hex("c0 00"));
    EXPECT_TRUE(good.expect_hex("d0 00"));
}

// A connection that never completes its header is closed by the CONNECT
// timeout, and counted there.
TEST_F(ProxyListener, HeaderThatNeverEndsTimesOut) {
    ASSERT_EQ(0, mqtt_set_connect_timeout(1));
    restart_with();
    TestClient silent(proxy_port), partial(proxy_port);
    ASSERT_TRUE(partial.send(str_bytes("PROXY TCP4 203.0.113.7 ")));
    TestClient good(proxy_port);
    ASSERT_TRUE(good.send(concat({str_bytes("PROXY UNKNOWN\r\n"), connect_packet("good")})));
    ASSERT_TRUE(good.expect_hex("20 02 00 00"));
    EXPECT_TRUE(silent.expect_closed(5000));
    EXPECT_TRUE(partial.expect_closed(5000));
    EXPECT_EQ(2, health_json_int("connect_timeouts"));
    ASSERT_TRUE(good.send_hex("c0 00"));
    EXPECT_TRUE(good.expect_hex("d0 00"));
}

// With the CONNECT timeout off, a silent connection on a plain listener
// stays (as it always did), but one owing its PROXY header is still closed
// within the header's own bound.
TEST_F(ProxyListener, HeaderIsBoundedWithoutConnectTimeout) {
    ASSERT_EQ(0, mqtt_set_connect_timeout(0));
    restart_with();
    TestClient silent(proxy_port), plain_silent(port);
    EXPECT_TRUE(silent.expect_closed((PROXY_HEADER_TIMEOUT_S + 3) * 1000));
    EXPECT_TRUE(plain_silent.expect_silence(100));
    EXPECT_EQ(1, health_json_int("connect_timeouts"));
    ASSERT_EQ(0, mqtt_set_connect_timeout(DEFAULT_CONNECT_TIMEOUT_S));
}

// On a TLS listener the header comes before the handshake; the session's
// CONNECT then carries the header's source into the report and the event.
// Without a header the TLS connection is closed.
TEST_F(ProxyListener, TlsListenerReadsTheHeaderBeforeTheHandshake) {
    signal(SIGPIPE, SIG_IGN); // the refused handshake below writes to a closed socket
    test_cert certs;
    ASSERT_TRUE(certs.make()) << "openssl could not make a certificate";
    const int tls_port = free_tcp_port();
    restart_with({listener_json("tcp", tls_port,
                                ",\"tls\":{\"cert\":\"" + certs.cert + "\",\"key\":\"" + certs.key +
                                    "\"}")});
    const struct {
        const char *id;
        bytes header;
        const char *peer;
    } cases[] = {
        {"tls-v1", str_bytes("PROXY TCP4 198.51.100.20 192.0.2.1 40001 8883\r\n"), "198.51.100.20"},
        {"tls-v2", v2(0x21, 0x21, V2_INET6), "2001:db8::5"},
    };
    for (const auto &k : cases) {
        tls_client cl;
        ASSERT_TRUE(cl.connect(tls_port, k.header)) << k.id;
        ASSERT_TRUE(cl.write(connect_packet(k.id)));
        ASSERT_EQ(hex("20 02 00 00"), cl.read_exact(4)) << k.id;
        report_entry r(k.id);
        ASSERT_NE(nullptr, r.entry) << mqtt_get_clients_json();
        EXPECT_EQ(k.peer, str_of(r.entry, "peer")) << k.id;
        ASSERT_TRUE(wait_until(5000, [&] { return !event_of("connected", k.id).empty(); }));
        const std::string ev = event_of("connected", k.id);
        EXPECT_NE(std::string::npos, ev.find(std::string("\"peer\":\"") + k.peer + "\"")) << ev;
        EXPECT_NE(std::string::npos, ev.find("\"tls\":true")) << ev;
    }
    // A ClientHello without the header in front of it.
    tls_client bare;
    EXPECT_FALSE(bare.connect(tls_port, {}));
}

// On a WebSocket listener the header comes before the upgrade request (here
// in the same write); the upgrade and MQTT over frames follow as usual.
TEST_F(ProxyListener, WebSocketListenerReadsTheHeaderBeforeTheUpgrade) {
    const int wsp = free_tcp_port();
    restart_with({listener_json("ws", wsp)});
    WsClient ws;
    ASSERT_TRUE(ws.connect_to(wsp));
    ASSERT_TRUE(ws.send(concat({str_bytes("PROXY TCP6 2001:db8::77 2001:db8::1 60000 80\r\n"),
                                str_bytes(ws_request("Sec-WebSocket-Protocol: mqtt\r\n"))})));
    std::string answer;
    ASSERT_TRUE(wait_until(5000, [&] {
        bytes b = ws.recv_some(100);
        answer.append(b.begin(), b.end());
        return answer.find("\r\n\r\n") != std::string::npos;
    }));
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
    ASSERT_TRUE(ws.send_mqtt(connect_packet("ws-proxied"), false));
    EXPECT_EQ(hex("20 02 00 00"), ws.recv_mqtt());
    report_entry r("ws-proxied");
    ASSERT_NE(nullptr, r.entry) << mqtt_get_clients_json();
    EXPECT_EQ("2001:db8::77", str_of(r.entry, "peer"));
    EXPECT_EQ(60000, int_of(r.entry, "peer_port"));
    EXPECT_EQ("websocket", str_of(r.entry, "listener"));

    // An upgrade request without the header is closed unanswered.
    TestClient bare(wsp);
    ASSERT_TRUE(bare.send(str_bytes(ws_request("Sec-WebSocket-Protocol: mqtt\r\n"))));
    EXPECT_TRUE(bare.expect_closed(3000));
}

// The listener text takes "proxy_protocol" as a boolean only, and the health
// report names it on the listeners that have it.
TEST_F(ProxyListener, SettingIsABooleanAndShowsInHealth) {
    ASSERT_EQ(0, mqtt_broker_stop());
    EXPECT_EQ(-1, mqtt_add_listener("{\"port\":1883,\"proxy_protocol\":1}"));
    EXPECT_NE(nullptr, strstr(mqtt_last_error(), "\"proxy_protocol\" must be true or false"))
        << mqtt_last_error();
    restart_with();
    json_doc health(mqtt_get_health_json());
    yyjson_val *list = yyjson_obj_get(health.root(), "listeners");
    ASSERT_EQ(2u, yyjson_arr_size(list)) << mqtt_get_health_json();
    yyjson_val *classic = yyjson_arr_get(list, 0), *proxied = yyjson_arr_get(list, 1);
    EXPECT_EQ(nullptr, yyjson_obj_get(classic, "proxy_protocol")) << mqtt_get_health_json();
    EXPECT_EQ(proxy_port, int_of(proxied, "port"));
    EXPECT_TRUE(bool_of(proxied, "proxy_protocol")) << mqtt_get_health_json();
}
