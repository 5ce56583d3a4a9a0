// The broker worker: one thread that waits on every socket with epoll and
// runs the broker's cycle, one named phase each.
//
// One cycle:
//   1. wait_for_events: epoll_wait (at most 50 ms; woken early by host
//      threads that queued output), then, under s_mutex, sorts what it
//      reported: listeners to accept on, readable and writable connections,
//      bridge links and lingering sockets (the last two handled at once).
//   2. accept_pending: at most one accept per listener.
//   3. Under s_mutex from here on. timed_work: when the second changes, the
//      keep-alive and connect deadlines due that second (timeouts.cpp), the
//      large receive buffers gone idle, $SYS and the expiry of sessions;
//      every cycle, delayed wills.
//   4. read_ready: one read per readable connection (at most 8192 bytes, and
//      never more than the receive buffer can still take), WebSocket
//      unwrapping, packet hand-off; then the bridges' own work.
//   5. free_closing: frees the connections listed as closing.
//   6. flush: the cycle's batch of log messages to the log queue, one
//      coalesced write per connection with pending output, and the end of
//      lingering sockets whose bound passed (linger.cpp).
// Readiness is level-triggered, so bytes left in a socket are seen next cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/listeners.h"
#include "transport/proxy_header.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

worker_state s_loops[LOOPS_MAX];
worker_state &s_worker = s_loops[0];
std::atomic<int> s_loop_count{1};
std::atomic<int> s_worker_threads{1};

int worker_connection_count() {
    return s_worker.client_count;
}

int clients_total() {
    return s_worker.client_count;
}

void clients_count_add(client *c, int delta) {
    loop_of(c).own_clients += delta;
    s_worker.client_count += delta;
    COVE_ASSERT(s_worker.client_count >= 0);
}

int worker_epoll_fd() {
    return s_worker.epfd;
}
// initial-exec: a plain %fs-relative load, since this is read for every queued packet.
thread_local bool t_on_worker __attribute__((tls_model("initial-exec"))) = false;
thread_local bool t_sends_quiet __attribute__((tls_model("initial-exec"))) = false;
static thread_local worker_state *t_loop __attribute__((tls_model("initial-exec"))) = nullptr;

worker_state *loop_here() {
    return t_loop;
}

static uint64_t s_accept_seq = 0;

// client::close_listed: 0 not listed, 1 listed in s_worker.to_close, 2 being
// freed (its slot is empty, and a flush inside the teardown that fails must
// not list it again).
constexpr uint8_t CLOSE_LISTED = 1, CLOSE_FREEING = 2;

void worker_forget(client *c) {
    worker_state &w = loop_of(c);
    if (c->close_listed == CLOSE_LISTED)
        for (client *&slot : w.to_close)
            if (slot == c) slot = nullptr;
    c->close_listed = CLOSE_FREEING;
    if (!c->readable) return;
    for (int i = 0; i < w.ready_count; i++)
        if (w.ready[i] == c) w.ready[i] = nullptr;
    c->readable = 0;
}

void worker_close_later(client *c) {
    COVE_ASSERT(c->closing);
    if (c->close_listed || c->bridge) return;
    c->close_listed = CLOSE_LISTED;
    worker_state &w = loop_of(c);
    w.to_close.push_back(c);
    if (&w != t_loop && multi_loop()) loop_wake_owner(c);
}

// Markers that tell listener and wake-up events apart from connections in epoll data.
// Aligned, as linger.cpp tells its slots apart by the low bit of the tag.
alignas(8) static char s_tag_wake; // listeners are tagged with their record

// A receive buffer this large is given back once it is empty again.
constexpr size_t RX_SHRINK_ABOVE = 65536;

bool worker_on_this_thread() {
    return t_on_worker;
}

static int epoll_add_to(int epfd, int fd, void *tag, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = tag;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

static int epoll_add(int fd, void *tag, uint32_t events) {
    return epoll_add_to(s_worker.epfd, fd, tag, events);
}

int loop_register(client *c) {
    return epoll_add_to(loop_of(c).epfd, c->sock, c, EPOLLIN);
}

// The kernel grows a process's descriptor table in steps (64, 128, 256, ...
// entries). While other threads share the table, every step waits for an RCU
// grace period, 10 to 15 ms, inside the accept that needed the new slot, with
// s_mutex held. Growing it once at start to what a full client list can use
// (the connection limit and some room for the host, at least descriptors up
// to 2047, within the descriptor limit) keeps those waits out of the accepts.
// The table costs a pointer and two bits per slot. It never shrinks, so later
// starts find it grown.
constexpr int FD_TABLE_RESERVE = 2048;
constexpr int FD_TABLE_ROOM = 1024;

static void reserve_fd_table(int any_fd) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur < 2) return;
    const rlim_t want = std::max<rlim_t>(FD_TABLE_RESERVE,
                                         (rlim_t)s_max_connections.load() + (rlim_t)FD_TABLE_ROOM);
    rlim_t top = std::min<rlim_t>(rl.rlim_cur - 1, want - 1);
    // F_DUPFD takes the lowest free slot at or above `top`, so no descriptor of
    // the host is touched; closing it keeps the grown table.
    int fd = fcntl(any_fd, F_DUPFD_CLOEXEC, (int)top);
    if (fd >= 0) close(fd);
}

// A connection that sends large packets gets a larger socket receive buffer.
// Reads are at most 8 KiB a cycle, so with the kernel's own sizing (which
// follows what the reader takes per round trip) the window keeps closing, and
// each read's window update makes this thread push the sender's next segments
// through loopback for it. With room for a few packets in flight, the sender's
// own writes do that work. Only the limit moves: memory is used as data waits.
// The kernel caps the request at net.core.rmem_max and then stops sizing the
// buffer itself, so where that cap is low (the usual default is about 200 KiB,
// below what the kernel's own sizing reaches) the buffer is left alone.
constexpr int RCVBUF_LARGE = 4 * 1024 * 1024;
constexpr int RCVBUF_WORTH_MIN = 1024 * 1024;
static int s_rcvbuf_large = 0; // what to ask for; 0 leaves the kernel's sizing

static int read_rcvbuf_large() {
    FILE *f = fopen("/proc/sys/net/core/rmem_max", "re");
    if (!f) return 0;
    long cap = 0;
    if (fscanf(f, "%ld", &cap) != 1) cap = 0;
    fclose(f);
    if (cap > RCVBUF_LARGE) cap = RCVBUF_LARGE;
    return cap >= RCVBUF_WORTH_MIN ? (int)cap : 0;
}

static void raise_rcvbuf(client *c) {
    c->rcvbuf_raised = 1;
    if (s_rcvbuf_large == 0) return;
    int cur = 0;
    socklen_t n = sizeof cur;
    // The kernel reports twice the requested size (it counts its overhead).
    if (getsockopt(c->sock, SOL_SOCKET, SO_RCVBUF, &cur, &n) != 0 || cur / 2 >= s_rcvbuf_large)
        return;
    setsockopt(c->sock, SOL_SOCKET, SO_RCVBUF, &s_rcvbuf_large, sizeof s_rcvbuf_large);
}

// One loop's epoll instance and wake-up descriptor; -1 when either fails.
static int loop_prepare(worker_state &w, int index, int64_t now) {
    w.index = index;
    w.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (w.epfd < 0) return -1;
    int wfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) return -1;
    // The descriptor first: a late loop_wake of a host thread (after the
    // release of its broker_lock) that finds the flag lowered finds it too.
    w.wake_fd = wfd;
    w.wake_armed = false;
    w.ready_count = 0;
    w.to_close.clear();
    w.to_close.reserve(64);
    w.last_second = 0;
    w.msgs_in = w.msgs_out = 0;
    w.own_clients = 0;
    w.busy_permille = 0;
    timeouts_start(index, now);
    return epoll_add_to(w.epfd, wfd, &s_tag_wake, EPOLLIN);
}

int worker_prepare(int loops) {
    if (loops < 1 || loops > LOOPS_MAX) loops = 1;
    const int64_t now = (int64_t)time(nullptr);
    s_loop_count = loops;
    for (int i = 0; i < loops; i++) {
        if (loop_prepare(s_loops[i], i, now) != 0) {
            worker_release();
            return -1;
        }
    }
    reserve_fd_table(s_worker.epfd);
    s_rcvbuf_large = read_rcvbuf_large();
    s_worker.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Loop 0 accepts (with several loops it hands connections out in turn).
    for (int i = 0; i < s_listener_count; i++)
        if (s_listeners[i].sock >= 0) epoll_add(s_listeners[i].sock, &s_listeners[i], EPOLLIN);
    return 0;
}

// At a stop, after every record of s_broker.clients was freed: what is still
// listed to be freed is a record another loop ended (a takeover) whose owner
// stopped before its next freeing pass. It is freed here, its socket closed
// first as the stop closes the others' (no lingering).
static void free_listed_at_stop(worker_state &w) {
    for (size_t i = 0; i < w.to_close.size(); i++) {
        client *c = w.to_close[i];
        if (!c) continue;
        w.to_close[i] = nullptr;
        c->adopt_pending = 0;
        c->close_listed = CLOSE_FREEING;
        if (c->sock >= 0) {
            shutdown(c->sock, SHUT_RDWR);
            close(c->sock);
            c->sock = -1;
        }
        free_client(c);
    }
}

// Eventfd writes under way (loop_wake). Host threads wake loops after the
// release of their broker_lock, so a stop may release the descriptors
// meanwhile: it takes them out of reach first and closes them once no write
// that may have read one is under way, so no write meets a closed (perhaps
// reused) descriptor.
static std::atomic<int> s_wakes_writing{0};

void worker_release() {
    for (int i = 0; i < LOOPS_MAX; i++)
        free_listed_at_stop(s_loops[i]);
    linger_close_all();
    int wfds[LOOPS_MAX];
    for (int i = 0; i < LOOPS_MAX; i++)
        wfds[i] = s_loops[i].wake_fd.exchange(-1);
    while (s_wakes_writing.load() != 0)
        sched_yield();
    for (int i = 0; i < LOOPS_MAX; i++) {
        worker_state &w = s_loops[i];
        if (wfds[i] >= 0) close(wfds[i]);
        if (w.epfd >= 0) close(w.epfd);
        w.epfd = -1;
        if (w.spare_fd >= 0) close(w.spare_fd);
        w.spare_fd = -1;
        w.out_list = nullptr;
        w.out_tail = nullptr;
        w.to_close.clear();
        w.adopt.clear();
        out_inbox_clear(w);
        w.ready_count = 0;
    }
    s_loop_count = 1;
}

void worker_close_soon(client *c) {
    c->closing = 1;
    worker_close_later(c);
    if (multi_loop())
        loop_wake_owner(c);
    else
        worker_wake();
}

void loop_wake(worker_state &w) {
    if (w.wake_armed.exchange(true)) return;
    s_wakes_writing.fetch_add(1);
    int wfd = w.wake_fd.load();
    if (wfd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(wfd, &one, sizeof one);
        (void)r;
    }
    s_wakes_writing.fetch_sub(1);
}

void worker_wake() {
    if (t_on_worker && !multi_loop()) return; // the worker flushes at the end of its cycle anyway
    const int n = s_loop_count.load(std::memory_order_relaxed);
    uint64_t all = n >= 64 ? ~0ull : (1ull << n) - 1;
    if (t_loop) all &= ~(1ull << t_loop->index);
    if (loops_wake_later(all)) return;
    for (int i = 0; i < n; i++)
        if (&s_loops[i] != t_loop) loop_wake(s_loops[i]);
}

// The history ring took the receive buffer for the packet that ends at `end`:
// the bytes behind that packet move to the exchange buffer, which becomes the
// connection's, and the taken one gets its NUL after the payload.
static void rx_buf_exchange(client *c, const ring_block_offer &o, uint64_t end, uint64_t *len) {
    uint64_t rest = *len - end;
    if (rest) memcpy(o.exchange, o.block + end, (size_t)rest);
    o.block[end] = 0;
    c->rx_buf = o.exchange;
    c->rx_cap = o.exchange_cap < rx_cap_max() ? o.exchange_cap : rx_cap_max();
    if (c->rx_cap > RX_SHRINK_ABOVE) big_rx_add(c);
    *len = rest;
}

void packet_handoff(client *c, uint8_t *buf, uint64_t *len) {
    // Packets are cut from an advancing offset; the rest moves to the front once.
    uint64_t off = 0;
    // A large heap receive buffer is offered to the history ring, which may
    // keep it instead of copying the payload (see ring_block_offer).
    const bool offer = buf == c->rx_buf && !c->rx_pooled && c->rx_cap > RING_TAKE_MIN;
    while (!c->closing && *len - off >= 2) {
        size_t consumed = 0;
        ring_block_offer o{buf, (size_t)c->rx_cap, false, nullptr, 0};
        if (offer) s_ring_offer = &o;
        const handled r = process_single_mqtt_packet(c, buf + off, (size_t)(*len - off), &consumed);
        s_ring_offer = nullptr;
        if (o.taken) {
            rx_buf_exchange(c, o, off + consumed, len);
            buf = c->rx_buf;
            off = 0;
            continue;
        }
        if (r != handled::ok || consumed == 0) break;
        off += consumed;
    }
    if (off == 0) return;
    if (off < *len) memmove(buf, buf + off, (size_t)(*len - off));
    *len -= off;
}

// Out of descriptors, a pending connection would keep its listener readable
// and the loop spinning: the spare descriptor kept for this moment makes room
// to take it and close it at once, refused like one beyond the limit.
bool refuse_without_descriptor(int lsock) {
    if (s_worker.spare_fd < 0) return false;
    close(s_worker.spare_fd);
    int fd = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    s_worker.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

int connections_held() {
    return s_worker.client_count + linger_count();
}

// Accepts one connection from a listener; never blocks (listeners report
// readiness first). Runs under s_mutex from the listener lookup on: a stop on
// a host thread closes the listeners under that lock, so the descriptor is
// never one that was closed meanwhile and perhaps reused.
static void accept_one(listener *l) {
    std::lock_guard<std::mutex> lock(s_mutex);
    int lsock = l->sock;
    if (lsock < 0) return;
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    int fd = accept4(lsock, (sockaddr *)&from, &from_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if ((errno == EMFILE || errno == ENFILE) && refuse_without_descriptor(lsock))
            s_broker.health.refused_full++;
        return;
    }
    if (!accept_setup(l, fd, from, 0)) close(fd);
}

client *accept_setup(listener *l, int fd, const sockaddr_storage &from, int loop) {
    // Lingering sockets count against the limit; the oldest gives up its slot.
    const int limit = s_max_connections.load(std::memory_order_relaxed);
    if (s_worker.client_count + linger_count() >= limit &&
        (s_worker.client_count >= limit || !linger_drop_oldest())) {
        s_broker.health.refused_full++;
        return nullptr;
    }
    if (!s_broker.listeners_nodelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    client *c = pool_client_take();
    if (!c) c = (client *)calloc(1, sizeof(client));
    // A record that cannot be set up gives back what it took.
    auto drop = [&](bool registered) {
        if (registered) epoll_ctl(s_worker.epfd, EPOLL_CTL_DEL, fd, nullptr);
        if (c) {
            if (c->pooled)
                pool_client_put(c);
            else
                free(c);
        }
        return nullptr;
    };
    // With several loops the owner registers the socket itself, without s_mutex.
    const bool here = loop == 0 && !multi_loop();
    if (!c || (here && epoll_add(fd, c, EPOLLIN) != 0)) return drop(false);
    c->sock = fd;
    c->loop = (uint8_t)loop;
    if (l->tls_ctx && tls_attach(c, l->tls_ctx) != 0) return drop(here);
    c->is_ws = l->ws ? 1 : 0;
    c->listener_index = (uint8_t)(l - s_listeners);
    c->proxy_wait = l->proxy_protocol ? 1 : 0;
    client_note_peer(c, &from);
    c->last_activity = (int64_t)time(nullptr);
    c->accepted_at = c->last_activity;
    c->seq = ++s_accept_seq;
    timeouts_add(c, c->accepted_at);
    c->next = s_broker.clients;
    c->prev = nullptr;
    // The list stays sorted by accept sequence, newest first.
    COVE_ASSERT(!s_broker.clients || s_broker.clients->seq < c->seq);
    if (s_broker.clients) s_broker.clients->prev = c;
    s_broker.clients = c;
    clients_count_add(c, 1);
    return c;
}

void client_note_peer(client *c, const sockaddr_storage *ss) {
    c->peer[0] = 0;
    c->peer_port = 0;
    if (ss->ss_family == AF_INET) {
        const sockaddr_in *v4 = (const sockaddr_in *)ss;
        inet_ntop(AF_INET, &v4->sin_addr, c->peer, sizeof c->peer);
        c->peer_port = ntohs(v4->sin_port);
    } else if (ss->ss_family == AF_INET6) {
        const sockaddr_in6 *v6 = (const sockaddr_in6 *)ss;
        inet_ntop(AF_INET6, &v6->sin6_addr, c->peer, sizeof c->peer);
        c->peer_port = ntohs(v6->sin6_port);
    }
}

bool rx_buf_reserve(client *c, uint64_t need) {
    if (need <= c->rx_cap) return true;
    if (need > rx_cap_max()) return false;
    if (!c->rx_buf && need <= RX_INITIAL_CAP) {
        // The first bytes waiting: a pool block holds them.
        uint8_t *b = pool_rx_take();
        if (b) {
            c->rx_buf = b;
            c->rx_pooled = 1;
            c->rx_cap = RX_INITIAL_CAP;
            return true;
        }
    }
    uint64_t cap = need * 2 > rx_cap_max() ? rx_cap_max() : need * 2;
    if (cap < RX_INITIAL_CAP) cap = RX_INITIAL_CAP;
    uint8_t *nb;
    if (c->rx_pooled) {
        // A pool block cannot be resized: the bytes move to the heap.
        nb = (uint8_t *)malloc(cap);
        if (!nb) return false;
        memcpy(nb, c->rx_buf, (size_t)c->rx_len);
        rx_buf_release(c);
    } else {
        nb = (uint8_t *)realloc(c->rx_buf, cap);
        if (!nb) return false;
    }
    c->rx_buf = nb;
    c->rx_cap = cap;
    if (cap > RX_SHRINK_ABOVE) {
        if (!c->rcvbuf_raised) raise_rcvbuf(c);
        big_rx_add(c);
    }
    return true;
}

// An emptied receive buffer goes back at once unless it is a large one: a
// connection that sends large packets keeps it until it has been quiet for
// a second (big_rx_sweep), so a stream does not grow a buffer per packet.
static void rx_buf_drained(client *c) {
    if (c->rx_len == 0 && c->rx_buf && c->rx_cap <= RX_SHRINK_ABOVE) {
        rx_buf_release(c);
        c->rx_cap = 0;
    }
}

// One read from a readable connection, then the bytes go where they belong.
// A connection keeps no receive buffer while nothing of a packet waits: the
// read goes to the stack, whole MQTT packets are handled from there, and only
// the start of a packet still incomplete is copied to a buffer of its own.
size_t read_want(const client *c) {
    uint64_t room = rx_cap_max() - c->rx_len;
    return room < READ_CHUNK ? (size_t)room : READ_CHUNK;
}

void read_lost(client *c) {
    c->closing = 1;
    c->sock_dead = 1;
    c->close_reason = CLOSE_CONNECTION_LOST;
}

void read_connection(client *c, int64_t now) {
    // A PROXY header comes before everything else; once it is read, the
    // bytes behind it are still in the socket and the read below takes them.
    if (c->proxy_wait && proxy_read(c, now) <= 0) return;
    const size_t want = read_want(c);
    if (want == 0) {
        // Only a WebSocket frame larger than the buffer can get here.
        c->closing = 1;
        return;
    }
    // Read straight into the receive buffer when it holds bytes and has room;
    // otherwise into the stack.
    uint8_t stack_buf[READ_CHUNK];
    const bool direct = c->rx_len > 0 && c->rx_cap - c->rx_len >= want;
    uint8_t *dst = direct ? c->rx_buf + c->rx_len : stack_buf;
    ssize_t n = c->tls ? tls_recv(c, dst, want) : recv(c->sock, dst, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return read_lost(c);
    read_apply(c, dst, (size_t)n, direct, now);
}

void read_apply(client *c, uint8_t *dst, size_t n, bool direct, int64_t now) {
    uint8_t *const stack_buf = dst;
    s_broker.bytes_in += (int64_t)n;
    c->bytes_in += n;
    c->last_activity = now;
    if (!direct && c->rx_len == 0 && !c->is_ws) {
        uint64_t left = n;
        packet_handoff(c, stack_buf, &left);
        if (left == 0 || c->closing) return rx_buf_drained(c);
        if (!rx_buf_reserve(c, left)) {
            c->closing = 1;
            return;
        }
        memcpy(c->rx_buf, stack_buf, (size_t)left);
        c->rx_len = left;
        return;
    }
    uint64_t need = c->rx_len + n;
    if (!direct) {
        if (!rx_buf_reserve(c, need)) {
            c->closing = 1;
            return;
        }
        memcpy(c->rx_buf + c->rx_len, stack_buf, n);
    }
    c->rx_len = need;

    if (!c->is_ws) {
        packet_handoff(c, c->rx_buf, &c->rx_len);
    } else if (!c->ws_open) {
        if (ws_handshake(c) == 1 && c->rx_len > 0 && !c->closing) ws_read_frames(c);
    } else if (!c->closing) {
        ws_read_frames(c);
    }
    rx_buf_drained(c);
}

// Large receive buffers: the connections of a loop that hold one, each with
// its place in the loop's list (big_rx_slot, plus one), so a second's sweep
// looks at these alone, and a freed record leaves in constant time.
void big_rx_add(client *c) {
    if (c->big_rx_slot || c->bridge) return;
    std::vector<client *> &list = loop_of(c).big_rx;
    list.push_back(c);
    c->big_rx_slot = (uint32_t)list.size();
}

void big_rx_forget(client *c) {
    if (!c->big_rx_slot) return;
    std::vector<client *> &list = loop_of(c).big_rx;
    client *last = list.back();
    list[c->big_rx_slot - 1] = last;
    last->big_rx_slot = c->big_rx_slot;
    list.pop_back();
    c->big_rx_slot = 0;
}

// A large receive buffer is given back once its connection has been quiet for
// a second with nothing buffered; a busy connection keeps it.
static void big_rx_sweep(worker_state &w, int64_t now) {
    for (size_t i = w.big_rx.size(); i-- > 0;) {
        client *c = w.big_rx[i];
        if (c->rx_cap > RX_SHRINK_ABOVE && (c->rx_len != 0 || now - c->last_activity < 1)) continue;
        if (c->rx_len == 0) {
            rx_buf_release(c);
            c->rx_cap = 0;
        }
        big_rx_forget(c);
    }
}

void worker_check_timeouts(client *c, int64_t now) {
    if (c->closing) return;
    const bool proxy_header = c->proxy_wait != 0;
    if (proxy_header || (c->tls && !c->tls_ready)) {
        // A PROXY header or a TLS handshake holds a slot too, and the peer
        // decides how fast it goes: bounded by the CONNECT timeout when that
        // is shorter, and bounded even when it is off.
        const int connect_limit = s_connect_timeout_s.load(std::memory_order_relaxed);
        const int cap = proxy_header ? PROXY_HEADER_TIMEOUT_S : TLS_HANDSHAKE_TIMEOUT_S;
        const int limit = connect_limit > 0 && connect_limit < cap ? connect_limit : cap;
        if (now - c->accepted_at > (int64_t)limit) {
            c->closing = 1;
            worker_close_later(c);
            if (proxy_header)
                s_broker.health.connect_timeouts++;
            else
                s_broker.health.tls_handshake_timeouts++;
        }
        return;
    }
    if (!c->connected) {
        // Until CONNECT completes the record holds a slot of the connection
        // table and has no keep-alive: a peer that opens sockets and sends
        // nothing (or leaves a WebSocket upgrade unfinished) would otherwise
        // keep every slot taken. Nothing is published for such a record.
        const int limit = s_connect_timeout_s.load(std::memory_order_relaxed);
        if (limit > 0 && now - c->accepted_at > (int64_t)limit) {
            engine_connect_expired(c);
            c->closing = 1;
            worker_close_later(c);
            s_broker.health.connect_timeouts++;
        }
        return;
    }
    if (c->keepalive_s > 0 && c->last_activity != 0 &&
        now - c->last_activity > (int64_t)(3 * c->keepalive_s) / 2) {
        engine_keepalive_expired(c);
        c->closing = 1;
        c->close_reason = CLOSE_KEEPALIVE;
        worker_close_later(c);
        s_broker.health.keepalive_timeouts++;
    }
}

// Phase 1: waits for the next events and sorts them (see the cycle above).
// Returns the number of listeners put into accepts, or -1 when the wait
// failed or the broker stops meanwhile.
static int wait_for_events(epoll_event *events, listener **accepts) {
    worker_state &w = s_worker;
    // Records with TLS bytes waiting in their session are listed already.
    // The wait reports no more than the list of readable records has room for.
    const int room = MAX_EVENTS - w.ready_count;
    if (room <= 0) return 0;
    const int n = epoll_wait(w.epfd, events, room, w.ready_count ? 0 : WORKER_WAIT_MS);
    if (!s_broker_running) return -1;
    if (n < 0) {
        if (errno != EINTR) usleep(10 * 1000);
        return -1;
    }
    int accept_count = 0;
    std::lock_guard<std::mutex> lock(s_mutex);
    for (int i = 0; i < n; i++) {
        void *tag = events[i].data.ptr;
        if (tag == &s_tag_wake) {
            loop_wake_taken(w);
        } else if (listener *l = listener_from_tag(tag)) {
            if (accept_count < LISTENERS_MAX) accepts[accept_count++] = l;
        } else if (linger_conn *g = linger_from_tag(tag)) {
            linger_event(g, events[i].events);
        } else {
            client *c = (client *)tag;
            if (c->bridge) { // a bridge's link: its own protocol side
                engine_bridge_event(c, events[i].events);
                continue;
            }
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c->readable) {
                c->readable = 1;
                w.ready[w.ready_count++] = c;
            }
            if (events[i].events & EPOLLOUT) out_list_add(c);
        }
    }
    return accept_count;
}

bool loop_is_wake_tag(const void *tag) {
    return tag == &s_tag_wake;
}

// The eventfd is emptied first and only then the flag lowered. The other way
// round, a loop_wake between the two would see the flag down, write, and have
// its write swallowed by this read: the flag would stay up with nothing in
// the eventfd, and no later loop_wake would write again, leaving the loop to
// notice output queued by others only at the end of each idle wait. In this
// order a loop_wake that sees the flag still up queued its work before this
// cycle's locked phase looks for it, and one that sees it down writes anew.
void loop_wake_taken(worker_state &w) {
    uint64_t v;
    ssize_t r = read(w.wake_fd.load(), &v, sizeof v);
    (void)r;
    w.wake_armed.store(false);
    w.wakes_taken.store(w.wakes_taken.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
}

// Phase 2: one accept per listener that reported a connection.
static void accept_pending(listener *const *accepts, int count) {
    for (int i = 0; i < count; i++)
        accept_one(accepts[i]);
}

// Phase 3: what runs by the clock. Times are whole seconds, so a connection
// can only become overdue when the second changes; the deadlines of that
// second are looked at then (timeouts.cpp). Delayed wills are due to the
// millisecond, so they are looked at every cycle. With several loops each
// looks after its own connections, and loop 0 alone runs the engine's work.
bool timed_work(worker_state &w, int64_t now) {
    const bool new_second = now != w.last_second;
    if (new_second) {
        w.last_second = now;
        big_rx_sweep(w, now);
        out_kept_sweep(w);
        timeouts_tick(w.index, now);
    }
    if (w.index == 0) engine_timed_work(now, new_second);
    return new_second;
}

void ready_after_read(worker_state &w, client *c, int &again) {
    if (c->closing)
        worker_close_later(c);
    else if (tls_has_pending(c)) {
        c->readable = 1;
        w.ready[again++] = c;
    }
}

// Phase 4: the input pass over the readable records only, in list order
// (newest first): the list is always ordered by accept sequence, newest
// first, so sorting by it gives the same order without walking every
// record. A takeover inside a CONNECT may free a record that is still
// listed here; free_client clears its slot (worker_forget). The bridges'
// own work follows.
static void read_ready(int64_t now) {
    worker_state &w = s_worker;
    std::sort(w.ready, w.ready + w.ready_count, [](const client *a, const client *b) {
        // A slot kept for TLS bytes is emptied when its record was freed.
        return (a ? a->seq : 0) > (b ? b->seq : 0);
    });
    // A TLS session may hold decrypted bytes that the socket no longer
    // reports: such records stay listed (at the front, in the slots
    // already read) and are read again next cycle without waiting.
    int again = 0;
    for (int i = 0; i < w.ready_count; i++) {
        client *c = w.ready[i];
        if (!c) continue;
        w.ready[i] = nullptr;
        c->readable = 0;
        if (c->sock >= 0 && !c->closing) {
            read_connection(c, now);
            timeouts_refresh(c, now);
        }
        ready_after_read(w, c, again);
    }
    w.ready_count = again;
    engine_after_read();
}

// Phase 5: frees the connections listed as closing, newest first as they
// stand in s_broker.clients. Freeing one may close others (its will meets a
// stalled reader): they are listed behind and freed in the same pass.
void free_closing(worker_state &w) {
    std::vector<client *> &list = w.to_close;
    if (list.empty()) return;
    std::sort(list.begin(), list.end(), [](const client *a, const client *b) {
        return (a ? a->seq : 0) > (b ? b->seq : 0); // a slot emptied by a takeover goes last
    });
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); i++) {
        client *c = list[i];
        if (!c) continue;
        list[i] = nullptr;
        if (c->adopt_pending) { // not registered by its loop yet: freed next pass
            list[kept++] = c;
            continue;
        }
        COVE_ASSERT(c->closing && c->close_listed == CLOSE_LISTED);
        c->close_listed = CLOSE_FREEING;
        free_client(c);
    }
    list.resize(kept);
}

// Phase 6: the cycle's log batch, every pending write, and lingering sockets past their bound.
static void flush() {
    engine_before_flush();
    out_list_flush(s_worker);
    linger_expire();
}

void loop_thread_enter(worker_state &w) {
    t_on_worker = true;
    t_loop = &w;
}

void loop_thread_leave() {
    t_on_worker = false;
    t_loop = nullptr;
}

void broker_worker() {
    loop_thread_enter(s_worker);
    t_sends_quiet = true;
    epoll_event events[MAX_EVENTS];
    while (s_broker_running) {
        listener *accepts[LISTENERS_MAX];
        const int accept_count = wait_for_events(events, accepts);
        if (!s_broker_running) break;
        if (accept_count < 0) continue;
        accept_pending(accepts, accept_count);

        std::lock_guard<std::mutex> lock(s_mutex);
        const int64_t now = (int64_t)time(nullptr);
        timed_work(s_worker, now);
        read_ready(now);
        free_closing(s_worker);
        flush();
    }
    t_sends_quiet = false;
    loop_thread_leave();
}
