// Several event loops (mqtt_set_worker_threads above 1): each loop is a
// thread with its own epoll instance, wake-up descriptor, output list, list
// of connections to free and wheel of deadlines, and owns the connections
// handed to it. No lock is held across a read, a write, an accept or a TLS
// handshake step.
//
// One cycle of loop w:
//   1. wait (no lock): epoll_wait, then sorts what it reported: readable
//      connections, writable ones, listeners (loop 0 only) and the events
//      of lingering sockets and bridge links (kept for the locked phase).
//   2. read (no lock): loop 0 accepts what its listeners hold; every loop
//      reads each readable connection once (TLS decrypted and handshakes
//      stepped here) into a slab of its own.
//   3. locked (s_mutex, once): hands the accepted sockets out in turn (records linked, the owner
//   told
//      through its adoption inbox), the timed work (the engine's own on loop
//      0), the packets of the batch read in 2, the bridges (loop 0), frees
//      the connections listed as closing, and takes the output of every
//      listed connection into its write buffer (send.cpp).
//   4. write (no lock): registers the sockets adopted, writes the last
//      bytes of the connections it freed and starts their lingering or
//      closes them (linger.cpp), writes the taken output, wakes the loops
//      it queued output for; then a short hold of
//      s_mutex settles what was written (the memory cap, the backlog and
//      the byte counters drop as soon as the bytes are out) and lists again
//      what has more to send.
// A delivery of the fan-out goes to its connection's loop inbox under
// s_mutex (send.cpp); the owner takes the inbox with its output list in its
// locked phase and copies the deliveries into the write buffers at the start
// of its write phase, without the lock; other output is appended under
// s_mutex and lists the connection on that loop's output list. The owner is
// woken once per batch (armed flag), and only the owner writes, reads or
// frees its connections. A record another loop ends (a takeover) loses its MQTT half
// at once (teardown.cpp) and is freed by its owner, so a record is never
// freed while its owner holds it in a batch outside the lock.
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/memory_cap.h"
#include "transport/engine.h"
#include "transport/events.h"
#include "transport/listeners.h"
#include "transport/tls.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

namespace {

// Readable connections read per cycle (the rest stay listed for the next);
// each read takes at most READ_CHUNK bytes of the loop's slab.
constexpr int READ_BATCH = 64;
// Connections taken off one listener per cycle.
constexpr int ACCEPT_BATCH = 64;

enum read_state : uint8_t { RD_NONE, RD_DATA, RD_LOST, RD_FULL, RD_LOCKED };

struct read_result {
    uint8_t state;
    uint32_t n;
};

struct accepted {
    listener *l;
    int fd;
    sockaddr_storage from;
};

struct deferred_event {
    void *tag;
    uint32_t events;
};

// What a loop's thread keeps to itself between the phases of a cycle.
struct loop_own {
    std::vector<client *> writes; // taken output: written, then settled
    bool again = false;           // output listed again by the settle: no wait
    // Near the memory cap (as of the last locked phase), or after handing
    // a connection of another loop output beyond a share of its backlog
    // (t_handed_deep), a loop reads no new input until every loop it handed
    // output to has taken it, so a publisher cannot outrun its readers'
    // loops: the pace of one loop.
    bool beyond = false;
    uint64_t handed = 0;            // loops handed output in the last cycle
    uint64_t handed_at[LOOPS_MAX];  // their take counts then
    std::vector<client *> writable; // reported writable this cycle
    std::vector<client *> adopted;  // to register with the loop's epoll instance
    std::vector<deferred_event> deferred;
    std::vector<accepted> accepts;
    std::vector<int> refused; // accepted sockets beyond the limit, closed after the lock
    int refused_spare = 0;    // refused for want of a descriptor, counted under the lock
    std::vector<std::pair<client *, std::string>> tls_failed;
    read_result results[READ_BATCH];
    uint8_t *slab = nullptr;
    int batch = 0;             // ready slots read this cycle
    uint64_t busy_ns = 0;      // outside the wait since the last second's figure
    uint64_t second_start = 0; // when that second began (steady clock, ns)
};

// Loops 1..n-1 (loop 0 runs on s_broker_thread). Heap objects, as that one:
// a host that calls exit() with the broker running must not die in a
// std::thread destructor.
std::vector<std::thread *> s_threads;
unsigned s_next_loop = 0; // the loop the next accepted connection goes to

// Loops to wake once the lock is released: on a loop, after its locked
// phase (write_phase); on another thread, when its broker_lock ends.
thread_local uint64_t t_wake_mask = 0;
thread_local bool t_wake_held = false; // a broker_lock is held on this thread
// This cycle queued output for a connection of another loop whose backlog
// passed HANDED_DEEP_SHARE of its limit. Until that loop takes it, this one
// reads nothing new (as near the memory cap): a loop with a busy publisher
// cannot outrun a reader whose loop is slow to get the lock or the CPU and
// push it past its backlog, which one loop, reading and writing in turn,
// never does to a reader that keeps up.
thread_local bool t_handed_deep = false;
constexpr size_t HANDED_DEEP_SHARE = 4; // a quarter

uint64_t steady_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Phase 1, without the lock.
void sort_events(worker_state &w, loop_own &own, const epoll_event *events, int n,
                 listener **listeners, int *listener_count) {
    for (int i = 0; i < n; i++) {
        void *tag = events[i].data.ptr;
        if (loop_is_wake_tag(tag)) {
            loop_wake_taken(w);
        } else if (listener *l = listener_from_tag(tag)) {
            if (*listener_count < LISTENERS_MAX) listeners[(*listener_count)++] = l;
        } else if (linger_from_tag(tag) || ((client *)tag)->bridge) {
            // Lingering sockets and bridge links are handled under the lock.
            own.deferred.push_back({tag, events[i].events});
        } else {
            client *c = (client *)tag;
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c->readable) {
                c->readable = 1;
                w.ready[w.ready_count++] = c;
            }
            if (events[i].events & EPOLLOUT) own.writable.push_back(c);
        }
    }
}

// Phase 2, without the lock: loop 0's accepts. Listeners change only while
// the broker is stopped, and a stop closes them after the loops ended.
void accept_all(loop_own &own, listener *const *listeners, int count) {
    for (int i = 0; i < count; i++) {
        listener *l = listeners[i];
        for (int k = 0; k < ACCEPT_BATCH && l->sock >= 0; k++) {
            accepted a{l, -1, {}};
            socklen_t len = sizeof a.from;
            a.fd = accept4(l->sock, (sockaddr *)&a.from, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (a.fd < 0) {
                if ((errno == EMFILE || errno == ENFILE) && refuse_without_descriptor(l->sock))
                    own.refused_spare++;
                break;
            }
            own.accepts.push_back(a);
        }
    }
}

// Within an eighth of the memory cap (where an episode of the cap ends) or
// beyond it: loops keep the pace of their readers' loops.
bool near_cap() {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    const int64_t used = memcap_used();
    return limit && used > 0 && (uint64_t)used > limit - limit / 8;
}

// True while output this loop handed to others waits for them to take it.
bool handed_untaken(loop_own &own) {
    while (own.handed) {
        const int i = __builtin_ctzll(own.handed);
        if (s_loops[i].takes.load(std::memory_order_acquire) == own.handed_at[i]) return true;
        own.handed &= own.handed - 1;
    }
    return false;
}

// Phase 2, without the lock: one read per readable connection into the slab.
void read_all(worker_state &w, loop_own &own) {
    own.batch = w.ready_count < READ_BATCH ? w.ready_count : READ_BATCH;
    if (own.beyond && handed_untaken(own)) own.batch = 0; // read next cycle
    tls_failure tf{};
    for (int i = 0; i < own.batch; i++) {
        client *c = w.ready[i];
        read_result &r = own.results[i];
        r = {RD_NONE, 0};
        if (!c || c->sock < 0) continue;
        if (c->proxy_wait) { // its header is read under the lock (proxy_header.cpp)
            r.state = RD_LOCKED;
            continue;
        }
        const size_t want = read_want(c);
        if (want == 0) {
            r.state = RD_FULL;
            continue;
        }
        tf.failed = false;
        tls_defer_failures(&tf);
        uint8_t *dst = own.slab + (size_t)i * READ_CHUNK;
        ssize_t n = c->tls ? tls_recv(c, dst, want) : recv(c->sock, dst, want, 0);
        tls_defer_failures(nullptr);
        if (tf.failed) own.tls_failed.emplace_back(c, tf.why);
        if (n > 0)
            r = {RD_DATA, (uint32_t)n};
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            r.state = RD_LOST;
    }
}

// Phase 3: the accepted sockets, handed out in turn.
void hand_out(loop_own &own) {
    const int loops = s_loop_count.load(std::memory_order_relaxed);
    s_broker.health.refused_full += own.refused_spare;
    own.refused_spare = 0;
    for (const accepted &a : own.accepts) {
        const int k = (int)(s_next_loop++ % (unsigned)loops);
        client *c = accept_setup(a.l, a.fd, a.from, k);
        if (!c) {
            own.refused.push_back(a.fd);
            continue;
        }
        c->adopt_pending = 1;
        if (k == 0) {
            own.adopted.push_back(c);
        } else {
            s_loops[k].adopt.push_back(c);
            loop_wake_owner(c);
        }
    }
    own.accepts.clear();
}

// Phase 3: what was read in phase 2 goes where it belongs.
void apply_reads(worker_state &w, loop_own &own, int64_t now) {
    for (auto &[c, why] : own.tls_failed)
        if (!c->proto_ended) tls_failure_count(c, why.c_str());
    own.tls_failed.clear();
    int again = 0;
    for (int i = 0; i < own.batch; i++) {
        client *c = w.ready[i];
        if (!c) continue; // freed meanwhile (worker_forget)
        w.ready[i] = nullptr;
        c->readable = 0;
        if (c->sock >= 0 && !c->closing) {
            const read_result &r = own.results[i];
            const uint64_t before = c->msgs_in;
            if (r.state == RD_DATA)
                read_apply(c, own.slab + (size_t)i * READ_CHUNK, r.n, false, now);
            else if (r.state == RD_LOST)
                read_lost(c);
            else if (r.state == RD_FULL)
                c->closing = 1;
            else if (r.state == RD_LOCKED)
                read_connection(c, now);
            w.msgs_in += (int64_t)(c->msgs_in - before);
            timeouts_refresh(c, now);
        }
        ready_after_read(w, c, again);
    }
    // Slots beyond the batch wait for the next cycle, behind those read again.
    for (int i = own.batch; i < w.ready_count; i++)
        if (w.ready[i]) w.ready[again++] = w.ready[i];
    w.ready_count = again;
    own.batch = 0;
}

void locked_phase(worker_state &w, loop_own &own) {
    std::lock_guard<std::mutex> lock(s_mutex);
    const int64_t now = (int64_t)time(nullptr);
    for (client *c : own.writable)
        out_list_add(c);
    own.writable.clear();
    for (const deferred_event &e : own.deferred) {
        if (linger_conn *g = linger_from_tag(e.tag))
            linger_event(g, e.events);
        else
            engine_bridge_event((client *)e.tag, e.events);
    }
    own.deferred.clear();
    if (!own.accepts.empty() || own.refused_spare) hand_out(own);
    if (timed_work(w, now)) {
        const uint64_t t = steady_ns();
        const uint64_t span = t - own.second_start;
        w.busy_permille = span ? (int)(own.busy_ns * 1000 / span) : 0;
        if (w.busy_permille > 1000) w.busy_permille = 1000;
        own.busy_ns = 0;
        own.second_start = t;
    }
    apply_reads(w, own, now);
    if (w.index == 0) engine_after_read();
    free_closing(w);
    engine_before_flush();
    linger_expire();
    out_take_batch(w, own.writes);
    for (client *c : w.adopt)
        own.adopted.push_back(c);
    w.adopt.clear();
    // The loops handed output this cycle, and their take counts before they
    // took it (their takes are under the lock too).
    own.beyond = near_cap() || t_handed_deep;
    t_handed_deep = false;
    own.handed = own.beyond ? t_wake_mask : 0;
    for (uint64_t m = own.handed; m; m &= m - 1) {
        const int i = __builtin_ctzll(m);
        own.handed_at[i] = s_loops[i].takes.load(std::memory_order_relaxed);
    }
}

// Phase 4: registrations and writes, without the lock.
void write_phase(worker_state &w, loop_own &own) {
    loops_wake_pending();
    for (int fd : own.refused)
        close(fd);
    own.refused.clear();
    size_t failed = 0; // records that could not be registered move to the front
    for (size_t i = 0; i < own.adopted.size(); i++) {
        client *c = own.adopted[i];
        c->adopt_pending = 0;
        if (loop_register(c) != 0) own.adopted[failed++] = c;
    }
    if (failed) {
        std::lock_guard<std::mutex> lock(s_mutex);
        for (size_t i = 0; i < failed; i++) {
            own.adopted[i]->closing = 1;
            worker_close_later(own.adopted[i]);
        }
    }
    own.adopted.clear();
    // The sockets of the records freed in the locked phase: their last
    // bytes, then a lingering slot or the close.
    const bool ends = linger_ends_write(w);
    if (own.writes.empty() && !ends) return;
    if (!own.writes.empty()) out_write_batch(w, own.writes);
    std::lock_guard<std::mutex> lock(s_mutex);
    if (ends) linger_ends_settle(w);
    if (!own.writes.empty()) own.again = out_settle_batch(own.writes);
}

void loop_main(worker_state &w) {
    loop_thread_enter(w);
    loop_own own;
    own.slab = (uint8_t *)malloc((size_t)READ_BATCH * READ_CHUNK);
    own.second_start = steady_ns();
    epoll_event *events = (epoll_event *)malloc(sizeof(epoll_event) * MAX_EVENTS);
    while (own.slab && events && s_broker_running) {
        const bool more = w.ready_count > 0 || own.again;
        if (own.beyond && own.handed) sched_yield(); // the readers' loops take it meanwhile
        own.again = false;
        // Readable records not read yet stay listed: the wait reports no
        // more than the list has room for (the rest stay ready in the kernel).
        const int room = MAX_EVENTS - w.ready_count;
        const int n = room > 0 ? epoll_wait(w.epfd, events, room, more ? 0 : WORKER_WAIT_MS) : 0;
        const uint64_t t0 = steady_ns();
        if (!s_broker_running) break;
        if (n < 0 && errno != EINTR) usleep(10 * 1000);
        listener *listeners[LISTENERS_MAX];
        int listener_count = 0;
        if (n > 0) sort_events(w, own, events, n, listeners, &listener_count);
        if (listener_count) accept_all(own, listeners, listener_count);
        read_all(w, own);
        locked_phase(w, own);
        write_phase(w, own);
        own.busy_ns += steady_ns() - t0;
    }
    // Sockets of records freed after this cycle's write phase (none are
    // expected: records are freed in the locked phase).
    const bool ends = linger_ends_write(w);
    {
        // The stop frees the records (what was written is settled already).
        std::lock_guard<std::mutex> lock(s_mutex);
        if (ends) linger_ends_settle(w);
        for (const accepted &a : own.accepts)
            close(a.fd);
        for (client *c : own.adopted)
            c->adopt_pending = 0;
    }
    for (int fd : own.refused)
        close(fd);
    free(events);
    free(own.slab);
    loop_thread_leave();
}

} // namespace

void loop_wake_owner(const client *c) {
    worker_state &owner = loop_of(c);
    worker_state *here = loop_here();
    if (&owner == here) return; // it writes at the end of its cycle anyway
    if (here) {
        t_wake_mask |= 1ull << owner.index;
        if (client_output_pending(c) > out_backlog_max() / HANDED_DEEP_SHARE) t_handed_deep = true;
    } else if (t_wake_held)
        t_wake_mask |= 1ull << owner.index;
    else
        loop_wake(owner);
}

bool loops_wake_later(uint64_t mask) {
    if (!t_wake_held) return false;
    t_wake_mask |= mask;
    return true;
}

void loops_wake_pending() {
    uint64_t mask = t_wake_mask;
    t_wake_mask = 0;
    while (mask) {
        const int i = __builtin_ctzll(mask);
        mask &= mask - 1;
        loop_wake(s_loops[i]);
    }
}

broker_lock::broker_lock() {
    s_mutex.lock();
    t_wake_held = true;
}

// Lowered before the release: a wake asked for after it is written at once.
broker_lock::~broker_lock() {
    t_wake_held = false;
    s_mutex.unlock();
    loops_wake_pending();
}

void loops_worker() {
    loop_main(s_loops[0]);
}

int loops_spawn() {
    const int n = s_loop_count.load();
    s_next_loop = 0;
    try {
        for (int i = 1; i < n; i++)
            s_threads.push_back(new std::thread(loop_main, std::ref(s_loops[i])));
    } catch (...) {
        return -1;
    }
    return 0;
}

void loops_join() {
    for (std::thread *t : s_threads) {
        t->join();
        delete t;
    }
    s_threads.clear();
}

loop_figures loop_figures_of(int i) {
    const worker_state &w = s_loops[i];
    return {w.own_clients, w.msgs_in, w.msgs_out, w.busy_permille};
}
