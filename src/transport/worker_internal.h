// Worker-private state shared by the loop, the send path and teardown.
// Everything here is guarded by s_mutex except where noted.
#pragma once

#include <cstdint>
#include <vector>

struct client;
struct linger_conn;

// The worker loop's own state, guarded by s_mutex.
struct worker_state {
    int epfd = -1;              // epoll instance of the running worker, -1 when stopped
    int spare_fd = -1;          // held to refuse a connection when descriptors run out
    int client_count = 0;       // records in s_broker.clients
    client *out_list = nullptr; // connections with output not yet attempted this cycle
    client *out_tail = nullptr; // its last entry (first queued, first written)
    // Connections marked closing, each listed once (client::close_listed),
    // freed by the next freeing pass. A slot is null once its record was
    // freed elsewhere (a takeover).
    std::vector<client *> to_close;
};
extern worker_state s_worker;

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
void out_kept_sweep();
void out_kept_forget(client *c);
// Connection deadlines (timeouts.cpp). Start empties the wheel for a start
// of the worker; add files a new record, remove takes a freed one out;
// refresh files a record again when what it did (a completed CONNECT) moved
// its deadline earlier; tick runs the rules for the deadlines up to `now`
// (seconds) and marks the records that ran out closing.
void timeouts_start(int64_t now);
void timeouts_add(client *c, int64_t now);
void timeouts_remove(client *c);
void timeouts_refresh(client *c, int64_t now);
void timeouts_tick(int64_t now);
// Writes every listed connection's pending output once.
void out_list_flush();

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
