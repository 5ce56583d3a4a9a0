// Storage start-up: directory creation, write probe, stale temporary files,
// and loading "retained.json" and "sessions.json" into memory. Writing is snapshot.cpp.
//
// Invariants:
//  1. Runs under s_mutex before the worker and the writer thread exist.
//  2. Nothing read from disk is trusted: every entry is checked against the
//     limits below before a record is built; a bad entry is skipped and
//     counted, a file that does not parse is moved aside to "<name>.corrupt".
//  3. Loading only adds: an entry whose topic or client identifier is already
//     in memory is skipped, so the first entry of a file wins and a second
//     load into a populated state duplicates nothing.
//  4. Both marks of changed state are lowered after a load: what was just read is what
//     the files hold.
//  5. A file that cannot be read or parsed for lack of memory is not corrupt:
//     it stays in place and is held (s_fs.hold_ret, s_fs.hold_sess), so no
//     snapshot replaces it with the incomplete state in memory, and the next
//     start tries it again. There is no size limit besides memory, since the
//     writer has none; the text is parsed in place, so it is held only once.
//  6. Nothing loaded breaks a limit the broker keeps while running: at most
//     MAX_SESSIONS sessions, and topics of well-formed UTF-8 without U+0000.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/body.h"
#include "core/core.h"
#include "core/memory_cap.h"
#include "core/utf8.h"
#include "protocol/codec/profile.h"
#include "protocol/handlers/checks.h"
#include "protocol/state/qos2_ids.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "storage/journal_store.h"
#include "storage/storage.h"

namespace {

constexpr size_t LOAD_TOPIC_MAX = 255;
constexpr size_t LOAD_CLIENT_ID_MAX = 127;
constexpr size_t LOAD_PAYLOAD_MAX = 1048576;
// A raised packet size limit lets larger payloads in, so they load as well.
size_t load_payload_max() {
    const size_t limit = s_max_packet_size.load(std::memory_order_relaxed);
    return limit > LOAD_PAYLOAD_MAX ? limit : LOAD_PAYLOAD_MAX;
}

bool is_dir(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_sep(char ch) {
    return ch == '/' || ch == '\\';
}

// Creates the storage directory and its missing parents. False when the
// directory does not exist afterwards.
bool make_dirs() {
    char path[FS_DIR_CAP];
    snprintf(path, sizeof path, "%s", s_fs_cfg.dir);
    size_t n = strlen(path);
    while (n > 1 && is_sep(path[n - 1]))
        path[--n] = 0;
    if (n > 1) {
        for (size_t i = 1; i < n; i++) {
            if (!is_sep(path[i])) continue;
            char keep = path[i];
            path[i] = 0;
            if (!is_dir(path)) mkdir(path, 0777);
            path[i] = keep;
        }
    }
    if (is_dir(path)) return true;
    return mkdir(path, 0777) == 0 || is_dir(path);
}

// A JSON integer: a number written without fraction or exponent.
bool json_int(yyjson_val *v, int64_t *out) {
    if (yyjson_is_sint(v)) {
        *out = yyjson_get_sint(v);
        return true;
    }
    if (yyjson_is_uint(v)) {
        uint64_t u = yyjson_get_uint(v);
        *out = u > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)u;
        return true;
    }
    return false;
}

int load_qos(yyjson_val *obj) {
    int64_t v;
    if (!json_int(yyjson_obj_get(obj, "qos"), &v)) return 0;
    if (v == 2 && profile_in_force().max_qos == 2) return 2; // full mode grants and keeps QoS 2
    return v == 0 ? 0 : 1;
}

// Reads a text field into dst (cap bytes) when its length is 1..max and it
// holds no NUL byte; such a byte never appears in text the broker writes.
bool load_text(yyjson_val *obj, const char *name, size_t max, char *dst, size_t cap) {
    unsigned char *to_free = nullptr;
    size_t len = 0;
    const unsigned char *p = fs_get_text(obj, name, &to_free, &len);
    bool ok = p && len >= 1 && len <= max && len < cap && !memchr(p, 0, len);
    if (ok) {
        memcpy(dst, p, len);
        dst[len] = 0;
    }
    free(to_free);
    return ok;
}

// A topic as the broker may hold one: 1 to 255 bytes of well-formed UTF-8
// (utf8_valid_text also refuses NUL bytes). Anything else is a malformed entry.
bool load_topic(yyjson_val *obj, char *dst, size_t cap) {
    return load_text(obj, "topic", LOAD_TOPIC_MAX, dst, cap) &&
           utf8_valid_text((const unsigned char *)dst, strlen(dst));
}

// A parsed state file. The document is parsed in place: its strings point
// into text, which lives as long as the document.
struct state_file {
    char *text;
    yyjson_doc *doc;
    yyjson_val *arr; // the file's array member
};

void state_file_free(state_file *f) {
    yyjson_doc_free(f->doc);
    free(f->text);
    *f = {};
}

// Reads and parses a state file: FS_READ_OK with *out filled, ABSENT, FAILED
// (unreadable or corrupt) or NO_MEMORY (file or document too large for now).
fs_read_status read_state(const char *name, const char *member, state_file *out) {
    *out = {};
    size_t len = 0;
    fs_read_status st = FS_READ_OK;
    out->text = fs_read_whole(name, &len, &st);
    if (!out->text) return st;
    yyjson_read_err err{};
    out->doc = yyjson_read_opts(out->text, len, YYJSON_READ_INSITU, nullptr, &err);
    if (!out->doc) {
        state_file_free(out);
        return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? FS_READ_NO_MEMORY : FS_READ_FAILED;
    }
    yyjson_val *root = yyjson_doc_get_root(out->doc);
    out->arr = yyjson_obj_get(root, member);
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) == 0 || !yyjson_is_arr(out->arr)) {
        state_file_free(out);
        return FS_READ_FAILED;
    }
    return FS_READ_OK;
}

// Handles a state file that did not load: a corrupt one is moved aside, one
// that did not fit in memory is left alone and held. Returns the hold.
bool state_file_failed(const char *name, fs_read_status st) {
    if (st == FS_READ_NO_MEMORY) {
        fs_set_warning("storage: %s too large for the memory available; left in place, not "
                       "overwritten until it loads (%s)",
                       name, s_fs_cfg.dir);
        return true;
    }
    if (st == FS_READ_FAILED) {
        fs_set_warning("storage: %s unreadable/corrupt, moved to %s.corrupt (%s)", name, name,
                       s_fs_cfg.dir);
        fs_quarantine(name);
    }
    return false;
}

// Full mode: the MQTT 5 members of a saved message (see stream_body_props).
// The properties must be a whole block of forwardable properties with valid
// strings, else they are left out; *expired is set for an expiry that passed.
struct loaded_props {
    unsigned char *bytes = nullptr; // owned; null when none
    size_t len = 0;
    int64_t expiry_ms = 0;
    bool expired = false;
    ~loaded_props() { free(bytes); }
};

void load_props(yyjson_val *e, loaded_props *out) {
    if (!profile_in_force().properties) return;
    int64_t expiry;
    if (json_int(yyjson_obj_get(e, "expiry_ms"), &expiry) && expiry > 0) {
        out->expiry_ms = expiry;
        out->expired = expiry <= wall_clock_ms();
    }
    yyjson_val *v = yyjson_obj_get(e, "props_b64");
    if (!v) return;
    size_t n = 0;
    unsigned char *p = fs_b64_decode_val(v, &n);
    if (p && n > 0 && n <= load_payload_max() && check_forwardable_props({p, n})) {
        out->bytes = p;
        out->len = n;
        return;
    }
    free(p);
}

bool retained_present(const char *topic) {
    return retained_find(topic) != nullptr;
}

bool session_present(const char *client_id) {
    return session_find(client_id) != nullptr;
}

// One retained entry; *loaded counts the records made. False when it is malformed.
bool load_retained_entry(yyjson_val *e, int *loaded) {
    if (!yyjson_is_obj(e)) return false;
    char topic[TOPIC_CAP];
    bool topic_ok = load_topic(e, topic, sizeof topic);
    size_t plen = 0;
    unsigned char *payload = fs_b64_decode_val(yyjson_obj_get(e, "payload_b64"), &plen);
    bool ok = topic_ok && payload && plen >= 1 && plen <= load_payload_max();
    loaded_props props;
    if (ok) load_props(e, &props);
    if (ok && !props.expired && !retained_present(topic)) {
        retained_msg *r = (retained_msg *)calloc(1, sizeof *r);
        msg_body *b =
            r ? body_new_props(topic, payload, plen, props.bytes, props.len, props.expiry_ms)
              : nullptr;
        if (b) {
            snprintf(r->topic, sizeof r->topic, "%s", topic);
            r->body = b;
            r->qos = load_qos(e);
            int64_t updated;
            bool have = json_int(yyjson_obj_get(e, "updated"), &updated) && updated > 0;
            r->updated = have ? (time_t)updated : time(nullptr);
            if (retained_link_head(r)) {
                (*loaded)++;
            } else {
                body_release(b);
                free(r);
            }
        } else {
            free(r);
        }
    }
    free(payload);
    return ok;
}

void load_retained() {
    state_file file;
    fs_read_status st = read_state("retained.json", "retained", &file);
    s_fs.hold_ret = st != FS_READ_OK && state_file_failed("retained.json", st);
    if (st != FS_READ_OK) return;
    int malformed = 0, loaded = 0;
    size_t idx, max;
    yyjson_val *e;
    yyjson_arr_foreach(file.arr, idx, max, e) {
        if (!load_retained_entry(e, &loaded)) malformed++;
    }
    state_file_free(&file);
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.loaded_retained = loaded;
    }
    if (malformed) {
        char count[64];
        char msg[160];
        snprintf(count, sizeof count, "%d", malformed);
        snprintf(msg, sizeof msg, "storage: %s malformed retained entries skipped", count);
        fs_set_warning("%s", msg);
    }
}

// Full mode: the QoS 2 state of a queued delivery ("qos" 2, "pubrel"). Without
// full mode such a record is a QoS 1 one, as for a loader that never knew QoS 2.
void load_queued_qos2(queued_msg *m, yyjson_val *v) {
    int64_t qos;
    if (!json_int(yyjson_obj_get(v, "qos"), &qos) || qos != 2) return;
    m->qos2 =
        yyjson_is_true(yyjson_obj_get(v, "pubrel")) && m->packet_id ? QOS2_PUBREL : QOS2_PUBLISH;
}

// Full mode: a session's expiry and last-seen time, and its inbound QoS 2
// identifiers awaiting PUBREL. A last-seen time that is absent, 0 (saved
// while attached) or in the future counts from now.
void load_session_full(session *s, yyjson_val *e, time_t now) {
    int64_t expiry, seen;
    if (json_int(yyjson_obj_get(e, "expiry"), &expiry) && expiry >= 0 && expiry <= 0xFFFFFFFFll) {
        session_expiry_set(s, true, (uint32_t)expiry);
        if (json_int(yyjson_obj_get(e, "last_seen"), &seen) && seen > 0 && seen <= (int64_t)now)
            s->last_seen = (time_t)seen;
    }
    size_t idx, max;
    yyjson_val *v;
    yyjson_val *ids = yyjson_obj_get(e, "pubrel_wait");
    if (yyjson_is_arr(ids)) {
        yyjson_arr_foreach(ids, idx, max, v) {
            int64_t id;
            if (json_int(v, &id) && id >= 1 && id <= 65535) qos2_ids_add(&s->q2_in, (uint16_t)id);
        }
    }
    // Shared subscriptions are served in full mode only; entries that are not
    // a valid "$share/NAME/FILTER" are skipped.
    yyjson_val *shared = yyjson_obj_get(e, "shared");
    if (!profile_in_force().shared_subscriptions || !yyjson_is_arr(shared)) return;
    yyjson_arr_foreach(shared, idx, max, v) {
        char filter[TOPIC_CAP];
        if (yyjson_is_obj(v) && load_text(v, "filter", LOAD_TOPIC_MAX, filter, sizeof filter))
            shared_session_add(s, filter, load_qos(v));
    }
}

// Full mode: a subscription's MQTT 5 options and identifier, when valid.
void load_sub_options(subscription *sub, yyjson_val *v) {
    int64_t n;
    if (json_int(yyjson_obj_get(v, "opts"), &n) && n >= 0 && (n & ~(int64_t)SUB_OPTS_MASK) == 0 &&
        ((n >> 4) & 3) != 3)
        sub->opts = (uint8_t)n;
    if (json_int(yyjson_obj_get(v, "sub_id"), &n) && n >= 1 && n <= WIRE_VARINT_MAX)
        sub->sub_id = (uint32_t)n;
}

// Subscriptions and queue of one loaded session; returns the malformed count.
int load_session_body(session *s, yyjson_val *e, int64_t *max_pid) {
    int malformed = 0;
    size_t idx, max;
    yyjson_val *v;
    yyjson_val *subs = yyjson_obj_get(e, "subs");
    subscription *loaded = nullptr, **tail = &loaded;
    if (yyjson_is_arr(subs)) {
        yyjson_arr_foreach(subs, idx, max, v) {
            char filter[256];
            if (!yyjson_is_obj(v) ||
                !load_text(v, "filter", LOAD_TOPIC_MAX, filter, sizeof filter)) {
                malformed++;
                continue;
            }
            subscription *sub = (subscription *)calloc(1, sizeof *sub);
            if (!sub) continue;
            snprintf(sub->filter, sizeof sub->filter, "%s", filter);
            // Counted like a subscribed one; what was saved is never refused.
            sub->mem_bytes = (uint32_t)memcap_subscription_size(sub->filter, sizeof *sub);
            memcap_state(sub->mem_bytes);
            sub->qos = load_qos(v);
            if (profile_in_force().properties) load_sub_options(sub, v);
            *tail = sub;
            tail = &sub->next;
        }
    }
    session_subs_adopt(s, loaded);
    yyjson_val *queue = yyjson_obj_get(e, "queue");
    if (yyjson_is_arr(queue)) {
        yyjson_arr_foreach(queue, idx, max, v) {
            char topic[TOPIC_CAP];
            size_t plen = 0;
            unsigned char *payload = nullptr;
            bool ok = yyjson_is_obj(v) && load_topic(v, topic, sizeof topic);
            if (ok) payload = fs_b64_decode_val(yyjson_obj_get(v, "payload_b64"), &plen);
            if (!payload || plen > load_payload_max()) {
                free(payload);
                malformed++;
                continue;
            }
            int64_t pid;
            if (!json_int(yyjson_obj_get(v, "pid"), &pid) || pid < 0 || pid > 65535) pid = 0;
            if (pid > *max_pid) *max_pid = pid;
            uint8_t retain = yyjson_is_true(yyjson_obj_get(v, "retain")) ? 1 : 0;
            loaded_props props;
            load_props(v, &props);
            // An expired message whose delivery had not started is not kept.
            if (props.expired && pid == 0) {
                free(payload);
                continue;
            }
            msg_body *b =
                body_new_props(topic, payload, plen, props.bytes, props.len, props.expiry_ms);
            queued_msg *m = session_enqueue_body(s, b, retain, (uint16_t)pid);
            body_release(b);
            if (m && profile_in_force().max_qos == 2) load_queued_qos2(m, v);
            free(payload);
        }
    }
    return malformed;
}

// The warning after loading sessions: malformed entries, and those beyond the
// session limit, in one line.
void warn_sessions(int malformed, int over) {
    char msg[160];
    if (over == 0)
        snprintf(msg, sizeof msg, "storage: %d malformed session entries skipped", malformed);
    else if (malformed == 0)
        snprintf(msg, sizeof msg, "storage: %d session entries over the %d-session limit dropped",
                 over, MAX_SESSIONS);
    else
        snprintf(msg, sizeof msg,
                 "storage: %d malformed session entries skipped, %d session entries over the "
                 "%d-session limit dropped",
                 malformed, over, MAX_SESSIONS);
    fs_set_warning("%s", msg);
}

void load_sessions() {
    state_file file;
    fs_read_status st = read_state("sessions.json", "sessions", &file);
    s_fs.hold_sess = st != FS_READ_OK && state_file_failed("sessions.json", st);
    if (st != FS_READ_OK) return;
    int malformed = 0, loaded = 0, over = 0;
    int64_t max_pid = 0;
    int64_t next_pid = 0;
    bool have_next =
        json_int(yyjson_obj_get(yyjson_doc_get_root(file.doc), "next_pid"), &next_pid) &&
        next_pid >= 1 && next_pid <= 65535;
    // One last-seen time for all: with ties, eviction at run time takes the
    // session nearest the head of the list, which is the file's last entry.
    time_t now = time(nullptr);
    size_t idx, max;
    yyjson_val *e;
    yyjson_arr_foreach(file.arr, idx, max, e) {
        char client_id[CLIENT_ID_CAP];
        if (!yyjson_is_obj(e) ||
            !load_text(e, "client_id", LOAD_CLIENT_ID_MAX, client_id, sizeof client_id)) {
            malformed++;
            continue;
        }
        if (session_present(client_id)) continue;
        // The file has no last-seen times; its list runs newest first, so the
        // entries past the limit are the sessions created longest ago. They
        // are dropped rather than made to evict one another (or sessions
        // already in memory, which are newer than the file).
        if (s_broker.session_count >= MAX_SESSIONS) {
            over++;
            continue;
        }
        session *s = session_create(client_id);
        if (!s) {
            malformed++;
            continue;
        }
        loaded++;
        malformed += load_session_body(s, e, &max_pid);
        s->last_seen = now;
        if (profile_in_force().session_expiry) load_session_full(s, e, now);
    }
    state_file_free(&file);
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.loaded_sessions = loaded;
    }
    int64_t p = max_pid;
    if (have_next && next_pid > p) p = next_pid;
    if (p <= 65534 && s_broker.out_pkt_id <= p) s_broker.out_pkt_id = (uint16_t)(p + 1);
    if (malformed || over) warn_sessions(malformed, over);
}

} // namespace

char *fs_read_whole(const char *name, size_t *len, fs_read_status *status) {
    char path[FS_PATH_CAP];
    fs_join(path, sizeof path, name);
    FILE *f = fopen(path, "rbe");
    *status = f ? FS_READ_FAILED : FS_READ_ABSENT;
    if (!f) return nullptr;
    char *text = nullptr;
    // Only a regular file has a size to trust (a directory's end offset can
    // be a hash-space bound far beyond any memory).
    struct stat st {};
    off_t size = -1;
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    if (size >= 0 && (uint64_t)size <= SIZE_MAX - YYJSON_PADDING_SIZE) {
        text = (char *)malloc((size_t)size + YYJSON_PADDING_SIZE);
        if (!text) *status = FS_READ_NO_MEMORY;
        if (text && fread(text, 1, (size_t)size, f) != (size_t)size) {
            free(text);
            text = nullptr;
        }
    }
    fclose(f);
    if (!text) return nullptr;
    memset(text + size, 0, YYJSON_PADDING_SIZE);
    *len = (size_t)size;
    *status = FS_READ_OK;
    return text;
}

void fs_quarantine(const char *name) {
    char path[FS_PATH_CAP];
    char bad[FS_CORRUPT_PATH_CAP];
    fs_join(path, sizeof path, name);
    snprintf(bad, sizeof bad, "%s.corrupt", path);
    unlink(bad);
    if (rename(path, bad) != 0) unlink(path);
}

void fs_prepare_at_start() {
    fs_mutexes_ready();
    s_fs.usable = false;
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.warning[0] = 0;
        s_fs_stats.loaded_retained = 0;
        s_fs_stats.loaded_sessions = 0;
    }
    if (!s_fs_cfg.dir[0] || (!s_fs_cfg.persist && !s_fs_cfg.log)) return;

    if (!make_dirs()) {
        fs_set_warning("storage disabled: cannot create directory '%s'", s_fs_cfg.dir);
        return;
    }
    char path[FS_PATH_CAP];
    fs_join(path, sizeof path, ".qzmqtt-write-test");
    FILE *probe = fopen(path, "wbe");
    if (!probe) {
        fs_set_warning("storage disabled: directory '%s' is not writable", s_fs_cfg.dir);
        return;
    }
    fclose(probe);
    unlink(path);
    if (!fs_dir_lock()) return;
    s_fs.usable = true;

    char tmp[FS_TMP_PATH_CAP];
    fs_join(tmp, sizeof tmp, "retained.json.tmp");
    unlink(tmp);
    fs_join(tmp, sizeof tmp, "sessions.json.tmp");
    unlink(tmp);

    if (!s_fs_cfg.persist) return;
    if (s_fs.loaded) {
        // A file held at the load is tried again: loading only adds, so what
        // memory holds now wins over the file's entries.
        if (s_fs.hold_ret) load_retained();
        if (s_fs.hold_sess) load_sessions();
        fs_journal_prepare(false); // memory is newer than the files and journals
        // The state in memory is newer than the files: write it out soon.
        state_changed(state_kind::retained);
        state_changed(state_kind::sessions);
        return;
    }
    load_retained();
    load_sessions();
    fs_journal_prepare(true); // the journals' changes on top of the files
    fs_state_clean(state_kind::retained);
    fs_state_clean(state_kind::sessions);
    s_fs.loaded = true;
}
