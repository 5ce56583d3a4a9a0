// The message poll report: the newest entries of the history ring as one JSON
// array, oldest first. Reads the ring only; it never removes or changes entries.
#include <yyjson.h>

#include "core/body.h"
#include "core/core.h"
#include "core/json_report.h"
#include "core/utf8_fix.h"
#include "protocol/state/history.h"
#include "reports/reports.h"

namespace {

// The text handed out by the previous call; released by the next one only.
char *s_messages_json_buf = nullptr;

bool add_entry(yyjson_mut_doc *doc, yyjson_mut_val *arr, const log_entry &e) {
    yyjson_mut_val *obj = yyjson_mut_arr_add_obj(doc, arr);
    if (!obj) return false;
    const unsigned char *data = e.body ? e.body->data : nullptr;
    size_t plen = data ? text_len(data, e.body->len) : 0;
    yyjson_mut_val *topic = utf8_json_str(doc, e.topic, text_len(e.topic, sizeof e.topic));
    yyjson_mut_val *payload = utf8_json_str(doc, data, plen);
    yyjson_mut_val *cid =
        utf8_json_str(doc, e.client_id, text_len(e.client_id, sizeof e.client_id));
    if (!topic || !payload || !cid) return false;
    return yyjson_mut_obj_add_int(doc, obj, "id", e.id) &&
           yyjson_mut_obj_add_val(doc, obj, "topic", topic) &&
           yyjson_mut_obj_add_val(doc, obj, "payload", payload) &&
           yyjson_mut_obj_add_int(doc, obj, "qos", e.qos) &&
           yyjson_mut_obj_add_bool(doc, obj, "retain", e.retain) &&
           yyjson_mut_obj_add_val(doc, obj, "client_id", cid) &&
           yyjson_mut_obj_add_int(doc, obj, "timestamp", (int64_t)e.timestamp);
}

} // namespace

const char *history_poll_json(int max_messages) {
    // Strings of the ring are referred to; the frame writes the text before unlocking.
    return json_array_report(&s_messages_json_buf, [&](yyjson_mut_doc *doc, yyjson_mut_val *arr) {
        int n = s_history.count, skip = 0;
        if (max_messages > 0 && max_messages < n) {
            skip = n - max_messages;
            n = max_messages;
        }
        for (int i = 0; i < n; i++)
            if (!add_entry(doc, arr, s_history.ring[(skip + s_history.head + i) % LOG_RING_SIZE]))
                return false;
        return true;
    });
}
