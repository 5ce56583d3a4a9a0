// The retained store: one message per topic in s_retained, newest topic first,
// and the hash index that finds a topic's entry without walking the list.
// The only writer while running; the snapshot files are another subsystem's.
//
// Invariants (all under s_mutex):
//  1. Every record in s_retained is in the index under its topic, and the
//     index holds nothing else; the key is a view of the record's own topic.
//  2. s_retained is doubly linked: r->prev is null exactly for the head.
//  3. s_retained_count is the number of records in the list.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "core/core.h"
#include "protocol/protocol.h"

int s_retained_count = 0;

namespace {

// Allocated on first use and never freed, so a host that exits with the
// broker running finds no destructor racing the worker.
std::unordered_map<std::string_view, retained_msg *> &retained_index() {
    static auto *index = new std::unordered_map<std::string_view, retained_msg *>();
    return *index;
}

void free_record(retained_msg *r) {
    free(r->payload);
    free(r);
}

}  // namespace

retained_msg *retained_find(const char *topic) {
    auto &index = retained_index();
    if (index.empty()) return nullptr;
    auto it = index.find(std::string_view(topic, strnlen(topic, TOPIC_CAP - 1)));
    return it == index.end() ? nullptr : it->second;
}

bool retained_link_head(retained_msg *r) {
    try {
        if (!retained_index().emplace(std::string_view(r->topic), r).second) return false;
    } catch (...) {
        return false;  // no memory for the index entry: the record is not stored
    }
    r->prev = nullptr;
    r->next = s_retained;
    if (s_retained) s_retained->prev = r;
    s_retained = r;
    s_retained_count++;
    return true;
}

void retained_unlink(retained_msg *r) {
    retained_index().erase(std::string_view(r->topic));
    if (r->prev) r->prev->next = r->next;
    else s_retained = r->next;
    if (r->next) r->next->prev = r->prev;
    r->prev = r->next = nullptr;
    s_retained_count--;
}

// Stores a copy of the payload under the topic's first 255 bytes, or removes
// the topic's entry when the payload is empty. Every call marks the store dirty.
// A replaced entry keeps its place in the list. Caller holds s_mutex.
void set_retained_message(const char *topic, const uint8_t *payload, size_t len, int qos) {
    s_fs_dirty_ret = 1;
    char key[TOPIC_CAP];
    copy_text(key, sizeof key, topic);
    const bool remove = len == 0 || !payload;

    if (retained_msg *r = retained_find(key)) {
        if (remove) {
            retained_unlink(r);
            free_record(r);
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
    if (!retained_link_head(r)) free_record(r);
}

// Frees every entry (reset of a stopped broker). Caller holds s_mutex.
void retained_free_all() {
    retained_msg *r = s_retained;
    s_retained = nullptr;
    s_retained_count = 0;
    retained_index().clear();
    while (r) {
        retained_msg *next = r->next;
        free_record(r);
        r = next;
    }
}
