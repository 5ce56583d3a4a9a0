// The retained store: one message per topic in s_broker.retained, newest topic first,
// and the hash index that finds a topic's entry without walking the list.
// The only writer while running; the snapshot files are another subsystem's.
//
// Invariants (all under s_mutex):
//  1. Every record in s_broker.retained is in the index under its topic, and the
//     index holds nothing else; the key is a view of the record's own topic.
//  2. s_broker.retained is doubly linked: r->prev is null exactly for the head.
//  3. s_broker.retained_count is the number of records in the list.
//  4. Paced deliveries hold references on records (paced.cpp). A referenced
//     record that leaves the store is unlinked at once, so nothing that walks
//     the store sees it again, gives back its body and is marked removed;
//     its memory stays until the last reference is released.
//  5. Each record holds one reference on its body; the body may be shared
//     with the history ring and session queues, so it is never written to.
#include "protocol/state/retained.h"
#include "core/body.h"
#include "core/core.h"
#include "core/hash_index.h"
#include "core/journal_hooks.h"
#include "core/memory_cap.h"
#include "protocol/state/records.h"
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

hash_index s_retained_index;

uint64_t topic_hash(const char *topic, size_t n) {
    return hash_key(topic, n);
}

// Frees a record already unlinked from s_broker.retained, or leaves its shell to the
// last reference.
void free_record(retained_msg *r) {
    memcap_body_dropped(r->body);
    body_release(r->body);
    r->body = nullptr;
    r->next = r->prev = nullptr;
    if (r->refs > 0)
        r->removed = 1;
    else
        free(r);
}

// The entry under the topic of n bytes with hash h.
retained_msg *find_hashed(const char *topic, size_t n, uint64_t h) {
    return (retained_msg *)hash_find(s_retained_index, h, [&](void *v) {
        const char *t = ((retained_msg *)v)->topic;
        return strncmp(t, topic, n) == 0 && t[n] == 0;
    });
}

// Links a record whose topic is known not to be stored yet.
bool link_new(retained_msg *r, uint64_t h) {
    if (!hash_insert(s_retained_index, h, r)) return false;
    r->prev = nullptr;
    r->next = s_broker.retained;
    if (s_broker.retained) s_broker.retained->prev = r;
    s_broker.retained = r;
    s_broker.retained_count++;
    return true;
}

} // namespace

retained_msg *retained_find(const char *topic) {
    const size_t n = strnlen(topic, TOPIC_CAP - 1);
    return find_hashed(topic, n, topic_hash(topic, n));
}

bool retained_link_head(retained_msg *r) {
    const size_t n = strlen(r->topic);
    const uint64_t h = topic_hash(r->topic, n);
    if (find_hashed(r->topic, n, h) || !link_new(r, h)) return false;
    memcap_body_held(r->body);
    return true;
}

void retained_unlink(retained_msg *r) {
    hash_erase(s_retained_index, topic_hash(r->topic, strlen(r->topic)), r);
    if (r->prev)
        r->prev->next = r->next;
    else
        s_broker.retained = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    s_broker.retained_count--;
}

void retained_settle_index() {
    hash_settle(s_retained_index);
}

uint64_t retained_topic_hash(const char *topic, size_t n) {
    return topic_hash(topic, n);
}

void retained_prefetch_slot(uint64_t h) {
    if (s_retained_index.cap)
        __builtin_prefetch(&s_retained_index.slots[(size_t)h & (s_retained_index.cap - 1)]);
}

void retained_hold(retained_msg *r) {
    r->refs++;
}

void retained_release(retained_msg *r) {
    if (--r->refs == 0 && r->removed) free(r);
}

namespace {

// retained_set_body for the key of n bytes (NUL-terminated) with hash h, once
// the change is reported.
retained_msg *set_hashed(const char *key, size_t n, uint64_t h, msg_body *body, int qos) {
    const bool remove = !body || body->len == 0;
    retained_msg *r = find_hashed(key, n, h);
    if (!remove && memcap_enabled()) {
        // Bytes the store would gain: the new body unless something counted
        // holds it already, less the old one if the record was its last holder.
        int64_t grow = body->mem_holders ? 0 : memcap_body_size(body);
        if (r && r->body != body && r->body && r->body->mem_holders == 1)
            grow -= memcap_body_size(r->body);
        if (memcap_refuse_retained(grow)) {
            // Refused beyond the memory cap: the topic keeps no older message either.
            if (r) {
                retained_unlink(r);
                free_record(r);
            }
            return nullptr;
        }
    }
    if (r) {
        if (remove) {
            retained_unlink(r);
            free_record(r);
            return nullptr;
        }
        body_hold(body);
        memcap_body_held(body);
        memcap_body_dropped(r->body);
        body_release(r->body);
        r->body = body;
        r->qos = qos;
        r->updated = time(nullptr);
        return r;
    }
    if (remove) return nullptr;

    r = (retained_msg *)calloc(1, sizeof *r);
    if (!r) return nullptr;
    memcpy(r->topic, key, n + 1);
    r->body = body_hold(body);
    memcap_body_held(body);
    r->qos = qos;
    r->updated = time(nullptr);
    if (!link_new(r, h)) {
        free_record(r);
        return nullptr;
    }
    return r;
}

} // namespace

// Every call reports a change of the store. A replaced entry keeps its place in the
// list. Caller holds s_mutex.
retained_msg *retained_set_body(const char *topic, msg_body *body, int qos) {
    state_changed(state_kind::retained);
    journal_note_retained(topic, body, qos);
    char key[TOPIC_CAP];
    copy_text(key, sizeof key, topic);
    const size_t n = strlen(key);
    return set_hashed(key, n, topic_hash(key, n), body, qos);
}

retained_msg *retained_set_hashed(const char *key, size_t n, uint64_t h, msg_body *body, int qos) {
    state_changed(state_kind::retained);
    journal_note_retained(key, body, qos);
    return set_hashed(key, n, h, body, qos);
}

retained_msg *retained_refill(const char *key, size_t n, uint64_t h, const uint8_t *payload,
                              size_t len, const uint8_t *props, size_t props_len, int64_t expiry_ms,
                              int qos, time_t updated) {
    // A change that needs the journal's record takes the general road.
    if (!len || s_journal_on) return nullptr;
    retained_msg *r = find_hashed(key, n, h);
    msg_body *b = r ? r->body : nullptr;
    if (!b) return nullptr;
    // So does one that makes the store grow under a cap (which may refuse it):
    // the general road's sum, the new body less the old one it alone held.
    const int64_t grow =
        (int64_t)n + (int64_t)len - (b->mem_holders == 1 ? memcap_body_size(b) : 0);
    if (grow > 0 && memcap_enabled()) return nullptr;
    memcap_body_dropped(b);
    const bool reused = body_refill_same_topic(b, payload, len, props, props_len, expiry_ms);
    memcap_body_held(b);
    if (!reused) return nullptr;
    state_changed(state_kind::retained);
    r->qos = qos;
    r->updated = updated;
    return r;
}

void set_retained_message(const char *topic, const uint8_t *payload, size_t len, int qos) {
    if (len == 0 || !payload) {
        retained_set_body(topic, nullptr, qos);
        return;
    }
    msg_body *b = body_new(topic, payload, len);
    if (b) {
        retained_set_body(topic, b, qos);
        body_release(b);
        return;
    }
    // No memory for the copy: a stored entry keeps its payload; the QoS and
    // time still change.
    state_changed(state_kind::retained);
    char key[TOPIC_CAP];
    copy_text(key, sizeof key, topic);
    if (retained_msg *r = retained_find(key)) {
        r->qos = qos;
        r->updated = time(nullptr);
    }
}

// Frees every entry (reset of a stopped broker). Caller holds s_mutex.
void retained_free_all() {
    retained_msg *r = s_broker.retained;
    s_broker.retained = nullptr;
    s_broker.retained_count = 0;
    hash_clear(s_retained_index);
    while (r) {
        retained_msg *next = r->next;
        free_record(r);
        r = next;
    }
}
