// The retention sweep of the daily logs: age limit by local day, total size
// limit oldest first, and the file and byte counts. Never deletes the open file.
//
// Runs under s_fs_iomutex (writer cycle or flush), so no drain can open or
// switch files meanwhile and the open file's name is stable for the walk.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "storage/daily_log.h"
#include "storage/storage.h"

void fs_retention_sweep() {
    s_fs.sweep_pending = 0;
    s_fs.last_sweep_ms = fs_now_ms();
    if (!s_fs.usable) return;
    fs_log_file *list = (fs_log_file *)malloc(sizeof(fs_log_file) * FS_LOG_LIST_MAX);
    if (!list) return; // the counters keep their old values
    int n = fs_list_logs(list);

    // With N days of retention the files of the last N + 1 local days stay.
    int days = s_fs_cfg.ret_days;
    char cutoff[FS_LOG_DAY_CAP] = "";
    bool by_age = days > 0;
    if (by_age) fs_local_day(fs_now_ms() - (int64_t)days * 86400000, cutoff);
    int64_t total_mb = s_fs_cfg.max_total_mb;
    uint64_t limit = total_mb > 0 ? (uint64_t)total_mb * (uint64_t)FS_MIB : 0;

    uint64_t total = 0;
    for (int i = 0; i < n; i++)
        total += list[i].size;
    uint64_t kept = 0, deleted = 0;
    for (int i = 0; i < n; i++) {
        const fs_log_file &f = list[i];
        if (fs_log_current().fp && strcmp(f.name, fs_log_current().name) == 0) {
            kept++;
            continue;
        }
        bool too_old = by_age && memcmp(f.day, cutoff, 10) < 0;
        bool too_big = limit > 0 && total > limit;
        if (!too_old && !too_big) {
            kept++;
            continue;
        }
        // Counted as deleted whatever unlink says: the next sweep lists afresh.
        char path[1100];
        fs_join(path, sizeof path, f.name);
        unlink(path);
        deleted++;
        total -= f.size;
    }
    free(list);
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    s_fs_logstat.files = kept;
    s_fs_logstat.deleted += deleted;
    s_fs_logstat.total_bytes = total;
}
