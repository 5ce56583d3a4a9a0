// Helpers for the snapshot and state-load tests: a storage directory prepared
// in place, snapshots on the calling thread, and records put straight into
// the broker state (retained messages, subscriptions).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/body.h"
#include "core/core.h"
#include "cove.h"
#include "protocol/state/records.h"
#include "storage/storage.h"
#include "storage_test_support.h"

namespace ct {

// Makes d the storage directory and runs the start's storage step (load included).
inline void prepare(const TempDir &d) {
    ASSERT_EQ(0, mqtt_set_storage_dir(d.path().c_str()));
    std::lock_guard<std::mutex> lock(s_mutex);
    fs_prepare_at_start();
    ASSERT_TRUE(s_fs.usable);
}

inline void snap(int force) {
    std::lock_guard<std::mutex> io(s_fs_iomutex);
    fs_snapshot(force);
}

// Puts a retained message at the head of the store, as the broker would.
inline void add_retained(const std::string &topic, const std::string &payload, int qos,
                         time_t updated) {
    std::lock_guard<std::mutex> lock(s_mutex);
    retained_msg *r = (retained_msg *)calloc(1, sizeof *r);
    memcpy(r->topic, topic.data(), topic.size() < sizeof r->topic ? topic.size() : 255);
    r->body = body_new(r->topic, (const uint8_t *)payload.data(), payload.size());
    r->qos = qos;
    r->updated = updated;
    r->next = s_broker.retained;
    s_broker.retained = r;
    state_changed(state_kind::retained);
}

// Appends a subscription at the end of a list. Caller holds s_mutex.
inline void add_sub(subscription **list, const char *filter, int qos) {
    subscription **tail = list;
    while (*tail)
        tail = &(*tail)->next;
    subscription *s = (subscription *)calloc(1, sizeof *s);
    snprintf(s->filter, sizeof s->filter, "%s", filter);
    s->qos = qos;
    *tail = s;
}

inline std::string storage_warning() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return s_fs_stats.warning;
}

inline uint64_t write_errors() {
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    return s_fs_stats.write_errors;
}

} // namespace ct
