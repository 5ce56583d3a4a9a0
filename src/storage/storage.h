// Persistent storage: settings, writer thread, snapshots, state load, daily
// log, retention and status. Lock order: s_fs_iomutex, s_mutex, s_fs_qmutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include <yyjson.h>

#include "core/core.h"
#include "core/text_fields.h"
#include "storage/journal.h"
#include "storage/log_queue.h"

constexpr size_t FS_DIR_CAP = 1024;  // s_fs_cfg.dir buffer
constexpr size_t FS_DIR_MAX = 959;   // longest accepted storage directory
constexpr size_t FS_PATH_CAP = 1100; // a file path inside the directory
constexpr size_t FS_TMP_PATH_CAP = 1110;
constexpr size_t FS_CORRUPT_PATH_CAP = 1120;
constexpr size_t FS_WARNING_CAP = 512;
constexpr int FS_WRITER_CYCLE_MS = 50;
constexpr int64_t FS_SNAPSHOT_MIN_GAP_MS = 250;
constexpr int64_t FS_SWEEP_GAP_MS = 60000;
// Payload bytes encoded per piece when a state file is streamed: 64 KiB of Base64.
constexpr size_t FS_B64_CHUNK = 49152;

// The storage settings and flush behind the C API (settings.cpp). Each
// returns 0, or -1 with the reason in the last error, as its entry point does.
int fs_set_dir(const char *dir);
int fs_set_persistence(int enabled);
int fs_set_log(int enabled);
int fs_set_log_limits(int retention_days, int max_total_mb, int max_file_mb);
int fs_flush();
int fs_set_clock_offset(long long offset_seconds);
// The storage status report (storage_status.cpp): a library-owned JSON text,
// valid until the next call. Takes the storage locks it needs.
const char *fs_status_json();

// Called by mqtt_broker_start with s_mutex held (prepare, load saved state).
void fs_prepare_at_start();
// Start step: starts the writer thread when storage is usable. s_mutex held.
void fs_start_writer();
// Stop steps after the worker was joined and s_mutex released: joins the
// writer, drains the log, forces a snapshot, closes the log.
void fs_stop_writer();
// The directory lock (dir_lock.cpp), taken by the start's preparation and
// released by the stop (or a failed start). Lock: false (with the storage
// warning set) when another process holds the directory.
bool fs_dir_lock();
void fs_dir_unlock();

// Settings (settings.cpp). s_fs_cfg.dir and s_fs_cfg.persist change only under
// s_mutex while the broker is stopped; the others at any time, without a lock.

struct fs_settings {
    char dir[FS_DIR_CAP] = "";
    std::atomic<bool> persist{true};
    std::atomic<bool> log{false};
    std::atomic<int> ret_days{30};
    std::atomic<int> max_total_mb{1024};
    std::atomic<int> max_file_mb{64};
    std::atomic<int64_t> clock_offset_s{0}; // the debug shift of the storage clock
};
extern fs_settings s_fs_cfg;

// State flags, read without a lock by every storage thread.
struct fs_run_state {
    std::atomic<bool> usable{false};
    std::atomic<int> active{0};
    std::atomic<int> log_on{0};
    std::atomic<bool> loaded{false};
    std::atomic<int> sweep_pending{1};
    std::atomic<int64_t> last_sweep_ms{0};
    std::atomic<bool> mutexes_init{false};
    // A state file that could not be loaded for lack of memory: no snapshot
    // replaces it (the flag stays as it is) until a later start reads it.
    std::atomic<bool> hold_ret{false};
    std::atomic<bool> hold_sess{false};
};
extern fs_run_state s_fs;

// Storage locks (created once, statically) and what the log hand-off needs.
extern std::mutex s_fs_qmutex;  // log queue, storage counters, storage warning
extern std::mutex s_fs_iomutex; // all storage file work

// Counters and the warning, all guarded by s_fs_qmutex. The load counts
// are set by the state load at every start and read by the status report.
struct fs_counters {
    uint64_t log_dropped = 0;
    uint64_t write_errors = 0;
    uint64_t snapshots = 0;
    int64_t last_snapshot_ms = 0;
    char warning[FS_WARNING_CAP] = "";
    int loaded_retained = 0;
    int loaded_sessions = 0;
};
extern fs_counters s_fs_stats;

// Marks the storage mutexes as existing; every storage entry point calls it first.
void fs_mutexes_ready();
// Storage clock: CLOCK_REALTIME in milliseconds plus the debug offset.
int64_t fs_now_ms();
// Formats the warning (cut at 511 bytes), stores it under s_fs_qmutex and
// copies it into the last error. Never call with s_fs_qmutex held.
void fs_set_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Path of name inside s_fs_cfg.dir, cut silently to size bytes including the NUL.
void fs_join(char *buf, size_t size, const char *name);

// Streaming JSON output (json_stream.cpp), byte for byte what the JSON library
// writes with default flags. The first failed write clears ok; every later
// call then writes nothing, so a caller checks ok once at the end.
struct fs_json_out {
    FILE *f;
    char *b64; // base64_encoded_size(FS_B64_CHUNK) bytes for Base64 pieces, owned by the caller
    bool ok;
};
void fs_json_raw(fs_json_out *w, const void *p, size_t n);
// ,"key": (or "key": for the first member); key is an identifier needing no escape.
void fs_json_key(fs_json_out *w, const char *key, bool first);
// A string value; the bytes must be UTF-8 (utf8_valid_text), as the library requires.
void fs_json_str(fs_json_out *w, const unsigned char *p, size_t n);
void fs_json_int(fs_json_out *w, int64_t v);
void fs_json_bool(fs_json_out *w, bool v);
// A string value holding the standard Base64 of the bytes, encoded piece by piece.
void fs_json_b64(fs_json_out *w, const unsigned char *p, size_t n);
// The member name (plain) or name_b64 (Base64), by the rule of fs_add_text.
void fs_json_text(fs_json_out *w, const char *name, const unsigned char *p, size_t n, bool first);

// Changed state not yet saved (snapshot.cpp): state_changed (core/core.h)
// raises a kind's mark, the snapshot lowers it when it captures that state
// and raises it again when the file could not be written. The retained store
// and the sessions have one mark each; a bridge queue's mark is on its bridge.
bool fs_state_dirty(state_kind kind);
void fs_state_clean(state_kind kind);

// Snapshot files (snapshot.cpp). Callers hold s_fs_iomutex, never s_mutex.
int fs_write_atomic(const char *name, const void *data, size_t len);
// The two halves of fs_write_atomic for a file written as a stream: begin
// opens "<name>.tmp" (null on failure); commit flushes, syncs and closes it
// and, when ok and all of that succeeded, renames it over name and syncs the
// directory. 0 when the new file is in place and synced. -1 otherwise: the
// temporary file is removed and the old file untouched, unless only the
// directory sync failed (the new file is then in place, its rename unsure).
FILE *fs_atomic_begin(const char *name);
int fs_atomic_commit(const char *name, FILE *f, bool ok);
void fs_snapshot(int force);
// A checkpoint's capture of the stores (journal_store.cpp): taken with s_mutex
// held (null when memory ran out; a held file's store is left out), written by
// fs_write_capture_temps into each store's "<name>.tmp", flushed and synced,
// not renamed (the compaction renames them). The write releases the capture;
// false when a file could not be written (none are left behind).
struct fs_stores_capture;
fs_stores_capture *fs_capture_stores(bool retained, bool sessions);
void fs_stores_capture_free(fs_stores_capture *c);
bool fs_write_capture_temps(fs_stores_capture *c, std::vector<journal_snapshot_file> *files);

// State load helpers (state_load.cpp), used at start with s_mutex held.
enum fs_read_status { FS_READ_OK, FS_READ_ABSENT, FS_READ_FAILED, FS_READ_NO_MEMORY };
// Reads the whole file into a heap buffer of *len + YYJSON_PADDING_SIZE bytes,
// the text followed by zero bytes, so it can be parsed in place. Null unless
// *status is FS_READ_OK: the file could not be opened (ABSENT), sized or read
// (FAILED), or no buffer of its size could be had (NO_MEMORY).
char *fs_read_whole(const char *name, size_t *len, fs_read_status *status);
void fs_quarantine(const char *name);

// Writes the queue files of bridges whose queue changed (all with force):
// defined by the bridges (bridge/bridge_queue.cpp), called by the storage
// flush and settings. Takes s_mutex itself; the caller holds s_fs_iomutex, never s_mutex.
void bridge_persist(bool force);
