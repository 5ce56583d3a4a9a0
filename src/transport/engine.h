// What the connection layer asks of the layers above it. Transport owns the
// sockets, the buffers and the worker loop; it hands each packet, each
// writable connection and each close to the packet engine (protocol/), and
// the worker's timed work and bridge links to the composition of the library
// (api/engine.cpp). Declared here, defined there, so transport never includes
// them. Everything here runs on the worker with s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

struct client;

// ---- The packet engine (protocol/) ----

// What a packet handler did with its packet: incomplete (more bytes are
// needed), ok (handled, or ignored as the rules allow), or close (the
// connection is marked closing; client::close_reason says why, a protocol
// error unless it was set otherwise).
enum class handled : int8_t { close = -1, incomplete = 0, ok = 1 };
// Packet in (framing.cpp): one packet handled with *consumed = its
// total size, incomplete, or close for a protocol error.
handled process_single_mqtt_packet(client *c, const uint8_t *data, size_t len, size_t *consumed);

// A large payload that sits in a receive buffer is not copied into the ring:
// the message's body takes the whole buffer and the ring hands the connection
// a block of at least the same size in exchange (the overwritten entry's
// payload block when the ring held that body alone, or a new one). The worker
// offers the buffer around one packet; the ring takes it at most once, only
// for a payload inside it, and only when the exchange block exists, so the
// connection never ends up without a buffer. The payload stays where it is, so
// the rest of the packet's handling reads it unchanged. Once taken, the worker
// moves the bytes behind the packet to the new buffer and then writes the
// entry's closing NUL right after the payload (`cap` leaves room for it).
struct ring_block_offer {
    unsigned char *block;    // the receive buffer
    size_t cap;              // its allocated size
    bool taken;              // set by the ring
    unsigned char *exchange; // when taken: the connection's new buffer
    size_t exchange_cap;     // ... and its usable size (at least cap)
};
// Payloads from this size on may be taken over; smaller ones are copied.
constexpr uint64_t RING_TAKE_MIN = 65536;
extern ring_block_offer *s_ring_offer; // null unless the worker offers a buffer

// Deadlines (closed.cpp): a record whose CONNECT did not complete in time
// closes with nothing published; a keep-alive that passed ends an MQTT 5
// connection with a DISCONNECT (0x8D) before it closes.
void engine_connect_expired(client *c);
void engine_keepalive_expired(client *c);

// Who a connection is, as its CONNECT said (connection.cpp): for the
// connection events. Empty texts and level 0 before CONNECT.
struct conn_identity {
    const char *client_id;
    size_t client_id_len;
    const char *username;
    size_t username_len;
    unsigned protocol_level;
};
conn_identity engine_identity(const client *c);

// Writable: the paced work of a connection whose output drained (paced.cpp).
// 1 while c has paced work left.
int paced_pending(const client *c);
// Sends paced work until the pending output reaches PACED_LOW_WATER
// (transport.h) or the work runs out: the replay first, then the retained
// deliveries in the order they were added.
void paced_top_up(client *c);

// Closed (closed.cpp): the engine's share of a connection's end. Before the
// socket closes, the engine drops what refers to the record (the identifier
// index, paced work, QoS 2 and alias state); after it closed, the will is
// published as the rules allow and the subscriptions go back to the session.
void engine_release(client *c);
void engine_closed(client *c);

// ---- The worker's cycle (api/engine.cpp) ----

// Timed work after the worker's own per-second walk: the $SYS tick and the
// session expiry sweep when the second changed, delayed wills every cycle.
void engine_timed_work(int64_t now, bool new_second);
// An epoll event on a bridge's link record (a connection of its own).
void engine_bridge_event(client *c, uint32_t events);
// After the input pass: the bridges' timers, attempts and closed links.
void engine_after_read();
// Before the writes of a cycle: the cycle's batch of the daily log.
void engine_before_flush();
