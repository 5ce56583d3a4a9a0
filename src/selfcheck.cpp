// The built-in self-check: a loopback MQTT client playing fixed protocol edge cases over sockets.
// Touches no broker state, lock or internal; only the summary stops a running broker (C API).
//
// Each case prints one "[PASS]" or "[FAIL] ... (line N)" line with a fixed number per case;
// r_passed and r_failed count them for the whole life of the process and are never reset,
// so a second run adds to the first. The WebSocket cases always use port 19001.
//
// A case whose TCP connection cannot be made is reported as a FAIL with its number and sends
// nothing on the missing descriptor, so the check neither crashes nor hangs without a broker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cove.h"
#include "selfcheck.h"

namespace {

constexpr int WS_CHECK_PORT = 19001;

std::atomic<int> r_passed{0};
std::atomic<int> r_failed{0};

void r_pass(const char *label) {
    std::printf("  [PASS] %s\n", label);
    std::fflush(stdout);
    r_passed++;
}

void r_fail(const char *label, int line) {
    std::printf("  [FAIL] %s (line %d)\n", label, line);
    std::fflush(stdout);
    r_failed++;
}

void r_check(bool ok, const char *label, int line) {
    if (ok)
        r_pass(label);
    else
        r_fail(label, line);
}

void sleep_ms(int ms) {
    usleep((useconds_t)ms * 1000);
}

// Returns a descriptor connected to 127.0.0.1:port, or -1 (nothing is left open then).
int tcp_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (port < 1 || port > 65535 || connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void close_if_open(int fd) {
    if (fd >= 0) close(fd);
}

// Waits up to ms milliseconds for sock to become readable (data, end of stream or an error all
// count, as they would for select). Returns -1 on timeout or a failed wait. Otherwise reads once,
// up to len bytes: 0 when at least one byte came, -2 when the read saw the end or an error.
// With len 0 it only waits and returns 0; whatever is waiting stays in the socket.
// poll is used rather than select so that a descriptor number of 1024 or more (a host with many
// files open) cannot overrun a descriptor set.
int recv_timeout(int sock, uint8_t *buf, size_t len, int ms) {
    pollfd p{};
    p.fd = sock;
    p.events = POLLIN;
    int n = poll(&p, 1, ms);
    if (n <= 0 || (p.revents & POLLNVAL)) return -1;
    if (len == 0) return 0;
    ssize_t got = recv(sock, buf, len, 0);
    return got > 0 ? 0 : -2;
}

// Sends all of data, or stops at the first send that returns 0 or less.
void send_all(int sock, const uint8_t *data, size_t len) {
    size_t off = 0;
    while (off < len) {
        ssize_t n = send(sock, data + off, len - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += (size_t)n;
    }
}

void send_text(int sock, const char *text) {
    send_all(sock, (const uint8_t *)text, strlen(text));
}

// An MQTT 3.1.1 CONNECT with keep-alive 0, the given connect flags and a 3-byte client id.
void send_connect(int sock, uint8_t flags, const char id[3]) {
    uint8_t pkt[17] = {0x10, 0x0F, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
    pkt[9] = flags;
    pkt[13] = 0x03; // bytes 10..12: keep-alive 0 and the id length's high byte
    std::memcpy(pkt + 14, id, 3);
    send_all(sock, pkt, sizeof pkt);
}

// Passes as soon as the broker stops sending (nothing within 10 ms, or the connection ended);
// fails when n bytes arrived in a row, which means it kept talking. The CONNACK left in the
// socket by the preceding wait is consumed here first, one byte per try.
bool watch_for_silence(int sock, int n) {
    for (int i = 0; i < n; i++) {
        uint8_t b;
        if (recv_timeout(sock, &b, 1, 10) != 0) return true;
        sleep_ms(10);
    }
    return false;
}

// The cases that connect, send a CONNECT whose answer is left unread, send one more packet
// (or nothing) and then watch for silence.
void r_silence_case(int port, const char *label, int line, const char id[3], uint8_t flags,
                    const uint8_t *extra, size_t extra_len, int tries) {
    int fd = tcp_connect(port);
    if (fd < 0) {
        r_fail(label, line);
        return;
    }
    send_connect(fd, flags, id);
    recv_timeout(fd, nullptr, 0, 500);
    if (extra_len) send_all(fd, extra, extra_len);
    r_check(watch_for_silence(fd, tries), label, line);
    close(fd);
}

void r_case_qos2(int port) {
    // 0x62 with a Remaining Length of 8 but only 7 bytes following.
    static constexpr uint8_t pkt[] = {0x62, 0x08, 0x00, 0x02, 0x74, 0x78, 0x00, 0x01, 0x01};
    r_silence_case(port, "D1: QoS 2 PUBLISH -> connection closed immediately (no hang)", 110, "q2x",
                   0x02, pkt, sizeof pkt, 150);
}

void r_case_length_cap(int port) {
    // A second CONNECT header announcing 80 80 10 = 262,144 bytes.
    static constexpr uint8_t pkt[] = {0x10, 0x80, 0x80, 0x10, 0x00, 0x04};
    r_silence_case(port, "D2: Remaining Length above cap -> connection closed", 124, "r2x", 0x02,
                   pkt, sizeof pkt, 150);
}

void r_case_keepalive(int port) {
    // Reserved connect flag set, keep-alive 0, then nothing more from the client.
    r_silence_case(port, "D4: client silent past 1.5x keepalive -> disconnected", 137, "k1x", 0x01,
                   nullptr, 0, 500);
}

void r_case_truncated_ws(int port) {
    static constexpr char partial[] = "GET /mqtt HTTP/1.1\r\nHost: x\r\n";
    static_assert(sizeof partial - 1 == 29);
    const char *label = "D5: truncated WS header -> broker stays up";
    int ws = tcp_connect(WS_CHECK_PORT);
    if (ws >= 0) send_text(ws, partial);
    int fd = tcp_connect(port);
    if (fd < 0) {
        r_fail(label, 152);
    } else {
        send_connect(fd, 0x02, "alv");
        uint8_t buf[4] = {};
        int r = recv_timeout(fd, buf, sizeof buf, 1000);
        r_check(r == 0 && buf[0] == 0x20, label, 152);
    }
    close_if_open(ws);
    close_if_open(fd);
    sleep_ms(200);
}

void r_case_reserved_header_flag(int port) {
    static constexpr uint8_t pkt[] = {0x11, 0x0F, 0x00, 0x04, 'M',  'Q',  'T',  'T', 0x04,
                                      0x02, 0x00, 0x00, 0x00, 0x03, 0x72, 0x35, 0x78};
    const char *label = "D6: CONNECT with reserved flag set -> closed";
    int fd = tcp_connect(port);
    if (fd < 0) {
        r_fail(label, 167);
        return;
    }
    send_all(fd, pkt, sizeof pkt);
    r_check(watch_for_silence(fd, 150), label, 167);
    close(fd);
}

void r_case_protocol_level(int port) {
    static constexpr uint8_t pkt[] = {0x10, 0x0F, 0x00, 0x04, 'M',  'Q',  'T',  'T', 0x06,
                                      0x02, 0x00, 0x00, 0x00, 0x03, 0x72, 0x36, 0x78};
    const char *label = "D6: protocol level 6 -> CONNACK refused (rc=1) or closed";
    int fd = tcp_connect(port);
    if (fd < 0) {
        r_fail(label, 182);
        return;
    }
    send_all(fd, pkt, sizeof pkt);
    uint8_t buf[4] = {};
    int r = recv_timeout(fd, buf, sizeof buf, 1000);
    r_check(r == -2 || (r == 0 && buf[0] == 0x20 && buf[3] == 0x01), label, 182);
    close(fd);
}

void r_case_duplicate_id(int port) {
    static constexpr uint8_t pkt[] = {0x10, 0x10, 0x00, 0x04, 'M',  'Q',  'T',  'T',  0x04,
                                      0x02, 0x00, 0x00, 0x00, 0x04, 0x64, 0x75, 0x70, 0x31};
    static constexpr uint8_t ping[] = {0xC0, 0x00};
    uint8_t buf[4] = {};
    int a = tcp_connect(port);
    if (a >= 0) {
        send_all(a, pkt, sizeof pkt);
        recv_timeout(a, buf, 4, 1000);
    }
    int b = tcp_connect(port);
    if (b >= 0) {
        send_all(b, pkt, sizeof pkt);
        recv_timeout(b, buf, 4, 1000);
    }
    // A has been dropped when it falls silent or closes; it can only be judged when B exists.
    bool a_dropped = a >= 0 && b >= 0 && watch_for_silence(a, 200);
    bool pong = false;
    if (b >= 0) {
        send_all(b, ping, sizeof ping);
        uint8_t resp[2] = {};
        pong = recv_timeout(b, resp, sizeof resp, 1000) == 0 && resp[0] == 0xD0;
    }
    r_check(a_dropped, "D6: duplicate client id -> older session kicked", 204);
    r_check(pong, "D6: duplicate client id -> new session works (PINGRESP)", 205);
    close_if_open(a);
    close_if_open(b);
}

// The WebSocket case: nine messages of raw deflate data that share one compression context
// (each without its 00 00 FF FF tail) together carry one 26-byte CONNECT with client id
// "mqttjs-proxy". Only a broker that keeps its inflate context across messages can rebuild it.
constexpr uint8_t MASK[4] = {0x11, 0x22, 0x33, 0x44};
constexpr uint8_t seg1[] = {0x12, 0x00, 0x00};
constexpr uint8_t seg2[] = {0x92, 0x00, 0x00};
constexpr uint8_t seg3[] = {0x62, 0x60, 0x01, 0x00};
constexpr uint8_t seg4[] = {0xF2, 0x0D, 0x0C, 0x09, 0x01, 0x00};
constexpr uint8_t seg5[] = {0x62, 0x01, 0x00};
constexpr uint8_t seg6[] = {0x62, 0x02, 0x00};
constexpr uint8_t seg7[] = {0x62, 0xB0, 0x01, 0x00};
constexpr uint8_t seg8[] = {0x62, 0xE0, 0x01, 0x00};
constexpr uint8_t seg9[] = {0xCA, 0x2D, 0x2C, 0x29, 0xC9, 0x2A, 0xD6,
                            0x2D, 0x28, 0xCA, 0xAF, 0xA8, 0x04, 0x00};
constexpr const uint8_t *segs[9] = {seg1, seg2, seg3, seg4, seg5, seg6, seg7, seg8, seg9};
constexpr size_t seglens[9] = {sizeof seg1, sizeof seg2, sizeof seg3, sizeof seg4, sizeof seg5,
                               sizeof seg6, sizeof seg7, sizeof seg8, sizeof seg9};

constexpr char WS_UPGRADE[] = "GET /mqtt HTTP/1.1\r\n"
                              "Host: 127.0.0.1:19001\r\n"
                              "Upgrade: websocket\r\n"
                              "Connection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Extensions: permessage-deflate; "
                              "client_max_window_bits\r\n"
                              "Sec-WebSocket-Protocol: mqtt\r\n"
                              "\r\n";
static_assert(sizeof WS_UPGRADE - 1 == 258);

void run_ws_deflate_regression() {
    std::printf("\n=== v1.1.0 WS permessage-deflate Regression ===\n");
    int fd = tcp_connect(WS_CHECK_PORT);
    if (fd < 0) {
        r_fail("D5: WS port open", 219);
        return;
    }
    send_text(fd, WS_UPGRADE);
    uint8_t answer[512];
    recv_timeout(fd, answer, 511, 1000);
    for (int s = 0; s < 9; s++) {
        // One complete message per segment: FIN + RSV1 (compressed) + binary, masked.
        uint8_t frame[2 + 4 + 16];
        size_t n = seglens[s];
        frame[0] = 0xC2;
        frame[1] = (uint8_t)(0x80 | n);
        std::memcpy(frame + 2, MASK, 4);
        for (size_t i = 0; i < n; i++)
            frame[6 + i] = segs[s][i] ^ MASK[i % 4];
        send_all(fd, frame, 6 + n);
    }
    uint8_t buf[128] = {};
    int r = recv_timeout(fd, buf, 127, 1000);
    r_check(r == 0 && buf[0] == 0xC2,
            "D5: MQTT.js-style permessage-deflate CONNECT -> CONNACK sent", 264);
    close(fd);
}

} // namespace

int selfcheck_run(int tcp_port) {
    std::printf("\n=== v1.1.0 Regression Tests ===\n");
    r_case_qos2(tcp_port);
    r_case_length_cap(tcp_port);
    r_case_keepalive(tcp_port);
    r_case_truncated_ws(tcp_port);
    r_case_reserved_header_flag(tcp_port);
    r_case_protocol_level(tcp_port);
    r_case_duplicate_id(tcp_port);
    run_ws_deflate_regression();
    std::printf("\n=== Regressions: %d PASSED, %d FAILED ===\n", r_passed.load(), r_failed.load());
    std::fflush(stdout);
    return 0;
}

int selfcheck_failed() {
    return r_failed.load();
}

// Ends the process: status 1 when any case failed, else 0. A broker still running in this
// process is stopped first, the way a host stops it: exiting with its worker thread alive would
// destroy the state that thread is using (and abort the process instead of giving the status).
void selfcheck_summary() {
    if (mqtt_broker_status()) mqtt_broker_stop();
    std::fflush(stdout);
    std::exit(r_failed.load() != 0 ? 1 : 0);
}
