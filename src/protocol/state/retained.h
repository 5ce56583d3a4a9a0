// The retained store (retained.cpp): a record per topic, newest first, with
// its index. Under s_mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/core.h"
#include "protocol/state/records.h"

struct msg_body;

// Calls f(const retained_msg &) for every stored record, newest topic first.
// f must not change the store.
template <class F> void retained_each(F &&f) {
    for (const retained_msg *r = s_broker.retained; r; r = r->next)
        f(*r);
}
// Stores a body made from a copy of the payload (see retained_set_body).
void set_retained_message(const char *topic, const uint8_t *payload, size_t len, int qos);
// Stores body (the store takes a reference of its own) under the topic's first
// 255 bytes, or removes the topic's entry when body is null or empty. The
// entry that now holds body, or null (removed, refused or no memory).
retained_msg *retained_set_body(const char *topic, msg_body *body, int qos);
void retained_free_all();
// The entry stored under exactly this topic (its first 255 bytes), or null.
retained_msg *retained_find(const char *topic);
// Puts a filled record at the head of s_broker.retained and into the index. False
// (nothing linked) when its topic is already stored or memory ran out.
bool retained_link_head(retained_msg *r);
// Takes a record out of the list and the index without freeing it.
void retained_unlink(retained_msg *r);
// A reference keeps a record's memory valid after it leaves the store.
void retained_hold(retained_msg *r);
void retained_release(retained_msg *r);

// For a load that applies many retained records in a row (the journal's
// replay): retained_settle_index first, so that the index's growth is
// finished and each topic is found in one table; then the hash a topic of n
// bytes is indexed under, and, a few records ahead of its turn, a hint that
// brings its index slot into the cache (it changes nothing).
void retained_settle_index();
uint64_t retained_topic_hash(const char *topic, size_t n);
void retained_prefetch_slot(uint64_t h);
// retained_set_body for a key of n bytes (NUL-terminated, at most 255) whose
// hash h is known.
retained_msg *retained_set_hashed(const char *key, size_t n, uint64_t h, msg_body *body, int qos);
// The replay's common change, a stored topic taking a new message: the entry's
// body rewritten in place (body_refill_same_topic) when only the entry holds
// it, nothing is journaled and the store does not grow under a memory cap;
// the entry, its QoS and time set. Null, with nothing changed, when the change takes the road of
// retained_set_hashed instead.
retained_msg *retained_refill(const char *key, size_t n, uint64_t h, const uint8_t *payload,
                              size_t len, const uint8_t *props, size_t props_len, int64_t expiry_ms,
                              int qos, time_t updated);
