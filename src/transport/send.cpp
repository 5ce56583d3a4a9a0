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
//
// With several event loops a connection's output list is its owner loop's.
// Any loop (or a host thread) appends under s_mutex and lists the connection
// there, waking the owner once per batch; the owner takes each listed queue
// whole into the connection's write buffer under the lock (out_take_batch),
// writes it after releasing the lock (out_write_batch), and settles what was
// written in a short hold of the lock right after (out_settle_batch). The
// fan-out's QoS 0 and 1 deliveries are not appended: each goes to the owner's
// inbox as an entry naming a reference-counted copy of the shared packet
// (client_send_form), which the owner copies into the write buffer before its
// writes, without the lock, spreading the copies over the loops. Every append
// and every entry is made under the one lock, in order; while a connection
// has entries waiting, its other output becomes entries too, and the take
// puts an entry behind any bytes still queued; so the order of one
// publisher's messages to one reader holds across loops.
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
    worker_state &w = loop_of(c);
    c->out_listed = 1;
    c->out_next = nullptr;
    if (w.out_list)
        w.out_tail->out_next = c;
    else
        w.out_list = c;
    w.out_tail = c;
}

void out_list_remove(client *c) {
    if (!c->out_listed) return;
    worker_state &w = loop_of(c);
    client *prev = nullptr;
    for (client **pp = &w.out_list; *pp; prev = *pp, pp = &(*pp)->out_next) {
        if (*pp == c) {
            *pp = c->out_next;
            if (w.out_tail == c) w.out_tail = prev;
            break;
        }
    }
    c->out_listed = 0;
    c->out_next = nullptr;
}

static void set_write_watch(client *c, bool on) {
    const int epfd = loop_of(c).epfd;
    if (c->out_watch == (on ? 1 : 0) || c->sock < 0 || epfd < 0) return;
    epoll_event ev{};
    ev.events = on ? (uint32_t)(EPOLLIN | EPOLLOUT) : (uint32_t)EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, c->sock, &ev) == 0) c->out_watch = on ? 1 : 0;
}

// Wakes the loop that writes c's output (worker_wake with one loop).
static void wake_writer(const client *c) {
    if (t_sends_quiet) return; // the one loop writes it at the end of this cycle
    if (multi_loop())
        loop_wake_owner(c);
    else if (!t_on_worker) // the worker flushes at the end of its cycle anyway
        worker_wake();
}

// Makes room for n more bytes at the end of the queue. False when memory runs out.
[[gnu::always_inline]] static inline bool out_reserve(client *c, size_t n) {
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
        wake_writer(c);
        return -1;
    }
}

// A reader this far behind (or no memory for its queue) is cut off.
static void out_cut_off(client *c) {
    if (!c->closing) s_broker.health.backlog_closed++;
    if (!c->closing) c->close_reason = CLOSE_BACKLOG;
    c->closing = 1;
    worker_close_later(c);
    wake_writer(c);
}

[[gnu::noinline]] static void queue_behind_inbox(client *c, const uint8_t *a, size_t alen,
                                                 const uint8_t *b, size_t blen);

void client_queue_bytes2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    if (!c || c->sock < 0 || c->proto_ended) return;
    if (c->inbox_n) [[unlikely]] { // deliveries wait in the inbox: these bytes go behind them
        queue_behind_inbox(c, a, alen, b, blen);
        return;
    }
    // With several loops only the owner writes, and never under the lock.
    size_t pending = client_output_pending(c);
    // A TLS connection always goes through the queue and its session.
    if (pending == 0 && !c->tls && alen + blen >= DIRECT_WRITE_MIN && !multi_loop()) {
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
        out_cut_off(c);
        return;
    }
    if (alen) memcpy(c->out_buf + c->out_len, a, alen);
    if (blen) memcpy(c->out_buf + c->out_len + alen, b, blen);
    c->out_len += alen + blen;
    memcap_output((int64_t)(alen + blen));
    out_list_add(c);
    wake_writer(c);
}

void client_queue_bytes(client *c, const uint8_t *data, size_t len) {
    client_queue_bytes2(c, data, len, nullptr, 0);
}

// Beyond the memory cap a QoS 0 PUBLISH for a connection with more than
// MEMORY_QOS0_ALLOWANCE bytes unsent is not queued (memory_cap.h). Only such
// a packet needs the question asked; that path is a function of its own, so
// the common one stays a plain jump to the queue with no frame to set up.
static bool publish_needs_admission(const client *c, uint8_t type_byte) {
    return wire_packet_type(type_byte) == WIRE_PUBLISH && (type_byte & 0x06) == 0 &&
           memcap_enabled() && client_output_pending(c) > MEMORY_QOS0_ALLOWANCE;
}

// The send of a packet already admitted, to an open connection: the body of
// client_send_owed, kept inline in client_send_packet (a call per delivery
// is a measurable share of a fan-out's cost).
[[gnu::always_inline]] static inline void send_admitted(client *c, const uint8_t *data,
                                                        size_t len) {
    if (len && wire_packet_type(data[0]) == WIRE_PUBLISH) {
        c->msgs_out++;
        s_messages_sent++;
        if (multi_loop()) loop_of(c).msgs_out++;
    }
    if (c->is_ws) {
        ws_send_packet(c, data, len);
        return;
    }
    client_queue_bytes2(c, data, len, nullptr, 0);
}

[[gnu::noinline]] static void send_if_admitted(client *c, const uint8_t *data, size_t len) {
    if (memcap_refuse_qos0(client_output_pending(c), len)) return;
    send_admitted(c, data, len);
}

void client_send_packet(client *c, const uint8_t *data, size_t len) {
    if (!c || c->sock < 0) return;
    if (len && publish_needs_admission(c, data[0])) [[unlikely]] {
        send_if_admitted(c, data, len);
        return;
    }
    send_admitted(c, data, len);
}

void client_send_owed(client *c, const uint8_t *data, size_t len) {
    if (!c || c->sock < 0) return;
    send_admitted(c, data, len);
}

void client_send_packet2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    if (!c || c->sock < 0) return;
    if (alen && publish_needs_admission(c, a[0]) &&
        memcap_refuse_qos0(client_output_pending(c), alen + blen))
        return;
    if (alen && wire_packet_type(a[0]) == WIRE_PUBLISH) {
        c->msgs_out++;
        s_messages_sent++;
        if (multi_loop()) loop_of(c).msgs_out++;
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

// Several loops: bytes of the write buffer not yet written go back in front
// of the queue, so a flush under the lock (the end of a connection, a stop
// after the loops ended) writes everything in order.
static void out_rejoin(client *c) {
    if (c->wr_off >= c->wr_len) return;
    const size_t wr = c->wr_len - c->wr_off, q = c->out_len - c->out_off;
    uint8_t *nb = (uint8_t *)malloc(wr + q);
    if (nb) {
        memcpy(nb, c->wr_buf + c->wr_off, wr);
        if (q) memcpy(nb + wr, c->out_buf + c->out_off, q);
        free(c->out_buf);
        c->out_buf = nb;
        c->out_off = 0;
        c->out_len = c->out_cap = wr + q;
    } else {
        memcap_output(-(int64_t)wr); // no memory: those bytes are lost with the connection
        c->sock_dead = 1;
    }
    c->wr_off = c->wr_len = 0;
    client_wr_held(c).store(0, std::memory_order_relaxed);
}

void out_wr_release(client *c) {
    out_rejoin(c);
    free(c->wr_buf);
    c->wr_buf = nullptr;
    c->wr_cap = 0;
}

int client_flush(client *c) {
    if (c->wr_len) out_rejoin(c);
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

// Records whose drained output buffer is kept: each loop's list of its own.
static void out_buf_give_back(client *c) {
    c->out_hint = (uint32_t)(c->out_cap < OUT_HINT_MAX ? c->out_cap : OUT_HINT_MAX);
    free(c->out_buf);
    c->out_buf = nullptr;
    c->out_cap = 0;
    if (c->wr_buf && c->wr_off == c->wr_len) { // several loops: the write buffer too
        free(c->wr_buf);
        c->wr_buf = nullptr;
        c->wr_cap = c->wr_off = c->wr_len = 0;
    }
}

static void out_kept_add(client *c) {
    c->out_recent = 1;
    if (c->out_kept_slot || c->bridge) {
        if (c->bridge) out_buf_give_back(c);
        return;
    }
    std::vector<client *> &kept = loop_of(c).out_kept;
    try {
        kept.push_back(c);
    } catch (const std::bad_alloc &) {
        out_buf_give_back(c); // no room to remember it: give it back now
        return;
    }
    c->out_kept_slot = (uint32_t)kept.size();
}

void out_kept_forget(client *c) {
    if (!c->out_kept_slot) return;
    std::vector<client *> &kept = loop_of(c).out_kept;
    client *last = kept.back();
    kept[c->out_kept_slot - 1] = last;
    last->out_kept_slot = c->out_kept_slot;
    kept.pop_back();
    c->out_kept_slot = 0;
}

void out_kept_sweep(worker_state &w) {
    std::vector<client *> &kept = w.out_kept;
    for (size_t i = kept.size(); i-- > 0;) {
        client *c = kept[i];
        if (c->out_recent && c->out_off == c->out_len) {
            c->out_recent = 0; // drained again since the last sweep: kept one more
            continue;
        }
        // In use again (its next drain lists it anew), or unused since the last sweep.
        if (c->out_buf && c->out_off == c->out_len) out_buf_give_back(c);
        out_kept_forget(c);
    }
}

// The loop's output list, detached whole: each connection on it is then
// taken off in turn (out_list_unlink), so what a visit lists again waits
// for the next pass.
static client *out_list_detach(worker_state &w) {
    client *c = w.out_list;
    w.out_list = nullptr;
    w.out_tail = nullptr;
    return c;
}

// Takes c off a detached list; returns the one behind it.
static client *out_list_unlink(client *c) {
    client *next = c->out_next;
    c->out_listed = 0;
    c->out_next = nullptr;
    return next;
}

void out_list_flush(worker_state &w) {
    client *c = out_list_detach(w);
    while (c) {
        client *next = out_list_unlink(c);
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

// ---- Several loops: writes without the lock ----

// A delivery's shared packet. refs counts the inbox entries that hold it:
// `held` counts them under s_mutex while the maker sends, done publishes
// the count, and each loop that copied its entries takes them off.
struct out_form {
    std::atomic<uint32_t> refs;
    uint32_t held;
    uint32_t len;
    uint32_t pid_off;
    uint8_t bytes[];
};

enum : uint8_t { OUT_ENTRY_RETAIN_SET = 1, OUT_ENTRY_RETAIN = 2 };

static void in_write(client *c, int64_t delta);

static out_form *form_alloc(size_t len, size_t pid_off) {
    if (len > UINT32_MAX) return nullptr;
    out_form *f = (out_form *)malloc(sizeof(out_form) + len);
    if (!f) return nullptr;
    new (&f->refs) std::atomic<uint32_t>(0);
    f->held = 0;
    f->len = (uint32_t)len;
    f->pid_off = (uint32_t)pid_off;
    return f;
}

out_form *out_form_new(const uint8_t *pkt, size_t len, size_t pid_off) {
    out_form *f = form_alloc(len, pid_off);
    if (f) memcpy(f->bytes, pkt, len);
    return f;
}

void out_form_done(out_form *f) {
    if (!f) return;
    if (f->held == 0) {
        free(f);
        return;
    }
    // Read by the loops only after s_mutex is released.
    f->refs.store(f->held, std::memory_order_relaxed);
}

static void out_form_release(out_form *f, uint32_t n) {
    if (f->refs.fetch_sub(n, std::memory_order_acq_rel) == n) free(f);
}

// Lists the entry in c's loop's inbox (caller has checked the backlog).
static void inbox_push(client *c, out_form *f, uint16_t pid, uint8_t flags) {
    std::vector<out_entry> &inbox = loop_of(c).inbox;
    try {
        inbox.push_back({c, f, pid, flags});
    } catch (const std::bad_alloc &) {
        out_cut_off(c); // no memory to queue for it: as for a full queue
        return;
    }
    f->held++;
    c->inbox_n++;
    c->inbox_bytes += f->len;
    memcap_output((int64_t)f->len);
    wake_writer(c);
}

void client_send_form(client *c, out_form *f, uint16_t pid, int retain) {
    if (!c || c->sock < 0) return;
    const uint8_t type_byte = f->bytes[0];
    if (publish_needs_admission(c, type_byte) &&
        memcap_refuse_qos0(client_output_pending(c), f->len))
        return;
    c->msgs_out++;
    s_messages_sent++;
    loop_of(c).msgs_out++;
    if (c->proto_ended) return;
    if (client_output_pending(c) + f->len > out_backlog_max()) {
        out_cut_off(c);
        return;
    }
    inbox_push(c, f, pid, (uint8_t)(OUT_ENTRY_RETAIN_SET | (retain ? OUT_ENTRY_RETAIN : 0)));
}

static void queue_behind_inbox(client *c, const uint8_t *a, size_t alen, const uint8_t *b,
                               size_t blen) {
    if (client_output_pending(c) + alen + blen > out_backlog_max()) {
        out_cut_off(c);
        return;
    }
    out_form *f = form_alloc(alen + blen, 0);
    if (!f) {
        out_cut_off(c);
        return;
    }
    memcpy(f->bytes, a, alen);
    if (blen) memcpy(f->bytes + alen, b, blen);
    inbox_push(c, f, 0, 0);
    out_form_done(f);
}

// The entry's bytes at dst (f->len of them), identifier and retain bit written.
static void entry_copy(const out_entry &e, uint8_t *dst) {
    const out_form *f = e.f;
    memcpy(dst, f->bytes, f->len);
    if (f->pid_off) {
        dst[f->pid_off] = (uint8_t)(e.pid >> 8);
        dst[f->pid_off + 1] = (uint8_t)(e.pid & 0xFF);
    }
    if (e.flags & OUT_ENTRY_RETAIN_SET)
        dst[0] = (uint8_t)((dst[0] & ~1) | ((e.flags & OUT_ENTRY_RETAIN) ? 1 : 0));
}

// Under s_mutex: the entry joins c's queue (counted in the memory cap already).
static void entry_to_queue(client *c, const out_entry &e) {
    const size_t n = e.f->len;
    if (c->sock >= 0 && out_reserve(c, n)) {
        entry_copy(e, c->out_buf + c->out_len);
        c->out_len += n;
    } else {
        memcap_output(-(int64_t)n);
        if (c->sock >= 0) out_cut_off(c);
    }
    out_form_release(e.f, 1);
}

void out_inbox_forget(client *c) {
    for (out_entry &e : loop_of(c).inbox) {
        if (e.c != c) continue;
        e.c = nullptr;
        c->inbox_n--;
        c->inbox_bytes -= e.f->len;
        entry_to_queue(c, e);
        if (!c->inbox_n) break;
    }
}

void out_inbox_clear(worker_state &w) {
    for (out_entry &e : w.inbox) {
        if (!e.c) continue;
        e.c->inbox_n--;
        e.c->inbox_bytes -= e.f->len;
        memcap_output(-(int64_t)e.f->len);
        out_form_release(e.f, 1);
    }
    w.inbox.clear();
    w.inbox_taken.clear();
}

// Under s_mutex, after the queues were taken: each delivery of the inbox
// goes to the write buffer of a connection with nothing queued ahead of it
// (its loop copies it in without the lock, out_write_batch); one whose
// connection is ending or still has queued bytes joins the queue, in order.
static void inbox_take(worker_state &w, std::vector<client *> &batch) {
    std::vector<out_entry> &taken = w.inbox_taken;
    taken.swap(w.inbox);
    size_t kept = 0;
    for (size_t i = 0; i < taken.size(); i++) {
        const out_entry e = taken[i];
        client *c = e.c;
        if (!c) continue;
        c->inbox_n--;
        c->inbox_bytes -= e.f->len;
        if (c->sock < 0 || c->closing || c->proto_ended || c->out_off < c->out_len) {
            entry_to_queue(c, e);
            if (c->sock >= 0 && !c->closing) out_list_add(c);
            continue;
        }
        // Only the owner (this thread) writes wr_held: no read-modify-write needed.
        auto held = client_wr_held(c);
        held.store(held.load(std::memory_order_relaxed) + e.f->len, std::memory_order_relaxed);
        if (!c->wr_listed) {
            c->wr_listed = 1;
            batch.push_back(c);
        }
        taken[kept++] = e;
    }
    taken.resize(kept);
}

// Without the lock, before the writes: the taken deliveries, copied in order
// into their connections' write buffers. Without memory for a buffer the
// connection ends as if its peer were gone (its bytes count as written).
static void inbox_copy(std::vector<out_entry> &taken) {
    out_form *run = nullptr; // consecutive entries of one packet are released together
    uint32_t run_n = 0;
    for (const out_entry &e : taken) {
        client *c = e.c;
        const size_t n = e.f->len;
        if (c->wr_off == c->wr_len) c->wr_off = c->wr_len = 0;
        if (c->wr_len + n > c->wr_cap && !c->wr_failed) {
            size_t cap = c->wr_cap ? c->wr_cap : OUT_INITIAL_CAP;
            while (cap < c->wr_len + n)
                cap *= 2;
            uint8_t *nb = (uint8_t *)realloc(c->wr_buf, cap);
            if (nb) {
                c->wr_buf = nb;
                c->wr_cap = cap;
            } else {
                c->wr_failed = 1;
            }
        }
        if (c->wr_failed) {
            in_write(c, (int64_t)n);
            c->wr_sent += n;
        } else {
            entry_copy(e, c->wr_buf + c->wr_len);
            c->wr_len += n;
        }
        if (e.f != run) {
            if (run) out_form_release(run, run_n);
            run = e.f;
            run_n = 0;
        }
        run_n++;
    }
    if (run) out_form_release(run, run_n);
    taken.clear();
}

void out_take_batch(worker_state &w, std::vector<client *> &batch) {
    w.takes.fetch_add(1, std::memory_order_release);
    client *c = out_list_detach(w);
    while (c) {
        client *next = out_list_unlink(c);
        if (c->sock >= 0) {
            if (c->wr_off == c->wr_len && c->out_off < c->out_len) {
                // The queue becomes the write buffer; the drained write
                // buffer (if kept) takes the queue's place.
                uint8_t *buf = c->wr_buf;
                const size_t cap = c->wr_cap;
                c->wr_buf = c->out_buf;
                c->wr_cap = c->out_cap;
                c->wr_off = c->out_off;
                c->wr_len = c->out_len;
                c->out_buf = buf;
                c->out_cap = cap;
                c->out_off = c->out_len = 0;
                client_wr_held(c).store(c->wr_len - c->wr_off, std::memory_order_relaxed);
            }
            if (!c->wr_listed) {
                c->wr_listed = 1;
                batch.push_back(c);
            }
        }
        c = next;
    }
    if (!w.inbox.empty()) inbox_take(w, batch);
}

// Bytes of c's write buffer being written (delta > 0) or given back
// (delta < 0): off its backlog and the memory count until settled.
static void in_write(client *c, int64_t delta) {
    client_wr_held(c).fetch_sub((size_t)delta, std::memory_order_relaxed);
    s_output_in_write.fetch_add(delta, std::memory_order_relaxed);
}

void out_write_batch(worker_state &w, const std::vector<client *> &batch) {
    if (!w.inbox_taken.empty()) inbox_copy(w.inbox_taken);
    for (client *c : batch) {
        // A handshake still under way waits for its socket's next report.
        bool blocked = c->tls && !c->tls_ready;
        while (!blocked && c->wr_off < c->wr_len && !c->wr_failed) {
            const size_t left = c->wr_len - c->wr_off;
            // For a socket that took everything last time, counted as written
            // before the write: what the peer reads has left the backlog and
            // the memory count already. For one that did not (a reader
            // behind), only what it takes, once taken: counted as gone during
            // the write, a buffer the peer does not take would let other loops
            // queue that much beyond the memory cap meanwhile.
            const bool ahead = !c->out_watch;
            if (ahead) in_write(c, (int64_t)left);
            ssize_t n =
                c->tls ? tls_send(c, c->wr_buf + c->wr_off, left)
                       : send(c->sock, c->wr_buf + c->wr_off, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            const size_t took = n > 0 ? (size_t)n : 0;
            if (ahead && took < left) in_write(c, -(int64_t)(left - took));
            if (!ahead && took) in_write(c, (int64_t)took);
            if (n > 0) {
                c->wr_off += (size_t)n;
                c->wr_sent += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
                break;
            }
            c->wr_failed = 1; // the peer is gone; settled under the lock
        }
        if (!c->wr_failed) set_write_watch(c, blocked);
    }
}

bool out_settle_batch(std::vector<client *> &batch) {
    bool again = false;
    for (client *c : batch) {
        c->wr_listed = 0;
        const size_t n = c->wr_sent;
        c->wr_sent = 0;
        if (n) {
            memcap_output(-(int64_t)n);
            s_output_in_write.fetch_sub((int64_t)n, std::memory_order_relaxed);
            s_broker.bytes_out += (int64_t)n;
            c->bytes_out += n;
        }
        if (c->wr_off == c->wr_len) c->wr_off = c->wr_len = 0;
        client_wr_held(c).store(c->wr_len - c->wr_off, std::memory_order_relaxed);
        if (c->wr_failed) {
            c->wr_failed = 0;
            c->sock_dead = 1;
            c->closing = 1;
            worker_close_later(c);
            continue;
        }
        if (c->closing || c->wr_held) continue; // the socket's writable report brings it back
        if (c->out_off < c->out_len) {
            out_list_add(c); // queued meanwhile
            again = true;
        } else if (paced_pending(c)) {
            paced_top_up(c);
            if (c->out_off == c->out_len && paced_pending(c)) out_list_add(c);
            again = true;
        } else if (c->wr_buf || c->out_buf) {
            out_kept_add(c);
        }
    }
    batch.clear();
    return again;
}
