// Graceful closes: a socket the broker decided to close, kept for a short
// while after its connection record was freed.
//
// Closing a socket whose peer sent bytes it has not read yet makes the kernel
// answer with a reset instead of an orderly end, and a reset throws away
// what the peer had not read: the broker's last packets (a DISCONNECT with
// its reason, a refusing CONNACK, an HTTP refusal) are lost exactly when a
// client keeps sending. So the socket of such a close lingers: what was
// still queued for it is written, the TLS session sends its closing alert,
// the write side is shut (the peer reads an end of stream after the last
// packet), and whatever the peer still sends is read and thrown away until
// it closes too, LINGER_MS pass, or LINGER_DISCARD_MAX bytes were thrown
// away. Nothing of MQTT happens here: the will, the session and the reports
// were settled when the record was freed.
//
// A slot is allocated when a socket starts lingering and kept on a free list
// for the next one (all are freed at stop), so what is held follows the
// closes under way, not the connection limit. A lingering socket counts
// against the connection limit with the records: at the limit an accept
// takes the oldest lingering socket's slot (linger_drop_oldest), so
// lingering sockets never hold out a new connection and never add
// descriptors beyond the limit. In epoll a slot is tagged with its address
// plus one (records and listeners are aligned, so the low bit tells them
// apart). Guarded by s_mutex; the worker runs it. With several loops a loop
// that frees one of its records hands its socket to its own write phase
// (linger_end_later): the last bytes are written and the socket registered
// as lingering or closed there without s_mutex, and a short hold links the
// slot (linger_ends_settle); until then it counts in linger_count().
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/core.h"
#include "core/memory_cap.h"
#include "transport/events.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

struct linger_conn {
    int sock;          // -1 while the slot is free
    void *tls;         // session kept until its output and closing alert are out; owned
    uint8_t *out;      // bytes [off, len) are still to be written; owned
    size_t off, len;   // counted in the memory cap until written or dropped
    int64_t deadline;  // monotonic milliseconds
    size_t discarded;  // bytes read and thrown away
    bool write_shut;   // the write side is shut: only reading is left
    bool peer_ended;   // the peer's end of stream was read
    linger_conn *next; // age order (oldest first) while in use; the free list otherwise
    linger_conn *prev;
    int loop; // the event loop whose epoll instance holds the socket
};

namespace {

// Output beyond this when the record is freed is not kept: such a peer is far
// behind in reading and would not take it within the bound anyway.
constexpr size_t LINGER_OUT_MAX = 256 * 1024;
// Bytes thrown away for one socket before it is closed regardless.
constexpr size_t LINGER_DISCARD_MAX = 1024 * 1024;
// Bytes read and thrown away per readiness report (the rest waits for the next).
constexpr size_t LINGER_READ_PER_EVENT = 65536;

struct linger_state {
    linger_conn *oldest = nullptr, *newest = nullptr;
    linger_conn *free_list = nullptr; // released slots, kept for reuse until stop
    int count = 0;
};

void *tag_of(linger_conn *l) {
    return (void *)((uintptr_t)l | 1u);
}
linger_state s_linger;

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void set_events(linger_conn *l, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag_of(l);
    epoll_ctl(s_loops[l->loop].epfd, EPOLL_CTL_MOD, l->sock, &ev);
}

// A slot off the free list (or a new one) for a socket that starts lingering.
linger_conn *slot_take() {
    linger_conn *l = s_linger.free_list;
    if (l) {
        s_linger.free_list = l->next;
    } else if (!(l = (linger_conn *)calloc(1, sizeof *l))) {
        return nullptr;
    }
    *l = {};
    l->sock = -1;
    return l;
}

void slot_put(linger_conn *l) {
    *l = {};
    l->sock = -1;
    l->next = s_linger.free_list;
    s_linger.free_list = l;
}

void release(linger_conn *l) {
    if (l->tls) tls_session_end(l->tls, false);
    memcap_output(-(int64_t)(l->len - l->off));
    free(l->out);
    close(l->sock); // also leaves the epoll set
    if (l->prev)
        l->prev->next = l->next;
    else
        s_linger.oldest = l->next;
    if (l->next)
        l->next->prev = l->prev;
    else
        s_linger.newest = l->prev;
    slot_put(l);
    s_linger.count--;
}

// Puts a slot in use at the young end of the age order.
void link_newest(linger_conn *l, int64_t deadline) {
    l->deadline = deadline;
    l->next = nullptr;
    l->prev = s_linger.newest;
    if (s_linger.newest)
        s_linger.newest->next = l;
    else
        s_linger.oldest = l;
    s_linger.newest = l;
}

// Writes what is left; once all is out, ends the TLS session and shuts the
// write side. False when the socket failed and was released.
bool flush(linger_conn *l) {
    while (l->off < l->len) {
        const size_t left = l->len - l->off;
        const ssize_t n = l->tls
                              ? tls_session_send(l->tls, l->out + l->off, left)
                              : send(l->sock, l->out + l->off, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            l->off += (size_t)n;
            memcap_output(-n);
            s_broker.bytes_out += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            set_events(l, l->peer_ended ? (uint32_t)EPOLLOUT : (uint32_t)(EPOLLIN | EPOLLOUT));
            return true;
        }
        release(l);
        return false;
    }
    if (!l->write_shut) {
        free(l->out);
        l->out = nullptr;
        l->off = l->len = 0;
        if (l->tls) tls_session_end(l->tls, true);
        l->tls = nullptr;
        shutdown(l->sock, SHUT_WR);
        l->write_shut = true;
    }
    if (l->peer_ended) {
        release(l); // nothing left to read or write: an orderly close
        return false;
    }
    set_events(l, EPOLLIN);
    return true;
}

// Reads and throws away what the peer sent. False when the slot was released.
bool drain(linger_conn *l) {
    uint8_t buf[8192];
    size_t taken = 0;
    while (taken < LINGER_READ_PER_EVENT) {
        const ssize_t n = recv(l->sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            taken += (size_t)n;
            l->discarded += (size_t)n;
            s_broker.bytes_in += n;
            if (l->discarded > LINGER_DISCARD_MAX) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n == 0 && !l->write_shut) {
            // The peer ended its side while output is still going out to it.
            l->peer_ended = true;
            set_events(l, EPOLLOUT);
            return true;
        }
        break; // its end of stream after ours, or a failed socket
    }
    if (taken >= LINGER_READ_PER_EVENT && l->discarded <= LINGER_DISCARD_MAX) return true;
    release(l);
    return false;
}

} // namespace

bool linger_take(client *c) {
    const int epfd = loop_of(c).epfd;
    if (c->sock < 0 || epfd < 0 || !s_broker_running) return false;
    if (c->out_len - c->out_off > LINGER_OUT_MAX) return false;
    if (s_linger.count >= s_max_connections.load(std::memory_order_relaxed)) return false;
    linger_conn *l = s_linger.free_list;
    if (!l) {
        l = (linger_conn *)calloc(1, sizeof *l);
        if (!l) return false;
        l->sock = -1;
        l->next = s_linger.free_list;
        s_linger.free_list = l;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = tag_of(l);
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, c->sock, &ev) != 0) return false;
    s_linger.free_list = l->next;
    *l = {};
    l->sock = c->sock;
    l->loop = c->loop;
    // A session whose handshake never completed has nothing to end politely.
    if (c->tls && c->tls_ready)
        l->tls = c->tls;
    else if (c->tls)
        tls_session_end(c->tls, false);
    c->tls = nullptr;
    c->sock = -1;
    // The queue moves as it is, still counted in the memory cap.
    l->out = c->out_buf;
    l->off = c->out_off;
    l->len = c->out_len;
    c->out_buf = nullptr;
    c->out_off = c->out_len = c->out_cap = 0;
    c->out_watch = 0;
    link_newest(l, now_ms() + LINGER_MS);
    s_linger.count++;
    flush(l);
    return true;
}

bool linger_end_later(client *c) {
    worker_state *here = loop_here();
    if (!multi_loop() || here != &loop_of(c) || c->bridge || !s_broker_running) return false;
    sock_end e{};
    e.sock = c->sock;
    if (c->tls && c->tls_ready) e.tls = c->tls;
    e.out = c->out_buf;
    e.off = c->out_off;
    e.len = c->out_len;
    e.counted = c->out_len - c->out_off;
    // As linger_take decides: a close the broker decided on, within the limit.
    if (!c->sock_dead && c->close_reason != CLOSE_CLIENT_DISCONNECT &&
        s_linger.count < s_max_connections.load(std::memory_order_relaxed))
        e.slot = slot_take();
    try {
        here->ends.push_back(e);
    } catch (const std::bad_alloc &) {
        if (e.slot) slot_put(e.slot);
        return false;
    }
    if (c->tls && !c->tls_ready) tls_session_end(c->tls, false);
    c->tls = nullptr;
    c->sock = -1;
    c->out_buf = nullptr;
    c->out_off = c->out_len = c->out_cap = 0;
    c->out_watch = 0;
    s_linger.count++; // the descriptor stays open until the write phase
    return true;
}

bool linger_ends_write(worker_state &w) {
    if (w.ends.empty()) return false;
    for (sock_end &e : w.ends) {
        bool failed = false;
        while (e.off < e.len) {
            const size_t left = e.len - e.off;
            const ssize_t n = e.tls
                                  ? tls_session_send(e.tls, e.out + e.off, left)
                                  : send(e.sock, e.out + e.off, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                e.off += (size_t)n;
                e.sent += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            failed = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
        const bool done = e.off == e.len;
        if (e.slot && !failed && e.len - e.off <= LINGER_OUT_MAX) {
            linger_conn *l = e.slot;
            l->loop = w.index;
            epoll_event ev{};
            ev.events = done ? (uint32_t)EPOLLIN : (uint32_t)(EPOLLIN | EPOLLOUT);
            ev.data.ptr = tag_of(l);
            if (epoll_ctl(w.epfd, EPOLL_CTL_MOD, e.sock, &ev) == 0) {
                l->sock = e.sock;
                if (done) { // all out: the closing alert, then the write side shut
                    free(e.out);
                    if (e.tls) tls_session_end(e.tls, true);
                    shutdown(e.sock, SHUT_WR);
                    l->write_shut = true;
                } else {
                    l->tls = e.tls;
                    l->out = e.out;
                    l->off = e.off;
                    l->len = e.len;
                }
                e.out = nullptr;
                e.tls = nullptr;
                e.lingers = true;
                continue;
            }
        }
        if (e.tls) tls_session_end(e.tls, true);
        e.tls = nullptr;
        shutdown(e.sock, SHUT_RDWR);
        close(e.sock);
        e.sock = -1;
    }
    return true;
}

void linger_ends_settle(worker_state &w) {
    const int64_t deadline = now_ms() + LINGER_MS;
    for (sock_end &e : w.ends) {
        s_broker.bytes_out += (int64_t)e.sent;
        linger_conn *l = e.slot;
        // What still waits in the lingering slot stays counted.
        const size_t held = e.lingers ? l->len - l->off : 0;
        memcap_output(-(int64_t)(e.counted - held));
        free(e.out); // null when the slot took it
        if (!e.lingers) {
            if (l) slot_put(l);
            s_linger.count--;
            continue;
        }
        link_newest(l, deadline);
    }
    w.ends.clear();
}

linger_conn *linger_from_tag(void *tag) {
    if (((uintptr_t)tag & 1u) == 0) return nullptr;
    return (linger_conn *)((uintptr_t)tag - 1u);
}

void linger_event(linger_conn *l, uint32_t events) {
    if (l->sock < 0) return; // released earlier in this cycle
    if ((events & EPOLLOUT) && !l->write_shut && !flush(l)) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (l->peer_ended) {
            if (events & (EPOLLHUP | EPOLLERR)) release(l);
            return;
        }
        drain(l);
    }
}

void linger_expire() {
    if (!s_linger.oldest) return;
    const int64_t now = now_ms();
    if (!multi_loop()) {
        while (s_linger.oldest && s_linger.oldest->deadline <= now)
            release(s_linger.oldest);
        return;
    }
    // Several loops: each ends its own, so an event it was reported for a
    // slot never meets a slot another loop released and reused meanwhile.
    const worker_state *here = loop_here();
    for (linger_conn *l = s_linger.oldest; l && l->deadline <= now;) {
        linger_conn *next = l->next;
        if (here && l->loop == here->index) release(l);
        l = next;
    }
}

bool linger_drop_oldest() {
    if (!s_linger.oldest) return false;
    release(s_linger.oldest);
    return true;
}

void linger_close_all() {
    while (s_linger.oldest)
        release(s_linger.oldest);
    while (linger_conn *l = s_linger.free_list) {
        s_linger.free_list = l->next;
        free(l);
    }
}

int linger_count() {
    return s_linger.count;
}
