// Packets that wait for the disk (sync durability): a PUBACK, PUBREC, SUBACK
// or PUBCOMP whose change is journaled, and a PUBLISH whose queue record is,
// leave only once the journal record is synced; and every later packet to
// the same connection waits behind it (acknowledgements, deliveries of any
// QoS, retained messages, PUBRELs), so a connection's packets keep their
// order (MQTT-4.6.0-2 to 4, and a SUBACK before the retained messages it
// brings). Only PINGRESP, CONNACK and the server's DISCONNECT go at once.
// Everything here runs with s_mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/journal_hooks.h"
#include "transport/transport.h"

struct client;

// ack_send (core/journal_hooks.h, defined here) sends or holds one packet.
// held_send: a packet of its own nothing to wait for, given in two pieces
// (b may be null): sent now, or held behind what c already has waiting.
// `owed`: a delivery paced work owes the reader (client_send_owed).
void held_send(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, bool owed);
// A packet to c that keeps its place behind c's held packets.
inline void conn_send(client *c, const uint8_t *pkt, size_t len) {
    if (!s_journal_sync_acks) [[likely]]
        client_send_packet(c, pkt, len);
    else
        held_send(c, pkt, len, nullptr, 0, false);
}
inline void conn_send2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    if (!s_journal_sync_acks) [[likely]]
        client_send_packet2(c, a, alen, b, blen);
    else
        held_send(c, a, alen, b, blen, false);
}
inline void conn_send_owed(client *c, const uint8_t *pkt, size_t len) {
    if (!s_journal_sync_acks) [[likely]]
        client_send_owed(c, pkt, len);
    else
        held_send(c, pkt, len, nullptr, 0, true);
}
// The one release point, called by the worker once per cycle: sends every
// held packet whose records are on disk, oldest first.
void held_acks_release();
// A connection's end: its held packets go unsent.
void held_acks_forget(const client *c);
// Packets waiting for the disk, over all connections.
size_t held_acks_count();
// Bytes of c's packets waiting (paced work counts them as output pending).
size_t held_acks_bytes(const client *c);
