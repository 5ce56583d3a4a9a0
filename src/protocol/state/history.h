// Message history: the 500-entry ring of recent messages and the reports
// built from it. Callers hold s_mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/body.h"

struct yyjson_mut_doc;
struct yyjson_mut_val;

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

// The two reports built from the ring (poll_report.cpp, topics_report.cpp):
// library-owned JSON texts, valid until the next call of the same function.
// Caller holds s_mutex.
const char *history_poll_json(int max_messages);
const char *history_topics_json();

// UTF-8 repair for the JSON reports (utf8_fix.cpp). Report texts are cut at
// their first NUL byte first (text_len); what is left may be any bytes.
// Length of the text in s[0..n): up to its first NUL byte, at most n.
size_t text_len(const void *s, size_t n);
// Writes s[0..n) to out with every maximal invalid subpart replaced by U+FFFD
// (EF BF BD), one replacement per subpart as a WHATWG decoder does; returns the
// bytes written. With out null only counts them. out needs at most 3 * n bytes.
size_t utf8_fix(const uint8_t *s, size_t n, char *out);
// A JSON string value for s[0..n): refers to s itself when it is valid UTF-8
// (s must then outlive the document's writing), else holds a repaired copy
// inside doc. Null when memory runs out.
yyjson_mut_val *utf8_json_str(yyjson_mut_doc *doc, const void *s, size_t n);
