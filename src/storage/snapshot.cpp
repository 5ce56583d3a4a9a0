// State snapshot files "retained.json" and "sessions.json": capture under the
// broker lock, JSON streamed into the temporary file and atomic replacement
// outside it. Reading is state_load.cpp.
//
// Invariants:
//  1. A dirty flag is cleared only under s_mutex, at the moment its state is
//     copied out; a change made afterwards raises it again for a later pass.
//  2. A file whose text could not be produced or written gets its dirty flag
//     raised again, so the writer's next cycle retries it from the then
//     current state. Each failing call counts one write error.
//  3. A state file is only ever replaced by rename() of a complete, flushed
//     and fsynced temporary file, and the directory is fsynced after the
//     rename. A crash leaves the old or the new file, plus at most a stale
//     ".tmp" that the next start removes.
//  4. s_mutex is held only while the state is captured (two passes: measure,
//     then fill one buffer); Base64, JSON and disk work run without it.
//  5. Payloads are never copied: the capture holds a reference on each
//     message body (bodies never change), released by the writer thread
//     once the file is written. The rest of the state (topics of retained
//     entries, identifiers, filters) is copied. The JSON text goes to the file
//     entry by entry and Base64 piece by piece, never whole into memory.
//  6. A file held at start (s_fs.hold_ret, s_fs.hold_sess) is neither
//     captured nor replaced, forced or not.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base64.h"
#include "core/body.h"
#include "core/core.h"
#include "protocol/state/qos2_ids.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "storage/journal_store.h"
#include "storage/storage.h"
#include "transport/transport.h"

namespace {

// A flat copy of part of the broker state, with references on the message
// bodies in place of their payloads. With buf null the puts only measure, so
// the same walk first sizes the buffer and then fills it.
struct fs_capture {
    unsigned char *buf;
    size_t len;
    msg_body **held; // the references taken, nheld of them, given back by capture_release
    size_t nheld;
};

void cap_put(fs_capture *c, const void *p, size_t n) {
    if (c->buf && n) memcpy(c->buf + c->len, p, n);
    c->len += n;
}
void cap_u64(fs_capture *c, uint64_t v) {
    cap_put(c, &v, sizeof v);
}
void cap_bytes(fs_capture *c, const void *p, size_t n) {
    cap_u64(c, n);
    cap_put(c, p, n);
}
// A body by reference (null stays null). The measuring pass only counts it.
void cap_body(fs_capture *c, msg_body *b) {
    cap_put(c, &b, sizeof b);
    if (c->buf && b) c->held[c->nheld] = body_hold(b);
    if (b) c->nheld++;
}

// Gives back the capture's references and frees it. Safe without s_mutex.
void capture_release(fs_capture *c) {
    for (size_t i = 0; c->held && i < c->nheld; i++)
        body_release(c->held[i]);
    free(c->held);
    free(c->buf);
    c->held = nullptr;
    c->buf = nullptr;
    c->nheld = 0;
}

// Retained store, newest first: count, then per message topic, body, qos, updated.
void walk_retained(fs_capture *c) {
    uint64_t n = 0;
    retained_each([&](const retained_msg &) { n++; });
    cap_u64(c, n);
    retained_each([&](const retained_msg &r) {
        cap_bytes(c, r.topic, strnlen(r.topic, sizeof r.topic));
        cap_body(c, r.body);
        cap_u64(c, (uint64_t)(int64_t)r.qos);
        cap_u64(c, (uint64_t)(int64_t)r.updated);
    });
}

// What full mode keeps in a session: the expiry with the time the session
// was last seen (0 while attached: the expiry counts from the next load),
// the inbound QoS 2 identifiers awaiting PUBREL, and its shared subscriptions.
void capture_session_full(fs_capture *c, const session &s) {
    cap_u64(c, s.has_expiry);
    cap_u64(c, s.expiry_s);
    cap_u64(c, s.attached_client ? 0 : (uint64_t)(int64_t)s.last_seen);
    cap_u64(c, qos2_ids_count(s.q2_in));
    qos2_ids_each(s.q2_in, [&](uint16_t id) { cap_u64(c, id); });
    uint64_t n = 0;
    for (const shared_member *m = s.shared; m; m = shared_member_next(m))
        n++;
    cap_u64(c, n);
    shared_session_each(
        &s,
        [](void *ctx, const char *text, int qos) {
            cap_bytes((fs_capture *)ctx, text, strlen(text));
            cap_u64((fs_capture *)ctx, (uint64_t)(int64_t)qos);
        },
        c);
}

// Sessions, newest first: next_pid and count, then per session its id, its
// subscriptions (the attached client's live list while one is attached) and its queue.
void walk_sessions(fs_capture *c) {
    cap_u64(c, s_broker.out_pkt_id);
    uint64_t n = 0;
    sessions_each([&](const session &) { n++; });
    cap_u64(c, n);
    sessions_each([&](const session &s) {
        cap_bytes(c, s.client_id, strnlen(s.client_id, sizeof s.client_id));
        const subscription *subs = session_subs(&s);
        uint64_t ns = 0;
        subs_each(subs, [&](const subscription &) { ns++; });
        cap_u64(c, ns);
        subs_each(subs, [&](const subscription &x) {
            cap_bytes(c, x.filter, strnlen(x.filter, sizeof x.filter));
            cap_u64(c, (uint64_t)(int64_t)x.qos);
            cap_u64(c, (uint64_t)x.opts << 32 | x.sub_id);
        });
        uint64_t nq = 0;
        session_queue_each(&s, [&](const queued_msg &) { nq++; });
        cap_u64(c, nq);
        session_queue_each(&s, [&](const queued_msg &m) {
            cap_body(c, m.body);
            cap_u64(c, m.retain ? 1 : 0);
            cap_u64(c, m.packet_id);
            cap_u64(c, m.qos2);
        });
        capture_session_full(c, s);
    });
}

// Captures the retained store or the sessions into c (heap; capture_release
// gives it back). Caller holds s_mutex. False, with nothing held, when memory ran out.
bool capture_state(fs_capture *c, bool sessions) {
    fs_capture measure{nullptr, 0, nullptr, 0};
    if (sessions)
        walk_sessions(&measure);
    else
        walk_retained(&measure);
    c->buf = (unsigned char *)malloc(measure.len);
    c->held = (msg_body **)malloc(sizeof(msg_body *) * (measure.nheld ? measure.nheld : 1));
    c->len = 0;
    c->nheld = 0;
    if (!c->buf || !c->held) {
        capture_release(c);
        return false;
    }
    if (sessions)
        walk_sessions(c);
    else
        walk_retained(c);
    // The state is unchanged between the passes (s_mutex), so the fill wrote
    // exactly what was measured.
    COVE_ASSERT(c->len == measure.len && c->nheld == measure.nheld);
    return true;
}

// Reads a capture back in the order it was written; every read is bounded
// by the capture's length and a short read marks the cursor failed.
struct fs_cursor {
    const unsigned char *p;
    size_t left;
    bool bad;
};

uint64_t cur_u64(fs_cursor *k) {
    uint64_t v = 0;
    if (k->left < sizeof v) {
        k->bad = true;
        return 0;
    }
    memcpy(&v, k->p, sizeof v);
    k->p += sizeof v;
    k->left -= sizeof v;
    return v;
}

// A captured body's payload and, for a queued message, its topic.
const msg_body *cur_body(fs_cursor *k) {
    msg_body *b = nullptr;
    if (k->left < sizeof b) {
        k->bad = true;
        return nullptr;
    }
    memcpy(&b, k->p, sizeof b);
    k->p += sizeof b;
    k->left -= sizeof b;
    return b;
}
const unsigned char *body_payload(const msg_body *b, size_t *n) {
    *n = b ? b->len : 0;
    return b ? b->data : (const unsigned char *)"";
}

const unsigned char *cur_bytes(fs_cursor *k, size_t *n) {
    uint64_t len = cur_u64(k);
    if (k->bad || len > k->left) {
        k->bad = true;
        *n = 0;
        return (const unsigned char *)"";
    }
    const unsigned char *p = k->p;
    k->p += len;
    k->left -= len;
    *n = (size_t)len;
    return p;
}

// MQTT 5 members of a message (full mode), written only when it has them:
// the forwarded properties as base64 ("props_b64", their wire encoding) and
// the wall-clock expiry in milliseconds ("expiry_ms").
void stream_body_props(fs_json_out *w, const msg_body *b) {
    if (!b) return;
    if (b->props_len) {
        fs_json_key(w, "props_b64", false);
        fs_json_b64(w, b->props, b->props_len);
    }
    if (b->expiry_ms) {
        fs_json_key(w, "expiry_ms", false);
        fs_json_int(w, b->expiry_ms);
    }
}

// MQTT 5 members of a subscription, written only when set: the options
// byte without the QoS ("opts") and the Subscription Identifier ("sub_id").
void stream_sub_options(fs_json_out *w, uint64_t opts_id) {
    const uint32_t opts = (uint32_t)(opts_id >> 32), id = (uint32_t)opts_id;
    if (opts) {
        fs_json_key(w, "opts", false);
        fs_json_int(w, opts);
    }
    if (id) {
        fs_json_key(w, "sub_id", false);
        fs_json_int(w, id);
    }
}

// The members of capture_session_full, written only when they differ from
// what a version 1.4 session is, so files of a broker without them stay the same.
void stream_session_full(fs_json_out *w, fs_cursor *k) {
    const bool has_expiry = cur_u64(k) != 0;
    const int64_t expiry = (int64_t)cur_u64(k);
    const int64_t last_seen = (int64_t)cur_u64(k);
    const uint64_t n = cur_u64(k);
    if (has_expiry) {
        fs_json_key(w, "expiry", false);
        fs_json_int(w, expiry);
        fs_json_key(w, "last_seen", false);
        fs_json_int(w, last_seen);
    }
    if (n > 0 && !k->bad) {
        fs_json_key(w, "pubrel_wait", false);
        fs_json_raw(w, "[", 1);
        for (uint64_t i = 0; i < n && !k->bad; i++) {
            if (i) fs_json_raw(w, ",", 1);
            fs_json_int(w, (int64_t)cur_u64(k));
        }
        fs_json_raw(w, "]", 1);
    }
    const uint64_t ns = k->bad ? 0 : cur_u64(k);
    if (ns == 0 || k->bad) return;
    fs_json_key(w, "shared", false);
    fs_json_raw(w, "[", 1);
    for (uint64_t i = 0; i < ns && !k->bad; i++) {
        size_t len;
        const unsigned char *f = cur_bytes(k, &len);
        const int64_t qos = (int64_t)cur_u64(k);
        fs_json_raw(w, i ? ",{" : "{", i ? 2 : 1);
        fs_json_text(w, "filter", f, len, true);
        fs_json_key(w, "qos", false);
        fs_json_int(w, qos);
        fs_json_raw(w, "}", 1);
    }
    fs_json_raw(w, "]", 1);
}

// Streams the compact JSON text of one state file from its capture, entry by
// entry, in the member order and forms of the file format. False when the
// capture ran short (never for a capture this file made).
bool stream_state(fs_json_out *w, const fs_capture *c, bool sessions) {
    fs_cursor k{c->buf, c->len, false};
    fs_json_raw(w, "{", 1);
    fs_json_key(w, "format", true);
    fs_json_int(w, 1);
    fs_json_key(w, "saved_ms", false);
    fs_json_int(w, fs_now_ms());
    if (sessions) {
        fs_json_key(w, "next_pid", false);
        fs_json_int(w, (int64_t)cur_u64(&k));
    }
    fs_json_key(w, sessions ? "sessions" : "retained", false);
    fs_json_raw(w, "[", 1);
    uint64_t count = cur_u64(&k);
    for (uint64_t i = 0; i < count && !k.bad && w->ok; i++) {
        if (i) fs_json_raw(w, ",", 1);
        fs_json_raw(w, "{", 1);
        size_t n, pn;
        const unsigned char *t = cur_bytes(&k, &n);
        if (!sessions) {
            const msg_body *rb = cur_body(&k);
            const unsigned char *p = body_payload(rb, &pn);
            int64_t qos = (int64_t)cur_u64(&k);
            int64_t updated = (int64_t)cur_u64(&k);
            fs_json_text(w, "topic", t, n, true);
            fs_json_key(w, "payload_b64", false);
            fs_json_b64(w, p, pn);
            fs_json_key(w, "qos", false);
            fs_json_int(w, qos);
            fs_json_key(w, "updated", false);
            fs_json_int(w, updated);
            stream_body_props(w, rb);
            fs_json_raw(w, "}", 1);
            continue;
        }
        fs_json_text(w, "client_id", t, n, true);
        fs_json_key(w, "subs", false);
        fs_json_raw(w, "[", 1);
        uint64_t ns = cur_u64(&k);
        for (uint64_t j = 0; j < ns && !k.bad && w->ok; j++) {
            const unsigned char *f = cur_bytes(&k, &n);
            int64_t qos = (int64_t)cur_u64(&k);
            const uint64_t opts_id = cur_u64(&k);
            fs_json_raw(w, j ? ",{" : "{", j ? 2 : 1);
            fs_json_text(w, "filter", f, n, true);
            fs_json_key(w, "qos", false);
            fs_json_int(w, qos);
            stream_sub_options(w, opts_id);
            fs_json_raw(w, "}", 1);
        }
        fs_json_raw(w, "]", 1);
        fs_json_key(w, "queue", false);
        fs_json_raw(w, "[", 1);
        uint64_t nq = k.bad ? 0 : cur_u64(&k);
        for (uint64_t j = 0; j < nq && !k.bad && w->ok; j++) {
            const msg_body *b = cur_body(&k);
            const unsigned char *qt = (const unsigned char *)(b ? b->topic : "");
            n = b ? b->topic_len : 0;
            const unsigned char *p = body_payload(b, &pn);
            bool retain = cur_u64(&k) != 0;
            int64_t pid = (int64_t)cur_u64(&k);
            const uint64_t qos2 = cur_u64(&k);
            fs_json_raw(w, j ? ",{" : "{", j ? 2 : 1);
            fs_json_text(w, "topic", qt, n, true);
            fs_json_key(w, "payload_b64", false);
            fs_json_b64(w, p, pn);
            fs_json_key(w, "retain", false);
            fs_json_bool(w, retain);
            fs_json_key(w, "pid", false);
            fs_json_int(w, pid);
            stream_body_props(w, b);
            if (qos2) { // a QoS 2 delivery; a loader without QoS 2 takes it as QoS 1
                fs_json_key(w, "qos", false);
                fs_json_int(w, 2);
                if (qos2 == QOS2_PUBREL) {
                    fs_json_key(w, "pubrel", false);
                    fs_json_bool(w, true);
                }
            }
            fs_json_raw(w, "}", 1);
        }
        fs_json_raw(w, "]", 1);
        if (!k.bad) stream_session_full(w, &k);
        fs_json_raw(w, "}", 1);
    }
    fs_json_raw(w, "]}", 2);
    return !k.bad;
}

int temp_commit(const char *name, FILE *f, bool ok);

// Streams one state file from its capture into its temporary file and puts
// it in place (or, with `rename_it` false, leaves it synced beside it);
// releases the capture. The Base64 piece buffer is the only memory taken
// here: a payload is never written in any other form.
bool write_state_file(fs_capture *c, bool captured, bool sessions, bool rename_it = true) {
    const char *name = sessions ? "sessions.json" : "retained.json";
    char *b64 = captured ? (char *)malloc(base64_encoded_size(FS_B64_CHUNK)) : nullptr;
    FILE *f = b64 ? fs_atomic_begin(name) : nullptr;
    bool ok = false;
    if (f) {
        fs_json_out w{f, b64, true};
        bool whole = stream_state(&w, c, sessions) && w.ok;
        ok = (rename_it ? fs_atomic_commit(name, f, whole) : temp_commit(name, f, whole)) == 0;
    }
    free(b64);
    capture_release(c);
    return ok;
}

// Stream buffer of the temporary file: one is open at a time, under s_fs_iomutex.
char s_fs_snap_stream_buf[262144];

void tmp_path_of(const char *name, char *path, char *tmp) {
    fs_join(path, FS_PATH_CAP, name);
    snprintf(tmp, FS_TMP_PATH_CAP, "%s.tmp", path);
}

} // namespace

FILE *fs_atomic_begin(const char *name) {
    char path[FS_PATH_CAP];
    char tmp[FS_TMP_PATH_CAP];
    tmp_path_of(name, path, tmp);
    FILE *f = fopen(tmp, "wbe");
    if (f) setvbuf(f, s_fs_snap_stream_buf, _IOFBF, sizeof s_fs_snap_stream_buf);
    return f;
}

namespace {
// Flushes, syncs and closes the temporary file; removes it unless all of that succeeded.
int temp_commit(const char *name, FILE *f, bool ok) {
    char path[FS_PATH_CAP];
    char tmp[FS_TMP_PATH_CAP];
    tmp_path_of(name, path, tmp);
    // A flush or sync that fails means the bytes may never reach the disk:
    // renaming such a file over the old one could lose the state.
    if (fflush(f) != 0) ok = false;
    if (ok && fsync(fileno(f)) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
    if (!ok) unlink(tmp);
    return ok ? 0 : -1;
}
} // namespace

int fs_atomic_commit(const char *name, FILE *f, bool ok) {
    char path[FS_PATH_CAP];
    char tmp[FS_TMP_PATH_CAP];
    tmp_path_of(name, path, tmp);
    if (temp_commit(name, f, ok) != 0) return -1;
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    // Until the directory is synced the rename itself may be lost in a crash.
    // The new file is in place either way; a failure here makes the caller
    // write it again.
    int dfd = open(s_fs_cfg.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    bool synced = fsync(dfd) == 0;
    close(dfd);
    return synced ? 0 : -1;
}

int fs_write_atomic(const char *name, const void *data, size_t len) {
    FILE *f = fs_atomic_begin(name);
    if (!f) return -1;
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    return fs_atomic_commit(name, f, ok);
}

// The marks of changed state. Raised by any thread that changes a store,
// lowered by the snapshot (invariant 1), hence atomic.
static std::atomic<int> s_fs_dirty_ret{0};
static std::atomic<int> s_fs_dirty_sess{0};

namespace {
std::atomic<int> *dirty_mark(state_kind kind) {
    switch (kind) {
    case state_kind::retained:
        return &s_fs_dirty_ret;
    case state_kind::sessions:
        return &s_fs_dirty_sess;
    case state_kind::bridge_queue:
        break; // marked on the bridge itself
    }
    return nullptr;
}
// Raises the mark again for state that did not reach its file (nothing changed).
void retry_later(state_kind kind) {
    if (std::atomic<int> *mark = dirty_mark(kind)) *mark = 1;
}
} // namespace

// Every change of saved state passes here: a journal of changes hooks in at
// this point, and the snapshot takes the mark.
void state_changed(state_kind kind) {
    retry_later(kind);
}

bool fs_state_dirty(state_kind kind) {
    const std::atomic<int> *mark = dirty_mark(kind);
    return mark && *mark;
}

void fs_state_clean(state_kind kind) {
    if (std::atomic<int> *mark = dirty_mark(kind)) *mark = 0;
}

struct fs_stores_capture {
    fs_capture ret{nullptr, 0, nullptr, 0}, sess{nullptr, 0, nullptr, 0};
    bool want_ret = false, want_sess = false;
};

fs_stores_capture *fs_capture_stores(bool retained, bool sessions) {
    fs_stores_capture *c = new (std::nothrow) fs_stores_capture;
    if (!c) return nullptr;
    c->want_ret = retained;
    c->want_sess = sessions;
    if ((retained && !capture_state(&c->ret, false)) ||
        (sessions && !capture_state(&c->sess, true))) {
        fs_stores_capture_free(c);
        return nullptr;
    }
    if (retained) fs_state_clean(state_kind::retained);
    if (sessions) fs_state_clean(state_kind::sessions);
    return c;
}

void fs_stores_capture_free(fs_stores_capture *c) {
    if (!c) return;
    capture_release(&c->ret);
    capture_release(&c->sess);
    delete c;
}

bool fs_write_capture_temps(fs_stores_capture *c, std::vector<journal_snapshot_file> *files) {
    bool ok = true;
    if (c->want_ret) {
        ok = write_state_file(&c->ret, true, false, false);
        if (ok) files->push_back({"retained.json", "retained.json.tmp"});
    }
    if (ok && c->want_sess) {
        ok = write_state_file(&c->sess, true, true, false);
        if (ok) files->push_back({"sessions.json", "sessions.json.tmp"});
    }
    if (!ok) {
        for (const journal_snapshot_file &f : *files) {
            char path[FS_PATH_CAP];
            fs_join(path, sizeof path, f.temp.c_str());
            unlink(path);
        }
        files->clear();
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.write_errors++;
    }
    fs_stores_capture_free(c);
    return ok;
}

void fs_snapshot(int force) {
    fs_mutexes_ready();
    if (!s_fs_cfg.persist || !s_fs.usable) return;
    // With a journal the state files are checkpoints: written when the journal
    // has grown (by its thread) or when asked for (a flush, the stop).
    if (fs_journal_keeps()) {
        if (force) fs_journal_checkpoint();
        return;
    }
    fs_capture ret{nullptr, 0, nullptr, 0}, sess{nullptr, 0, nullptr, 0};
    bool want_ret, want_sess, ret_captured = false, sess_captured = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // A held file is never replaced: the state in memory lacks what it holds.
        want_ret = (force || fs_state_dirty(state_kind::retained)) && !s_fs.hold_ret;
        want_sess = (force || fs_state_dirty(state_kind::sessions)) && !s_fs.hold_sess;
        if (!want_ret && !want_sess) return;
        if (want_ret) {
            ret_captured = capture_state(&ret, false);
            fs_state_clean(state_kind::retained);
        }
        if (want_sess) {
            sess_captured = capture_state(&sess, true);
            fs_state_clean(state_kind::sessions);
        }
    }
    // A file not written is tried again from the then current state (invariant 2).
    bool ret_ok = true, sess_ok = true;
    if (want_ret && !(ret_ok = write_state_file(&ret, ret_captured, false)))
        retry_later(state_kind::retained);
    if (want_sess && !(sess_ok = write_state_file(&sess, sess_captured, true)))
        retry_later(state_kind::sessions);
    if (ret_ok && sess_ok) {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.snapshots++;
        s_fs_stats.last_snapshot_ms = fs_now_ms();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.write_errors++;
    }
    fs_set_warning("storage: state snapshot write failed (%s); will retry", s_fs_cfg.dir);
}
