// The retained store: one message per topic in s_retained, newest topic first.
// The only writer while running; the snapshot files are another subsystem's.
//
// Paced deliveries hold references on records (paced.cpp). A referenced
// record that leaves the store is unlinked at once, so nothing that walks the
// store sees it again, gives back its payload and is marked removed; its
// memory stays until the last reference is released.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "protocol/protocol.h"

namespace {

// Frees a record already unlinked from s_retained, or leaves its shell to the
// last reference.
void retained_drop(retained_msg *r) {
    free(r->payload);
    r->payload = nullptr;
    r->payload_len = 0;
    r->next = nullptr;
    if (r->refs > 0)
        r->removed = 1;
    else
        free(r);
}

} // namespace

void retained_hold(retained_msg *r) {
    r->refs++;
}

void retained_release(retained_msg *r) {
    if (--r->refs == 0 && r->removed) free(r);
}

// Stores a copy of the payload under the topic's first 255 bytes, or removes
// the topic's entry when the payload is empty. Every call marks the store dirty.
// A replaced entry keeps its place in the list. Caller holds s_mutex.
void set_retained_message(const char *topic, const uint8_t *payload, size_t len, int qos) {
    s_fs_dirty_ret = 1;
    char key[TOPIC_CAP];
    copy_text(key, sizeof key, topic);
    const bool remove = len == 0 || !payload;

    for (retained_msg **pp = &s_retained; *pp; pp = &(*pp)->next) {
        retained_msg *r = *pp;
        if (strcmp(r->topic, key) != 0) continue;
        if (remove) {
            *pp = r->next;
            retained_drop(r);
            return;
        }
        // On a failed resize the old payload stays; the QoS and time still change.
        if (unsigned char *nb = (unsigned char *)realloc(r->payload, len + 1)) {
            memcpy(nb, payload, len);
            nb[len] = 0;
            r->payload = nb;
            r->payload_len = len;
        }
        r->qos = qos;
        r->updated = time(nullptr);
        return;
    }
    if (remove) return;

    retained_msg *r = (retained_msg *)calloc(1, sizeof *r);
    if (!r) return;
    r->payload = (unsigned char *)malloc(len + 1);
    if (!r->payload) {
        free(r);
        return;
    }
    memcpy(r->topic, key, sizeof key);
    memcpy(r->payload, payload, len);
    r->payload[len] = 0;
    r->payload_len = len;
    r->qos = qos;
    r->updated = time(nullptr);
    r->next = s_retained;
    s_retained = r;
}

// Frees every entry (reset of a stopped broker). Caller holds s_mutex.
void retained_free_all() {
    retained_msg *r = s_retained;
    s_retained = nullptr;
    while (r) {
        retained_msg *next = r->next;
        retained_drop(r);
        r = next;
    }
}
