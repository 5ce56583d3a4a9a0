// Shared set-up for the fuzz targets: a connection record on a socketpair, so
// the engine's answers go to a real socket that nobody reads.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "protocol/state/history.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "transport/transport.h"
#include "transport/worker_internal.h"

// A zero-filled record linked into s_broker.clients, as the worker's accept makes it.
// Caller holds s_mutex.
inline client *fuzz_new_client(bool is_ws) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
    close(sv[1]); // answers fail with EPIPE: fine, they are only queued
    client *c = (client *)calloc(1, sizeof(client));
    c->sock = sv[0];
    c->is_ws = is_ws;
    c->rx_buf = (uint8_t *)malloc(RX_INITIAL_CAP);
    c->rx_cap = RX_INITIAL_CAP;
    c->last_activity = 1;
    c->next = s_broker.clients;
    s_broker.clients = c;
    s_worker.client_count++;
    return c;
}

// Appends bytes to the record's receive buffer the way the worker does, in
// reads of at most READ_CHUNK bytes, and routes them. Caller holds s_mutex.
inline void fuzz_feed(client *c, const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size && !c->closing) {
        size_t room = RX_CAP_MAX - c->rx_len;
        if (room == 0) {
            c->closing = 1;
            break;
        }
        size_t n = size - off;
        if (n > READ_CHUNK) n = READ_CHUNK;
        if (n > room) n = room;
        uint64_t need = c->rx_len + n;
        if (need > c->rx_cap) {
            uint64_t cap = need * 2 > RX_CAP_MAX ? RX_CAP_MAX : need * 2;
            c->rx_buf = (uint8_t *)realloc(c->rx_buf, cap);
            c->rx_cap = cap;
        }
        memcpy(c->rx_buf + c->rx_len, data + off, n);
        c->rx_len = need;
        off += n;
        if (!c->is_ws) {
            packet_handoff(c, c->rx_buf, &c->rx_len);
        } else if (!c->ws_open) {
            if (ws_handshake(c) == 1 && c->rx_len > 0 && !c->closing) ws_read_frames(c);
        } else {
            ws_read_frames(c);
        }
    }
}

// A connected MQTT 3.1.1 client "p" subscribed to "#" at QoS 1, so fan-out
// and takeover have somebody to reach. Caller holds s_mutex.
inline client *fuzz_new_subscribed_peer() {
    client *peer = fuzz_new_client(false);
    static const uint8_t connect[] = {0x10, 0x0D, 0x00, 0x04, 'M',  'Q',  'T', 'T',
                                      0x04, 0x02, 0x00, 0x00, 0x00, 0x01, 'p'};
    static const uint8_t subscribe[] = {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, '#', 0x01};
    fuzz_feed(peer, connect, sizeof connect);
    fuzz_feed(peer, subscribe, sizeof subscribe);
    return peer;
}

// Frees every record, as a broker stop does, and then what the input left in
// the broker state (retained messages, sessions, the history ring), so that
// every input starts from the same empty state. Caller holds s_mutex.
inline void fuzz_free_all() {
    while (s_broker.clients) {
        client *c = s_broker.clients;
        s_broker.clients = c->next;
        free_client(c);
    }
    s_worker.client_count = 0;
    s_worker.out_list = nullptr;
    retained_free_all();
    session_destroy_all();
    history_clear();
    s_broker.out_pkt_id = 1;
}
