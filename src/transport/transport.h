// Network transport: the connection record, the worker loop, the outbound
// queue, WebSocket framing and teardown. Callers hold s_mutex unless noted.
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/core.h"

constexpr size_t RX_CAP_MAX = 1052672; // bound of every per-connection input buffer
constexpr size_t RX_INITIAL_CAP = 4096;
constexpr size_t READ_CHUNK = 8192; // one read per readable connection per cycle
// The library's default connection limit (s_max_connections), kept by name.
constexpr int MAX_CLIENT_RECORDS = DEFAULT_MAX_CONNECTIONS;
constexpr int WORKER_WAIT_MS = 50;
// A socket the broker closes lingers at most this long (linger.cpp).
constexpr int LINGER_MS = 2000;
// A connection whose unsent output grows beyond this is a stalled reader and
// is closed (an unclean end: its will is published). 16 maximum-size packets fit.
constexpr size_t OUT_BACKLOG_MAX = 16u * 1024 * 1024;
// Paced deliveries (retained messages for a SUBSCRIBE, a session replay) are
// queued only while less than this is pending, so they never exceed the bound
// themselves and leave most of it to live traffic.
constexpr size_t PACED_LOW_WATER = OUT_BACKLOG_MAX / 8;
// The bounds above follow a raised packet size limit (s_max_packet_size):
// the input buffer holds one largest packet and a read beyond it, the
// backlog as many largest packets as at the default. At the default they
// are the constants themselves.
inline size_t rx_cap_max() {
    const size_t want = (size_t)s_max_packet_size.load(std::memory_order_relaxed) + 4096;
    return want > RX_CAP_MAX ? want : RX_CAP_MAX;
}
inline size_t out_backlog_max() {
    const size_t want = (size_t)s_max_packet_size.load(std::memory_order_relaxed) * 16;
    return want > OUT_BACKLOG_MAX ? want : OUT_BACKLOG_MAX;
}

// Bytes of a connection record that belong to the packet engine: its half of
// the connection (protocol/connection.h, struct mqtt_conn), opaque here. It
// lives in the record itself, so a connection stays one allocation and the
// engine reaches its half at a fixed offset; connection.h checks that the
// engine's record fits and leaves little unused.
constexpr size_t CLIENT_ENGINE_BYTES = 544;

// A connection as the transport keeps it: the socket, the receive and output
// buffers, WebSocket and TLS state, its deadlines and its places on the
// worker's lists. The MQTT state of the connection is the engine's
// (`engine` below), reached through protocol/connection.h only.
struct client {
    int sock;     // -1 once closed
    client *next; // next record in s_broker.clients (next older)
    client *prev; // the record before it (next newer); null for the head
    uint8_t is_ws;
    uint8_t ws_open;
    // Input not yet handled: null while nothing of a packet waits
    // (worker.cpp); rx_cap is 0 then.
    uint8_t *rx_buf;
    uint64_t rx_len;
    uint64_t rx_cap;
    int keepalive_s; // the keep-alive CONNECT asked for (0: none)
    int64_t last_activity;
    int64_t accepted_at; // time() of the accept, for the CONNECT timeout
    // Its place in the wheel of deadlines (timeouts.cpp): the slot's list
    // and the second it was filed for.
    client *tw_next, *tw_prev;
    int64_t tw_due;
    uint8_t tw_filed;
    uint8_t closing;
    uint8_t sock_dead; // the peer closed or the socket failed: nothing is left to say
    uint8_t connected; // CONNECT completed (set by the engine)
    uint8_t *ws_frag_buf;
    uint64_t ws_frag_len;
    uint64_t ws_frag_cap;
    uint8_t ws_fragmented;
    uint8_t ws_deflate;
    uint8_t ws_proto_mqtt;
    uint8_t *ws_msg_buf;
    uint64_t ws_msg_len;
    uint64_t ws_msg_cap;
    uint8_t ws_frag_compressed;
    z_stream *ws_inflate; // owned; allocated for the first compressed message
    uint8_t ws_inflate_ready;

    // Outbound queue: bytes [out_off, out_len) of out_buf are still to be
    // written, in order. Owned by the record; guarded by s_mutex.
    uint8_t *out_buf;
    size_t out_off;
    size_t out_len;
    size_t out_cap;
    uint32_t out_hint;    // size to start the next buffer at (send.cpp)
    uint8_t out_listed;   // on the worker's pending-write list
    uint8_t out_watch;    // EPOLLOUT is registered for the socket
    uint8_t readable;     // the last wait reported input (worker only)
    uint8_t close_listed; // on the worker's list of connections to free (worker.cpp)
    client *out_next;     // link of the pending-write list
    uint64_t seq;         // accept order: s_broker.clients is always sorted by it, newest first
    uint8_t pooled;       // the record came from the connection pool (conn_pool.cpp)
    uint8_t rx_pooled;    // rx_buf is a pool block of RX_INITIAL_CAP bytes
    uint32_t big_rx_slot; // place (plus one) among large receive buffers (worker.cpp); 0: none
    uint32_t
        out_kept_slot;     // place (plus one) among drained output buffers kept (send.cpp); 0: none
    uint8_t out_recent;    // output drained since the last sweep of kept buffers (send.cpp)
    uint8_t rcvbuf_raised; // the socket's receive buffer was enlarged for large packets

    // For events, the clients report and the auth hook: the peer's numeric
    // address and port, noted at accept (or from the PROXY header on such a
    // listener), and why the record is closing.
    char peer[48];
    uint16_t peer_port;
    uint8_t close_reason;
    uint8_t listener_index; // its listener in s_listeners (transport/listeners.h)
    uint8_t proxy_wait;     // a PROXY header is still to come (transport/proxy_header.h)
    // Traffic of this connection, for the clients report.
    uint64_t bytes_in, bytes_out, msgs_in, msgs_out;
    // TLS session (tls.cpp) of a connection from a TLS listener; null otherwise.
    void *tls;
    uint8_t tls_ready; // the handshake completed
    // The bridge (bridge/bridge.h) whose link this record is; such a record is
    // never on s_broker.clients and its input goes to the bridge, not the engine.
    struct bridge *bridge;
    // ---- Event loops (worker_internal.h, loops.cpp) ----
    // The loop that owns the record: only that loop's thread reads its
    // socket, writes its output and frees it. With several loops, output
    // queued under s_mutex is taken whole into wr_buf by the owner, which
    // writes it without the lock; wr_buf and its offsets belong to the
    // owner's thread alone; wr_held is what it holds unwritten (part of the
    // backlog), set under s_mutex and lowered by the owner before each write
    // without it (atomic access).
    uint8_t loop;
    uint8_t adopt_pending; // accepted for another loop that has not registered it yet
    uint8_t wr_listed;     // in its loop's batch of writes (owner only)
    uint8_t wr_failed;     // that write found the peer gone (owner only)
    uint8_t proto_ended; // another loop ended its MQTT half (a takeover): the owner frees the rest
    uint8_t *wr_buf;
    size_t wr_off, wr_len, wr_cap;
    size_t wr_sent; // written since the last settle (owner only)
    size_t wr_held;
    // Deliveries handed to the owner's inbox and not yet taken (send.cpp):
    // how many and their bytes (part of the backlog), under s_mutex. While
    // any wait, the rest of the connection's output joins them, in order.
    uint32_t inbox_n;
    size_t inbox_bytes;

    // The engine's half (see CLIENT_ENGINE_BYTES): zero-filled with the record.
    alignas(8) unsigned char engine[CLIENT_ENGINE_BYTES];
};

// What c's owner holds unwritten in its write buffer (several loops).
inline std::atomic_ref<size_t> client_wr_held(const client *c) {
    return std::atomic_ref<size_t>(const_cast<size_t &>(c->wr_held));
}

// Output queued for c and not yet written: its queue, and with several loops
// what waits in its owner's inbox and what its owner took and has not yet written.
inline size_t client_output_pending(const client *c) {
    return c->out_len - c->out_off + c->inbox_bytes +
           client_wr_held(c).load(std::memory_order_relaxed);
}

// PUBLISH packets handed to connections since the first start (send.cpp), under s_mutex.
extern int64_t s_messages_sent;

// Connection pool (conn_pool.cpp), under s_mutex. Take returns null when the
// pool cannot grow; the caller then uses the heap.
// A zero-filled record with `pooled` set.
client *pool_client_take();
void pool_client_put(client *c);
// A receive buffer of RX_INITIAL_CAP bytes (contents undefined).
uint8_t *pool_rx_take();
void pool_rx_put(uint8_t *buf);
// Unmaps the pool when no block is in use (broker stop).
void pool_release_idle();

// The worker thread body (worker.cpp). Runs until s_broker_running is 0.
void broker_worker();
// Worker threads of the next start (mqtt_set_worker_threads): 1 runs the one
// loop of broker_worker; more run that many event loops (loops.cpp).
constexpr int WORKER_THREADS_MAX = 64;
extern std::atomic<int> s_worker_threads;
// Several loops: loop 0's body (on s_broker_thread), the threads of the
// others (spawn after worker_prepare; -1 when one could not start) and
// their end (after s_broker_running went to 0 and they were woken).
void loops_worker();
// Loops of the running broker (1 while stopped and with one worker thread);
// read without the lock by the loops and the send path.
extern std::atomic<int> s_loop_count;
inline bool multi_loop() {
    return s_loop_count.load(std::memory_order_relaxed) > 1;
}
int loops_spawn();
void loops_join();
// Several loops: the figures of loop i (0 <= i < s_loop_count) for the
// health report, the metrics and $SYS, under s_mutex: connections it owns,
// PUBLISH packets read from them and handed to them since the start, and
// the share of the last second it spent outside its wait, in thousandths.
struct loop_figures {
    int connections;
    int64_t msgs_in, msgs_out;
    int busy_permille;
};
loop_figures loop_figures_of(int i);
// Creates the epoll instances and wake-up descriptors of `loops` loops for
// a start; registers the listeners with loop 0.
int worker_prepare(int loops);
// Releases what worker_prepare made, and frees the records still listed to
// be freed (ended by another loop just before a stop); after the worker was
// joined, under s_mutex.
void worker_release();
// Wakes the worker from its wait (any thread, no lock needed).
void worker_wake();
// A hold of s_mutex by a thread that runs no event loop (the C API's entry
// points). The loops it lists output or a close for during the hold are
// collected and woken once the lock is released, so no eventfd write is made
// under it. A wake asked for by a thread holding the lock any other way is
// written at once, as before, so none is ever lost.
struct broker_lock {
    broker_lock();
    ~broker_lock();
    broker_lock(const broker_lock &) = delete;
    broker_lock &operator=(const broker_lock &) = delete;
};
// True on the worker thread.
bool worker_on_this_thread();
// What the rest of the library may read of the worker's own state (under
// s_mutex): the records in s_broker.clients, and the epoll instance of the
// running worker (-1 when stopped), which a bridge's link joins.
int worker_connection_count();
int worker_epoll_fd();
// Drops a record that is being freed from the worker's readable set and its
// list of connections to free; it is never listed again.
void worker_forget(client *c);
// The worker's list of connections with output to write this cycle.
void out_list_add(client *c);
void out_list_remove(client *c);
// Marks the connection closing and has the worker free it (and publish its
// will) in its next cycle; what was queued for it is written first. Any
// thread, s_mutex held.
void worker_close_soon(client *c);

// Sends one complete MQTT packet; framed for WebSocket connections. Never
// blocks: bytes go to the outbound queue and out as the socket takes them.
void client_send_packet(client *c, const uint8_t *data, size_t len);
// The same for a delivery the reader is owed (paced work): never refused by
// the memory cap, whose pacing holds it back instead.
void client_send_owed(client *c, const uint8_t *data, size_t len);
// Several loops: an encoded packet shared by the deliveries of one message,
// copied into each receiver's output by the receiver's own loop without
// s_mutex (send.cpp). Made under s_mutex from the bytes of a packet whose
// identifier (pid_off: its offset, 0 for none) and retain bit each delivery
// writes; done ends the maker's use, after its last send.
struct out_form;
out_form *out_form_new(const uint8_t *pkt, size_t len, size_t pid_off);
void out_form_done(out_form *f);
// What client_send_packet(c, ...) does with f's bytes, identifier pid and
// retain bit set, handed to c's loop, which copies them in its write phase.
// Not for WebSocket connections.
void client_send_form(client *c, out_form *f, uint16_t pid, int retain);
// The same for a packet given in two pieces (a header and a payload in place).
void client_send_packet2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen);
// Queues raw bytes exactly as given (WebSocket frames, the HTTP answer).
// Marks the connection closing when its backlog would exceed OUT_BACKLOG_MAX.
void client_queue_bytes(client *c, const uint8_t *data, size_t len);
// Two-part form, so a frame header and its payload need no joining copy.
void client_queue_bytes2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen);
// Writes as much pending output as the socket takes now; counts s_broker.bytes_out.
// Returns -1 on a hard socket error (the connection is then marked closing).
int client_flush(client *c);

// Notes the numeric address and port of *ss (IPv4 or IPv6) as the record's
// peer; other families leave it empty (worker.cpp).
struct sockaddr_storage;
void client_note_peer(client *c, const sockaddr_storage *ss);
// Grows rx_buf so it holds `need` bytes (at most rx_cap_max()); false when
// it cannot, the buffer then unchanged (worker.cpp).
bool rx_buf_reserve(client *c, uint64_t need);

// Connection records plus lingering sockets: what counts against
// s_max_connections (worker.cpp).
int connections_held();

// Teardown (teardown.cpp): releases a record, unlinking it from
// s_broker.clients when a caller has not done so already.
void free_client(client *c);
// Unlinks c from s_broker.clients, or only mends the back link of its
// neighbour when a walk of the list unlinked it already (teardown.cpp).
void clients_unlink(client *c);
// Frees rx_buf (to the pool or the heap) and leaves it null.
void rx_buf_release(client *c);
// Sockets of freed records that are still closing gracefully (linger.cpp).
int linger_count();

// WebSocket (ws_handshake.cpp, ws_frames.cpp, ws_send.cpp).
// Runs the upgrade on rx_buf; returns 1 once open (rx_buf then holds what
// followed the request), 0 while waiting, -1 when the connection was marked closing.
int ws_handshake(client *c);
// Ends and frees the connection's inflate stream, if any.
void ws_inflate_end(client *c);
// Takes frames from rx_buf and feeds ws_msg_buf through the packet hand-off.
void ws_read_frames(client *c);
// Frames (and compresses when negotiated) one MQTT packet into the outbound queue.
void ws_send_packet(client *c, const uint8_t *data, size_t len);
const char *ws_header_value(const char *block, size_t block_len, const char *name);

// Hand-off of buffered MQTT bytes to the packet engine (worker.cpp); buf/len
// are the connection's rx_buf or ws_msg_buf and their length.
void packet_handoff(client *c, uint8_t *buf, uint64_t *len);
