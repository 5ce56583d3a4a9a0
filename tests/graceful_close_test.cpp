// Closes the broker decides on: the last packets reach a client that is still
// sending (no reset throws them away), a lingering socket is given up after
// its bound, lingering sockets count against the connection limit, and a
// stop closes them at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cove.h"
#include "test_support.h"
#include "transport/transport.h"
#include "ws_test_support.h"

using namespace ct;

namespace {

class GracefulClose : public BrokerFixture {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, mqtt_set_full_mqtt(1));
        BrokerFixture::SetUp();
    }
};

bytes connect5(const std::string &id) {
    return packet(0x10, concat({mqtt_str("MQTT"), bytes{5, 0x02, 0, 0, 0}, mqtt_str(id)}));
}

bytes publish_qos2(uint16_t pid) {
    return packet(0x34,
                  concat({mqtt_str("r"), bytes{(uint8_t)(pid >> 8), (uint8_t)pid, 0}, {'x'}}));
}

// How a raw read ended.
enum class read_end { data, timeout, eof, reset };

read_end read_raw(int fd, bytes &into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return read_end::timeout;
    uint8_t buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return read_end::eof;
    if (n < 0) return errno == ECONNRESET ? read_end::reset : read_end::timeout;
    into.insert(into.end(), buf, buf + n);
    return read_end::data;
}

bool send_raw(int fd, const bytes &b) {
    return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
}

// Takes every whole packet from the front of buf.
std::vector<bytes> take_packets(bytes &buf) {
    std::vector<bytes> out;
    for (;;) {
        size_t i = 1;
        uint32_t len = 0, mul = 1;
        while (i < buf.size() && i < 5) {
            len += (buf[i] & 0x7F) * mul;
            mul *= 128;
            if (!(buf[i++] & 0x80)) break;
        }
        if (i >= buf.size() + 1 || buf.size() < i + len || buf.size() < 2) return out;
        out.emplace_back(buf.begin(), buf.begin() + (long)(i + len));
        buf.erase(buf.begin(), buf.begin() + (long)(i + len));
    }
}

} // namespace

// A client beyond the Receive Maximum that keeps sending and answers every
// PUBREC with a PUBREL reads all 1024 PUBRECs and DISCONNECT 0x93, its sends
// keep succeeding after the broker's decision, and the connection ends with
// an orderly end of stream, not a reset. The small receive window keeps part
// of the answer in the broker's queue when it decides to close.
TEST_F(GracefulClose, ClientStillSendingReadsTheDisconnect) {
    TestClient c;
    ASSERT_TRUE(c.connect_to(port, 1024));
    ASSERT_TRUE(c.send(connect5("busy")));
    const bytes ack = c.recv_packet();
    ASSERT_TRUE(ack.size() >= 4 && ack[0] == 0x20 && ack[3] == 0) << to_hex(ack);
    bytes burst;
    for (int i = 1; i <= 1100; i++)
        burst = concat({burst, publish_qos2((uint16_t)i)});
    ASSERT_TRUE(send_raw(c.fd(), burst));
    // Still sending while the broker decides, without reading.
    for (int i = 0; i < 20; i++) {
        ASSERT_TRUE(send_raw(c.fd(), hex("C0 00"))) << "ping " << i << ": " << strerror(errno);
        usleep(10 * 1000);
    }
    bytes buf;
    int pubrecs = 0;
    bool disconnect = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    read_end end = read_end::data;
    while (!disconnect && std::chrono::steady_clock::now() < deadline) {
        end = read_raw(c.fd(), buf, 2000);
        ASSERT_TRUE(end == read_end::data || end == read_end::timeout)
            << (end == read_end::reset ? "reset" : "end of stream") << " after " << pubrecs
            << " PUBRECs";
        for (const bytes &p : take_packets(buf)) {
            if (p[0] == 0x50) {
                pubrecs++;
                ASSERT_TRUE(send_raw(c.fd(), concat({hex("62 02"), bytes{p[2], p[3]}})))
                    << strerror(errno);
            } else if (p[0] == 0xE0) {
                EXPECT_EQ("E0 02 93 00", to_hex(p));
                disconnect = true;
            }
        }
    }
    EXPECT_EQ(1024, pubrecs);
    ASSERT_TRUE(disconnect);
    // More bytes after the DISCONNECT are taken in silence; then the end of stream.
    EXPECT_TRUE(send_raw(c.fd(), hex("C0 00"))) << strerror(errno);
    bytes rest;
    do
        end = read_raw(c.fd(), rest, 3000);
    while (end == read_end::data);
    EXPECT_TRUE(end == read_end::eof) << (end == read_end::reset ? "reset" : "no end of stream");
    EXPECT_TRUE(take_packets(rest).empty()) << to_hex(rest);
}

// WebSocket: a request of another protocol version is answered with 426 and
// the version served, readable although the client sent more behind it.
TEST_F(GracefulClose, WebSocketRefusalIsReadBehindMoreInput) {
    ASSERT_EQ(0, start(1));
    TestClient t;
    ASSERT_TRUE(t.connect_to(ws_port));
    bytes req = str_bytes("GET /mqtt HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n");
    ASSERT_TRUE(send_raw(t.fd(), concat({req, ws_frame(0x82, connect5("ws"))})));
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(send_raw(t.fd(), ws_frame(0x82, hex("C0 00")))) << strerror(errno);
        usleep(5 * 1000);
    }
    bytes got;
    read_end end;
    do
        end = read_raw(t.fd(), got, 3000);
    while (end == read_end::data);
    EXPECT_EQ(read_end::eof, end);
    const std::string text(got.begin(), got.end());
    EXPECT_EQ(0u, text.find("HTTP/1.1 426 Upgrade Required\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\nSec-WebSocket-Version: 13\r\n")) << text;
}

// A client that neither reads nor closes: the broker ends its side at once
// (the client sees the end of stream), keeps the socket for at most the
// bound and then frees it.
TEST_F(GracefulClose, LingeringSocketIsFreedAfterTheBound) {
    const int fds_before = count_open_fds();
    TestClient c;
    ASSERT_TRUE(c.connect_to(port));
    ASSERT_TRUE(wait_until(2000, [&] { return count_open_fds() == fds_before + 2; }));
    ASSERT_TRUE(send_raw(c.fd(), hex("10 00"))); // a CONNECT with no body: malformed
    bytes got;
    EXPECT_EQ(read_end::eof, read_raw(c.fd(), got, 2000));
    const auto closed_at = std::chrono::steady_clock::now();
    EXPECT_EQ(1, linger_count());
    // The client still has its socket; the broker's is gone within the bound.
    EXPECT_TRUE(wait_until(4000, [&] { return count_open_fds() == fds_before + 1; }));
    const auto held = std::chrono::steady_clock::now() - closed_at;
    EXPECT_GE(held, std::chrono::milliseconds(LINGER_MS - 300));
    EXPECT_EQ(0, linger_count());
}

// Lingering sockets count against the connection limit: with every slot
// taken by connections and lingering sockets, a new connection takes the
// oldest lingering socket's slot, and with none left it is refused.
TEST_F(GracefulClose, LingeringSocketsCountAgainstTheLimit) {
    std::vector<std::unique_ptr<TestClient>> conns;
    for (int i = 0; i < MAX_CLIENT_RECORDS; i++) {
        conns.push_back(std::make_unique<TestClient>(port));
        ASSERT_GE(conns.back()->fd(), 0);
    }
    ASSERT_TRUE(conns.back()->handshake("last"));
    // Ten of them are closed by the broker and linger (their clients hold on).
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(send_raw(conns[(size_t)i]->fd(), hex("10 00")));
    ASSERT_TRUE(wait_until(2000, [] { return linger_count() == 10; }));
    for (int i = 0; i < 10; i++) {
        conns.push_back(std::make_unique<TestClient>(port));
        EXPECT_TRUE(conns.back()->handshake("extra" + std::to_string(i))) << i;
    }
    EXPECT_EQ(0, linger_count());
    TestClient refused(port);
    EXPECT_TRUE(refused.expect_closed(3000));
}

// A stop does not wait for lingering sockets (the fixture's teardown checks
// that every descriptor is gone).
TEST_F(GracefulClose, StopClosesLingeringSockets) {
    TestClient c(port);
    ASSERT_TRUE(send_raw(c.fd(), hex("10 00")));
    ASSERT_TRUE(wait_until(2000, [] { return linger_count() == 1; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, mqtt_broker_stop());
    started = false;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(LINGER_MS / 2));
    EXPECT_EQ(0, linger_count());
}
