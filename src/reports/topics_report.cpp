// The topic listing: every retained message, then every history ring entry
// whose topic has no retained message, as one JSON array. Reads both stores only.
#include <yyjson.h>

#include <string_view>
#include <unordered_set>

#include "core/body.h"
#include "core/core.h"
#include "core/json_report.h"
#include "core/utf8_fix.h"
#include "protocol/state/history.h"
#include "protocol/state/records.h"
#include "reports/reports.h"

namespace {

// The text handed out by the previous call; released by the next one only.
char *s_topics_json_buf = nullptr;

bool add_topic(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *topic_text, bool retained,
               const void *payload, size_t payload_len, int qos, time_t updated) {
    yyjson_mut_val *obj = yyjson_mut_arr_add_obj(doc, arr);
    if (!obj) return false;
    yyjson_mut_val *topic = utf8_json_str(doc, topic_text, text_len(topic_text, TOPIC_CAP));
    yyjson_mut_val *pl = utf8_json_str(doc, payload, payload ? text_len(payload, payload_len) : 0);
    if (!topic || !pl) return false;
    return yyjson_mut_obj_add_val(doc, obj, "topic", topic) &&
           yyjson_mut_obj_add_bool(doc, obj, "retained", retained) &&
           yyjson_mut_obj_add_val(doc, obj, "payload", pl) &&
           yyjson_mut_obj_add_int(doc, obj, "qos", qos) &&
           yyjson_mut_obj_add_int(doc, obj, "last_updated", (int64_t)updated);
}

bool build(yyjson_mut_doc *doc, yyjson_mut_val *arr) {
    // Retained topics, for the whole-text equality test against each ring
    // entry: one hash look-up instead of a walk of the store per entry.
    std::unordered_set<std::string_view> retained_topics;
    for (retained_msg *r = s_broker.retained; r; r = r->next) {
        if (!add_topic(doc, arr, r->topic, true, r->body->data, r->body->len, r->qos, r->updated))
            return false;
        if (s_history.count > 0) retained_topics.insert(std::string_view(r->topic));
    }
    for (int i = 0; i < s_history.count; i++) {
        const log_entry &e = s_history.ring[(s_history.head + i) % LOG_RING_SIZE];
        if (retained_topics.count(std::string_view(e.topic))) continue;
        if (!add_topic(doc, arr, e.topic, false, e.body ? e.body->data : nullptr,
                       e.body ? e.body->len : 0, e.qos, e.timestamp))
            return false;
    }
    return true;
}

} // namespace

const char *history_topics_json() {
    // Strings of the stores are referred to; the frame writes the text before unlocking.
    return json_array_report(&s_topics_json_buf, [](yyjson_mut_doc *doc, yyjson_mut_val *arr) {
        try {
            return build(doc, arr);
        } catch (...) { // the look-up set ran out of memory
            return false;
        }
    });
}
