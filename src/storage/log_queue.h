// The storage log queue (log_queue.cpp): what the message road hands to the
// daily log writer. Offer and publish run under s_mutex; the drain side
// (recycle, release) on the writer thread. Lock order: s_mutex, s_fs_qmutex.
#pragma once

#include "protocol/outlets.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct fs_q_item {
    int64_t ts_ms;
    char topic[256];
    char client[128];
    int qos;
    bool retain;
    unsigned char *payload; // exactly payload_len bytes (it is `block`); null when 0
    uint64_t payload_len;
    fs_q_item *next;
    // The buffer the payload is copied into. A spent item handed back by the
    // log drain keeps it for reuse.
    unsigned char *block;
    uint64_t block_cap;
};

// The queue (guarded by s_fs_qmutex), oldest first.
struct fs_log_queue {
    fs_q_item *head = nullptr;
    fs_q_item *tail = nullptr;
    uint64_t items = 0;
    uint64_t bytes = 0; // payload bytes
};
extern fs_log_queue s_fs_q;

// The log queue's counters (s_fs_q.items, s_fs_q.bytes) change under
// s_fs_qmutex, but the hand-off also reads them without it, so that a full
// queue refuses a message before anything is copied; s_fs_stats.log_dropped, the
// messages refused at hand-off, is written by the hand-off alone (under
// s_mutex) and read by the status report. Every access to these three
// outside single-threaded tests goes through this.
inline std::atomic_ref<uint64_t> fs_q_atomic(uint64_t &v) {
    return std::atomic_ref<uint64_t>(v);
}

// Links the worker's batch to the log queue. Caller holds s_mutex.
void log_queue_publish();
// Hands spent log queue items (first..last, n of them, linked) back for the
// next messages, or frees them when enough are kept. Takes s_fs_qmutex.
void fs_q_recycle(fs_q_item *first, fs_q_item *last, uint64_t n);
// Frees one queue item with its payload buffer.
void fs_q_item_free(fs_q_item *it);
// Frees the spent items kept for reuse (broker stop). Takes s_mutex, then s_fs_qmutex.
void fs_q_release_spares();
