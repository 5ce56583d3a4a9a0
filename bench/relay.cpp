// The raw relay `cove-relay`: the least work any broker must do for a stream, as a floor to
// measure against. One thread, epoll, non-blocking sockets; every byte one connection sends is
// written to every other connection. It parses nothing and links no broker code.
//
// Back-pressure: a connection's unsent bytes are held in its queue; while any queue holds more
// than RELAY_QUEUE_MAX bytes, no connection is read, so memory stays bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t RELAY_QUEUE_MAX = 4 * 1024 * 1024;
constexpr int RELAY_MAX_EVENTS = 64;

struct relay_conn {
    int fd = -1;
    std::vector<uint8_t> queue; // bytes not yet written, from queue_pos on
    size_t queue_pos = 0;
    bool want_write = false;
    relay_conn *next = nullptr;
};

volatile sig_atomic_t s_stop = 0;
relay_conn *s_conns = nullptr;
int s_ep = -1;
size_t s_read_size = 64 * 1024;
bool s_reading = true;

void relay_on_signal(int) {
    s_stop = 1;
}

void relay_set_events(relay_conn *c) {
    epoll_event ev{};
    ev.events = (s_reading ? EPOLLIN : 0u) | (c->want_write ? EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(s_ep, EPOLL_CTL_MOD, c->fd, &ev);
}

void relay_set_reading(bool on) {
    if (s_reading == on) return;
    s_reading = on;
    for (relay_conn *c = s_conns; c; c = c->next)
        relay_set_events(c);
}

size_t relay_pending(const relay_conn *c) {
    return c->queue.size() - c->queue_pos;
}

// Writes what the connection's queue holds; false when the peer is gone.
bool relay_flush(relay_conn *c) {
    while (relay_pending(c)) {
        ssize_t w = send(c->fd, c->queue.data() + c->queue_pos, relay_pending(c), MSG_NOSIGNAL);
        if (w > 0) {
            c->queue_pos += (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    if (!relay_pending(c)) {
        c->queue.clear();
        c->queue_pos = 0;
    }
    bool want = relay_pending(c) > 0;
    if (want != c->want_write) {
        c->want_write = want;
        relay_set_events(c);
    }
    return true;
}

// Hands bytes to a connection: written at once when its queue is empty, the rest queued.
bool relay_deliver(relay_conn *c, const uint8_t *p, size_t n) {
    if (!relay_pending(c)) {
        while (n) {
            ssize_t w = send(c->fd, p, n, MSG_NOSIGNAL);
            if (w > 0) {
                p += w;
                n -= (size_t)w;
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return false;
        }
    }
    if (n) {
        c->queue.insert(c->queue.end(), p, p + n);
        if (!c->want_write) {
            c->want_write = true;
            relay_set_events(c);
        }
    }
    return true;
}

void relay_close(relay_conn *c) {
    for (relay_conn **pp = &s_conns; *pp; pp = &(*pp)->next) {
        if (*pp == c) {
            *pp = c->next;
            break;
        }
    }
    epoll_ctl(s_ep, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    delete c;
}

bool relay_over_limit() {
    for (relay_conn *c = s_conns; c; c = c->next)
        if (relay_pending(c) > RELAY_QUEUE_MAX) return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--read-size" && i + 1 < argc) {
            s_read_size = (size_t)std::atol(argv[++i]);
            if (s_read_size < 512) s_read_size = 512;
        } else {
            std::fprintf(stderr, "usage: cove-relay --port N [--read-size BYTES]\n");
            return 2;
        }
    }
    if (port < 1 || port > 65535) {
        std::fprintf(stderr, "cove-relay: --port N is required\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = relay_on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (ls < 0 || bind(ls, (sockaddr *)&a, sizeof a) != 0 || listen(ls, 128) != 0) {
        std::fprintf(stderr, "cove-relay: cannot listen on %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    s_ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(s_ep, EPOLL_CTL_ADD, ls, &lev);
    std::printf("cove-relay listening on tcp %d\n", port);
    std::fflush(stdout);

    std::vector<uint8_t> buf(s_read_size);
    epoll_event evs[RELAY_MAX_EVENTS];
    while (!s_stop) {
        int n = epoll_wait(s_ep, evs, RELAY_MAX_EVENTS, 100);
        for (int i = 0; i < n; i++) {
            relay_conn *c = (relay_conn *)evs[i].data.ptr;
            if (!c) {
                for (;;) {
                    int fd = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) break;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // Appended at the tail: bytes go out in the order connections arrived.
                    relay_conn *nc = new relay_conn;
                    nc->fd = fd;
                    relay_conn **tail = &s_conns;
                    while (*tail)
                        tail = &(*tail)->next;
                    *tail = nc;
                    epoll_event ev{};
                    ev.events = s_reading ? EPOLLIN : 0u;
                    ev.data.ptr = nc;
                    epoll_ctl(s_ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            if (evs[i].events & EPOLLOUT) {
                if (!relay_flush(c)) {
                    relay_close(c);
                    // The closed record may still be named by a later event of this batch.
                    n = 0;
                    break;
                }
            }
            if (!(evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || !s_reading) continue;
            ssize_t r = recv(c->fd, buf.data(), buf.size(), 0);
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (r <= 0) {
                relay_close(c);
                n = 0;
                break;
            }
            for (relay_conn *o = s_conns; o; o = o->next) {
                if (o == c) continue;
                if (!relay_deliver(o, buf.data(), (size_t)r)) {
                    // Leave the dead peer to its own read event.
                    shutdown(o->fd, SHUT_RDWR);
                }
            }
        }
        relay_set_reading(!relay_over_limit());
    }
    while (s_conns)
        relay_close(s_conns);
    close(ls);
    close(s_ep);
    return 0;
}
