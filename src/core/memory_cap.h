// The broker-wide memory cap: a running count of the bytes clients make the
// broker hold (unsent output of every connection; bodies in the history ring,
// the retained store, session queues and waiting lists; subscriptions, topic
// alias tables and paced delivery rings) and the decisions taken when it
// passes the cap. State in s_broker.memory (core.h), under s_mutex; the cap
// itself is an atomic.
//
// Beyond the cap, nothing the broker can give up grows the count:
//   1. a QoS 0 PUBLISH for a connection that already has more than
//      MEMORY_QOS0_ALLOWANCE bytes unsent is not queued (output is a byte
//      stream, so the newest is refused rather than an older one cut out);
//   2. a QoS 1 or 2 PUBLISH for such a connection is not encoded into its
//      output: it waits in the session queue (or, without a session, the
//      connection's waiting list), which gives up its oldest as it grows, and
//      goes out as the output drains;
//   3. a retained store that would add bytes is refused: the message is still
//      delivered, and a topic whose new message is refused loses its old one
//      (never a stale value);
//   4. session queues and waiting lists that grow give up their oldest
//      records, as the per-session limits do, keeping the one just added;
//   5. the history ring lets go of the payloads of its oldest entries larger
//      than HISTORY_KEEP_SMALL (the entries stay, shown with an empty payload).
//      Those payloads are the first thing given up: every other decision
//      leaves them out of the count, so the history takes only the room the
//      others leave under the cap;
//   6. a new subscription beyond a connection's first MEMORY_SUBS_ALLOWANCE
//      is refused (SUBACK 0x97, or 0x80 for MQTT 3.1.1);
//   7. a topic alias that takes a connection's alias table beyond
//      MEMORY_ALIAS_ALLOWANCE closes the connection (DISCONNECT 0x97).
// Paced deliveries (retained messages a SUBSCRIBE matched, a session replay,
// a waiting list) are owed to a reader: they are never refused, only paused
// while the reader's output holds more than the QoS 0 allowance.
// Each refusal is counted; the first of an episode (from passing the cap until
// the count falls below seven eighths of it) sets the last error as a warning,
// and the first of each kind in an episode is named to the event callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/body.h"
#include "core/core.h"
#include "core/journal_hooks.h"

// 0: no cap (the library default). Any value from MEMORY_LIMIT_MIN on.
extern std::atomic<uint64_t> s_memory_limit;
constexpr uint64_t MEMORY_LIMIT_MIN = 1u << 20;
// Unsent bytes a connection may hold before its QoS 0 deliveries are refused
// (and its QoS 1 and 2 deliveries wait) while the broker is beyond the cap: a
// reader that keeps up still gets them.
constexpr size_t MEMORY_QOS0_ALLOWANCE = 65536;
// Subscriptions a connection may always hold, beyond the cap too, so a
// reader can still subscribe when retained messages fill the cap.
constexpr size_t MEMORY_SUBS_ALLOWANCE = 16;
// Topic alias bytes a connection may always hold, beyond the cap too.
constexpr size_t MEMORY_ALIAS_ALLOWANCE = 65536;
// History payloads up to this size are kept beyond the cap: the ring of 500
// holds at most 2 MiB of them, and hosts polling small messages see them all.
constexpr size_t HISTORY_KEEP_SMALL = 4096;

inline bool memcap_enabled() {
    return s_memory_limit.load(std::memory_order_relaxed) != 0;
}
// Output bytes that event loops are writing without s_mutex, or wrote and
// have not yet taken off output_bytes (several worker threads): counted
// before each write, so a peer never sees bytes that still count here.
extern std::atomic<int64_t> s_output_in_write;
// Bytes counted now (journal records waiting for the disk included). Caller holds s_mutex.
inline int64_t memcap_used() {
    return s_broker.memory.output_bytes - s_output_in_write.load(std::memory_order_relaxed) +
           s_broker.memory.held_bytes + s_broker.memory.state_bytes +
           s_broker.memory.history_bytes + s_journal_held_bytes.load(std::memory_order_relaxed);
}
// Unsent output of a connection grew or shrank by delta bytes. Caller holds s_mutex.
inline void memcap_output(int64_t delta) {
    s_broker.memory.output_bytes += delta;
}

// Subscriptions, alias tables and paced rings grew or shrank by delta bytes.
inline void memcap_state(int64_t delta) {
    s_broker.memory.state_bytes += delta;
}
// Bytes counted for a subscription record of `record` bytes with this filter:
// the record and what the topic index may take for its levels (an upper
// bound: levels that filters share are counted for each).
int64_t memcap_subscription_size(const char *filter, size_t record);

// True (and counted) when a QoS 0 PUBLISH of len bytes is refused to a
// connection with `pending` bytes unsent. Caller holds s_mutex.
bool memcap_refuse_qos0(size_t pending, size_t len);
// True (and counted) when a retained store adding `grow` bytes is refused.
bool memcap_refuse_retained(int64_t grow);
// True (and counted) when a QoS 1 or 2 PUBLISH of len bytes for a live
// connection with `pending` bytes unsent is to wait in its queue instead.
bool memcap_hold_back(size_t pending, size_t len);
// The output below which paced work is topped up: `normal`, or the QoS 0
// allowance while the broker is beyond the cap.
size_t memcap_output_mark(size_t normal);
// True (and counted) when a new subscription of `grow` bytes is refused.
bool memcap_refuse_subscription(int64_t grow);
// True (and counted) when a connection holding `held` bytes of topic aliases
// may not add `grow` more.
bool memcap_refuse_alias(size_t held, int64_t grow);
// True while the count, less the history's large payloads, is beyond the cap
// (no decision counted).
bool memcap_over();
// True while the whole count is beyond the cap: the history gives up payloads.
bool memcap_history_over();
// The history ring let go of one entry's payload.
void memcap_count_history_strip();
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

// Told the first refusal of each kind in an episode, with the words naming
// it (the connection events set it: see events.cpp). Caller holds s_mutex.
using memcap_notify_fn = void (*)(const char *what, uint64_t limit, int64_t used);
extern memcap_notify_fn s_memcap_notify;

// The health report's members of the cap, each preceded by a comma; the length
// written. Nothing while no cap is set and none ever acted.
size_t memcap_health_json(char *out, size_t cap);
