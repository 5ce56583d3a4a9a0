// The broker-wide memory cap: a running count of the bytes held for others
// (unsent output of every connection, bodies in the retained store and in
// session queues) and the decisions taken when it passes the cap. State in
// s_broker.memory (core.h), under s_mutex; the cap itself is an atomic.
//
// Beyond the cap, nothing the broker can give up grows the count:
//   1. a QoS 0 PUBLISH for a connection that already has more than
//      MEMORY_QOS0_ALLOWANCE bytes unsent is not queued (output is a byte
//      stream, so the newest is refused rather than an older one cut out);
//   2. a retained store that would add bytes is refused: the message is still
//      delivered, and a topic whose new message is refused loses its old one
//      (never a stale value);
//   3. a session queue that grows gives up its oldest records, as the
//      per-session limits do, keeping the one just added.
// Each refusal is counted; the first of an episode (from passing the cap until
// the count falls below seven eighths of it) sets the last error as a warning.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/body.h"
#include "core/core.h"

// 0: no cap (the library default). Any value from MEMORY_LIMIT_MIN on.
extern std::atomic<uint64_t> s_memory_limit;
constexpr uint64_t MEMORY_LIMIT_MIN = 1u << 20;
// Unsent bytes a connection may hold before its QoS 0 deliveries are refused
// while the broker is beyond the cap: a reader that keeps up still gets them.
constexpr size_t MEMORY_QOS0_ALLOWANCE = 65536;

inline bool memcap_enabled() {
    return s_memory_limit.load(std::memory_order_relaxed) != 0;
}
// Bytes counted now. Caller holds s_mutex.
inline int64_t memcap_used() {
    return s_broker.memory.output_bytes + s_broker.memory.held_bytes;
}
// Unsent output of a connection grew or shrank by delta bytes. Caller holds s_mutex.
inline void memcap_output(int64_t delta) {
    s_broker.memory.output_bytes += delta;
}

// True (and counted) when a QoS 0 PUBLISH of len bytes is refused to a
// connection with `pending` bytes unsent. Caller holds s_mutex.
bool memcap_refuse_qos0(size_t pending, size_t len);
// True (and counted) when a retained store adding `grow` bytes is refused.
bool memcap_refuse_retained(int64_t grow);
// True while a session queue that just grew should drop its oldest record;
// the caller drops it and calls memcap_count_queue_drop.
bool memcap_queue_over();
void memcap_count_queue_drop();

// Bytes counted for a body: its topic and payload.
inline int64_t memcap_body_size(const msg_body *b) {
    return b ? (int64_t)b->topic_len + (int64_t)b->len : 0;
}
// A retained record or queue record takes / gives back b (null allowed):
// its bytes count while at least one holder has it. Caller holds s_mutex.
void memcap_body_held(msg_body *b);
void memcap_body_dropped(msg_body *b);

// The health report's members of the cap, each preceded by a comma; the length
// written. Nothing while no cap is set and none ever acted.
size_t memcap_health_json(char *out, size_t cap);
