// Bridge descriptions: the JSON of mqtt_add_bridge (one object or an array)
// checked field by field into bridge_config records. A bad description is
// refused whole, with the bridge and the field named in the last error.
#include <yyjson.h>

#include <cstring>

#include "bridge/bridge.h"
#include "core/core.h"
#include "core/utf8.h"
#include "protocol/state/sessions.h"

// Turns JSON text into bridge records. bridge_parse_add reads the document and gives each object
// to parse_one, which fills a bridge_config through the typed getters and hands the topic mappings
// to parse_topic. One parse_ctx travels through these calls, so fail() can name the bridge and the
// field and keep the first error. Finished configs collect in a local vector and enter s_bridges
// only after all have passed, so a bad third element of an array adds nothing at all.
bridge_registry s_bridges;

bool bridge_name_valid(const std::string &name) {
    if (name.empty() || name.size() > BRIDGE_NAME_MAX) return false;
    // The name becomes part of the $SYS topic connection/NAME/state, where a '/', '+' or '#' would
    // change the topic's levels or turn it into a filter. Bytes outside ASCII fail here too.
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_'))
            return false;
    return true;
}

namespace {

// The position used in error texts. With name edge1 and prefix "topics[2]." a text value for qos
// is reported as "bridge edge1: topics[2].qos: must be an integer".
struct parse_ctx {
    std::string name;   // for the messages; "?" until known
    std::string prefix; // of the field names: "topics[N]." inside a mapping
    bool failed = false;
};

bool utf8_ok(const std::string &s) {
    return s.empty() || utf8_valid_text((const uint8_t *)s.data(), s.size());
}

// Returns false so that a caller can report and leave in one statement. Just the first call writes
// the last error: when a caller wraps a failed getter in a second fail, the getter's text stays.
bool fail(parse_ctx &p, const char *field, const char *why) {
    if (!p.failed)
        set_last_error("bridge %s: %s%s: %s", p.name.c_str(), p.prefix.c_str(), field, why);
    p.failed = true;
    return false;
}

// A string member: absent leaves dst; `need` refuses absence. Texts are
// bounded and must be UTF-8 without NUL (they go into packets and reports).
bool get_str(parse_ctx &p, yyjson_val *obj, const char *key, std::string &dst, bool need,
             size_t max = BRIDGE_TEXT_MAX, bool *present = nullptr) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    // A JSON null is a member like any other, not absence, so it goes on to the type test and is
    // refused.
    if (!v) return need ? fail(p, key, "missing") : true;
    if (!yyjson_is_str(v)) return fail(p, key, "must be a string");
    const size_t n = yyjson_get_len(v);
    if (n > max) return fail(p, key, "too long");
    const char *s = yyjson_get_str(v);
    // The length comes apart from the text, so an escaped NUL can sit inside it. Code that works
    // on c_str(), such as the filter check, would see just the part before it.
    if (memchr(s, 0, n)) return fail(p, key, "holds a NUL");
    dst.assign(s, n);
    // Tells an empty string from an absent one: an empty password still sets has_password.
    if (present) *present = true;
    return true;
}

bool get_int(parse_ctx &p, yyjson_val *obj, const char *key, long long lo, long long hi,
             long long &dst) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (!v) return true;
    // Reals are refused even when whole, so 60.0 is no valid keepalive.
    if (!yyjson_is_int(v)) return fail(p, key, "must be an integer");
    long long x = yyjson_is_sint(v) ? yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
    // An unsigned value above the range of long long would turn negative in x. Comparing it
    // unsigned catches it first; this needs hi to be 0 or more.
    if (yyjson_is_uint(v) && yyjson_get_uint(v) > (uint64_t)hi) return fail(p, key, "out of range");
    if (x < lo || x > hi) return fail(p, key, "out of range");
    dst = x;
    return true;
}

bool get_bool(parse_ctx &p, yyjson_val *obj, const char *key, bool &dst) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (!v) return true;
    if (!yyjson_is_bool(v)) return fail(p, key, "must be true or false");
    dst = yyjson_get_bool(v);
    return true;
}

// The members a bridge object may have at its top level. A new setting needs an entry here besides
// its getter, or parse_one refuses it as unknown.
const char *const KNOWN_KEYS[] = {"name",
                                  "address",
                                  "port",
                                  "protocol",
                                  "client_id",
                                  "username",
                                  "password",
                                  "keepalive",
                                  "clean_start",
                                  "session_expiry",
                                  "tls",
                                  "topics",
                                  "bridge_flag",
                                  "reconnect_min_ms",
                                  "reconnect_max_ms",
                                  "queue_max_messages",
                                  "queue_max_mb"};

// Reads the members of one mapping, checks them together and then builds the two joined filters.
// On failure m may be half filled, and parse_one drops it.
bool parse_topic(parse_ctx &p, yyjson_val *t, size_t idx, bridge_mapping &m) {
    char field[32];
    snprintf(field, sizeof field, "topics[%zu]", idx);
    if (!yyjson_is_obj(t)) return fail(p, field, "must be an object");
    p.prefix = std::string(field) + ".";
    auto f = [](const char *k) { return k; };
    if (!get_str(p, t, "filter", m.filter, true, TOPIC_CAP - 1)) {
        if (!yyjson_obj_get(t, "filter")) return fail(p, f("filter"), "missing");
        return fail(p, f("filter"), "must be a string of at most 255 bytes");
    }
    std::string dir = "out";
    if (!get_str(p, t, "direction", dir, false, 8)) return fail(p, f("direction"), "bad value");
    if (dir == "out")
        m.dir = BRIDGE_DIR_OUT;
    else if (dir == "in")
        m.dir = BRIDGE_DIR_IN;
    else if (dir == "both")
        m.dir = BRIDGE_DIR_BOTH;
    else
        return fail(p, f("direction"), "must be out, in or both");
    long long qos = 0;
    if (!get_int(p, t, "qos", 0, 2, qos)) return fail(p, f("qos"), "must be 0, 1 or 2");
    m.qos = (uint8_t)qos;
    if (!get_str(p, t, "local_prefix", m.local_prefix, false, TOPIC_CAP - 1) ||
        !get_str(p, t, "remote_prefix", m.remote_prefix, false, TOPIC_CAP - 1))
        return fail(p, f("prefix"), "must be a string of at most 255 bytes");
    // map_inbound compares and strips prefixes byte for byte, so they must be literal text; a
    // wildcard would not be found in a real topic name.
    for (const std::string *pre : {&m.local_prefix, &m.remote_prefix})
        if (pre->find_first_of("+#") != std::string::npos)
            return fail(p, f(pre == &m.local_prefix ? "local_prefix" : "remote_prefix"),
                        "must not hold wildcards");
    if (m.filter.empty() || !subs_filter_valid(m.filter.c_str()) || !utf8_ok(m.filter) ||
        !utf8_ok(m.local_prefix) || !utf8_ok(m.remote_prefix))
        return fail(p, f("filter"), "not a valid topic filter");
    // Both joined filters must fit, each with its own prefix. A remote_prefix of 20 bytes leaves
    // 235 for the filter, even when local_prefix is empty.
    if (m.local_prefix.size() + m.filter.size() > TOPIC_CAP - 1 ||
        m.remote_prefix.size() + m.filter.size() > TOPIC_CAP - 1)
        return fail(p, f("filter"), "with its prefix longer than 255 bytes");
    // Filter sensors/# with remote_prefix site1/ and no local_prefix gives sensors/# here and
    // site1/sensors/# at the remote.
    m.local_filter = m.local_prefix + m.filter;
    m.remote_filter = m.remote_prefix + m.filter;
    // Without this a later error would be reported as a member of the last mapping, such as
    // topics[3].reconnect_min_ms.
    p.prefix.clear();
    return true;
}

// On entry c holds the defaults. Integers are copied to n, offered to get_int and copied back, so
// an absent member keeps its default.
bool parse_one(yyjson_val *o, bridge_config &c) {
    parse_ctx p;
    p.name = "?";
    if (!yyjson_is_obj(o)) return fail(p, "(bridge)", "must be a JSON object");
    if (!get_str(p, o, "name", c.name, true, BRIDGE_NAME_MAX)) {
        // Lets the next fail replace the getter's text with one that covers absence, type and
        // length together.
        p.failed = false;
        return fail(p, "name", "missing, or not a string of at most 64 characters");
    }
    p.name = c.name;
    if (!bridge_name_valid(c.name))
        return fail(p, "name", "only letters, digits, '-' and '_', at most 64");
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(o, idx, max, k, v) {
        bool known = false;
        for (const char *kk : KNOWN_KEYS)
            if (strcmp(yyjson_get_str(k), kk) == 0) known = true;
        if (!known) return fail(p, yyjson_get_str(k), "unknown field");
    }
    (void)v;
    if (!get_str(p, o, "address", c.address, true, 253)) return false;
    if (c.address.empty()) return fail(p, "address", "empty");
    long long n = c.port;
    if (!get_int(p, o, "port", 1, 65535, n)) return false;
    c.port = (int)n;
    yyjson_val *pv = yyjson_obj_get(o, "protocol");
    if (pv) {
        // Gives null for anything but a string, so a bare number 5 is refused like a wrong text.
        const char *s = yyjson_get_str(pv);
        if (s && strcmp(s, "5") == 0)
            c.protocol = 5;
        else if (s && strcmp(s, "3.1.1") == 0)
            c.protocol = 4;
        else
            return fail(p, "protocol", "must be \"5\" or \"3.1.1\"");
    }
    // Set before the getter runs, so the bridge name serves as client identifier unless the
    // description gives one.
    c.client_id = c.name;
    if (!get_str(p, o, "client_id", c.client_id, false, CLIENT_ID_CAP - 1)) return false;
    if (!get_str(p, o, "username", c.username, false, 127, &c.has_username) ||
        !get_str(p, o, "password", c.password, false, 127, &c.has_password))
        return false;
    // MQTT 3.1.1 forbids the password flag without the user name flag in CONNECT; MQTT 5 allows
    // it.
    if (c.has_password && !c.has_username && c.protocol == 4)
        return fail(p, "password", "MQTT 3.1.1 needs a username with a password");
    n = c.keepalive;
    if (!get_int(p, o, "keepalive", 0, 65535, n)) return false;
    c.keepalive = (int)n;
    if (!get_bool(p, o, "clean_start", c.clean_start)) return false;
    n = c.session_expiry;
    if (!get_int(p, o, "session_expiry", 0, 4294967295LL, n)) return false;
    c.session_expiry = (uint32_t)n;
    if (!get_bool(p, o, "bridge_flag", c.bridge_flag)) return false;
    if (c.bridge_flag && c.protocol == 5)
        return fail(p, "bridge_flag", "only for \"3.1.1\" (MQTT 5 bridges use No Local)");
    if (yyjson_val *t = yyjson_obj_get(o, "tls")) {
        if (!yyjson_is_obj(t)) return fail(p, "tls", "must be an object");
        // The presence of the object turns TLS on, even an empty one; verify then keeps its
        // default of true.
        c.tls.on = true;
        if (!get_str(p, t, "ca", c.tls.ca, false) || !get_str(p, t, "cert", c.tls.cert, false) ||
            !get_str(p, t, "key", c.tls.key, false) ||
            !get_str(p, t, "server_name", c.tls.server_name, false, 253) ||
            !get_bool(p, t, "verify", c.tls.verify))
            return false;
        if (c.tls.cert.empty() != c.tls.key.empty())
            return fail(p, c.tls.cert.empty() ? "tls.cert" : "tls.key",
                        "a client certificate needs both cert and key");
        if (c.tls.server_name.empty()) c.tls.server_name = c.address;
    }
    yyjson_val *topics = yyjson_obj_get(o, "topics");
    if (!topics) return fail(p, "topics", "missing");
    if (!yyjson_is_arr(topics) || yyjson_arr_size(topics) == 0)
        return fail(p, "topics", "must be a non-empty array");
    if (yyjson_arr_size(topics) > (size_t)BRIDGE_MAPPINGS_MAX)
        return fail(p, "topics", "at most 64 mappings");
    yyjson_val *t;
    // The order of the array is kept: map_inbound lets the first matching mapping decide, and
    // queue items refer to a mapping by index.
    yyjson_arr_foreach(topics, idx, max, t) {
        bridge_mapping m;
        if (!parse_topic(p, t, idx, m)) return false;
        c.topics.push_back(std::move(m));
    }
    n = c.reconnect_min_ms;
    if (!get_int(p, o, "reconnect_min_ms", 10, 3600000, n)) return false;
    c.reconnect_min_ms = (int)n;
    n = c.reconnect_max_ms;
    if (!get_int(p, o, "reconnect_max_ms", 10, 3600000, n)) return false;
    c.reconnect_max_ms = (int)n;
    // Defaults take part as well: a lone reconnect_min_ms of 120000 fails against the default
    // maximum of 60000.
    if (c.reconnect_max_ms < c.reconnect_min_ms)
        return fail(p, "reconnect_max_ms", "below reconnect_min_ms");
    n = (long long)c.queue_max_messages;
    if (!get_int(p, o, "queue_max_messages", 1, 10000000, n)) return false;
    c.queue_max_messages = (size_t)n;
    // JSON counts in units of 1048576 bytes. The default enters as 64 and returns through the
    // shift below as 67108864.
    n = (long long)(c.queue_max_bytes >> 20);
    if (!get_int(p, o, "queue_max_mb", 1, 65536, n)) return false;
    c.queue_max_bytes = (size_t)n << 20;
    return true;
}

} // namespace

int bridge_parse_add(const char *json) {
    if (!json) {
        set_last_error("mqtt_add_bridge: no description");
        return -1;
    }
    yyjson_read_err err{};
    // Without the in-situ flag yyjson does not write to the text, so the cast changes nothing for
    // the caller.
    yyjson_doc *doc = yyjson_read_opts((char *)json, strlen(json), 0, nullptr, &err);
    if (!doc) {
        set_last_error("mqtt_add_bridge: not JSON (%s at byte %zu)", err.msg, err.pos);
        return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    std::vector<bridge_config> parsed;
    bool ok = true;
    auto one = [&](yyjson_val *o) {
        bridge_config c;
        if (!parse_one(o, c)) return false;
        for (const auto &b : s_bridges.list)
            if (b->cfg.name == c.name) {
                set_last_error("bridge %s: name: already in use", c.name.c_str());
                return false;
            }
        // Earlier elements of the same array are not in s_bridges yet, so two equal names within
        // one call are caught here.
        for (const auto &q : parsed)
            if (q.name == c.name) {
                set_last_error("bridge %s: name: already in use", c.name.c_str());
                return false;
            }
        parsed.push_back(std::move(c));
        return true;
    };
    if (yyjson_is_arr(root)) {
        size_t idx, max;
        yyjson_val *o;
        yyjson_arr_foreach(root, idx, max, o) {
            if (!(ok = one(o))) break;
        }
    } else {
        ok = one(root);
    }
    // Released before the error return so that both outcomes free it. The parsed configs own
    // copies of their strings.
    yyjson_doc_free(doc);
    if (!ok) return -1;
    // Counts present and new bridges together: with 60 in place, an array of 5 is refused whole.
    // An empty array passes and adds none.
    if (s_bridges.list.size() + parsed.size() > (size_t)BRIDGES_MAX) {
        set_last_error("mqtt_add_bridge: at most %d bridges", BRIDGES_MAX);
        return -1;
    }
    for (auto &c : parsed) {
        auto b = std::make_unique<bridge>();
        b->cfg = std::move(c);
        b->remote = b->cfg.address + ":" + std::to_string(b->cfg.port);
        s_bridges.list.push_back(std::move(b));
    }
    return 0;
}
