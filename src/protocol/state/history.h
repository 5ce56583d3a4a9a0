// Message history: the 500-entry ring of recent messages (ring.cpp); the
// reports built from it are reports/. Callers hold s_mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/body.h"
#include "transport/engine.h"

constexpr int LOG_RING_SIZE = 500;

struct log_entry {
    int64_t id;
    char topic[256];
    // The message's body, one reference held by the ring; null if allocation
    // failed (shown empty). Its payload may sit in a receive buffer the ring
    // took over (see ring_block_offer).
    msg_body *body;
    int qos;
    bool retain;
    char client_id[128];
    time_t timestamp;
};

// The ring of the newest messages, guarded by s_mutex: the filled slots are
// head, head+1, ... (modulo LOG_RING_SIZE), count of them, oldest first.
struct history_ring {
    log_entry ring[LOG_RING_SIZE];
    int count = 0;
    int head = 0;
    // Age position (0: oldest) of the next entry the memory cap may strip
    // of its payload; those before it were looked at (ring.cpp).
    int strip_next = 0;
    // Written for every message; on a line of its own, apart from what
    // another thread reads (see CACHE_LINE).
    alignas(64) int64_t id_seq = 1;
};
extern history_ring s_history;

// Records one message in the ring and makes its body (a copy, or around the
// offered receive buffer), which the rest of the message's road shares.
// Returns the body, still held by the ring only (valid while s_mutex stays
// held and no other message is recorded), or null when memory ran out.
// Absent texts are taken as empty. Caller holds s_mutex.
msg_body *history_record(const char *topic, const uint8_t *payload, uint64_t len, int qos,
                         bool retain, const char *client_label);
// Releases the ring's bodies and empties it (ids keep increasing).
void history_clear();
