// The storage status report (behind mqtt_get_storage_status_json): settings, running
// state, open log file, counters and the last warning. Never takes s_mutex.
#include <yyjson.h>

#include <cstdlib>
#include <cstring>

#include "core/utf8.h"
#include "core/utf8_fix.h"
#include "protocol/state/history.h"
#include "storage/daily_log.h"
#include "storage/storage.h"

namespace {

constexpr size_t FS_STATUS_CAP = 4096;
char s_fs_status_buf[FS_STATUS_CAP];

// Adds a text member. A text that is not valid UTF-8 (a directory name in
// another encoding) is shown with each maximal invalid subpart replaced by
// U+FFFD, so the rest of the report stays readable.
bool fs_status_add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                        const char *text) {
    size_t n = strlen(text);
    if (utf8_valid((const uint8_t *)text, n))
        return yyjson_mut_obj_add_strncpy(doc, obj, key, text, n);
    char *fixed = (char *)malloc(3 * n + 1);
    if (!fixed) return false;
    size_t m = utf8_fix((const uint8_t *)text, n, fixed);
    bool ok = yyjson_mut_obj_add_strncpy(doc, obj, key, fixed, m);
    free(fixed);
    return ok;
}

} // namespace

const char *fs_status_json() {
    fs_mutexes_ready();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *obj = doc ? yyjson_mut_obj(doc) : nullptr;
    bool ok = obj != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, obj);
        // One section under the queue lock: the counters, the queue length,
        // the open file's path and the warning form one consistent view.
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        ok = fs_status_add_text(doc, obj, "dir", s_fs_cfg.dir) &&
             yyjson_mut_obj_add_bool(doc, obj, "active", s_fs.active != 0) &&
             yyjson_mut_obj_add_bool(doc, obj, "persistence", s_fs_cfg.persist) &&
             yyjson_mut_obj_add_bool(doc, obj, "log", s_fs_cfg.log) &&
             fs_status_add_text(doc, obj, "log_file", s_fs_logstat.open_path) &&
             yyjson_mut_obj_add_int(doc, obj, "log_written", (int64_t)s_fs_logstat.written) &&
             yyjson_mut_obj_add_int(doc, obj, "log_dropped",
                                    (int64_t)(fs_q_atomic(s_fs_stats.log_dropped).load() +
                                              s_fs_logstat.write_dropped)) &&
             yyjson_mut_obj_add_int(doc, obj, "log_queue",
                                    (int64_t)fs_q_atomic(s_fs_q.items).load()) &&
             yyjson_mut_obj_add_int(doc, obj, "snapshots", (int64_t)s_fs_stats.snapshots) &&
             yyjson_mut_obj_add_int(doc, obj, "last_snapshot_ms", s_fs_stats.last_snapshot_ms) &&
             yyjson_mut_obj_add_int(doc, obj, "write_errors", (int64_t)s_fs_stats.write_errors) &&
             yyjson_mut_obj_add_int(doc, obj, "loaded_retained", s_fs_stats.loaded_retained) &&
             yyjson_mut_obj_add_int(doc, obj, "loaded_sessions", s_fs_stats.loaded_sessions) &&
             yyjson_mut_obj_add_int(doc, obj, "log_files", (int64_t)s_fs_logstat.files) &&
             yyjson_mut_obj_add_int(doc, obj, "log_bytes", (int64_t)s_fs_logstat.total_bytes) &&
             yyjson_mut_obj_add_int(doc, obj, "log_deleted", (int64_t)s_fs_logstat.deleted) &&
             yyjson_mut_obj_add_int(doc, obj, "retention_days", s_fs_cfg.ret_days.load()) &&
             yyjson_mut_obj_add_int(doc, obj, "max_total_mb", s_fs_cfg.max_total_mb.load()) &&
             yyjson_mut_obj_add_int(doc, obj, "max_file_mb", s_fs_cfg.max_file_mb.load()) &&
             fs_status_add_text(doc, obj, "warning", s_fs_stats.warning);
    }
    char *text = ok ? yyjson_mut_write(doc, 0, nullptr) : nullptr;
    if (doc) yyjson_mut_doc_free(doc);
    if (text) {
        // A text beyond the buffer is cut (only possible with a directory, a
        // log path and a warning all near their longest).
        snprintf(s_fs_status_buf, sizeof s_fs_status_buf, "%s", text);
        free(text);
    } else {
        s_fs_status_buf[0] = 0;
    }
    return s_fs_status_buf;
}
