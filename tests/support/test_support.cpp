// Test helpers: raw loopback MQTT client, packet builders, broker fixture.
// Uses only sockets and the public C API, never broker internals.
#include "test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "cove.h"

namespace ct {

namespace {
// COVE_TEST_THREADS=N runs every broker these tests start with N worker
// threads (the suite's stage with several event loops); unset, the library's
// default of one.
const bool s_threads_set = [] {
    // The lambda runs during static initialization, before any test body, so the thread count is
    // in place ahead of the first broker start.
    const char *v = getenv("COVE_TEST_THREADS");
    if (!v || !*v) return false;
    // atoi turns text without leading digits into 0, so the library decides whether the value is
    // acceptable. A refused value aborts the whole run, because carrying on would test a different
    // thread count than the one asked for.
    if (mqtt_set_worker_threads(atoi(v)) != 0) {
        fprintf(stderr, "COVE_TEST_THREADS=%s: %s\n", v, mqtt_last_error());
        abort();
    }
    return true;
}();
} // namespace

bytes hex(const std::string &text) {
    bytes out;
    // Holds the high digit of an unfinished pair, or -1 when none is pending. Other characters are
    // skipped without resetting it, so "2 0" and "20" both give 0x20. A lone digit left at the end
    // produces no byte.
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (hi < 0)
            hi = v;
        else {
            out.push_back((uint8_t)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string to_hex(const bytes &b) {
    static const char *d = "0123456789ABCDEF";
    std::string s;
    // Only the first 64 bytes are printed, to keep failure messages readable; the suffix added
    // below then gives the full size.
    size_t n = b.size() > 64 ? 64 : b.size();
    for (size_t i = 0; i < n; i++) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    if (b.size() > n) s += " ... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes str_bytes(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// A port nothing is bound to, below the kernel's ephemeral range: a port that
// bind(0) hands out comes from that range, and a client connection of a test
// running alongside may take it as its source port before the broker binds it.
int free_tcp_port() {
    static std::mt19937 rng(std::random_device{}());
    // Stays 0 when the range cannot be read, which selects the kernel's choice of port below.
    int low = 0;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 0;
        fclose(f);
    }
    for (int attempt = 0; attempt < 200; attempt++) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With a range starting at 32768 this picks from 10000 to 32767. When the range starts at
        // 11000 or lower there is too little room below it, and port 0 lets the kernel choose.
        int want = low > 11000 ? std::uniform_int_distribution<int>(10000, low - 1)(rng) : 0;
        a.sin_port = htons((uint16_t)want);
        int port = -1;
        if (::bind(fd, (sockaddr *)&a, sizeof a) == 0) {
            // Reading the address back is what reveals the port when 0 was requested.
            socklen_t l = sizeof a;
            ::getsockname(fd, (sockaddr *)&a, &l);
            port = ntohs(a.sin_port);
        }
        ::close(fd);
        // The probe socket is closed by now, so the port is not reserved and another process may
        // still take it. BrokerFixture::start() retries for that reason.
        if (port > 0) return port;
    }
    return -1;
}

// Counts the entries whose names do not start with a dot, or returns -1 when the directory cannot
// be opened.
static int count_dir(const char *path) {
    DIR *d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n - (strcmp(path, "/proc/self/fd") == 0 ? 1 : 0); // the DIR's own fd
}
int count_open_fds() {
    return count_dir("/proc/self/fd");
}
int count_threads() {
    return count_dir("/proc/self/task");
}

bool wait_until(int timeout_ms, const std::function<bool()> &pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // The predicate is tested before the deadline, so a timeout of 0 still checks once, and a
        // sleep that overruns the deadline is followed by one last check.
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bytes varlen(uint32_t v) {
    bytes out;
    // Seven bits per byte, lowest group first, with the top bit set while more follow. For 321:
    // 321 % 128 = 65 with 2 left over, giving 0xC1, then 0x02. The do-while makes 0 come out as a
    // single zero byte.
    do {
        uint8_t b = v % 128;
        v /= 128;
        if (v) b |= 128;
        out.push_back(b);
    } while (v);
    return out;
}

bytes mqtt_str(const std::string &s) {
    bytes out;
    out.reserve(s.size() + 2);
    // The length prefix is two bytes, high byte first, so s must not exceed 65535 bytes.
    out.push_back((uint8_t)(s.size() >> 8));
    out.push_back((uint8_t)(s.size() & 255));
    for (char ch : s)
        out.push_back((uint8_t)ch);
    return out;
}

bytes packet(uint8_t byte0, const bytes &body) {
    return concat({bytes{byte0}, varlen((uint32_t)body.size()), body});
}

bytes connect_packet(const connect_opts &o) {
    uint8_t flags = 0;
    if (o.clean) flags |= 0x02;
    // The will's QoS sits in bits 3 and 4. A retained will of QoS 1 gives 0x04 | 0x08 | 0x20 =
    // 0x2C, and a clean session makes it 0x2E.
    if (o.will) flags |= (uint8_t)(0x04 | ((o.will_qos & 3) << 3) | (o.will_retain ? 0x20 : 0));
    if (o.has_pass) flags |= 0x40;
    if (o.has_user) flags |= 0x80;
    bytes body = concat({mqtt_str("MQTT"), bytes{(uint8_t)o.level, flags},
                         bytes{(uint8_t)(o.keepalive >> 8), (uint8_t)(o.keepalive & 255)}});
    // Level 5 puts a property block after the keepalive; a length byte of 0 says it is empty.
    if (o.level == 5) body.push_back(0);
    body = concat({body, mqtt_str(o.client_id)});
    if (o.will) {
        // The will has a property block of its own in level 5, placed before its topic. MQTT fixes
        // the order of the fields: client id, will, user name, password.
        if (o.level == 5) body.push_back(0);
        body = concat({body, mqtt_str(o.will_topic), mqtt_str(o.will_payload)});
    }
    if (o.has_user) body = concat({body, mqtt_str(o.user)});
    if (o.has_pass) body = concat({body, mqtt_str(o.pass)});
    return packet(0x10, body);
}

bytes connect_packet(const std::string &client_id, int level, bool clean) {
    connect_opts o;
    o.client_id = client_id;
    o.level = level;
    o.clean = clean;
    return connect_packet(o);
}

bytes subscribe_packet(uint16_t pid, const std::vector<std::pair<std::string, int>> &filters,
                       int level) {
    bytes body{(uint8_t)(pid >> 8), (uint8_t)(pid & 255)};
    if (level == 5) body.push_back(0);
    for (auto &f : filters) {
        body = concat({body, mqtt_str(f.first)});
        // The option byte is written as given, so a test can also pass level-5 option bits or
        // values the broker should refuse.
        body.push_back((uint8_t)f.second);
    }
    // MQTT requires the low four bits of a SUBSCRIBE's first byte to be 0010, hence 0x82 and not
    // 0x80.
    return packet(0x82, body);
}

bytes publish_packet(const std::string &topic, const bytes &payload, int qos, uint16_t pid,
                     bool retain, int level) {
    bytes body = mqtt_str(topic);
    // A QoS 0 PUBLISH carries no packet id; pid is ignored then.
    if (qos > 0) {
        body.push_back((uint8_t)(pid >> 8));
        body.push_back((uint8_t)(pid & 255));
    }
    if (level == 5) body.push_back(0);
    body.insert(body.end(), payload.begin(), payload.end());
    // QoS occupies bits 1 and 2 and retain bit 0, so a retained QoS 1 message starts with 0x30 | 2
    // | 1 = 0x33. The DUP bit is left clear unless qos itself reaches into it.
    return packet((uint8_t)(0x30 | (qos << 1) | (retain ? 1 : 0)), body);
}

TestClient::~TestClient() {
    close();
}

bool TestClient::connect_to(int port, int rcvbuf) {
    // Closing first lets one client reconnect without leaking its old descriptor or seeing bytes
    // from the previous connection.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (::connect(fd_, (sockaddr *)&a, sizeof a) != 0) {
        close();
        return false;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so small packets leave at once and do not wait for an
    // acknowledgement of earlier data.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool TestClient::connect_addr(const std::string &addr, int port) {
    close();
    sockaddr_storage ss{};
    socklen_t len = 0;
    // inet_pton returns 1 only for a valid numeric address of the given family. IPv4 is tried
    // first, then IPv6; a host name matches neither and fails without opening a socket.
    if (inet_pton(AF_INET, addr.c_str(), &((sockaddr_in *)&ss)->sin_addr) == 1) {
        ((sockaddr_in *)&ss)->sin_family = AF_INET;
        ((sockaddr_in *)&ss)->sin_port = htons((uint16_t)port);
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, addr.c_str(), &((sockaddr_in6 *)&ss)->sin6_addr) == 1) {
        ((sockaddr_in6 *)&ss)->sin6_family = AF_INET6;
        ((sockaddr_in6 *)&ss)->sin6_port = htons((uint16_t)port);
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    fd_ = ::socket(ss.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, (sockaddr *)&ss, len) != 0) {
        close();
        return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

void TestClient::close() {
    // Calling this twice is harmless, since fd_ is -1 after the first call.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool TestClient::send(const bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error; otherwise SIGPIPE
        // would end the test process. A send may take only part of the data, so off tracks what
        // remains.
        ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

// Reads into pending_ until it holds n bytes; false on timeout or close.
static int read_more(int fd, bytes &pending, int timeout_ms) {
    // Does one poll and at most one recv, so callers loop until they have enough. The result is 1
    // when bytes were appended, 0 when poll reported nothing, and -1 when the connection ended.
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return 0; // timeout
    uint8_t buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1; // closed or reset
    pending.insert(pending.end(), buf, buf + n);
    return 1;
}

bool TestClient::recv_exact(size_t n, bytes &out, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.size() < n) {
        // The remaining time is recomputed on each pass, so a peer that trickles bytes cannot
        // stretch the total wait.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return false;
        if (read_more(fd_, pending_, left) <= 0) {
            if (pending_.size() >= n) break;
            return false;
        }
    }
    // Bytes beyond n stay in pending_ for the next read. On failure nothing is consumed, which
    // lets expect() show what did arrive.
    out.assign(pending_.begin(), pending_.begin() + (long)n);
    pending_.erase(pending_.begin(), pending_.begin() + (long)n);
    return true;
}

bytes TestClient::recv_some(int timeout_ms) {
    // Bytes already buffered are returned at once, without touching the socket.
    if (pending_.empty()) read_more(fd_, pending_, timeout_ms);
    bytes out;
    out.swap(pending_);
    return out;
}

bytes TestClient::recv_packet(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        if (pending_.size() >= 2) {
            // Decodes the remaining length as the reverse of varlen(): C1 02 gives 65 + 2 * 128 =
            // 321. At most four length bytes are read.
            uint32_t len = 0, mul = 1;
            size_t i = 1;
            bool done = false;
            for (; i < pending_.size() && i <= 4; i++) {
                len += (pending_[i] & 127) * mul;
                mul *= 128;
                if (!(pending_[i] & 128)) {
                    done = true;
                    break;
                }
            }
            // i is the index of the last length byte, so the header takes i + 1 bytes. For 20 02
            // 00 00, i is 1 and len is 2, making a total of 4. Until that much is buffered, the
            // loop reads more and decodes again from the start.
            if (done && pending_.size() >= i + 1 + len) {
                size_t total = i + 1 + len;
                bytes out(pending_.begin(), pending_.begin() + (long)total);
                pending_.erase(pending_.begin(), pending_.begin() + (long)total);
                return out;
            }
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        // An incomplete packet stays in pending_ when this gives up.
        if (left <= 0 || read_more(fd_, pending_, left) <= 0) return {};
    }
}

::testing::AssertionResult TestClient::expect(const bytes &want, int timeout_ms) {
    bytes got;
    if (!recv_exact(want.size(), got, timeout_ms)) {
        bytes partial = pending_;
        return ::testing::AssertionFailure()
               << "expected " << to_hex(want) << " but got only " << to_hex(partial);
    }
    if (got != want)
        return ::testing::AssertionFailure()
               << "expected " << to_hex(want) << " got " << to_hex(got);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestClient::expect_closed(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) return ::testing::AssertionFailure() << "connection still open";
        int r = read_more(fd_, pending_, left);
        // Both an orderly end and a reset count as closed. A poll that times out returns 0 and is
        // caught by the deadline check on the next pass.
        if (r < 0) return ::testing::AssertionSuccess();
        pending_.clear();
    }
}

::testing::AssertionResult TestClient::expect_silence(int ms) {
    if (!pending_.empty())
        return ::testing::AssertionFailure() << "unread bytes: " << to_hex(pending_);
    // One read is enough, because either any byte or a close already breaks the silence.
    int r = read_more(fd_, pending_, ms);
    if (r == 0) return ::testing::AssertionSuccess();
    if (r < 0) return ::testing::AssertionFailure() << "connection closed";
    return ::testing::AssertionFailure() << "unexpected bytes: " << to_hex(pending_);
}

::testing::AssertionResult TestClient::handshake(const std::string &client_id, int level,
                                                 bool clean) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "not connected";
    if (!send(connect_packet(client_id, level, clean)))
        return ::testing::AssertionFailure() << "send failed";
    bytes got = recv_packet();
    // Byte 3 is the return code, or the reason code in level 5, and 0 means accepted. The size is
    // only a minimum because a level-5 CONNACK carries properties after it.
    if (got.size() < 4 || got[0] != 0x20 || got[3] != 0)
        return ::testing::AssertionFailure() << "no accepting CONNACK: " << to_hex(got);
    return ::testing::AssertionSuccess();
}

void BrokerFixture::SetUp() {
    // ThreadSanitizer starts a helper thread of its own at the first thread
    // creation; let that happen before the threads are counted.
    std::thread([] {}).join();
    // These baselines must be taken before the broker starts; TearDown() compares against them.
    fds_before_ = count_open_fds();
    threads_before_ = count_threads();
    ASSERT_EQ(0, start()) << mqtt_last_error();
}

int BrokerFixture::start(int ws, const char *auth_json) {
    if (started) mqtt_broker_stop();
    started = false;
    for (int attempt = 0; attempt < 5; attempt++) {
        port = free_tcp_port();
        // Only a positive ws asks for a free WebSocket port; 0 and negative values go to the
        // broker unchanged.
        ws_port = ws > 0 ? free_tcp_port() : ws;
        if (mqtt_broker_start(port, ws_port, auth_json) == 0) {
            started = true;
            return 0;
        }
        // Only a lost race for the TCP port is worth another try with new ports. The match is on
        // the exact error text, so rewording that message in the library would turn off the retry.
        if (strcmp(mqtt_last_error(), "Failed to bind TCP port") != 0) return -1;
    }
    return -1;
}

void BrokerFixture::TearDown() {
    if (started) {
        EXPECT_EQ(0, mqtt_broker_stop());
    }
    started = false;
    EXPECT_EQ(0, mqtt_broker_status());
    // Leak check: every socket, epoll/event descriptor and thread is gone.
    EXPECT_TRUE(wait_until(2000, [&] { return count_threads() <= threads_before_; }))
        << "threads left: " << count_threads() << " before: " << threads_before_;
    // Checked once, after the wait for threads, so descriptors held by threads that were still
    // ending have had time to close.
    EXPECT_LE(count_open_fds(), fds_before_) << "descriptors left behind";
}

} // namespace ct
