// The broker-wide memory cap (memory_cap.h): the counted bytes, the
// decisions beyond the cap, their counters and the once-per-episode warning.
#include "core/memory_cap.h"

#include <cstdio>

#include "protocol/events.h"

std::atomic<uint64_t> s_memory_limit{0};

namespace {

// Ends an episode once the count is back below seven eighths of the cap, so
// a broker hovering at the cap warns once, not once per message.
void episode_check(uint64_t limit) {
    broker_memory &m = s_broker.memory;
    if (m.acting && (uint64_t)memcap_used() <= limit - limit / 8) {
        m.acting = false;
        event_memory_cap(false, (unsigned long long)limit, (long long)memcap_used());
    }
}

// A refusal: the first of an episode warns through the last error.
void acted(uint64_t limit) {
    broker_memory &m = s_broker.memory;
    if (m.acting) return;
    m.acting = true;
    m.episodes++;
    set_last_error("memory limit of %llu bytes reached (%lld held): QoS 0 deliveries to slow "
                   "readers, new retained messages and the oldest queued messages are dropped",
                   (unsigned long long)limit, (long long)memcap_used());
    event_memory_cap(true, (unsigned long long)limit, (long long)memcap_used());
}

// True when adding `grow` bytes takes the count beyond the cap.
bool beyond(uint64_t limit, int64_t grow) {
    episode_check(limit);
    const int64_t after = memcap_used() + grow;
    return after > 0 && (uint64_t)after > limit;
}

} // namespace

bool memcap_refuse_qos0(size_t pending, size_t len) {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || pending <= MEMORY_QOS0_ALLOWANCE || !beyond(limit, (int64_t)len))
        return false;
    s_broker.memory.qos0_dropped++;
    acted(limit);
    return true;
}

bool memcap_refuse_retained(int64_t grow) {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    if (limit == 0 || grow <= 0 || !beyond(limit, grow)) return false;
    s_broker.memory.retained_refused++;
    acted(limit);
    return true;
}

bool memcap_queue_over() {
    const uint64_t limit = s_memory_limit.load(std::memory_order_relaxed);
    return limit != 0 && beyond(limit, 0);
}

void memcap_count_queue_drop() {
    s_broker.memory.queue_dropped++;
    acted(s_memory_limit.load(std::memory_order_relaxed));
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
                     "\"memory_queue_dropped\":%lld,\"memory_limit_episodes\":%lld",
                     (unsigned long long)s_memory_limit.load(std::memory_order_relaxed),
                     (long long)memcap_used(), (long long)m.output_bytes, (long long)m.held_bytes,
                     (long long)m.qos0_dropped, (long long)m.retained_refused,
                     (long long)m.queue_dropped, (long long)m.episodes);
    if (n < 0) return 0;
    return (size_t)n < cap ? (size_t)n : cap - 1;
}
