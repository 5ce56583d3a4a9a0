// C API: the $SYS topics setting.
#include "core/core.h"
#include "cove.h"
#include "reports/reports.h"

extern "C" COVE_API int mqtt_set_sys_interval(int seconds) {
    if (seconds < 0) {
        set_last_error("mqtt_set_sys_interval: seconds must be 0 or more");
        return -1;
    }
    s_sys_interval_s = seconds;
    return 0;
}
