// Test helpers shared by every test file: a raw MQTT test client over real
// loopback sockets, packet builders, a broker fixture and polling waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ct {

using bytes = std::vector<uint8_t>;

// "20 02 00 00" -> bytes. Spaces optional.
bytes hex(const std::string &text);
std::string to_hex(const bytes &b);
bytes concat(std::initializer_list<bytes> parts);
bytes str_bytes(const std::string &s);

// A port that was free a moment ago (bind to 0, read it, close).
int free_tcp_port();
// Open descriptors and threads of this process, for leak checks.
int count_open_fds();
int count_threads();

// Polls pred every few milliseconds until it holds or timeout_ms passes.
bool wait_until(int timeout_ms, const std::function<bool()> &pred);

// MQTT packet builders.
bytes varlen(uint32_t v);
bytes mqtt_str(const std::string &s);
bytes packet(uint8_t byte0, const bytes &body);
struct connect_opts {
    std::string client_id = "c";
    int level = 4;
    bool clean = true;
    int keepalive = 0;
    bool will = false;
    std::string will_topic;
    std::string will_payload;
    int will_qos = 0;
    bool will_retain = false;
    bool has_user = false;
    std::string user;
    bool has_pass = false;
    std::string pass;
};
bytes connect_packet(const connect_opts &o);
bytes connect_packet(const std::string &client_id, int level = 4, bool clean = true);
bytes subscribe_packet(uint16_t pid, const std::vector<std::pair<std::string, int>> &filters,
                       int level = 4);
bytes publish_packet(const std::string &topic, const bytes &payload, int qos = 0, uint16_t pid = 0,
                     bool retain = false, int level = 4);

class TestClient {
  public:
    TestClient() = default;
    explicit TestClient(int port) { connect_to(port); }
    ~TestClient();
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    // rcvbuf > 0 sets the socket's receive buffer before connecting. A buffer
    // made small only after connecting keeps the peer's window small even
    // once it is raised again, so a test that pauses reading sets it here.
    bool connect_to(int port, int rcvbuf = 0);
    // Connects to a numeric IPv4 or IPv6 address.
    bool connect_addr(const std::string &addr, int port);
    int fd() const { return fd_; }
    void close();
    bool send(const bytes &b);
    bool send_hex(const std::string &h) { return send(hex(h)); }
    // Reads exactly n bytes or fails after timeout_ms.
    bool recv_exact(size_t n, bytes &out, int timeout_ms = 2000);
    // Reads whatever arrives within timeout_ms (at least one byte or empty).
    bytes recv_some(int timeout_ms = 2000);
    // Reads one whole MQTT packet (fixed header + body) or returns empty.
    bytes recv_packet(int timeout_ms = 2000);
    // Expect exactly these bytes next.
    ::testing::AssertionResult expect(const bytes &want, int timeout_ms = 2000);
    ::testing::AssertionResult expect_hex(const std::string &h, int timeout_ms = 2000) {
        return expect(hex(h), timeout_ms);
    }
    // Expect the peer to close (EOF or reset) within timeout_ms, discarding data.
    ::testing::AssertionResult expect_closed(int timeout_ms = 2000);
    // Expect nothing to arrive for ms milliseconds (and no close).
    ::testing::AssertionResult expect_silence(int ms = 200);
    // CONNECT with the given client id and expect CONNACK 20 02 00 00 (or level-5 form).
    ::testing::AssertionResult handshake(const std::string &client_id, int level = 4,
                                         bool clean = true);

  private:
    int fd_ = -1;
    bytes pending_;
};

// Starts the broker on free ports in the constructor and stops it in the
// destructor, checking that no connection, thread or descriptor is left over.
class BrokerFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Restart with other arguments (stops a running broker first).
    int start(int ws_port = 0, const char *auth_json = nullptr);
    int port = 0;
    int ws_port = 0;
    bool started = false;

  private:
    int fds_before_ = 0;
    int threads_before_ = 0;
};

} // namespace ct
