// Sending a packet to a connection in its order with what waits for the disk:
// in sync durability, once one of a connection's packets is held for its
// journal record (ack_send, core/journal_hooks.h), every later one waits
// behind it (protocol/handlers/held_acks.cpp); otherwise it is sent at once.
// Every protocol folder that sends to a connection uses these, except for
// CONNACK, PINGRESP and the server's DISCONNECT, which never wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/journal_hooks.h"
#include "transport/transport.h"

inline void conn_send(client *c, const uint8_t *pkt, size_t len) {
    if (!s_journal_sync_acks) [[likely]]
        client_send_packet(c, pkt, len);
    else
        held_send(c, pkt, len, nullptr, 0, false);
}
// The same for a packet in two pieces (a header and a payload in place).
inline void conn_send2(client *c, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen) {
    if (!s_journal_sync_acks) [[likely]]
        client_send_packet2(c, a, alen, b, blen);
    else
        held_send(c, a, alen, b, blen, false);
}
// The same for a delivery paced work owes the reader (client_send_owed).
inline void conn_send_owed(client *c, const uint8_t *pkt, size_t len) {
    if (!s_journal_sync_acks) [[likely]]
        client_send_owed(c, pkt, len);
    else
        held_send(c, pkt, len, nullptr, 0, true);
}
