// Persistent storage: settings, writer thread, snapshots, state load, daily
// log, retention and status. Lock order: s_fs_iomutex, s_mutex, s_fs_qmutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Called by mqtt_broker_start with s_mutex held (prepare, load saved state).
void fs_prepare_at_start();
// Start step: starts the writer thread when storage is usable. s_mutex held.
void fs_start_writer();
// Stop steps after the worker was joined and s_mutex released: joins the
// writer, drains the log, forces a snapshot, closes the log.
void fs_stop_writer();

// Handed-off flags read by the broker without a lock.
extern std::atomic<int> s_fs_active;
extern std::atomic<int> s_fs_log_on;
extern std::atomic<bool> s_fs_loaded;

// Storage locks (created once, statically) and what the log hand-off needs.
extern std::mutex s_fs_qmutex;   // log queue, storage counters, storage warning
extern std::mutex s_fs_iomutex;  // all storage file work
extern std::atomic<bool> s_fs_mutexes_init;
extern std::atomic<int64_t> s_fs_clock_offset_s;
extern uint64_t s_fs_log_dropped;  // guarded by s_fs_qmutex

// Log queue (defined with the history ring; guarded by s_fs_qmutex).
struct fs_q_item;
extern fs_q_item *s_fs_q_head;
extern fs_q_item *s_fs_q_tail;
extern uint64_t s_fs_q_items;
extern uint64_t s_fs_q_bytes;
