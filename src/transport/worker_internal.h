// Worker-private state shared by the loop, the send path and teardown.
// Everything here is guarded by s_mutex except where noted.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "transport/transport.h"

struct client;
struct linger_conn;
struct out_form;

// A delivery waiting in a loop's inbox (send.cpp): the shared packet, the
// identifier and retain bit it gets (flags: OUT_ENTRY_*).
struct out_entry {
    client *c; // null once the record was freed
    out_form *f;
    uint16_t pid;
    uint8_t flags;
};

// Records one wait may report as readable.
constexpr int MAX_EVENTS = 1024;

// The socket of a record its own loop freed (several loops): its last bytes
// are written, then it lingers or is closed, in the loop's write phase
// without s_mutex (linger.cpp). Counted in linger_count() until then.
struct sock_end {
    int sock;
    void *tls;    // the session, null when none or its handshake never completed
    uint8_t *out; // bytes [off, len) are still to be written; owned
    size_t off, len;
    size_t counted;    // of those, what the memory cap counts
    size_t sent;       // written in the write phase
    linger_conn *slot; // reserved when the close may linger; null otherwise
    bool lingers;      // the slot holds the socket now (registered)
};

// One event loop's own state. With one worker thread there is one loop and
// everything here is guarded by s_mutex; with several (loops.cpp) each loop
// has its own epoll instance, wake-up descriptor and lists, guarded by
// s_mutex unless a comment says the loop's own thread alone touches it.
struct worker_state {
    int index = 0;              // its place in s_loops
    int epfd = -1;              // epoll instance of the running loop, -1 when stopped
    int spare_fd = -1;          // held to refuse a connection when descriptors run out
    int client_count = 0;       // loop 0: records in s_broker.clients, of every loop
    int own_clients = 0;        // the records this loop owns
    client *out_list = nullptr; // connections with output not yet attempted this cycle
    client *out_tail = nullptr; // its last entry (first queued, first written)
    // Connections marked closing, each listed once (client::close_listed),
    // freed by the next freeing pass. A slot is null once its record was
    // freed elsewhere (a takeover).
    std::vector<client *> to_close;
    // Records the last wait reported readable, in event order until sorted.
    client *ready[MAX_EVENTS] = {};
    int ready_count = 0;
    int64_t last_second = 0;        // the second of the last per-second work
    std::vector<client *> big_rx;   // receive buffers above 64 KiB (worker.cpp)
    std::vector<client *> out_kept; // drained output buffers kept (send.cpp)
    std::atomic<int> wake_fd{-1};   // eventfd that ends the loop's wait
    std::atomic<bool> wake_armed{false};
    // Wake-ups the loop took from its eventfd since the process started
    // (its own thread writes it; the tests read it).
    std::atomic<uint64_t> wakes_taken{0};
    // Several loops (loops.cpp): records that loop 0 accepted for this loop
    // and that it registers with its epoll instance next (under s_mutex),
    // and the figures of the health report.
    std::vector<client *> adopt;
    int64_t msgs_in = 0, msgs_out = 0; // PUBLISH packets read and handed to its connections
    int busy_permille = 0;             // share of the last second spent outside the wait
    // Output takes of the loop (out_take_batch), read without the lock by
    // loops that handed it output while the memory cap is reached.
    std::atomic<uint64_t> takes{0};
    // Several loops (send.cpp): deliveries handed to this loop's connections
    // in order, under s_mutex; and those its take moved out, which its
    // thread alone copies into the write buffers after the lock is released.
    std::vector<out_entry> inbox;
    std::vector<out_entry> inbox_taken;
    // Several loops (linger.cpp): the sockets of records this loop freed in
    // its locked phase, ended in its write phase. Its own thread alone.
    std::vector<sock_end> ends;
};
// The loops, loop 0 first; with one worker thread only s_loops[0] runs and
// s_worker is it.
constexpr int LOOPS_MAX = 64;
extern worker_state s_loops[LOOPS_MAX];
extern worker_state &s_worker;
// The loop that owns a record.
inline worker_state &loop_of(const client *c);
// The loop of the calling thread, or null on another thread.
worker_state *loop_here();
// True on a thread running a loop (worker.cpp).
extern thread_local bool t_on_worker __attribute__((tls_model("initial-exec")));
// True on the worker thread of a broker with one loop: what it queues is
// written by its own flush at the end of the cycle, so no wake is needed.
extern thread_local bool t_sends_quiet __attribute__((tls_model("initial-exec")));
// Records of every loop (connections_held, the limit).
int clients_total();

// Lists a connection marked closing for the next freeing pass (once; a
// bridge's link is left to its bridge). Any thread, under s_mutex.
void worker_close_later(client *c);
// The timeout rules for one record at time `now` (seconds):
// marks it closing when it has been silent for more than one and a half
// keep-alive periods, or has not completed CONNECT within the connect
// timeout, and counts the guard that acted.
void worker_check_timeouts(client *c, int64_t now);
// Connections holding a receive buffer above 64 KiB, swept once a second
// (worker.cpp): add after growing one, forget when freeing the record.
void big_rx_add(client *c);
void big_rx_forget(client *c);
// Drained output buffers kept for a connection that is being written to
// (send.cpp): a buffer drained again within a sweep stays, one not used since
// the last sweep is given back, so a steady stream allocates no buffer per
// flush and an idle connection holds none after a second or two. Sweep runs
// once a second; forget when freeing the record.
void out_kept_sweep(worker_state &w);
void out_kept_forget(client *c);
// Connection deadlines (timeouts.cpp). Start empties the wheel for a start
// of the worker; add files a new record, remove takes a freed one out;
// refresh files a record again when what it did (a completed CONNECT) moved
// its deadline earlier; tick runs the rules for the deadlines up to `now`
// (seconds) and marks the records that ran out closing.
void timeouts_start(int loop, int64_t now);
void timeouts_add(client *c, int64_t now);
void timeouts_remove(client *c);
void timeouts_refresh(client *c, int64_t now);
void timeouts_tick(int loop, int64_t now);
// Writes every listed connection's pending output once.
void out_list_flush(worker_state &w);

// Graceful closes (linger.cpp). Take moves the socket of a record being freed,
// with its unsent output and TLS session, into a lingering slot; false when
// it cannot linger (the caller closes it at once).
bool linger_take(client *c);
// The lingering slot an epoll tag names, or null.
linger_conn *linger_from_tag(void *tag);
void linger_event(linger_conn *l, uint32_t events);
// Closes the sockets whose bound has passed; cheap when none has.
void linger_expire();
// Closes the oldest lingering socket to make room for a connection; false when none lingers.
bool linger_drop_oldest();
// Closes every lingering socket (broker stop).
void linger_close_all();
// Several loops, in free_client on the record's own loop while the broker
// runs (s_mutex held): the socket, its TLS session and its unsent output move
// to the loop's `ends`, with a lingering slot reserved when the close may
// linger. False where the caller ends the socket itself, as with one loop.
bool linger_end_later(client *c);
// The loop's write phase, without s_mutex: writes the last bytes of each
// listed socket as far as it takes them, then registers it as lingering or
// closes it. True when there is something to settle.
bool linger_ends_write(worker_state &w);
// Right after, s_mutex held: the counters, the memory cap, the slots linked.
void linger_ends_settle(worker_state &w);

inline worker_state &loop_of(const client *c) {
    return s_loops[c->loop];
}

// Several loops (loops.cpp). Wakes the loop that owns c after it was listed
// there: at once from a host thread, after s_mutex is released from a loop
// (loops_wake_pending).
void loop_wake_owner(const client *c);
void loops_wake_pending();
// Inside a broker_lock: the loops in mask are woken once it is released
// (true); elsewhere false, and the caller wakes them itself.
bool loops_wake_later(uint64_t mask);
// Writes the loop's eventfd unless a wake-up is on its way already (its
// armed flag). Any thread; without s_mutex too, also while a stop releases
// the descriptors (worker_release waits for writes under way).
void loop_wake(worker_state &w);

// The phases of a cycle shared by one loop (worker.cpp) and several (loops.cpp).
// Counts a record in (+1) or out (-1) of its loop and of the total.
void clients_count_add(client *c, int delta);
// The record for a socket accepted from l, owned by `loop`, linked into
// s_broker.clients; null when the limit or memory refuse it (the caller
// closes the socket). With several loops the owner registers it (loop_register).
struct listener;
struct sockaddr_storage;
client *accept_setup(listener *l, int fd, const sockaddr_storage &from, int loop);
int loop_register(client *c);
// Out of descriptors: takes one pending connection and closes it (true when one was).
bool refuse_without_descriptor(int lsock);
// The bytes one read may take for c now (0: its receive buffer is full).
size_t read_want(const client *c);
// The peer closed or the read failed.
void read_lost(client *c);
// A PROXY header if one is awaited, one read, and what follows it.
void read_connection(client *c, int64_t now);
// What follows a read of n bytes (n > 0) into dst: dst is the end of the
// receive buffer when direct, else a buffer of the caller's.
void read_apply(client *c, uint8_t *dst, size_t n, bool direct, int64_t now);
// After c's read in a pass over w.ready: a closing record is listed to be
// freed; one whose TLS session still holds decrypted bytes takes the next of
// the front slots (again counts them) and is read again without waiting.
void ready_after_read(worker_state &w, client *c, int &again);
// The per-second and per-cycle timed work of a loop; true in a new second.
bool timed_work(worker_state &w, int64_t now);
void free_closing(worker_state &w);
// The calling thread runs loop w from enter to leave.
void loop_thread_enter(worker_state &w);
void loop_thread_leave();
// The wake-up event of a loop was reported: reads it off and disarms.
bool loop_is_wake_tag(const void *tag);
void loop_wake_taken(worker_state &w);
// Several loops (send.cpp): under s_mutex, take moves each listed
// connection's queue into its write buffer and lists it in batch once;
// write, without the lock, writes the write buffers; settle, under the lock
// right after, counts what was written, closes what failed and lists again
// what has more to send (paced work topped up): true when it listed any. Release gives the
// write buffer back, its unwritten bytes joined in front of the queue.
// Take also moves the loop's inbox out (its deliveries join the write
// buffers when nothing queued waits ahead of them, the queue otherwise), and
// write first copies them in.
void out_take_batch(worker_state &w, std::vector<client *> &batch);
void out_write_batch(worker_state &w, const std::vector<client *> &batch);
// A record being freed: its deliveries still in the inbox join its queue, in order.
void out_inbox_forget(client *c);
// A stop: deliveries to records never freed are dropped.
void out_inbox_clear(worker_state &w);
bool out_settle_batch(std::vector<client *> &batch);
void out_wr_release(client *c);
