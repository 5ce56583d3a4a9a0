// The outbound path: every byte for a peer is appended to its connection's
// queue and written by the worker without ever blocking on the peer.
//
// A connection with pending bytes sits on s_worker.out_list until the worker's flush
// at the end of the cycle, which makes one write() per connection for all the
// packets of that cycle. What the socket does not take stays queued and the
// socket is watched for writability (EPOLLOUT) until it drains. A backlog
// above OUT_BACKLOG_MAX closes the connection as an unclean end. Host threads
// that queue bytes wake the worker, so their output never waits for the idle timeout.
// The flush also tops up connections with paced work (paced.cpp) once their
// output has drained below PACED_LOW_WATER.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/core.h"
#include "core/memory_cap.h"
#include "protocol/codec/wire.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

int64_t s_messages_sent = 0;

constexpr size_t OUT_INITIAL_CAP = 256;
// Packets from this size on skip the queue when it is empty (no coalescing to gain).
constexpr size_t DIRECT_WRITE_MIN = 16384;
// A drained queue gives its buffer back, so an idle connection holds none;
// the next one starts at the size the last one reached, up to this, so a
// busy connection allocates once per flush rather than growing each time.
constexpr size_t OUT_HINT_MAX = 16384;

// First queued, first written: a delivery queued before the PUBACK of the
// message that caused it also reaches its reader first.

void out_list_add(client *c) {
    if (c->out_listed) return;
    c->out_listed = 1;
    c->out_next = nullptr;
    if (s_worker.out_list)
        s_worker.out_tail->out_next = c;
    else
        s_worker.out_list = c;
    s_worker.out_tail = c;
}

void out_list_remove(client *c) {
    if (!c->out_listed) return;
    client *prev = nullptr;
    for (client **pp = &s_worker.out_list; *pp; prev = *pp, pp = &(*pp)->out_next) {
        if (*pp == c) {
            *pp = c->out_next;
            if (s_worker.out_tail == c) s_worker.out_tail = prev;
            break;
        }
    }
    c->out_listed = 0;
    c->out_next = nullptr;
}

static void set_write_watch(client *c, bool on) {
    if (c->out_watch == (on ? 1 : 0) || c->sock < 0 || s_worker.epfd < 0) return;
    epoll_event ev{};
    ev.events = on ? (uint32_t)(EPOLLIN | EPOLLOUT) : (uint32_t)EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(s_worker.epfd, EPOLL_CTL_MOD, c->sock, &ev) == 0) c->out_watch = on ? 1 : 0;
}

// Makes room for n more bytes at the end of the queue. False when memory runs out.
static bool out_reserve(client *c, size_t n) {
    if (c->out_off == c->out_len) c->out_off = c->out_len = 0;
    if (c->out_len + n <= c->out_cap) return true;
    if (c->out_off > 0) {
        memmove(c->out_buf, c->out_buf + c->out_off, c->out_len - c->out_off);
        c->out_len -= c->out_off;
        c->out_off = 0;
        if (c->out_len + n <= c->out_cap) return true;
    }
    size_t cap = c->out_cap ? c->out_cap : c->out_hint ? c->out_hint : OUT_INITIAL_CAP;
    while (cap < c->out_len + n)
        cap *= 2;
    uint8_t *nb = (uint8_t *)realloc(c->out_buf, cap);
    if (!nb) return false;
    c->out_buf = nb;
    c->out_cap = cap;
    return true;
}

// Writes what the socket takes now from up to two pieces, without waiting.
// Returns the bytes written, or -1 when the peer is gone (connection marked closing).
static ssize_t write_now(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    iovec iov[2] = {{(void *)a, alen}, {(void *)b, blen}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = blen ? 2 : 1;
    for (;;) {
        ssize_t n = sendmsg(c->sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            s_broker.bytes_out += n;
            c->bytes_out += (uint64_t)n;
            return n;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        c->sock_dead = 1;
        c->closing = 1;
        worker_close_later(c);
        worker_wake();
        return -1;
    }
}

void client_queue_bytes2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    if (!c || c->sock < 0) return;
    size_t pending = c->out_len - c->out_off;
    // A TLS connection always goes through the queue and its session.
    if (pending == 0 && !c->tls && alen + blen >= DIRECT_WRITE_MIN) {
        // Nothing is waiting ahead of a large packet, so it may go out at once
        // from the caller's memory; only what the socket does not take is copied.
        ssize_t n = write_now(c, a, alen, b, blen);
        if (n < 0) return;
        size_t done = (size_t)n;
        if (done >= alen) {
            done -= alen;
            b += done;
            blen -= done;
            a = nullptr;
            alen = 0;
        } else {
            a += done;
            alen -= done;
        }
        if (alen + blen == 0) return;
        if (!alen) {
            a = b;
            alen = blen;
            b = nullptr;
            blen = 0;
        }
    }
    if (pending + alen + blen > out_backlog_max() || !out_reserve(c, alen + blen)) {
        // A reader this far behind (or no memory for its queue) is cut off.
        if (!c->closing) s_broker.health.backlog_closed++;
        if (!c->closing) c->close_reason = CLOSE_BACKLOG;
        c->closing = 1;
        worker_close_later(c);
        worker_wake();
        return;
    }
    if (alen) memcpy(c->out_buf + c->out_len, a, alen);
    if (blen) memcpy(c->out_buf + c->out_len + alen, b, blen);
    c->out_len += alen + blen;
    memcap_output((int64_t)(alen + blen));
    out_list_add(c);
    worker_wake();
}

void client_queue_bytes(client *c, const uint8_t *data, size_t len) {
    client_queue_bytes2(c, data, len, nullptr, 0);
}

// Beyond the memory cap a QoS 0 PUBLISH for a connection with a backlog is
// not queued (memory_cap.h); false then. Everything else always passes.
static bool publish_admitted(const client *c, uint8_t type_byte, size_t len) {
    if (wire_packet_type(type_byte) != WIRE_PUBLISH || (type_byte & 0x06) != 0 || !memcap_enabled())
        return true;
    return !memcap_refuse_qos0(c->out_len - c->out_off, len);
}

void client_send_packet(client *c, const uint8_t *data, size_t len) {
    if (!c || c->sock < 0) return;
    if (len && !publish_admitted(c, data[0], len)) return;
    client_send_owed(c, data, len);
}

void client_send_owed(client *c, const uint8_t *data, size_t len) {
    if (!c || c->sock < 0) return;
    if (len && wire_packet_type(data[0]) == WIRE_PUBLISH) {
        c->msgs_out++;
        s_messages_sent++;
    }
    if (c->is_ws) {
        ws_send_packet(c, data, len);
        return;
    }
    client_queue_bytes2(c, data, len, nullptr, 0);
}

void client_send_packet2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    if (!c || c->sock < 0) return;
    if (alen && !publish_admitted(c, a[0], alen + blen)) return;
    if (alen && wire_packet_type(a[0]) == WIRE_PUBLISH) {
        c->msgs_out++;
        s_messages_sent++;
    }
    if (!c->is_ws) {
        client_queue_bytes2(c, a, alen, b, blen);
        return;
    }
    // A WebSocket frame (and its compression) needs the packet in one piece.
    uint8_t *whole = (uint8_t *)malloc(alen + blen);
    if (!whole) return;
    memcpy(whole, a, alen);
    if (blen) memcpy(whole + alen, b, blen);
    ws_send_packet(c, whole, alen + blen);
    free(whole);
}

static void out_kept_add(client *c);

int client_flush(client *c) {
    while (c->sock >= 0 && c->out_off < c->out_len) {
        ssize_t n = c->tls ? tls_send(c, c->out_buf + c->out_off, c->out_len - c->out_off)
                           : send(c->sock, c->out_buf + c->out_off, c->out_len - c->out_off,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out_off += (size_t)n;
            memcap_output(-n);
            s_broker.bytes_out += n;
            c->bytes_out += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            set_write_watch(c, true);
            return 0;
        }
        // The peer is gone; the connection ends as an unclean close.
        c->sock_dead = 1;
        c->closing = 1;
        worker_close_later(c);
        return -1;
    }
    memcap_output(-(int64_t)(c->out_len - c->out_off)); // a closed socket's last bytes
    c->out_off = c->out_len = 0;
    // A drained buffer is kept while its connection is being written to
    // (out_kept_sweep gives it back once it goes unused); a connection with
    // paced work refills it soon anyway.
    if (c->out_buf && !paced_pending(c)) out_kept_add(c);
    set_write_watch(c, false);
    return 0;
}

namespace {
std::vector<client *> s_out_kept; // records whose drained output buffer is kept
} // namespace

static void out_buf_give_back(client *c) {
    c->out_hint = (uint32_t)(c->out_cap < OUT_HINT_MAX ? c->out_cap : OUT_HINT_MAX);
    free(c->out_buf);
    c->out_buf = nullptr;
    c->out_cap = 0;
}

static void out_kept_add(client *c) {
    c->out_recent = 1;
    if (c->out_kept_slot || c->bridge) {
        if (c->bridge) out_buf_give_back(c);
        return;
    }
    try {
        s_out_kept.push_back(c);
    } catch (const std::bad_alloc &) {
        out_buf_give_back(c); // no room to remember it: give it back now
        return;
    }
    c->out_kept_slot = (uint32_t)s_out_kept.size();
}

void out_kept_forget(client *c) {
    if (!c->out_kept_slot) return;
    client *last = s_out_kept.back();
    s_out_kept[c->out_kept_slot - 1] = last;
    last->out_kept_slot = c->out_kept_slot;
    s_out_kept.pop_back();
    c->out_kept_slot = 0;
}

void out_kept_sweep() {
    for (size_t i = s_out_kept.size(); i-- > 0;) {
        client *c = s_out_kept[i];
        if (c->out_recent && c->out_off == c->out_len) {
            c->out_recent = 0; // drained again since the last sweep: kept one more
            continue;
        }
        // In use again (its next drain lists it anew), or unused since the last sweep.
        if (c->out_buf && c->out_off == c->out_len) out_buf_give_back(c);
        out_kept_forget(c);
    }
}

void out_list_flush() {
    client *c = s_worker.out_list;
    s_worker.out_list = nullptr;
    s_worker.out_tail = nullptr;
    while (c) {
        client *next = c->out_next;
        c->out_listed = 0;
        c->out_next = nullptr;
        client_flush(c);
        if (!c->closing && paced_pending(c)) {
            // Its next share of paced work, written at once; with work left,
            // the socket's next writable report brings the connection back
            // here (also when this write drained everything).
            paced_top_up(c);
            if (c->out_off < c->out_len) client_flush(c);
            if (paced_pending(c)) set_write_watch(c, true);
        }
        c = next;
    }
}
