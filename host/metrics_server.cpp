// The metrics endpoint of `cove`: one thread of its own accepts HTTP/1.1
// connections on the --metrics address, answers GET /metrics with
// mqtt_get_metrics_text() and anything else with 404 or 405, and closes each
// connection after its answer. Nothing else is served on that port.
#include "metrics_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cove.h"

namespace {

constexpr size_t REQUEST_MAX = 8192; // a request head beyond this gets 431
constexpr int REQUEST_TIMEOUT_MS = 2000;

int s_listener = -1;
std::thread *s_thread = nullptr;
std::atomic<bool> s_stop{false};

bool split(const std::string &text, std::string &host, std::string &port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        host = "0.0.0.0";
        port = text;
    } else {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (host.empty()) host = "0.0.0.0";
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int p = std::atoi(port.c_str());
    return p >= 1 && p <= 65535;
}

addrinfo *resolve(const std::string &text) {
    std::string host, port;
    if (!split(text, host, port)) return nullptr;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return nullptr;
    return res;
}

void send_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        len -= (size_t)n;
    }
}

void answer(int fd, const char *status, const char *type, const char *body) {
    char head[256];
    const size_t len = std::strlen(body);
    const int n = std::snprintf(head, sizeof head,
                                "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                                "Connection: close\r\n\r\n",
                                status, type, len);
    send_all(fd, head, (size_t)n);
    send_all(fd, body, len);
}

// Reads one request head (bounded in size and time) and answers it.
void serve(int fd) {
    char buf[REQUEST_MAX + 1];
    size_t len = 0;
    bool complete = false;
    while (len < REQUEST_MAX && !s_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, REQUEST_TIMEOUT_MS) <= 0) return;
        const ssize_t n = recv(fd, buf + len, REQUEST_MAX - len, 0);
        if (n <= 0) return;
        len += (size_t)n;
        buf[len] = 0;
        if (std::strstr(buf, "\r\n\r\n") || std::strstr(buf, "\n\n")) {
            complete = true;
            break;
        }
    }
    if (!complete) {
        if (len >= REQUEST_MAX) answer(fd, "431 Request Header Fields Too Large", "text/plain", "");
        return;
    }
    const char *sp = std::strchr(buf, ' ');
    if (!sp) {
        answer(fd, "400 Bad Request", "text/plain", "bad request\n");
        return;
    }
    const std::string method(buf, (size_t)(sp - buf));
    const char *path = sp + 1;
    const char *end = std::strchr(path, ' ');
    const std::string target = end ? std::string(path, (size_t)(end - path)) : std::string(path);
    if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
        answer(fd, "404 Not Found", "text/plain", "only /metrics is served here\n");
    } else if (method != "GET" && method != "HEAD") {
        answer(fd, "405 Method Not Allowed", "text/plain", "GET only\n");
    } else {
        answer(fd, "200 OK", "text/plain; version=0.0.4; charset=utf-8", mqtt_get_metrics_text());
    }
}

void loop() {
    while (!s_stop) {
        pollfd p{s_listener, POLLIN, 0};
        // The wait is short so a stop is noticed promptly.
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(s_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve(fd);
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

} // namespace

bool metrics_addr_valid(const std::string &text) {
    addrinfo *res = resolve(text);
    if (!res) return false;
    freeaddrinfo(res);
    return true;
}

bool metrics_server_start(const std::string &addr_port, std::string &err) {
    addrinfo *res = resolve(addr_port);
    if (!res) {
        err = "bad --metrics address " + addr_port;
        return false;
    }
    const int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        err = "cannot listen for metrics on " + addr_port + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(res);
        return false;
    }
    freeaddrinfo(res);
    s_listener = fd;
    s_stop = false;
    s_thread = new std::thread(loop);
    return true;
}

void metrics_server_stop() {
    if (!s_thread) return;
    s_stop = true;
    s_thread->join();
    delete s_thread;
    s_thread = nullptr;
    close(s_listener);
    s_listener = -1;
}
