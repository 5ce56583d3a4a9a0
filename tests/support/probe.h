// Test helpers for reading what the broker hands out: received PUBLISH packets
// taken apart, and values of the JSON reports. Header-only, public C API only.
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cove.h"
#include "test_support.h"

namespace ct {

struct publish_view {
    bool ok = false;
    uint8_t byte0 = 0;
    int qos = 0;
    bool retain = false;
    bool dup = false;
    std::string topic;
    uint16_t pid = 0;
    std::string payload;
};

// Takes a level-4 PUBLISH apart (level 5 when level is 5: one property-length byte 0 expected).
inline publish_view parse_publish(const bytes &p, int level = 4) {
    publish_view v;
    if (p.size() < 2 || (p[0] & 0xF0) != 0x30) return v;
    size_t i = 1;
    uint32_t len = 0, mul = 1;
    while (i < p.size() && i <= 4) {
        len += (p[i] & 127) * mul;
        mul *= 128;
        if (!(p[i++] & 128)) break;
    }
    if (p.size() != i + len || len < 2) return v;
    v.byte0 = p[0];
    v.qos = (p[0] >> 1) & 3;
    v.retain = p[0] & 1;
    v.dup = p[0] & 8;
    size_t tl = ((size_t)p[i] << 8) | p[i + 1];
    i += 2;
    if (i + tl > p.size()) return v;
    v.topic.assign((const char *)p.data() + i, tl);
    i += tl;
    if (v.qos > 0) {
        if (i + 2 > p.size()) return v;
        v.pid = (uint16_t)((p[i] << 8) | p[i + 1]);
        i += 2;
    }
    if (level == 5) {
        if (i >= p.size() || p[i] != 0) return v;
        i++;
    }
    v.payload.assign((const char *)p.data() + i, p.size() - i);
    v.ok = true;
    return v;
}

inline bytes puback(uint16_t pid) {
    return bytes{0x40, 0x02, (uint8_t)(pid >> 8), (uint8_t)pid};
}

// One integer of the statistics line; -1 when the key is missing.
inline long long stat(const char *key) {
    const char *text = mqtt_get_stats_json();
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    long long v = -1;
    if (doc) {
        yyjson_val *x = yyjson_obj_get(yyjson_doc_get_root(doc), key);
        if (yyjson_is_int(x)) v = yyjson_get_sint(x);
        yyjson_doc_free(doc);
    }
    return v;
}

// Keys of a JSON object in order, joined by commas.
inline std::string keys_of(yyjson_val *obj) {
    std::string out;
    yyjson_obj_iter it = yyjson_obj_iter_with(obj);
    yyjson_val *k;
    while ((k = yyjson_obj_iter_next(&it))) {
        if (!out.empty()) out += ",";
        out += yyjson_get_str(k);
    }
    return out;
}

inline std::string str_of(yyjson_val *obj, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
    return s ? s : "<none>";
}

inline long long int_of(yyjson_val *obj, const char *key) {
    return yyjson_get_sint(yyjson_obj_get(obj, key));
}

inline bool bool_of(yyjson_val *obj, const char *key) {
    return yyjson_get_bool(yyjson_obj_get(obj, key));
}

// A parsed report, freed with the object.
struct json_doc {
    yyjson_doc *doc = nullptr;
    explicit json_doc(const char *text) {
        doc = text ? yyjson_read(text, strlen(text), 0) : nullptr;
    }
    ~json_doc() { yyjson_doc_free(doc); }
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;
    yyjson_val *root() const { return doc ? yyjson_doc_get_root(doc) : nullptr; }
    size_t size() const { return yyjson_arr_size(root()); }
    yyjson_val *at(size_t i) const { return yyjson_arr_get(root(), i); }
};

} // namespace ct
