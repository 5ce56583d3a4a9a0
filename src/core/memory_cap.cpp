// The broker-wide memory cap (memory_cap.h): the counted bytes, the
// decisions beyond the cap, their counters, the once-per-episode warning and
// the naming of each kind of refusal.
#include "core/memory_cap.h"

#include <cstdio>

std::atomic<uint64_t> s_memory_limit{0};
std::atomic<int64_t> s_output_in_write{0};
memcap_notify_fn s_memcap_notify = nullptr;

namespace {

// The kinds of decision, each named once per episode.
enum memcap_kind : uint8_t {
    KIND_QOS0 = 1,
    KIND_RETAINED = 2,
    KIND_QUEUE = 4,
    KIND_HISTORY = 8,
    KIND_DEFERRED = 16,
    KIND_SUBSCRIBE = 32,
    KIND_ALIAS = 64,
};

const char *kind_words(uint8_t kind) {
    switch (kind) {
    case KIND_QOS0:
        return "QoS 0 deliveries to slow readers dropped";
    case KIND_RETAINED:
        return "new retained messages not stored";
    case KIND_QUEUE:
        return "oldest queued messages dropped";
    case KIND_HISTORY:
        return "history payloads let go";
    case KIND_DEFERRED:
        return "QoS 1 and 2 deliveries to slow readers held in their queues";
    case KIND_SUBSCRIBE:
        return "subscriptions refused";
    default:
        return "connections closed for their topic aliases";
    }
}

// Ends an episode once the count is back below seven eighths of the cap, so
// a broker hovering at the cap warns once, not once per message.
void episode_check(uint64_t limit) {
    broker_memory &m = s_broker.memory;
    if (m.acting && (uint64_t)(memcap_used() - m.history_large) <= limit - limit / 8) {
        m.acting = false;
        m.kinds_named = 0;
    }
}

// A decision: the first of an episode warns through the last error, the
// first of its kind in the episode is named.
void acted(uint64_t limit, uint8_t kind) {
    broker_memory &m = s_broker.memory;
    if (!m.acting) {
        m.acting = true;
        m.episodes++;
        set_last_error("memory limit of %llu bytes reached (%lld held): %s; beyond it QoS 0 "
                       "to slow readers, new retained messages, new subscriptions, large "
                       "history payloads and the oldest queued messages are given up",
                       (unsigned long long)limit, (long long)memcap_used(), kind_words(kind));
    }
    if (m.kinds_named & kind) return;
    m.kinds_named |= kind;
    if (s_memcap_notify) s_memcap_notify(kind_words(kind), limit, memcap_used());
}

// True when adding `grow` bytes takes the count beyond the cap. The
// history's large payloads are left out: they give way to everything else.
bool beyond(uint64_t limit, int64_t grow) {
    episode_check(limit);
    const int64_t after = memcap_used() - s_broker.memory.history_large + grow;
    return after > 0 && (uint64_t)after > limit;
}

// A delivery of len bytes for a connection with `pending` bytes unsent while
// the broker is beyond the cap: counted in `counter` and named as `kind`.
bool backlog_decision(size_t pending, size_t len, int64_t &counter, uint8_t kind) {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || pending <= MEMORY_QOS0_ALLOWANCE || !beyond(limit, (int64_t)len))
        return false;
    counter++;
    acted(limit, kind);
    return true;
}

} // namespace

bool memcap_refuse_qos0(size_t pending, size_t len) {
    return backlog_decision(pending, len, s_broker.memory.qos0_dropped, KIND_QOS0);
}

bool memcap_hold_back(size_t pending, size_t len) {
    return backlog_decision(pending, len, s_broker.memory.deferred, KIND_DEFERRED);
}

size_t memcap_output_mark(size_t normal) {
    if (normal > MEMORY_QOS0_ALLOWANCE && memcap_over()) return MEMORY_QOS0_ALLOWANCE;
    return normal;
}

int64_t memcap_subscription_size(const char *filter, size_t record) {
    // Per level: an index node with its map entry, and the level's text
    // twice (the node's key and the map's).
    constexpr int64_t LEVEL_BYTES = 192;
    int64_t n = (int64_t)record;
    for (const char *p = filter; p && *p; p++)
        n += *p == '/' ? LEVEL_BYTES : 2;
    return n + LEVEL_BYTES;
}

bool memcap_refuse_subscription(int64_t grow) {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || grow <= 0 || !beyond(limit, grow)) return false;
    s_broker.memory.subscribe_refused++;
    acted(limit, KIND_SUBSCRIBE);
    return true;
}

bool memcap_refuse_alias(size_t held, int64_t grow) {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || grow <= 0 || held + (size_t)grow <= MEMORY_ALIAS_ALLOWANCE ||
        !beyond(limit, grow))
        return false;
    s_broker.memory.alias_refused++;
    acted(limit, KIND_ALIAS);
    return true;
}

bool memcap_over() {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    return limit != 0 && beyond(limit, 0);
}

bool memcap_history_over() {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    return limit != 0 && memcap_used() > 0 && (uint64_t)memcap_used() > limit;
}

void memcap_count_history_strip() {
    // The history only gives back the room it borrowed: no episode of its
    // own, but named within one.
    broker_memory &m = s_broker.memory;
    m.history_stripped++;
    if (m.acting) acted(s_memory_limit.load(std::memory_order_relaxed), KIND_HISTORY);
}

bool memcap_refuse_retained(int64_t grow) {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || grow <= 0 || !beyond(limit, grow)) return false;
    s_broker.memory.retained_refused++;
    acted(limit, KIND_RETAINED);
    return true;
}

bool memcap_queue_over() {
    return memcap_over();
}

void memcap_count_queue_drop() {
    s_broker.memory.queue_dropped++;
    acted(s_memory_limit.load(std::memory_order_relaxed), KIND_QUEUE);
}

void memcap_body_held(msg_body *b) {
    if (b && b->mem_holders++ == 0) s_broker.memory.held_bytes += memcap_body_size(b);
}

void memcap_body_dropped(msg_body *b) {
    if (b && b->mem_holders > 0 && --b->mem_holders == 0)
        s_broker.memory.held_bytes -= memcap_body_size(b);
}

size_t memcap_health_json(char *out, size_t cap) {
    const broker_memory &m = s_broker.memory;
    // Without a cap (and nothing it ever did) the report stays as it always was.
    if (!memcap_enabled() && m.episodes == 0) return 0;
    int n = snprintf(out, cap,
                     ",\"memory_limit_bytes\":%llu,\"memory_used_bytes\":%lld,"
                     "\"memory_output_bytes\":%lld,\"memory_held_bytes\":%lld,"
                     "\"memory_qos0_dropped\":%lld,\"memory_retained_refused\":%lld,"
                     "\"memory_queue_dropped\":%lld,\"memory_limit_episodes\":%lld,"
                     "\"memory_state_bytes\":%lld,\"memory_history_stripped\":%lld,"
                     "\"memory_deferred\":%lld,\"memory_subscribe_refused\":%lld,"
                     "\"memory_alias_refused\":%lld,\"memory_history_bytes\":%lld",
                     (unsigned long long)s_memory_limit.load(std::memory_order_relaxed),
                     (long long)memcap_used(), (long long)m.output_bytes, (long long)m.held_bytes,
                     (long long)m.qos0_dropped, (long long)m.retained_refused,
                     (long long)m.queue_dropped, (long long)m.episodes, (long long)m.state_bytes,
                     (long long)m.history_stripped, (long long)m.deferred,
                     (long long)m.subscribe_refused, (long long)m.alias_refused,
                     (long long)m.history_bytes);
    if (n < 0) return 0;
    return (size_t)n < cap ? (size_t)n : cap - 1;
}
