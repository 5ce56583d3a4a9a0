// Message history: the 500-entry ring of recent messages and the hand-off of
// each message to the storage log queue. Callers hold s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int LOG_RING_SIZE = 500;

struct log_entry {
    int64_t id;
    char topic[256];
    unsigned char *payload;  // payload_len bytes plus a NUL; null if allocation failed
    uint64_t payload_len;
    int qos;
    bool retain;
    char client_id[128];
    time_t timestamp;
};

struct fs_q_item {
    int64_t ts_ms;
    char topic[256];
    char client[128];
    int qos;
    bool retain;
    unsigned char *payload;  // exactly payload_len bytes; null when 0
    uint64_t payload_len;
    fs_q_item *next;
};

extern log_entry s_log_ring[LOG_RING_SIZE];
extern int s_log_count;
extern int s_log_head;
extern int64_t s_log_id_seq;

// Records one message in the ring and, when logging is on, queues a copy for the daily log.
void log_message(const char *topic, const uint8_t *payload, uint64_t len, int qos, int retain,
                 const char *client_label);
// Frees the ring's payloads and empties it (ids keep increasing).
void history_clear();
