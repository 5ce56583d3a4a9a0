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

// The open file, as the log writer keeps it: the writer, a flush or broker
// stop change it under s_fs_iomutex, and whoever holds s_fs_iomutex may read
// it through fs_log_current(). path and part keep the last file's values
// after it is closed.
struct fs_log_open_file {
    FILE *fp = nullptr;
    char day[FS_LOG_DAY_CAP] = "";
    char name[FS_LOG_NAME_CAP] = "";
    char path[1100] = "";
    int part = 1;
    int64_t bytes = 0;
};
// Caller holds s_fs_iomutex.
const fs_log_open_file &fs_log_current();

// What the status report shows of the log, guarded by s_fs_qmutex: written by
// the log writer and the retention sweep, read by the report at any time.
struct fs_log_counts {
    // Full path of the open file, or empty: a copy of fs_log_current().path,
    // so the report shows a whole path without waiting for s_fs_iomutex.
    char open_path[1100] = "";
    uint64_t written = 0; // records written since load
    // Records lost at write time. Those refused at hand-off are
    // s_fs_stats.log_dropped, which only the hand-off writes; "log_dropped"
    // reports the sum of both.
    uint64_t write_dropped = 0;
    uint64_t files = 0;       // log files left by the last sweep
    uint64_t total_bytes = 0; // their bytes at the last sweep
    uint64_t deleted = 0;     // files deleted by all sweeps since load
};
extern fs_log_counts s_fs_logstat;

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
