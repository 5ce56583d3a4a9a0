// Message bodies (body.h): making, sharing and freeing the one record that
// holds a message's topic and payload.
#include "core/body.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/core.h"

std::atomic<int64_t> s_body_live{0};

int64_t wall_clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The record with its topic behind it and room for `extra` bytes more; one reference.
msg_body *alloc_record(const char *topic, size_t extra) {
    const size_t tlen = text_cut_len(topic, TOPIC_CAP);
    void *mem = malloc(sizeof(msg_body) + tlen + 1 + extra);
    if (!mem) return nullptr;
    msg_body *b = new (mem) msg_body;
    b->refs.store(1, std::memory_order_relaxed);
    b->topic_len = (uint32_t)tlen;
    b->len = 0;
    char *t = (char *)(b + 1);
    if (tlen) memcpy(t, topic, tlen);
    t[tlen] = 0;
    b->topic = t;
    b->data = nullptr;
    b->block = nullptr;
    b->mem_holders = 0;
    b->props = nullptr;
    b->props_len = 0;
    b->expiry_ms = 0;
    s_body_live.fetch_add(1, std::memory_order_relaxed);
    return b;
}

// The payload's len bytes (zeros for a null payload) and the NUL behind them.
void put_payload(unsigned char *data, const uint8_t *payload, size_t len) {
    if (payload && len)
        memcpy(data, payload, len);
    else if (len)
        memset(data, 0, len);
    data[len] = 0;
}

// Whether b's allocation, held by the caller alone with its payload inline,
// takes `need` bytes without wasting much.
bool reusable(msg_body *b, size_t len, size_t need) {
    if (b->block || len >= BODY_BLOCK_MIN || b->refs.load(std::memory_order_acquire) != 1)
        return false;
    const size_t have = malloc_usable_size(b);
    return have >= need && have <= 4 * need + 256;
}

void free_record(msg_body *b) {
    free(b->block);
    b->~msg_body();
    free(b);
    s_body_live.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace

msg_body *body_new(const char *topic, const uint8_t *payload, size_t len) {
    return body_new_props(topic, payload, len, nullptr, 0, 0);
}

// Layout: record, topic and its NUL, the property bytes, then an inline payload.
msg_body *body_new_props(const char *topic, const uint8_t *payload, size_t len,
                         const uint8_t *props, size_t props_len, int64_t expiry_ms) {
    if (!props) props_len = 0;
    if (props_len > UINT32_MAX) return nullptr;
    const bool inline_payload = len < BODY_BLOCK_MIN;
    msg_body *b = alloc_record(topic, props_len + (inline_payload ? len + 1 : 0));
    if (!b) return nullptr;
    unsigned char *after_topic = (unsigned char *)(b + 1) + b->topic_len + 1;
    if (props_len) {
        memcpy(after_topic, props, props_len);
        b->props = after_topic;
        b->props_len = (uint32_t)props_len;
    }
    b->expiry_ms = expiry_ms;
    unsigned char *data;
    if (inline_payload) {
        data = after_topic + props_len;
    } else if (!(data = (unsigned char *)malloc(len + 1))) {
        free_record(b);
        return nullptr;
    }
    put_payload(data, payload, len);
    b->data = data;
    b->block = inline_payload ? nullptr : data;
    b->len = len;
    return b;
}

msg_body *body_wrap(const char *topic, unsigned char *block, unsigned char *data, size_t len) {
    msg_body *b = alloc_record(topic, 0);
    if (!b) return nullptr;
    b->data = data;
    b->block = block;
    b->len = len;
    return b;
}

bool body_refill(msg_body *b, const char *topic, const uint8_t *payload, size_t len,
                 size_t topic_len) {
    if (b->props_len || b->expiry_ms) return false;
    const size_t tlen = topic_len != SIZE_MAX ? topic_len : text_cut_len(topic, TOPIC_CAP);
    if (!reusable(b, len, sizeof(msg_body) + tlen + 1 + len + 1)) return false;
    char *t = (char *)(b + 1);
    if (tlen) memmove(t, topic, tlen); // the new topic may be the old one's text
    t[tlen] = 0;
    unsigned char *data = (unsigned char *)t + tlen + 1;
    put_payload(data, payload, len);
    b->topic_len = (uint32_t)tlen;
    b->topic = t;
    b->data = data;
    b->len = len;
    return true;
}

bool body_refill_same_topic(msg_body *b, const uint8_t *payload, size_t len, const uint8_t *props,
                            size_t props_len, int64_t expiry_ms) {
    if (!props) props_len = 0;
    if (props_len > UINT32_MAX ||
        !reusable(b, len, sizeof(msg_body) + b->topic_len + 1 + props_len + len + 1))
        return false;
    // The layout of body_new_props: topic and its NUL, properties, payload.
    unsigned char *after_topic = (unsigned char *)(b + 1) + b->topic_len + 1;
    if (props_len) memcpy(after_topic, props, props_len);
    b->props = props_len ? after_topic : nullptr;
    b->props_len = (uint32_t)props_len;
    b->expiry_ms = expiry_ms;
    unsigned char *data = after_topic + props_len;
    put_payload(data, payload, len);
    b->data = data;
    b->len = len;
    return true;
}

void body_release(msg_body *b) {
    // The release orders this holder's reads of the body before the free that
    // another thread's last release makes; the acquire makes the freeing
    // thread see them.
    if (!b) return;
    const uint32_t before = b->refs.fetch_sub(1, std::memory_order_acq_rel);
    COVE_ASSERT(before >= 1); // every release gives back a reference taken
    if (before == 1) free_record(b);
}

unsigned char *body_release_block(msg_body *b) {
    // Other references are taken only under s_mutex, which the caller holds, so
    // a count of one stays one; with more holders the block stays with them.
    if (b->refs.load(std::memory_order_acquire) != 1) {
        body_release(b);
        return nullptr;
    }
    unsigned char *block = b->block;
    b->block = nullptr;
    body_release(b);
    return block;
}
