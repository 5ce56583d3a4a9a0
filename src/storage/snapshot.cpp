// State snapshot files "retained.json" and "sessions.json": capture under the
// broker lock, JSON building and atomic replacement outside it. Reading is state_load.cpp.
//
// Invariants:
//  1. A dirty flag is cleared only under s_mutex, at the moment its state is
//     copied out; a change made afterwards raises it again for a later pass.
//  2. A file whose text could not be produced or written gets its dirty flag
//     raised again, so the writer's next cycle retries it from the then
//     current state. Each failing call counts one write error.
//  3. A state file is only ever replaced by rename() of a complete, flushed
//     and fsynced temporary file. A crash leaves the old or the new file,
//     plus at most a stale ".tmp" that the next start removes.
//  4. s_mutex is held only while the state is copied (two passes: measure,
//     then copy into one buffer); Base64, JSON and disk work run without it.
//  5. A file held at start (s_fs_hold_ret, s_fs_hold_sess) is neither
//     captured nor replaced, forced or not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "protocol/protocol.h"
#include "storage/storage.h"
#include "transport/transport.h"

namespace {

// A flat copy of part of the broker state. With buf null the puts only
// measure, so the same walk first sizes the buffer and then fills it.
struct fs_capture {
    unsigned char *buf;
    size_t len;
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

// Retained store, newest first: count, then per message topic, payload, qos, updated.
void walk_retained(fs_capture *c) {
    uint64_t n = 0;
    for (retained_msg *r = s_retained; r; r = r->next)
        n++;
    cap_u64(c, n);
    for (retained_msg *r = s_retained; r; r = r->next) {
        cap_bytes(c, r->topic, strnlen(r->topic, sizeof r->topic));
        cap_bytes(c, r->payload, r->payload ? r->payload_len : 0);
        cap_u64(c, (uint64_t)(int64_t)r->qos);
        cap_u64(c, (uint64_t)(int64_t)r->updated);
    }
}

// Sessions, newest first: next_pid and count, then per session its id, its
// subscriptions (the attached client's live list while one is attached) and its queue.
void walk_sessions(fs_capture *c) {
    cap_u64(c, s_out_pkt_id);
    uint64_t n = 0;
    for (session *s = s_sessions; s; s = s->next)
        n++;
    cap_u64(c, n);
    for (session *s = s_sessions; s; s = s->next) {
        cap_bytes(c, s->client_id, strnlen(s->client_id, sizeof s->client_id));
        subscription *subs = s->attached_client ? s->attached_client->subs : s->subs;
        uint64_t ns = 0;
        for (subscription *x = subs; x; x = x->next)
            ns++;
        cap_u64(c, ns);
        for (subscription *x = subs; x; x = x->next) {
            cap_bytes(c, x->filter, strnlen(x->filter, sizeof x->filter));
            cap_u64(c, (uint64_t)(int64_t)x->qos);
        }
        uint64_t nq = 0;
        for (queued_msg *m = s->queue_head; m; m = m->next)
            nq++;
        cap_u64(c, nq);
        for (queued_msg *m = s->queue_head; m; m = m->next) {
            cap_bytes(c, m->topic, strnlen(m->topic, sizeof m->topic));
            cap_bytes(c, m->payload, m->payload ? m->payload_len : 0);
            cap_u64(c, m->retain ? 1 : 0);
            cap_u64(c, m->packet_id);
        }
    }
}

// Copies the retained store or the sessions into c->buf (heap, caller frees).
// Caller holds s_mutex. False when memory ran out.
bool capture_state(fs_capture *c, bool sessions) {
    fs_capture measure{nullptr, 0};
    if (sessions)
        walk_sessions(&measure);
    else
        walk_retained(&measure);
    c->buf = (unsigned char *)malloc(measure.len);
    c->len = 0;
    if (!c->buf) return false;
    if (sessions)
        walk_sessions(c);
    else
        walk_retained(c);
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

// Adds key with the standard Base64 of the bytes. Fails when the encoding
// buffer cannot be obtained: a payload is never written as anything else.
bool add_b64(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const unsigned char *p,
             size_t n) {
    size_t cap = fs_b64_buf_size(n);
    char *enc = (char *)malloc(cap);
    if (!enc) return false;
    qz_base64_encode(p, n, enc, cap);
    bool ok = yyjson_mut_obj_add_strcpy(doc, obj, key, enc);
    free(enc);
    return ok;
}

// Builds the compact JSON text of one state file from its capture. Returns
// the heap text (length in *out_len) or null when memory ran out.
char *build_text(const fs_capture *c, bool sessions, size_t *out_len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    fs_cursor k{c->buf, c->len, false};
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    bool ok = root != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, root);
        ok = yyjson_mut_obj_add_int(doc, root, "format", 1) &&
             yyjson_mut_obj_add_int(doc, root, "saved_ms", fs_now_ms());
    }
    if (ok && sessions) ok = yyjson_mut_obj_add_int(doc, root, "next_pid", (int64_t)cur_u64(&k));
    yyjson_mut_val *arr =
        ok ? yyjson_mut_obj_add_arr(doc, root, sessions ? "sessions" : "retained") : nullptr;
    ok = ok && arr;
    uint64_t count = ok ? cur_u64(&k) : 0;
    for (uint64_t i = 0; ok && i < count && !k.bad; i++) {
        yyjson_mut_val *e = yyjson_mut_obj(doc);
        ok = e != nullptr;
        size_t n, pn;
        const unsigned char *t = cur_bytes(&k, &n);
        if (!sessions) {
            const unsigned char *p = cur_bytes(&k, &pn);
            int64_t qos = (int64_t)cur_u64(&k);
            int64_t updated = (int64_t)cur_u64(&k);
            ok = ok && fs_add_text(doc, e, "topic", t, n) &&
                 add_b64(doc, e, "payload_b64", p, pn) &&
                 yyjson_mut_obj_add_int(doc, e, "qos", qos) &&
                 yyjson_mut_obj_add_int(doc, e, "updated", updated);
        } else {
            ok = ok && fs_add_text(doc, e, "client_id", t, n);
            yyjson_mut_val *subs = ok ? yyjson_mut_obj_add_arr(doc, e, "subs") : nullptr;
            ok = ok && subs;
            uint64_t ns = cur_u64(&k);
            for (uint64_t j = 0; ok && j < ns && !k.bad; j++) {
                const unsigned char *f = cur_bytes(&k, &n);
                int64_t qos = (int64_t)cur_u64(&k);
                yyjson_mut_val *s = yyjson_mut_obj(doc);
                ok = s && fs_add_text(doc, s, "filter", f, n) &&
                     yyjson_mut_obj_add_int(doc, s, "qos", qos) && yyjson_mut_arr_append(subs, s);
            }
            yyjson_mut_val *queue = ok ? yyjson_mut_obj_add_arr(doc, e, "queue") : nullptr;
            ok = ok && queue;
            uint64_t nq = ok ? cur_u64(&k) : 0;
            for (uint64_t j = 0; ok && j < nq && !k.bad; j++) {
                const unsigned char *qt = cur_bytes(&k, &n);
                const unsigned char *p = cur_bytes(&k, &pn);
                bool retain = cur_u64(&k) != 0;
                int64_t pid = (int64_t)cur_u64(&k);
                yyjson_mut_val *m = yyjson_mut_obj(doc);
                ok = m && fs_add_text(doc, m, "topic", qt, n) &&
                     add_b64(doc, m, "payload_b64", p, pn) &&
                     yyjson_mut_obj_add_bool(doc, m, "retain", retain) &&
                     yyjson_mut_obj_add_int(doc, m, "pid", pid) && yyjson_mut_arr_append(queue, m);
            }
        }
        ok = ok && !k.bad && yyjson_mut_arr_append(arr, e);
    }
    char *text = nullptr;
    if (ok && !k.bad) text = yyjson_mut_write(doc, 0, out_len);
    yyjson_mut_doc_free(doc);
    return text;
}

// Builds and writes one state file from its capture; frees the capture.
bool write_state_file(fs_capture *c, bool captured, bool sessions) {
    size_t len = 0;
    char *text = captured ? build_text(c, sessions, &len) : nullptr;
    free(c->buf);
    c->buf = nullptr;
    bool ok = text && fs_write_atomic(sessions ? "sessions.json" : "retained.json", text, len) == 0;
    free(text);
    return ok;
}

} // namespace

int fs_write_atomic(const char *name, const void *data, size_t len) {
    char path[FS_PATH_CAP];
    char tmp[FS_TMP_PATH_CAP];
    fs_join(path, sizeof path, name);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *f = fopen(tmp, "wbe");
    if (!f) return -1;
    bool ok = (len == 0 || fwrite(data, 1, len, f) == len);
    // A flush or sync that fails means the bytes may never reach the disk:
    // renaming such a file over the old one could lose the state.
    if (fflush(f) != 0) ok = false;
    if (fsync(fileno(f)) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    int dfd = open(s_fs_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

void fs_snapshot(int force) {
    fs_mutexes_ready();
    if (!s_fs_cfg_persist || !s_fs_usable) return;
    fs_capture ret{nullptr, 0}, sess{nullptr, 0};
    bool want_ret, want_sess, ret_captured = false, sess_captured = false;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // A held file is never replaced: the state in memory lacks what it holds.
        want_ret = (force || s_fs_dirty_ret) && !s_fs_hold_ret;
        want_sess = (force || s_fs_dirty_sess) && !s_fs_hold_sess;
        if (!want_ret && !want_sess) return;
        if (want_ret) {
            ret_captured = capture_state(&ret, false);
            s_fs_dirty_ret = 0;
        }
        if (want_sess) {
            sess_captured = capture_state(&sess, true);
            s_fs_dirty_sess = 0;
        }
    }
    bool ret_ok = true, sess_ok = true;
    if (want_ret && !(ret_ok = write_state_file(&ret, ret_captured, false))) s_fs_dirty_ret = 1;
    if (want_sess && !(sess_ok = write_state_file(&sess, sess_captured, true))) s_fs_dirty_sess = 1;
    if (ret_ok && sess_ok) {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_snapshots++;
        s_fs_last_snapshot_ms = fs_now_ms();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_write_errors++;
    }
    fs_set_warning("storage: state snapshot write failed (%s); will retry", s_fs_dir);
}
