// Message bodies: the topic and payload of one message, allocated once where
// the message enters and shared by reference count among everything that
// keeps it (history ring, retained store, session queues and with them the
// in-flight deliveries, snapshot captures). A body never changes after it is
// made, so its holders read it without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Payloads from this size on live in a block of their own instead of inline
// behind the record: such a block can be a receive buffer taken over whole,
// or be handed on when the body goes (the history ring recycles them).
constexpr size_t BODY_BLOCK_MIN = 65536;

struct msg_body {
    // Atomic: references are taken under s_mutex only, but the snapshot writer
    // releases the ones its capture holds on its own thread, without the lock.
    std::atomic<uint32_t> refs;
    uint32_t topic_len; // bytes of topic, at most TOPIC_CAP - 1
    size_t len;         // payload bytes
    const char *topic;  // NUL-terminated, stored behind the record
    // The payload: len bytes, followed by a NUL once the packet that carried
    // it has been handled (a taken-over receive buffer gets its NUL from the
    // worker after the handler returns). Inline behind the topic, or inside block.
    unsigned char *data;
    // The separate allocation holding data, owned by the body; null when inline.
    unsigned char *block;
    // Holders that the memory cap counts (retained records, session queue
    // records): the body's bytes are counted once while this is above 0
    // (core/memory_cap.h). Changed only under s_mutex.
    uint32_t mem_holders;
    // Full mode: the MQTT 5 properties forwarded unchanged to MQTT 5
    // receivers (their wire encoding, props_len bytes stored behind the
    // topic; null when none), and the wall-clock time in milliseconds at
    // which the message expires (0: never).
    const uint8_t *props;
    uint32_t props_len;
    int64_t expiry_ms;
};

// The wall clock in milliseconds, the time base of msg_body::expiry_ms.
int64_t wall_clock_ms();
// The clock for b's expiry checks: read only when b has an expiry to measure
// (0 otherwise), so the message road pays for the clock only for such messages.
inline int64_t body_clock_ms(const msg_body *b) {
    return b && b->expiry_ms ? wall_clock_ms() : 0;
}
// True when b has an expiry that has passed at now_ms.
inline bool body_expired(const msg_body *b, int64_t now_ms) {
    return b && b->expiry_ms && now_ms >= b->expiry_ms;
}
// Whole seconds left of b's expiry at now_ms, rounded up (at least 1 while not expired).
inline uint32_t body_expiry_left_s(const msg_body *b, int64_t now_ms) {
    const int64_t left = b->expiry_ms - now_ms;
    return left <= 0 ? 0 : (uint32_t)((left + 999) / 1000);
}

// Bytes a body counts for in a session queue's byte limit: its payload and
// its forwarded properties, which a peer may make as large as a payload.
inline size_t body_queued_size(const msg_body *b) {
    return b->len + b->props_len;
}

// Bodies alive in the process (made and not yet freed), for tests and checks.
extern std::atomic<int64_t> s_body_live;

// A body with one reference, holding copies of the topic (cut like copy_text
// to TOPIC_CAP - 1 bytes; null reads as empty) and of the payload (null with
// len > 0 reads as zeros). Null when memory ran out.
msg_body *body_new(const char *topic, const uint8_t *payload, size_t len);
// The same with forwarded property bytes and an expiry time (see msg_body).
msg_body *body_new_props(const char *topic, const uint8_t *payload, size_t len,
                         const uint8_t *props, size_t props_len, int64_t expiry_ms);
// A body with one reference around a payload already in place: data[0..len)
// lies inside block, which has a byte behind it for the NUL. The body owns
// block from here on. Null (block left to the caller) when memory ran out.
msg_body *body_wrap(const char *topic, unsigned char *block, unsigned char *data, size_t len);
// Takes one more reference. b may be null.
inline msg_body *body_hold(msg_body *b) {
    if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
    return b;
}
// Gives back one reference; the last one frees the body. b may be null. Safe
// from any thread.
void body_release(msg_body *b);
// Puts a new message into b in place, when the caller holds b's only
// reference, its payload is inline and its allocation holds the new message
// without wasting much: spares the ring a free and a malloc per message.
// False, with b unchanged, otherwise. Caller holds s_mutex.
// topic_len, when given, is text_cut_len(topic, TOPIC_CAP), already measured.
bool body_refill(msg_body *b, const char *topic, const uint8_t *payload, size_t len,
                 size_t topic_len = SIZE_MAX);
// The same for a new message under b's own topic, with its properties and
// expiry (the layout of body_new_props): spares the journal's replay a free
// and a malloc per retained change. False, with b unchanged, when it does not
// fit as body_refill says. Caller holds s_mutex.
bool body_refill_same_topic(msg_body *b, const uint8_t *payload, size_t len, const uint8_t *props,
                            size_t props_len, int64_t expiry_ms);
// Gives back the caller's reference; when it was the only one, hands over the
// body's separate payload block instead of freeing it. Null when the payload
// was inline or others still hold the body. Caller holds s_mutex; it owns
// the block returned.
unsigned char *body_release_block(msg_body *b);
