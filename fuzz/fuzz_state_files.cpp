// Fuzz target: the two state files read at broker start, through a real
// storage directory. Whatever the files hold, the load keeps every limit, and
// what it loaded survives a snapshot and a second load unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "core/utf8.h"
#include "cove.h"
#include "protocol/codec/wire.h"
#include "protocol/state/history.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "storage/storage.h"

// Aborts instead of returning an error, so a broken rule ends the process and the fuzzer keeps the
// input that caused it. Unlike assert, it stays active in builds with NDEBUG.
static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "state load check failed: %s\n", what);
        abort();
    }
}

// A storage directory of our own for the life of the process, on a memory
// file system when there is one (snapshots fsync every file).
static const std::string &storage_dir() {
    // The lambda runs once, on the first call; later calls return the same path. TMPDIR wins when
    // set and not empty, then /dev/shm when it exists, then /tmp.
    static std::string dir = [] {
        struct stat st {};
        const char *env = getenv("TMPDIR");
        std::string base = env && *env ? env : (stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp");
        std::string tmpl = base + "/cove-fuzz-state-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        check(mkdtemp(buf.data()) != nullptr, "temporary directory");
        return std::string(buf.data());
    }();
    return dir;
}

// The old file goes first even when nothing is written, so a file from the previous input is never
// loaded by this one. With present set and size 0 the result is an empty file, which is a
// different case from a missing one.
static void put_file(const std::string &name, const uint8_t *data, size_t size, bool present) {
    std::string path = storage_dir() + "/" + name;
    unlink(path.c_str());
    if (!present) return;
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr, "state file written");
    if (size) check(fwrite(data, 1, size, f) == size, "state file written");
    fclose(f);
}

// The MQTT 5 members of a body (full mode).
static void append_props(std::string &e, const msg_body *b) {
    e += '\1';
    e.append((const char *)b->props, b->props_len);
    e += '\1';
    e += std::to_string((long long)b->expiry_ms);
}

// A loaded property block holds only forwardable properties, whole.
static bool props_ok(const msg_body *b) {
    // A body without properties must hold a null pointer, not an empty allocation.
    if (!b->props_len) return b->props == nullptr;
    wire_reader r = wire_reader_of({b->props, b->props_len});
    for (;;) {
        wire_property p;
        // 0 means the block ended exactly after a property, a negative result means it is
        // malformed or cut short; both end the loop.
        const int got = wire_next_property(r, &p);
        if (got == 0) return true;
        if (got < 0) return false;
        if (p.id != WIRE_P_PAYLOAD_FORMAT && p.id != WIRE_P_CONTENT_TYPE &&
            p.id != WIRE_P_RESPONSE_TOPIC && p.id != WIRE_P_CORRELATION_DATA &&
            p.id != WIRE_P_USER_PROPERTY)
            return false;
    }
}

// Everything the load puts in memory, in an order that does not depend on list order.
static std::string state_digest() {
    // One string per retained message or session, and only these are sorted. Subscriptions and
    // queued messages go in as they are linked, so a reload that changed their order counts as a
    // difference.
    std::vector<std::string> items;
    for (retained_msg *r = s_broker.retained; r; r = r->next) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
        // long chains of std::string operator+.
        std::string e = "R";
        e += r->topic;
        e += '\1';
        // Appended by length, because a payload may contain NUL bytes.
        e.append((const char *)r->body->data, r->body->len);
        e += '\1';
        e += std::to_string(r->qos);
        e += '\1';
        e += std::to_string((long long)r->updated);
        append_props(e, r->body);
        items.push_back(e);
    }
    for (session *s = s_broker.sessions; s; s = s->next) {
        std::string e = "S";
        e += s->client_id;
        for (subscription *x = s->subs; x; x = x->next) {
            // The octal escape ends before the letter, so this is byte 1 followed by 'f'. It marks
            // a subscription, as "\1q" marks a queued message below.
            e += "\1f";
            e += x->filter;
            e += '\1';
            e += std::to_string(x->qos);
            e += '\1';
            e += std::to_string(x->opts);
            // Without a separator, opts 1 with sub_id 23 and opts 12 with sub_id 3 would both read
            // "123".
            e += '\1';
            e += std::to_string(x->sub_id);
        }
        for (queued_msg *m = s->queue_head; m; m = m->next) {
            e += "\1q";
            e += m->body->topic;
            e += '\1';
            e.append((const char *)m->body->data, m->body->len);
            e += '\1';
            e += std::to_string(m->retain);
            e += '\1';
            e += std::to_string(m->packet_id);
            append_props(e, m->body);
        }
        items.push_back(e);
    }
    std::sort(items.begin(), items.end());
    std::string all;
    for (auto &i : items)
        all += '\2' + i;
    return all;
}

// The limits every loaded record keeps.
static void check_limits() {
    int n = 0;
    for (retained_msg *r = s_broker.retained; r; r = r->next) {
        size_t tl = strnlen(r->topic, sizeof r->topic);
        check(tl >= 1 && tl <= 255, "retained topic length");
        check(utf8_valid_text((const uint8_t *)r->topic, tl), "retained topic is UTF-8");
        // An empty payload is refused here because in MQTT an empty retained publish deletes the
        // topic's message. The upper limit is 1 MiB.
        check(r->body && r->body->len >= 1 && r->body->len <= 1048576, "retained payload");
        // Bodies carry one NUL beyond len, which is not counted in it.
        check(r->body->data[r->body->len] == 0, "retained payload terminated");
        check(r->qos == 0 || r->qos == 1 || (r->qos == 2 && full_mqtt()), "retained qos");
        check(props_ok(r->body) && (full_mqtt() || !r->body->props_len), "retained properties");
        check(r->updated > 0, "retained update time");
    }
    for (session *s = s_broker.sessions; s; s = s->next) {
        n++;
        size_t cl = strnlen(s->client_id, sizeof s->client_id);
        check(cl >= 1 && cl <= 127, "client id length");
        check(s->attached_client == nullptr, "loaded sessions are detached");
        for (subscription *x = s->subs; x; x = x->next) {
            size_t fl = strnlen(x->filter, sizeof x->filter);
            check(fl >= 1 && fl <= 255 &&
                      (x->qos == 0 || x->qos == 1 || (x->qos == 2 && full_mqtt())),
                  "subscription");
            // Bits 4 and 5 of opts may not both be set: 0x20 gives 2 and passes, 0x30 gives 3, the
            // reserved retain handling value of MQTT 5. 268435455 is 2^28 - 1, the largest
            // variable byte integer. Outside full mode both fields must be zero.
            check((x->opts & ~SUB_OPTS_MASK) == 0 && ((x->opts >> 4) & 3) != 3 &&
                      x->sub_id <= 268435455 && (full_mqtt() || (!x->opts && !x->sub_id)),
                  "subscription options");
        }
        // Recounted from the links and compared with the stored totals. Properties count towards
        // the bytes, and an empty queue must have a null tail.
        size_t count = 0, bytes = 0;
        queued_msg *last = nullptr;
        for (queued_msg *m = s->queue_head; m; m = m->next) {
            count++;
            bytes += m->body->len + m->body->props_len;
            last = m;
            size_t tl = strnlen(m->body->topic, TOPIC_CAP);
            check(tl >= 1 && tl <= 255 && m->body->len <= 1048576, "queued message");
            check(utf8_valid_text((const uint8_t *)m->body->topic, tl), "queued topic is UTF-8");
            check(props_ok(m->body) && (full_mqtt() || !m->body->props_len), "queued properties");
        }
        check(count == s->queue_count && bytes == s->queue_bytes && last == s->queue_tail,
              "queue bookkeeping");
        check(count <= SESSION_QUEUE_MAX_MSGS, "queue count limit");
        // A single message may exceed the byte limit on its own; with two or more queued the limit
        // holds.
        check(bytes <= SESSION_QUEUE_MAX_BYTES || count == 1, "queue byte limit");
    }
    check(n == s_broker.session_count && n <= MAX_SESSIONS, "session count");
    // MQTT does not allow packet identifier 0.
    check(s_broker.out_pkt_id != 0, "packet identifier counter");
}

// Caller holds s_mutex. Empties memory but leaves the files alone. The clean marks come after the
// frees, so that no change made by emptying stays pending, and loaded is cleared so that load()
// can tell that a new load really took place.
static void reset_state() {
    retained_free_all();
    session_destroy_all();
    history_clear();
    fs_state_clean(state_kind::retained);
    fs_state_clean(state_kind::sessions);
    s_fs.loaded = false;
    s_broker.out_pkt_id = 1;
}

// Takes s_mutex itself, so the caller must not hold it: std::mutex is not recursive.
static void load() {
    std::lock_guard<std::mutex> lock(s_mutex);
    fs_prepare_at_start();
    check(s_fs.usable, "storage usable");
    check(!fs_state_dirty(state_kind::retained) && !fs_state_dirty(state_kind::sessions) &&
              s_fs.loaded,
          "load leaves clean state");
    check_limits();
}

// mode bit 0: write "retained.json"; bit 1: write "sessions.json" (the input
// after the first NUL byte, or nothing); bit 2: records already in memory
// before the load; bit 3: snapshot, reset, load again and compare; bit 4:
// full MQTT mode (the MQTT 5 members of the files are read).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once per process, before the first load; every input then reuses the directory.
    static bool ready = [] {
        check(mqtt_set_storage_dir(storage_dir().c_str()) == 0, "storage directory set");
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    // With "[]", a NUL and "{}" after the mode byte, size is 5, rlen 2 and slen 2. Later NUL bytes
    // belong to the sessions part.
    const uint8_t *sep = (const uint8_t *)memchr(data, 0, size);
    size_t rlen = sep ? (size_t)(sep - data) : size;
    const uint8_t *sdata = sep ? sep + 1 : data + size;
    size_t slen = sep ? size - rlen - 1 : 0;
    // Set for every input, since the mode outlives a run and decides what check_limits() accepts.
    check(mqtt_set_full_mqtt((mode & 16) ? 1 : 0) == 0, "mode set");
    put_file("retained.json", data, rlen, mode & 1);
    // Without a NUL there is no second part, so the file stays absent even when bit 1 is set.
    put_file("sessions.json", sdata, slen, (mode & 2) && sep);

    {
        std::lock_guard<std::mutex> lock(s_mutex);
        reset_state();
        if (mode & 4) {
            // The topic "a" and client "c" are short enough for the files to name them too, which
            // makes the load meet records that already exist.
            set_retained_message("a", (const uint8_t *)"old", 3, 1);
            session *s = session_create("c");
            subs_add(&s->subs, "a/#", 1);
            session_enqueue(s, "a/b", (const uint8_t *)"q", 1, 0, 0);
        }
    }
    load();
    if (mode & 8) {
        std::string before;
        {
            // The inner block releases s_mutex before the snapshot and before load() locks it
            // again.
            std::lock_guard<std::mutex> lock(s_mutex);
            before = state_digest();
        }
        uint64_t errors;
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_snapshot(1);
            // Taken only after the snapshot returns, to read the error counter.
            std::lock_guard<std::mutex> q(s_fs_qmutex);
            errors = s_fs_stats.write_errors;
        }
        check(errors == 0, "snapshot written");
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            // With memory emptied, the second load can bring back only what is on disk.
            reset_state();
        }
        load();
        std::lock_guard<std::mutex> lock(s_mutex);
        std::string after = state_digest();
        if (after != before) {
            fprintf(stderr, "before: %zu bytes, after: %zu bytes\n", before.size(), after.size());
            check(false, "a snapshot and a second load give the same state");
        }
    }
    // The lock taken in the branch above ended with its block, so s_mutex is free here in either
    // case.
    std::lock_guard<std::mutex> lock(s_mutex);
    reset_state();
    return 0;
}
