// Storage settings and setters, the storage clock and warning, paths, and the
// writer thread with its start, stop and flush. File formats live elsewhere.
//
// Invariants:
//  1. s_fs_iomutex is held for every piece of storage file work: one writer
//     cycle, one flush, the final drain at stop. Nothing takes it while
//     holding s_mutex (lock order s_fs_iomutex, s_mutex, s_fs_qmutex).
//  2. s_fs_cfg.dir and s_fs_cfg.persist change only under s_mutex while the
//     broker is stopped and storage is no longer active, so storage file work
//     may read them without a lock; s_fs_cfg.dir is also written under
//     s_fs_qmutex, for the status report that reads it at any time.
//  3. s_fs.active is 1 from a start whose writer thread began until the end
//     of the following stop's file work (cleared under s_fs_iomutex); a flush
//     is refused outside that window, also one that waited for the lock.
//  4. The writer thread is joined before the final drain and snapshot, so
//     the last snapshot of a run always comes after every change of that run.
#include <time.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/core.h"
#include "protocol/state/history.h"
#include "storage/daily_log.h"
#include "storage/journal_store.h"
#include "storage/storage.h"

fs_settings s_fs_cfg;
fs_run_state s_fs;
fs_counters s_fs_stats;
std::mutex s_fs_qmutex;
std::mutex s_fs_iomutex;

// The writer thread. s_fs_thread and s_fs_thread_started are touched only by
// broker start and stop, which never run at the same time (both hold s_mutex
// or run after the worker was joined).
// On the heap so a host that exits with the broker running does not die in its destructor.
static std::thread *s_fs_thread = nullptr;
static bool s_fs_thread_started = false;
static std::atomic<int> s_fs_thread_run{0};
// Lets stop cut the writer's 50 ms sleep short instead of waiting it out.
static std::mutex s_fs_wake_mutex;
static std::condition_variable s_fs_wake;

void fs_mutexes_ready() {
    // The mutexes are statically initialised; the flag tells the broker that
    // a storage entry point has run (broker stop skips storage work until then).
    s_fs.mutexes_init.store(true);
}

int64_t fs_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + s_fs_cfg.clock_offset_s.load() * 1000;
}

void fs_set_warning(const char *fmt, ...) {
    char msg[FS_WARNING_CAP];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        memcpy(s_fs_stats.warning, msg, sizeof msg);
    }
    set_last_error_text(msg);
}

void fs_join(char *buf, size_t size, const char *name) {
    if (size == 0) return;
    size_t n = strlen(s_fs_cfg.dir);
    bool has_sep = n > 0 && (s_fs_cfg.dir[n - 1] == '/' || s_fs_cfg.dir[n - 1] == '\\');
    snprintf(buf, size, "%s%s%s", s_fs_cfg.dir, has_sep ? "" : "/", name);
}

// One writer cycle's file work. Caller holds s_fs_iomutex.
static void fs_writer_cycle() {
    fs_log_drain();
    bridge_persist(false);
    if (s_fs.usable && (s_fs.sweep_pending || fs_now_ms() - s_fs.last_sweep_ms >= FS_SWEEP_GAP_MS))
        fs_retention_sweep();
    bool dirty = fs_state_dirty(state_kind::retained) || fs_state_dirty(state_kind::sessions);
    if (!dirty || !s_fs_cfg.persist || !s_fs.usable) return;
    int64_t last;
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        last = s_fs_stats.last_snapshot_ms;
    }
    // Paced: at most one unforced snapshot per 250 ms, the first one at once.
    if (last == 0 || fs_now_ms() - last >= FS_SNAPSHOT_MIN_GAP_MS) fs_snapshot(0);
}

static void fs_writer() {
    while (s_fs_thread_run) {
        {
            std::unique_lock<std::mutex> lock(s_fs_wake_mutex);
            s_fs_wake.wait_for(lock, std::chrono::milliseconds(FS_WRITER_CYCLE_MS),
                               [] { return s_fs_thread_run.load() == 0; });
        }
        // A stop that woke us does the final drain and snapshot itself.
        if (!s_fs_thread_run) break;
        std::lock_guard<std::mutex> io(s_fs_iomutex);
        fs_writer_cycle();
    }
}

void fs_start_writer() {
    fs_mutexes_ready();
    if (!s_fs.usable) return;
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.last_snapshot_ms = 0;
    }
    s_fs_thread_run = 1;
    try {
        s_fs_thread = new std::thread(fs_writer);
    } catch (...) {
        s_fs_thread_run = 0;
        s_fs.usable = false;
        fs_set_warning("storage disabled: cannot start writer thread (%s)", s_fs_cfg.dir);
        return;
    }
    s_fs_thread_started = true;
    s_fs.active = 1;
    s_fs.log_on = s_fs_cfg.log ? 1 : 0;
    if (s_fs_cfg.persist) fs_journal_start();
}

void fs_stop_writer() {
    if (!s_fs.mutexes_init) return;
    s_fs.log_on = 0;
    if (s_fs_thread_started) {
        {
            std::lock_guard<std::mutex> lock(s_fs_wake_mutex);
            s_fs_thread_run = 0;
        }
        s_fs_wake.notify_all();
        if (s_fs_thread) {
            s_fs_thread->join();
            delete s_fs_thread;
            s_fs_thread = nullptr;
        }
        s_fs_thread_started = false;
    }
    if (s_fs.usable) {
        std::lock_guard<std::mutex> io(s_fs_iomutex);
        fs_log_drain();
        fs_journal_stop_thread(); // what it holds is written and synced
        if (s_fs_cfg.persist && s_fs.usable) fs_snapshot(1);
        bridge_persist(true); // with a journal, the checkpoint above wrote them
        fs_journal_close();
        fs_log_close();
        // Still under the file lock: a flush that was waiting for it sees
        // storage gone and touches no file after this final one.
        s_fs.active = 0;
    }
    fs_dir_unlock(); // after the last state files were written
    fs_q_release_spares();
    s_fs.active = 0;
}

int fs_set_dir(const char *dir) {
    fs_mutexes_ready();
    const char *fail = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!dir) dir = "";
        // s_fs.active: a stop on another thread may still be writing its
        // final files into the old directory.
        if (s_broker_running || s_fs.active) {
            fail = "mqtt_set_storage_dir: stop the broker first";
        } else if (strnlen(dir, FS_DIR_MAX + 1) > FS_DIR_MAX) {
            fail = "mqtt_set_storage_dir: path too long";
        } else {
            if (strcmp(dir, s_fs_cfg.dir) != 0) s_fs.loaded = false;
            // The status report reads the directory under s_fs_qmutex at any time.
            std::lock_guard<std::mutex> q(s_fs_qmutex);
            snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", dir);
        }
    }
    if (fail) {
        set_last_error("%s", fail);
        return -1;
    }
    return 0;
}

int fs_set_persistence(int enabled) {
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!s_broker_running && !s_fs.active) {
            s_fs_cfg.persist = enabled != 0;
            return 0;
        }
    }
    set_last_error("%s", "mqtt_set_persistence_enabled: stop the broker first");
    return -1;
}

int fs_set_log(int enabled) {
    fs_mutexes_ready();
    s_fs_cfg.log = enabled != 0;
    if (s_fs.active) s_fs.log_on = enabled != 0 ? 1 : 0;
    return 0;
}

int fs_set_log_limits(int retention_days, int max_total_mb, int max_file_mb) {
    fs_mutexes_ready();
    if (retention_days >= 0) s_fs_cfg.ret_days = retention_days;
    if (max_total_mb >= 0) s_fs_cfg.max_total_mb = max_total_mb;
    if (max_file_mb >= 0) s_fs_cfg.max_file_mb = max_file_mb;
    s_fs.sweep_pending = 1;
    return 0;
}

int fs_flush() {
    fs_mutexes_ready();
    if (!s_fs.active) {
        set_last_error("%s", "mqtt_storage_flush: storage is not active");
        return -1;
    }
    std::lock_guard<std::mutex> io(s_fs_iomutex);
    // A stop may have finished storage while this call waited for the lock.
    if (!s_fs.active) {
        set_last_error("%s", "mqtt_storage_flush: storage is not active");
        return -1;
    }
    fs_log_drain();
    if (s_fs.usable) fs_retention_sweep();
    if (s_fs.usable && s_fs_cfg.persist) fs_snapshot(1);
    if (s_fs.usable && s_fs_cfg.persist) bridge_persist(true);
    return 0;
}

int fs_set_clock_offset(long long offset_seconds) {
    s_fs_cfg.clock_offset_s = (int64_t)offset_seconds;
    return 0;
}
