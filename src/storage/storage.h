// Persistent storage: settings, writer thread, snapshots, state load, daily
// log, retention and status. Lock order: s_fs_iomutex, s_mutex, s_fs_qmutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <yyjson.h>

#include "storage/log_queue.h"

constexpr size_t FS_DIR_CAP = 1024;  // s_fs_dir buffer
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

// Settings (settings.cpp). s_fs_dir and s_fs_cfg_persist change only under
// s_mutex while the broker is stopped; the others at any time, without a lock.
extern char s_fs_dir[FS_DIR_CAP];
extern std::atomic<bool> s_fs_cfg_persist;
extern std::atomic<bool> s_fs_cfg_log;
extern std::atomic<int> s_fs_ret_days;
extern std::atomic<int> s_fs_max_total_mb;
extern std::atomic<int> s_fs_max_file_mb;

// State flags, read without a lock by every storage thread.
extern std::atomic<bool> s_fs_usable;
extern std::atomic<int> s_fs_active;
extern std::atomic<int> s_fs_log_on;
extern std::atomic<bool> s_fs_loaded;
extern std::atomic<int> s_fs_sweep_pending;
extern std::atomic<int64_t> s_fs_last_sweep_ms;

// Storage locks (created once, statically) and what the log hand-off needs.
extern std::mutex s_fs_qmutex;  // log queue, storage counters, storage warning
extern std::mutex s_fs_iomutex; // all storage file work
extern std::atomic<bool> s_fs_mutexes_init;
extern std::atomic<int64_t> s_fs_clock_offset_s;

// Counters and the warning, all guarded by s_fs_qmutex.
extern uint64_t s_fs_log_dropped;
extern uint64_t s_fs_write_errors;
extern uint64_t s_fs_snapshots;
extern int64_t s_fs_last_snapshot_ms;
extern char s_fs_warning[FS_WARNING_CAP];

// Set by the state load (state_load.cpp) at every start, read by the status
// report; written under s_fs_qmutex.
extern int s_fs_loaded_retained;
extern int s_fs_loaded_sessions;


// Marks the storage mutexes as existing; every storage entry point calls it first.
void fs_mutexes_ready();
// Storage clock: CLOCK_REALTIME in milliseconds plus the debug offset.
int64_t fs_now_ms();
// Formats the warning (cut at 511 bytes), stores it under s_fs_qmutex and
// copies it into the last error. Never call with s_fs_qmutex held.
void fs_set_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Path of name inside s_fs_dir, cut silently to size bytes including the NUL.
void fs_join(char *buf, size_t size, const char *name);

// Text fields (text_fields.cpp): byte strings that may be invalid UTF-8.
// Appends name (plain) or name_b64 (Base64) to obj. False when the member
// could not be added (no document, obj not an object, no memory).
bool fs_add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *name,
                 const unsigned char *bytes, size_t len);
// Reads a text field in either form. *to_free receives a heap buffer (the
// result itself) when the bytes were decoded; *len is untouched on failure.
const unsigned char *fs_get_text(yyjson_val *obj, const char *name, unsigned char **to_free,
                                 size_t *len);
// Same for a parsed JSON string value; null unless v is a string. An escaped
// NUL in the string is an invalid character.
unsigned char *fs_b64_decode_val(yyjson_val *v, size_t *len);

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

// Set at start when a state file could not be read for lack of memory: its
// data is fine, so it stays in place and snapshots leave it alone (its dirty
// flag stays as it is) until a later start reads it. Written by the start with
// s_mutex held, read by snapshots.
extern std::atomic<bool> s_fs_hold_ret;
extern std::atomic<bool> s_fs_hold_sess;

// State load helpers (state_load.cpp), used at start with s_mutex held.
enum fs_read_status { FS_READ_OK, FS_READ_ABSENT, FS_READ_FAILED, FS_READ_NO_MEMORY };
// Reads the whole file into a heap buffer of *len + YYJSON_PADDING_SIZE bytes,
// the text followed by zero bytes, so it can be parsed in place. Null unless
// *status is FS_READ_OK: the file could not be opened (ABSENT), sized or read
// (FAILED), or no buffer of its size could be had (NO_MEMORY).
char *fs_read_whole(const char *name, size_t *len, fs_read_status *status);
void fs_quarantine(const char *name);
