// The daily message log, its listing and the retention sweep (daily_log.cpp,
// retention.cpp). Everything here runs with s_fs_iomutex held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int FS_LOG_LIST_MAX = 8192;  // entries of one directory listing
constexpr size_t FS_LOG_DAY_CAP = 40;  // "%04d-%02d-%02d" and room to spare
constexpr size_t FS_LOG_NAME_CAP = 64; // file name of a log part
constexpr int64_t FS_MIB = 1048576;

// One daily log file found in the storage directory.
struct fs_log_file {
    char name[48]; // the file name, at most 47 characters
    char day[11];  // its first ten characters
    int part;      // 1 for "<day>.jsonl", else the number in "<day>.<n>.jsonl"
    uint64_t size; // bytes, from stat
};

// Open-file state: the writer, a flush or broker stop change it under
// s_fs_iomutex. s_fs_log_path and s_fs_log_part keep the last file's values
// after it is closed.
extern FILE *s_fs_log_fp;
extern char s_fs_log_day[FS_LOG_DAY_CAP];
extern char s_fs_log_name[FS_LOG_NAME_CAP];
extern char s_fs_log_path[1100];
extern int s_fs_log_part;
extern int64_t s_fs_log_bytes;
// Full path of the open file, or empty: a copy kept under s_fs_qmutex so the
// status report shows a whole path without waiting for s_fs_iomutex.
extern char s_fs_log_open_path[1100];

// Counters guarded by s_fs_qmutex.
extern uint64_t s_fs_log_written; // records written since load
// Records lost at write time. Those refused at hand-off are s_fs_stats.log_dropped,
// which only the hand-off writes; "log_dropped" reports the sum of both.
extern uint64_t s_fs_log_write_dropped;
extern uint64_t s_fs_log_files;       // log files left by the last sweep
extern uint64_t s_fs_log_total_bytes; // their bytes at the last sweep
extern uint64_t s_fs_log_deleted;     // files deleted by all sweeps since load

// Writes every queued message to the daily log; one stream flush at the end.
void fs_log_drain();
// Flushes, syncs and closes the open file, if any, and clears the open-file
// state. A failure is counted and warned about as a failing log write.
void fs_log_close();
// Closes the open file and opens part `part` of `day` for appending, ending a
// cut last line first. True when a file is open afterwards.
bool fs_log_open_part(const char *day, int part);
// Local date "%04d-%02d-%02d" of a storage-clock time in ms ("1970-01-01" if
// the conversion fails) into a buffer of FS_LOG_DAY_CAP bytes.
void fs_local_day(int64_t ts_ms, char *out);
// Fills `out` (FS_LOG_LIST_MAX entries) with the daily log files of s_fs_cfg.dir,
// oldest first, and returns how many there are.
int fs_list_logs(fs_log_file *out);
// Sort order of the listing: by day (bytes), then by part number.
int fs_logfile_cmp(const void *a, const void *b);

// Deletes log files beyond the age and total-size limits, oldest first, never
// the open file, and refreshes the file and byte counts.
void fs_retention_sweep();
