// C API: the storage settings, the flush and the storage status report. The
// storage subsystem (src/storage/) does the work; these are its entry points.
#include "storage/storage.h"
#include "cove.h"
#include "storage/journal_store.h"

extern "C" COVE_API int mqtt_set_storage_dir(const char *dir) {
    return fs_set_dir(dir);
}

extern "C" COVE_API int mqtt_set_persistence_enabled(int enabled) {
    return fs_set_persistence(enabled);
}

extern "C" COVE_API int mqtt_set_log_enabled(int enabled) {
    return fs_set_log(enabled);
}

extern "C" COVE_API int mqtt_set_log_limits(int retention_days, int max_total_mb, int max_file_mb) {
    return fs_set_log_limits(retention_days, max_total_mb, max_file_mb);
}

extern "C" COVE_API int mqtt_storage_flush(void) {
    return fs_flush();
}

extern "C" COVE_API int mqtt_set_durability(int mode) {
    return fs_set_durability(mode);
}

extern "C" COVE_API int mqtt_debug_set_clock_offset(long long offset_seconds) {
    return fs_set_clock_offset(offset_seconds);
}

extern "C" COVE_API const char *mqtt_get_storage_status_json(void) {
    return fs_status_json();
}
