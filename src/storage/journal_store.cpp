// The journal while the broker runs (journal_store.h): the durability
// setting, the hooks that encode each change of saved state (core/journal_hooks.h),
// the hand-over queue, the journal thread with its group commit, checkpoints
// and the load at start.
//
// Invariants:
//  1. The stores hand records over under s_mutex, in the order of their
//     changes; each gets the next sequence number (jr_queue::last). The
//     journal thread appends them in that order and, after a sync that
//     covers them, raises synced_seq: acknowledgements that wait for a
//     record go once synced_seq reached it (protocol/handlers/held_acks.cpp).
//  2. While the disk fails, what the writer refuses stays in carry and is
//     appended first the next time; a failed write or sync is retried. The
//     records held in memory (queue, carry, the writer's unsynced bytes) are
//     counted in the memory cap and bounded by FS_JOURNAL_HELD_MAX: beyond
//     it the waiting records are dropped and every later one too, until a
//     checkpoint, which captures the whole state from memory, supersedes
//     them. Until that checkpoint is committed synced_seq does not move, so
//     no acknowledgement goes for a change that is on no disk.
//  3. A checkpoint captures both stores and cuts the queue in the same hold
//     of s_mutex: records before the cut go to journal G (synced before
//     G+1 starts), records after it to G+1, which follows the new snapshot
//     files (journal_compact.cpp orders the rest and survives a crash at any step).
//  4. A message body is written once per journal: a queued record names the
//     last body record; a checkpoint forgets it, so G+1 writes it again.
//  5. Mode 0 keeps no journal: the hooks cost one branch each; journals
//     found at start are replayed, checkpointed and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/body.h"
#include "core/core.h"
#include "core/journal_hooks.h"
#include "protocol/connection.h"
#include "protocol/handlers/checks.h"
#include "protocol/handlers/handlers.h"
#include "protocol/handlers/held_acks.h"
#include "protocol/outbound/outbound.h"
#include "protocol/state/qos2_ids.h"
#include "protocol/state/records.h"
#include "protocol/state/retained.h"
#include "protocol/state/sessions.h"
#include "protocol/state/shared_subs.h"
#include "storage/journal.h"
#include "storage/journal_store.h"
#include "storage/storage.h"
#include "transport/transport.h"

std::atomic<bool> s_journal_on{false};
std::atomic<bool> journal_take_pause{false};
std::atomic<bool> journal_reserve_space{false};
std::atomic<bool> s_journal_sync_acks{false};
std::atomic<int64_t> s_journal_held_bytes{0};

namespace {

// Records handed over, framed as type (2 bytes), length (4) and payload.
struct jr_queue {
    std::mutex m;
    std::condition_variable cv;
    std::string buf;
    std::atomic<uint64_t> last{0}; // sequence number of the last record handed over
    uint64_t epoch = 0;            // raised each time buf's records are taken (under m)
};
jr_queue s_q;

struct jr_state {
    std::atomic<int> mode{FS_DURABILITY_SNAPSHOT}; // the setting
    int mode_on = 0;                               // in force for this run
    std::mutex wm;                                 // the writer, carry, counters below
    journal_writer w;
    bool open = false;
    // Each store's generation (the last commit or the load plan): written by
    // checkpoints only, which s_fs_iomutex serializes (and the start).
    journal_generation gen;
    std::string carry; // framed records the writer refused for now
    std::string spare; // the journal thread's batch, kept with its memory
    uint64_t appended_seq = 0;
    std::atomic<uint64_t> synced_seq{0};
    uint64_t last_ckpt_bytes = 0;
    bool failing = false;
    // Records were dropped (FS_JOURNAL_HELD_MAX): nothing is appended and
    // synced_seq stays until a checkpoint covers the state.
    bool need_full = false;
    uint64_t dropped_records = 0;
    int64_t last_full_try_ms = 0;
    int64_t held_counted = 0; // carry and unsynced bytes counted in s_journal_held_bytes
    // The body cache (under s_mutex).
    msg_body *last_body = nullptr;
    bool last_retain = false;
    uint64_t last_body_id = 0, next_body_id = 0;
    // The thread, and the one writing a checkpoint the journal thread found
    // due (so that group commits go on meanwhile).
    std::thread *thread = nullptr;
    std::atomic<bool> run{false};
    std::thread *ckpt_thread = nullptr;
    std::atomic<bool> ckpt_busy{false};
    // Report figures.
    std::atomic<uint64_t> compactions{0}, cut_at_load{0}, dropped{0}, sessions_over_at_load{0};
    std::atomic<int64_t> last_compaction_ms{0};
};
jr_state s_jr;

// The writer's figures as the reports read them, without the writer lock
// (a report holds s_mutex, which comes after it).
struct jr_figures {
    std::atomic<uint64_t> bytes{0}, records{0}, syncs{0}, write_errors{0}, sync_errors{0};
    std::atomic<uint64_t> size{0}, generation{0};
    std::atomic<int> last_errno{0};
    std::atomic<bool> on{false};
};
jr_figures s_figs;

// Copies the writer's figures for the reports (s_jr.wm held).
void publish_figures() {
    s_figs.bytes = s_jr.w.bytes;
    s_figs.records = s_jr.w.records;
    s_figs.syncs = s_jr.w.syncs;
    s_figs.write_errors = s_jr.w.write_errors;
    s_figs.sync_errors = s_jr.w.sync_errors;
    s_figs.size = s_jr.open ? journal_size(s_jr.w) : 0;
    s_figs.generation = s_jr.w.generation;
    s_figs.last_errno = s_jr.w.last_errno;
    s_figs.on = s_jr.open && s_jr.mode_on != FS_DURABILITY_SNAPSHOT;
}

std::string dir_str() {
    return s_fs_cfg.dir;
}

// ---- hand-over (s_mutex held) ----

// The records of the current hold of s_mutex, framed as in the queue: the
// hooks encode into it, and jn_publish hands it to the queue in one go (each
// loop's flush phase; the journal thread takes what a host thread left when
// it wakes without records). Under s_mutex.
struct jr_stage {
    std::string buf;
    uint64_t last = 0; // sequence number of the last record staged (jn_last)
    // When the last record staged is a message's queued record, the message
    // and where the record starts: an identifier the message gets next is
    // folded into it (jn_packet_id).
    const queued_msg *queued = nullptr;
    size_t queued_at = 0;
};
jr_stage s_stage;
std::atomic<bool> s_stage_pending{false}; // buf holds records (read without s_mutex)

// Queued records not yet taken by the journal thread, oldest first: a
// removal of the message before their turn cancels them (jn_unqueued). The
// queued record, and its body record when no other queued record names that
// body, become marks (their sequence numbers stay, nothing is written) and
// the removal writes nothing: replay then never sees the message, as after
// its removal. An entry goes once another record names its message (its
// identifier or QoS 2 step: those name it by content, and would apply to
// another), or its session is removed (its messages are freed unrecorded).
// Under s_mutex; entries in the queue are valid while s_q.epoch is `epoch`.
struct jr_open_entry {
    const queued_msg *m; // null once cancelled or forgotten
    const session *s;
    size_t at;      // the queued record's offset in its buffer
    size_t body_at; // its body record's, or NO_BODY
    bool in_queue;  // in s_q.buf (else in the stage)
};
struct jr_open {
    std::vector<jr_open_entry> e;
    size_t head = 0;              // entries before it are gone
    size_t body_owner = SIZE_MAX; // the entry whose body record holds the cached body
    uint64_t epoch = 0;
};
jr_open s_open;
constexpr size_t NO_BODY = SIZE_MAX;
// Entries kept at most, and how many from the oldest a removal looks at
// (receivers acknowledge in the order of delivery, so the match is near it).
constexpr size_t OPEN_MAX = 4096, OPEN_SEARCH = 64;

void open_clear() {
    s_open.e.clear();
    s_open.head = 0;
    s_open.body_owner = SIZE_MAX;
}

// Gives back the room of the entries before head.
void open_compact() {
    if (s_open.head == s_open.e.size()) {
        open_clear();
        return;
    }
    if (s_open.head < 1024 || s_open.head < s_open.e.size() / 2) return;
    s_open.e.erase(s_open.e.begin(), s_open.e.begin() + (long)s_open.head);
    if (s_open.body_owner != SIZE_MAX) s_open.body_owner -= s_open.head;
    s_open.head = 0;
}

// Drops the entries of the queue when the journal thread took its records.
void open_drop_taken() {
    size_t i = s_open.head;
    while (i < s_open.e.size() && s_open.e[i].in_queue)
        i++;
    if (s_open.body_owner != SIZE_MAX && s_open.body_owner < i) s_open.body_owner = SIZE_MAX;
    s_open.head = i;
    open_compact();
}

// The live entry of m among the first OPEN_SEARCH, or null.
jr_open_entry *open_find(const queued_msg *m) {
    const size_t end = std::min(s_open.e.size(), s_open.head + OPEN_SEARCH);
    for (size_t i = s_open.head; i < end; i++)
        if (s_open.e[i].m == m) return &s_open.e[i];
    return nullptr;
}

void open_advance() {
    while (s_open.head < s_open.e.size() && !s_open.e[s_open.head].m)
        s_open.head++;
    open_compact();
}

// Another record names m: its queued record may no longer be cancelled.
void open_forget(const queued_msg *m) {
    if (s_open.head == s_open.e.size()) return;
    for (size_t i = s_open.head; i < s_open.e.size(); i++)
        if (s_open.e[i].m == m) {
            s_open.e[i].m = nullptr;
            if (s_open.body_owner == i) s_open.body_owner = SIZE_MAX;
        }
    open_advance();
}
// Staged bytes beyond which the stage is handed over at once.
constexpr size_t STAGE_PUBLISH_BYTES = 256u << 10;
// A batch buffer larger than this gives its memory back once written.
constexpr size_t STAGE_KEEP_BYTES = 4u << 20;
// A queue entry of this type holds no record: it takes a sequence number
// (an acknowledgement may wait for it) and writes nothing.
constexpr uint16_t STAGE_MARK = 0;

void stage_publish() {
    if (s_stage.buf.empty()) return;
    s_stage.queued = nullptr;
    std::lock_guard<std::mutex> lock(s_q.m);
    const bool was_empty = s_q.buf.empty();
    if (was_empty || s_q.epoch != s_open.epoch) open_drop_taken();
    const size_t shift = s_q.buf.size();
    for (size_t i = s_open.head; i < s_open.e.size(); i++) {
        jr_open_entry &x = s_open.e[i];
        if (x.in_queue) continue;
        x.in_queue = true;
        x.at += shift;
        if (x.body_at != NO_BODY) x.body_at += shift;
    }
    s_open.epoch = s_q.epoch;
    if (was_empty)
        s_q.buf.swap(s_stage.buf);
    else
        s_q.buf.append(s_stage.buf);
    s_stage.buf.clear();
    s_stage_pending.store(false, std::memory_order_relaxed);
    s_q.last.store(s_stage.last, std::memory_order_release);
    if (was_empty && s_jr.mode_on == FS_DURABILITY_SYNC) s_q.cv.notify_one();
}

// The head of an entry, its payload to follow; where the entry starts.
size_t stage_open() {
    const size_t at = s_stage.buf.size();
    s_stage.buf.append(JOURNAL_RECORD_HEAD, '\0');
    return at;
}

// Closes the entry opened at `at` as one of `type`.
void stage_close(size_t at, uint16_t type) {
    const uint32_t n = (uint32_t)(s_stage.buf.size() - at - JOURNAL_RECORD_HEAD);
    memcpy(&s_stage.buf[at], &type, 2);
    memcpy(&s_stage.buf[at + 2], &n, 4);
    s_journal_held_bytes.fetch_add((int64_t)(JOURNAL_RECORD_HEAD + n), std::memory_order_relaxed);
    s_stage.last++;
    s_stage.queued = nullptr;
    if (!s_stage_pending.load(std::memory_order_relaxed))
        s_stage_pending.store(true, std::memory_order_relaxed);
}

template <typename R> void note(const R &r) {
    const size_t at = stage_open();
    stage_close(at, journal_encode(s_stage.buf, r));
    if (s_stage.buf.size() >= STAGE_PUBLISH_BYTES) stage_publish();
}

std::string_view sv(const char *p) {
    return p ? std::string_view(p) : std::string_view();
}

// A closed writer with its counters at zero.
void reset_writer(journal_writer &w) {
    w.fd = -1;
    w.path.clear();
    w.generation = 0;
    w.synced_off = 0;
    w.pending.clear();
    w.written = 0;
    w.appended_lsn = w.written_lsn = 0;
    w.synced_lsn = 0;
    w.reserve = false;
    w.reserved_end = 0;
    w.last_errno = 0;
    w.records = w.bytes = w.syncs = w.write_errors = w.sync_errors = 0;
}

void forget_body() {
    if (s_jr.last_body) body_release(s_jr.last_body);
    s_jr.last_body = nullptr;
}

// ---- the writer (s_jr.wm held) ----

// How many framed entries the bytes hold (`records`: only those that are
// records, not marks).
uint64_t count_framed(const std::string &framed, bool records = false) {
    uint64_t count = 0;
    for (size_t p = 0; p + 6 <= framed.size();) {
        uint16_t type;
        uint32_t n;
        memcpy(&type, framed.data() + p, 2);
        memcpy(&n, framed.data() + p + 2, 4);
        p += 6 + n;
        if (!records || type != STAGE_MARK) count++;
    }
    return count;
}

// Appends framed records (the last one has sequence number `last`) to the
// writer; what it refuses stays in carry.
// `framed` is left empty, its memory kept for the next batch.
void append_framed(std::string &framed, uint64_t last) {
    if (!s_jr.carry.empty()) {
        s_jr.carry += framed;
        framed.swap(s_jr.carry);
        s_jr.carry.clear();
    }
    const std::string &all = framed;
    uint64_t seq = last - count_framed(all); // numbered from the oldest
    size_t p = 0;
    while (p + 6 <= all.size()) {
        uint16_t type;
        uint32_t n;
        memcpy(&type, all.data() + p, 2);
        memcpy(&n, all.data() + p + 2, 4);
        if (!s_jr.open || s_jr.w.pending.size() >= FS_JOURNAL_HELD_MAX / 2 ||
            (type != STAGE_MARK &&
             journal_append(&s_jr.w, type, {(const uint8_t *)all.data() + p + 6, n}) == 0))
            break;
        seq++;
        s_jr.appended_seq = seq;
        p += 6 + n;
    }
    if (p < all.size()) s_jr.carry.assign(all, p, std::string::npos);
    framed.clear();
}

// The records taken from the queue (`taken` bytes) now sit in carry or the
// writer: the memory count follows what they hold (s_jr.wm held).
void recount_held(int64_t taken) {
    const int64_t now = (int64_t)(s_jr.carry.size() + s_jr.w.pending.size());
    s_journal_held_bytes.fetch_add(now - s_jr.held_counted - taken, std::memory_order_relaxed);
    s_jr.held_counted = now;
}

// Beyond FS_JOURNAL_HELD_MAX (the disk failing for long): the refused
// records are dropped, and so is everything until a checkpoint (s_jr.wm held).
void drop_if_over() {
    if (!s_jr.need_full && s_jr.carry.size() < FS_JOURNAL_HELD_MAX / 2) return;
    const uint64_t n = count_framed(s_jr.carry, true);
    if (!s_jr.need_full)
        fs_set_warning("storage: journal records waiting for the disk passed %llu MiB; %llu "
                       "dropped, acknowledgements wait for a checkpoint of the whole state",
                       (unsigned long long)(FS_JOURNAL_HELD_MAX >> 20), (unsigned long long)n);
    s_jr.need_full = true;
    s_jr.dropped_records += n;
    s_jr.dropped += n;
    s_jr.carry.clear();
    s_jr.carry.shrink_to_fit();
}

void count_error(bool sync_failed) {
    if (!s_jr.failing)
        fs_set_warning("storage: journal %s failed (%s); acknowledgements wait, retrying",
                       sync_failed ? "sync" : "write", strerror(s_jr.w.last_errno));
    s_jr.failing = true;
}

// Syncs what the writer holds; raises synced_seq on success.
void sync_now() {
    if (!s_jr.open) return;
    if (s_jr.w.pending.empty() && s_jr.carry.empty()) {
        if (!s_jr.need_full) s_jr.synced_seq.store(s_jr.appended_seq, std::memory_order_release);
        return;
    }
    if (journal_sync(&s_jr.w) != 0) {
        count_error(true);
        return;
    }
    if (s_jr.failing) fs_set_warning("storage: journal writes recovered (%s)", s_fs_cfg.dir);
    s_jr.failing = false;
    if (s_jr.need_full) return; // the checkpoint raises it
    s_jr.synced_seq.store(s_jr.appended_seq, std::memory_order_release);
    if (s_jr.mode_on == FS_DURABILITY_SYNC) worker_wake();
}

void take_and_write() {
    uint64_t last;
    // The writer lock first: a checkpoint cuts the queue under it, so a batch
    // taken here is never from before a cut it did not see.
    std::lock_guard<std::mutex> lock(s_jr.wm);
    // The queue gets the spare's memory, so the stages the loops swap in keep theirs.
    std::string &batch = s_jr.spare;
    batch.clear();
    {
        std::lock_guard<std::mutex> q(s_q.m);
        s_q.epoch++;
        batch.swap(s_q.buf);
        last = s_q.last.load();
    }
    const int64_t taken = (int64_t)batch.size();
    if (s_jr.need_full) {
        // Superseded by the checkpoint to come, which captures memory.
        const uint64_t n = count_framed(batch, true);
        s_jr.dropped_records += n;
        s_jr.dropped += n;
    } else if (!batch.empty() || !s_jr.carry.empty()) {
        append_framed(batch, last);
    }
    batch.clear();
    if (batch.capacity() > STAGE_KEEP_BYTES) batch.shrink_to_fit();
    drop_if_over();
    sync_now();
    recount_held(taken);
    publish_figures();
}

// After records were dropped: a checkpoint is tried every FS_JOURNAL_RETRY_MS.
bool full_checkpoint_due() {
    std::lock_guard<std::mutex> lock(s_jr.wm);
    if (!s_jr.open || !s_jr.need_full) return false;
    const int64_t now = fs_now_ms();
    if (now - s_jr.last_full_try_ms < FS_JOURNAL_RETRY_MS) return false;
    s_jr.last_full_try_ms = now;
    return true;
}

bool compaction_due() {
    std::lock_guard<std::mutex> lock(s_jr.wm);
    const uint64_t limit = std::max(FS_JOURNAL_COMPACT_MIN, 2 * s_jr.last_ckpt_bytes);
    return s_jr.open && !s_jr.failing && journal_size(s_jr.w) > limit;
}

// Joins the checkpoint thread once it is done (or at stop, waiting for it).
void join_checkpoint() {
    if (!s_jr.ckpt_thread) return;
    s_jr.ckpt_thread->join();
    delete s_jr.ckpt_thread;
    s_jr.ckpt_thread = nullptr;
}

// A checkpoint on a thread of its own: this thread keeps appending and
// syncing what comes after the cut meanwhile. Without a thread, here.
void start_checkpoint() {
    join_checkpoint();
    auto run = [] {
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_journal_checkpoint();
        }
        s_jr.ckpt_busy = false;
    };
    s_jr.ckpt_busy = true;
    try {
        s_jr.ckpt_thread = new std::thread(run);
    } catch (...) {
        run();
    }
}

// Records a thread other than a loop's staged (a host's call), or that a
// loop staged after its flush phase, are taken by the journal thread when it
// wakes without records to write.
void take_staged() {
    if (!s_stage_pending.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(s_mutex);
    stage_publish();
}

void journal_thread() {
    while (s_jr.run) {
        bool woken = false;
        {
            std::unique_lock<std::mutex> lock(s_q.m);
            if (s_jr.mode_on == FS_DURABILITY_SYNC)
                woken = s_q.cv.wait_for(lock, std::chrono::milliseconds(s_jr.failing ? 100 : 50),
                                        [] { return !s_q.buf.empty() || !s_jr.run; });
            else
                s_q.cv.wait_for(lock, std::chrono::milliseconds(FS_JOURNAL_SYNC_MS),
                                [] { return !s_jr.run.load(); });
        }
        if (journal_take_pause.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!woken) take_staged();
        take_and_write();
        if (!s_jr.ckpt_busy && (compaction_due() || full_checkpoint_due())) start_checkpoint();
    }
}

uint64_t file_size(const char *name) {
    char path[FS_PATH_CAP];
    fs_join(path, sizeof path, name);
    struct stat st {};
    return stat(path, &st) == 0 ? (uint64_t)st.st_size : 0;
}

// The checkpoint itself (s_jr.wm held, through `wm` when given; s_mutex held
// by the caller when `locked`). 0, 1 when the test build's fault hook stopped
// it, -1. Once journal G+1 is started, a checkpoint that drops nothing lets
// go of the writer lock while it writes the snapshot files: the records after
// the cut are appended to G+1 and synced meanwhile, and their
// acknowledgements wait for one sync, not for the snapshot. That is what the
// generations allow: until the generation file names G+1 the files are at G,
// and G then G+1 are replayed; after it, matching files take G+1 alone.
int checkpoint_core(bool locked, std::unique_lock<std::mutex> *wm = nullptr) {
    fs_stores_capture *cap = nullptr;
    std::string cut;
    uint64_t cut_last = 0;
    // The bridges' queues, captured after the cut (their records after it
    // name the messages as the new files number them).
    std::unique_ptr<fs_bridge_capture, void (*)(fs_bridge_capture *)> bridges(
        nullptr, bridge_journal_capture_free);
    auto capture = [&] {
        cap = fs_capture_stores(!s_fs.hold_ret, !s_fs.hold_sess);
        stage_publish(); // staged changes are in the capture: they go before the cut
        open_clear();
        {
            std::lock_guard<std::mutex> q(s_q.m);
            s_q.epoch++;
            cut.swap(s_q.buf);
            cut_last = s_q.last.load();
        }
        forget_body();
        if (cap) bridges.reset(bridge_journal_capture());
        if (!bridges) {
            fs_stores_capture_free(cap);
            cap = nullptr;
        }
    };
    if (locked) {
        capture();
    } else {
        std::lock_guard<std::mutex> lock(s_mutex);
        capture();
    }
    const int64_t taken = (int64_t)cut.size();
    const bool full = s_jr.need_full;
    if (full) {
        s_jr.carry.clear(); // the capture holds what they changed
        const uint64_t n = count_framed(cut, true);
        s_jr.dropped_records += n;
        s_jr.dropped += n;
    } else if (!cut.empty()) {
        append_framed(cut, cut_last);
    }
    recount_held(taken);
    if (!cap || !s_jr.carry.empty()) {
        fs_stores_capture_free(cap);
        return -1;
    }
    const std::string dir = dir_str();
    int rc = journal_compact_start(&s_jr.w, dir, fs_now_ms());
    if (rc < 0) {
        count_error(true);
        fs_stores_capture_free(cap);
        return -1;
    }
    recount_held(0);
    if (!full) {
        s_jr.synced_seq.store(s_jr.appended_seq, std::memory_order_release);
        if (s_jr.mode_on == FS_DURABILITY_SYNC) worker_wake();
    }
    publish_figures();
    if (rc == 1) {
        fs_stores_capture_free(cap);
        return 1;
    }
    const uint64_t generation = s_jr.w.generation;
    // A checkpoint after dropped records keeps the lock: nothing may be
    // appended before the snapshot that covers the dropped ones is committed.
    if (wm && !full) wm->unlock();
    std::vector<journal_snapshot_file> files;
    if (!fs_write_capture_temps(cap, &files) ||
        !bridge_journal_write_temps(bridges.release(), &files)) {
        for (const journal_snapshot_file &f : files)
            unlink((dir + "/" + f.temp).c_str());
        fs_set_warning("storage: checkpoint write failed (%s); the journal keeps every change",
                       s_fs_cfg.dir);
        return -1;
    }
    bridge_journal_prune(&s_jr.gen, files);
    rc = journal_compact_commit(dir, generation, files, &s_jr.gen);
    if (rc < 0) {
        fs_set_warning("storage: checkpoint failed (%s): %s", s_fs_cfg.dir, strerror(errno));
        return -1;
    }
    if (wm && !wm->owns_lock()) wm->lock();
    publish_figures();
    if (rc == 1) return 1;
    if (full) {
        // The snapshot files hold every change up to the cut, the dropped ones too.
        s_jr.need_full = false;
        s_jr.appended_seq = std::max(s_jr.appended_seq, cut_last);
        s_jr.synced_seq.store(cut_last, std::memory_order_release);
        if (s_jr.mode_on == FS_DURABILITY_SYNC) worker_wake();
        fs_set_warning("storage: journal recovered by a checkpoint (%s) after %llu records "
                       "waiting for the disk were dropped",
                       s_fs_cfg.dir, (unsigned long long)s_jr.dropped_records);
        s_jr.dropped_records = 0;
    }
    s_jr.last_ckpt_bytes = file_size(JOURNAL_STORE_RETAINED) + file_size(JOURNAL_STORE_SESSIONS);
    s_jr.compactions++;
    s_jr.last_compaction_ms = fs_now_ms();
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_stats.snapshots++;
        s_fs_stats.last_snapshot_ms = fs_now_ms();
    }
    return 0;
}

// Keeps a damaged journal and every later one aside, as the state files' quarantine does.
void set_aside(const std::vector<uint64_t> &gens, uint64_t from) {
    for (uint64_t g : gens)
        if (g >= from) fs_quarantine(journal_file_name(g).c_str());
}

uint64_t newest_generation(const journal_plan &plan) {
    uint64_t g = plan.current.generation;
    for (uint64_t r : plan.replay)
        g = std::max(g, r);
    for (uint64_t r : plan.obsolete)
        g = std::max(g, r);
    return g;
}

} // namespace

// ---- hooks (s_mutex held) ----

uint64_t jn_last() {
    return s_stage.last;
}

void jn_publish() {
    stage_publish();
}

uint64_t jn_synced() {
    return s_jr.synced_seq.load(std::memory_order_acquire);
}

void jn_retained(const char *topic, const msg_body *body, int qos) {
    if (!body || body->len == 0) {
        note(journal_retained_delete{sv(topic)});
        return;
    }
    journal_retained_set r;
    r.topic = sv(topic);
    r.payload = {(const char *)body->data, body->len};
    r.props = {(const char *)body->props, body->props_len};
    r.qos = (uint8_t)qos;
    r.updated_ms = fs_now_ms();
    r.expiry_ms = body->expiry_ms;
    note(r);
}

void jn_session(const session *s) {
    journal_session_created r;
    r.client_id = sv(s->client_id);
    r.protocol = s->has_expiry ? 5 : 4;
    r.expiry_s = s->expiry_s;
    r.created_ms = fs_now_ms();
    note(r);
}

void jn_session_removed(const session *s) {
    // Its messages are freed without records of their own.
    for (size_t i = s_open.head; i < s_open.e.size(); i++)
        if (s_open.e[i].m && s_open.e[i].s == s) {
            s_open.e[i].m = nullptr;
            if (s_open.body_owner == i) s_open.body_owner = SIZE_MAX;
        }
    open_advance();
    note(journal_session_removed{sv(s->client_id), JOURNAL_SESSION_DISCARDED});
}

void jn_unsubscribed(const session *s, const char *filter) {
    std::string_view f(filter), group;
    if (f.size() > 7 && f.substr(0, 7) == "$share/") {
        const size_t slash = f.find('/', 7);
        if (slash == std::string_view::npos) return;
        group = f.substr(7, slash - 7);
        f = f.substr(slash + 1);
    }
    note(journal_sub_removed{sv(s->client_id), f, group});
}

void jn_subs(const session *s) {
    subs_each(session_subs(s), [&](const subscription &x) {
        journal_sub_added a;
        a.client_id = sv(s->client_id);
        a.filter = sv(x.filter);
        a.qos = (uint8_t)x.qos;
        a.opts = x.opts;
        a.sub_id = x.sub_id;
        note(a);
    });
    shared_session_each(
        s,
        [](void *ctx, const char *text, int qos) {
            // "$share/GROUP/FILTER"
            std::string_view t(text);
            if (t.size() < 8) return;
            t.remove_prefix(7);
            const size_t slash = t.find('/');
            if (slash == std::string_view::npos) return;
            journal_sub_added a;
            a.client_id = sv(((const session *)ctx)->client_id);
            a.share_group = t.substr(0, slash);
            a.filter = t.substr(slash + 1);
            a.qos = (uint8_t)qos;
            note(a);
        },
        (void *)s);
}

// A queued record of m for s with the given identifier, its payload
// appended to the stage; its type.
uint16_t queued_encode(const session *s, const queued_msg *m, uint16_t packet_id) {
    return journal_encode_queued_one(s_stage.buf, s_jr.last_body_id,
                                     {sv(s->client_id), packet_id, (uint8_t)(m->qos2 ? 2 : 1)});
}

void note_delivery(const journal_delivery &r) {
    const size_t at = stage_open();
    stage_close(at, journal_encode(s_stage.buf, r, false));
    if (s_stage.buf.size() >= STAGE_PUBLISH_BYTES) stage_publish();
}

void jn_queued(const session *s, const queued_msg *m) {
    msg_body *b = m->body;
    size_t body_at = NO_BODY;
    if (b != s_jr.last_body || (m->retain != 0) != s_jr.last_retain) {
        forget_body();
        s_jr.last_body = body_hold(b);
        s_jr.last_retain = m->retain != 0;
        s_jr.last_body_id = ++s_jr.next_body_id;
        journal_body r;
        r.id = s_jr.last_body_id;
        r.topic = {b->topic, b->topic_len};
        r.payload = {(const char *)b->data, b->len};
        r.props = {(const char *)b->props, b->props_len};
        r.qos = m->qos2 ? 2 : 1;
        r.retain = m->retain != 0;
        r.expiry_ms = b->expiry_ms;
        body_at = stage_open(); // not handed over apart from the queued record
        stage_close(body_at, journal_encode(s_stage.buf, r));
    } else if (s_open.body_owner != SIZE_MAX) {
        // The body record names a second message now: it stays.
        s_open.e[s_open.body_owner].body_at = NO_BODY;
        s_open.body_owner = SIZE_MAX;
    }
    const size_t at = stage_open();
    stage_close(at, queued_encode(s, m, m->packet_id));
    s_stage.queued = m;
    s_stage.queued_at = at;
    if (s_open.e.size() - s_open.head < OPEN_MAX) {
        s_open.e.push_back({m, s, at, body_at, false});
        s_open.body_owner = body_at != NO_BODY ? s_open.e.size() - 1 : SIZE_MAX;
    } else if (body_at != NO_BODY) {
        s_open.body_owner = SIZE_MAX;
    }
    if (s_stage.buf.size() >= STAGE_PUBLISH_BYTES) stage_publish();
}

// Turns the entry at `at` of buf into a mark.
void make_mark(std::string &buf, size_t at) {
    const uint16_t mark = STAGE_MARK;
    memcpy(&buf[at], &mark, 2);
}

// m's queued record, when it is not yet taken, cancelled with its body's.
bool open_cancel(const queued_msg *m) {
    jr_open_entry *x = open_find(m);
    if (!x) return false;
    std::unique_lock<std::mutex> q(s_q.m, std::defer_lock);
    std::string *buf = &s_stage.buf;
    if (x->in_queue) {
        q.lock();
        if (s_q.epoch != s_open.epoch) { // taken: every entry of the queue is gone
            open_drop_taken();
            return false;
        }
        buf = &s_q.buf;
    }
    make_mark(*buf, x->at);
    if (x->body_at != NO_BODY) {
        make_mark(*buf, x->body_at);
        if (s_jr.last_body == m->body) forget_body(); // the next queued record writes it again
    }
    if (s_stage.queued == m) s_stage.queued = nullptr;
    const size_t i = (size_t)(x - s_open.e.data());
    if (s_open.body_owner == i) s_open.body_owner = SIZE_MAX;
    x->m = nullptr;
    open_advance();
    return true;
}

void jn_unqueued(const session *s, const queued_msg *m) {
    if (open_cancel(m)) return;
    const msg_body *b = m->body;
    journal_delivery r;
    r.client_id = sv(s->client_id);
    r.packet_id = m->packet_id;
    r.body_id = b ? fs_journal_fingerprint(b->topic, b->topic_len, b->data, b->len) : 0;
    note_delivery(r);
}

void jn_qos2_in(const session *s, uint16_t packet_id, bool received) {
    note(journal_qos2{sv(s->client_id), packet_id,
                      received ? JOURNAL_QOS2_IN_RECEIVED : JOURNAL_QOS2_IN_RELEASED});
}

void jn_qos2_out(const session *s, const queued_msg *m) {
    open_forget(m);
    note(journal_qos2{sv(s->client_id), m->packet_id, JOURNAL_QOS2_OUT_RECEIVED});
}

void jn_packet_id(const session *s, const queued_msg *m) {
    const msg_body *b = m->body;
    if (!b || !m->packet_id) return;
    if (s_stage.queued == m) {
        // Its queued record is the last one staged: it is written again with
        // the identifier, and a mark takes the sequence number the identifier's
        // own record would have (so what waits for it waits for that record).
        const size_t at = s_stage.queued_at;
        uint32_t old_n;
        memcpy(&old_n, &s_stage.buf[at + 2], 4);
        s_stage.buf.resize(at + JOURNAL_RECORD_HEAD);
        const uint16_t type = queued_encode(s, m, m->packet_id);
        const uint32_t n = (uint32_t)(s_stage.buf.size() - at - JOURNAL_RECORD_HEAD);
        memcpy(&s_stage.buf[at], &type, 2);
        memcpy(&s_stage.buf[at + 2], &n, 4);
        s_journal_held_bytes.fetch_add((int64_t)n - (int64_t)old_n, std::memory_order_relaxed);
        stage_close(stage_open(), STAGE_MARK);
        return;
    }
    open_forget(m);
    journal_packet_id r;
    r.client_id = sv(s->client_id);
    r.next = s_broker.out_pkt_id;
    r.packet_id = m->packet_id;
    r.body_id = fs_journal_fingerprint(b->topic, b->topic_len, b->data, b->len);
    note(r);
}

void jn_bridge_queued(std::string_view bridge, uint64_t seq, std::string_view topic,
                      const msg_body *body, int qos, int retain) {
    journal_bridge_queued r;
    r.bridge = bridge;
    r.seq = seq;
    r.topic = topic;
    r.payload = {(const char *)body->data, body->len};
    r.props = {(const char *)body->props, body->props_len};
    r.qos = (uint8_t)qos;
    r.retain = retain != 0;
    r.expiry_ms = body->expiry_ms > 0 ? body->expiry_ms : 0;
    note(r);
}

void jn_bridge_done(std::string_view bridge, uint64_t seq) {
    note(journal_bridge_done{bridge, seq});
}

void jn_bridge_cut(std::string_view bridge, uint64_t count) {
    note(journal_bridge_cut{bridge, count});
}

// ---- setting, start and stop ----

int fs_set_durability(int mode) {
    if (mode < FS_DURABILITY_SNAPSHOT || mode > FS_DURABILITY_SYNC) {
        set_last_error("mqtt_set_durability: mode %d is not 0 (snapshots), 1 (journal) or 2 "
                       "(journal, acknowledgements wait for the disk)",
                       mode);
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_broker_running || s_fs.active) {
        set_last_error("mqtt_set_durability: stop the broker first");
        return -1;
    }
    s_jr.mode = mode;
    return 0;
}

int fs_durability() {
    return s_jr.mode.load();
}

bool fs_journal_keeps() {
    return s_jr.mode_on != FS_DURABILITY_SNAPSHOT && s_jr.open;
}

void fs_journal_prepare(bool replay) {
    s_jr.mode_on = FS_DURABILITY_SNAPSHOT;
    s_journal_on = false;
    s_journal_sync_acks = false;
    s_jr.cut_at_load = 0;
    s_jr.sessions_over_at_load = 0;
    const std::string dir = dir_str();
    journal_plan plan;
    std::vector<std::string> stores = {JOURNAL_STORE_RETAINED, JOURNAL_STORE_SESSIONS};
    for (std::string &n : bridge_journal_store_names())
        stores.push_back(std::move(n));
    if (journal_plan_load(dir, stores, &plan) != 0) {
        fs_set_warning("storage: cannot read the journals in '%s': %s", s_fs_cfg.dir,
                       strerror(errno));
        return;
    }
    const int mode = s_jr.mode.load();
    const bool found = !plan.replay.empty() || !plan.obsolete.empty();
    if (mode == FS_DURABILITY_SNAPSHOT && !found) return; // today's directory, today's way
    // The bridges' queues from their files, before their records and before
    // any checkpoint captures them.
    bridge_journal_load(replay);
    fs_bridge_replay bctx;
    bool damaged = !plan.ok;
    uint64_t applied = 0;
    fs_replay_ctx ctx;
    bool replayed_last = false;
    journal_scan last_scan;
    if (plan.ok && replay && !plan.replay.empty()) {
        journal_replay_result res;
        const uint64_t from_ret = journal_plan_from(plan, JOURNAL_STORE_RETAINED);
        const uint64_t from_sess = journal_plan_from(plan, JOURNAL_STORE_SESSIONS);
        uint64_t cur_gen = 0;
        retained_settle_index();
        journal_replay(
            dir, plan,
            [&](uint64_t g, uint16_t type, std::span<const uint8_t> payload) {
                if (g != cur_gen) { // bodies are named within one journal only
                    fs_replay_ctx_free(ctx);
                    cur_gen = g;
                }
                const journal_store_kind k = journal_store_of(type);
                if (k == journal_store_kind::bridge)
                    return bridge_journal_apply(bctx, plan, g, type, payload);
                if (g < (k == journal_store_kind::retained ? from_ret : from_sess)) return true;
                if ((k == journal_store_kind::retained && s_fs.hold_ret) ||
                    (k == journal_store_kind::sessions && s_fs.hold_sess))
                    return true;
                return fs_journal_apply(ctx, type, payload);
            },
            &res, [&](uint64_t) { fs_journal_apply_pending(ctx); });
        applied = res.records;
        replayed_last = res.read_last && !res.stopped;
        last_scan = res.last_scan;
        // The zeros of the space reserved ahead of the records are no record.
        s_jr.cut_at_load = res.cut_bytes - res.zero_tail;
        if (s_jr.cut_at_load)
            fs_set_warning("storage: journal torn tail cut (%llu bytes) after %llu records",
                           (unsigned long long)s_jr.cut_at_load.load(),
                           (unsigned long long)applied);
        if (res.stopped) {
            damaged = true;
            fs_set_warning(
                "storage: journal-%llu.log damaged (%s at byte %llu); replay stopped "
                "after %llu records, the journal is kept aside as .corrupt",
                (unsigned long long)res.stopped_generation, journal_end_name(res.stop_scan.end),
                (unsigned long long)res.stop_scan.good_bytes, (unsigned long long)applied);
            set_aside(plan.replay, res.stopped_generation);
        }
        // Records naming what memory does not hold are counted, not warned
        // (normal after a change of limits); sessions lost to the limit are warned.
        bridge_journal_replayed(bctx);
        s_jr.sessions_over_at_load = ctx.sessions_over;
        if (ctx.sessions_over)
            fs_set_warning("storage: journal replay skipped %llu sessions: the limit of %d "
                           "sessions was reached",
                           (unsigned long long)ctx.sessions_over, (int)MAX_SESSIONS);
    } else if (!plan.ok) {
        fs_set_warning("storage: journal generation file damaged (%s); journals kept aside",
                       plan.problem.c_str());
        set_aside(plan.replay, 0);
    }
    fs_replay_ctx_free(ctx);
    s_jr.next_body_id = ctx.max_body_id;
    s_jr.gen = plan.current;
    s_jr.last_ckpt_bytes = file_size(JOURNAL_STORE_RETAINED) + file_size(JOURNAL_STORE_SESSIONS);
    // The journal to append to: the plan's last one, cut where it tore.
    reset_writer(s_jr.w);
    s_jr.open = false;
    s_jr.carry.clear();
    s_jr.appended_seq = s_jr.synced_seq = s_q.last.load();
    if (plan.ok && !damaged && plan.has_append) {
        const std::string path = dir + "/" + journal_file_name(plan.append);
        if (replayed_last && !plan.replay.empty() && plan.replay.back() == plan.append) {
            // The replay read it whole: its scan says where appends go.
            s_jr.open = journal_open_scanned(&s_jr.w, path, last_scan) == 0;
        } else {
            journal_scan scan;
            s_jr.open = journal_open_append(
                            &s_jr.w, path, [](uint16_t, std::span<const uint8_t>) { return true; },
                            &scan) == 0;
        }
    }
    if (!s_jr.open) {
        const uint64_t g = newest_generation(plan) + 1;
        s_jr.open = journal_create(&s_jr.w, dir, g, fs_now_ms()) == 0;
        if (!s_jr.open) {
            fs_set_warning("storage: cannot create the journal in '%s': %s; snapshots only",
                           s_fs_cfg.dir, strerror(errno));
            return;
        }
        damaged = true; // a new generation follows no snapshot yet: write one
    }
    // Space written ahead of the records (journal.h) only when asked for: it
    // spares a group commit's sync the file system's metadata commit, but
    // records written over zeros cost the disk several times what appends
    // do at low rates (the write-amp benchmark: 38 to about 100-290 KiB/s).
    s_jr.w.reserve = mode == FS_DURABILITY_SYNC && journal_reserve_space.load();
    // A checkpoint makes the files the whole truth again when the journals
    // could not all be read, when memory is newer than the files, and in
    // mode 0 (which then removes the journal).
    s_jr.mode_on = mode;
    if (damaged || !replay || mode == FS_DURABILITY_SNAPSHOT) {
        std::lock_guard<std::mutex> w(s_jr.wm);
        checkpoint_core(true);
    }
    if (mode == FS_DURABILITY_SNAPSHOT) {
        // Back to snapshots alone: the generation file goes first, so a crash
        // in between leaves an empty journal that the next start removes.
        char path[FS_PATH_CAP];
        fs_join(path, sizeof path, JOURNAL_GENERATION_FILE);
        const uint64_t g = s_jr.w.generation;
        journal_close(&s_jr.w);
        s_jr.open = false;
        if (unlink(path) == 0 || errno == ENOENT) {
            journal_sync_dir(dir);
            fs_join(path, sizeof path, journal_file_name(g).c_str());
            unlink(path);
            journal_sync_dir(dir);
        }
        s_jr.mode_on = FS_DURABILITY_SNAPSHOT;
        // The records the checkpoint handed over after its cut (the bridges'
        // numbering) follow files that no journal follows now.
        std::lock_guard<std::mutex> q(s_q.m);
        s_journal_held_bytes.fetch_sub((int64_t)s_q.buf.size(), std::memory_order_relaxed);
        s_q.buf.clear();
    }
    std::lock_guard<std::mutex> w(s_jr.wm);
    publish_figures();
}

void fs_journal_start() {
    if (s_jr.mode_on == FS_DURABILITY_SNAPSHOT || !s_jr.open) return;
    s_jr.run = true;
    try {
        s_jr.thread = new std::thread(journal_thread);
    } catch (...) {
        s_jr.run = false;
        journal_close(&s_jr.w);
        s_jr.open = false;
        s_jr.mode_on = FS_DURABILITY_SNAPSHOT;
        fs_set_warning("storage: cannot start the journal thread (%s); snapshots only",
                       s_fs_cfg.dir);
        return;
    }
    s_journal_on = true;
    s_journal_sync_acks = s_jr.mode_on == FS_DURABILITY_SYNC;
}

void fs_journal_stop_thread() {
    if (!s_jr.thread) return;
    {
        std::lock_guard<std::mutex> lock(s_q.m);
        s_jr.run = false;
    }
    s_q.cv.notify_all();
    s_jr.thread->join();
    delete s_jr.thread;
    s_jr.thread = nullptr;
    join_checkpoint();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        stage_publish();
    }
    take_and_write();
}

void fs_journal_close() {
    s_journal_on = false;
    s_journal_sync_acks = false;
    std::lock_guard<std::mutex> lock(s_jr.wm);
    if (s_jr.open) {
        sync_now();
        journal_trim(&s_jr.w); // a clean stop leaves no reserved space
        journal_close(&s_jr.w);
    }
    s_jr.open = false;
    s_jr.mode_on = FS_DURABILITY_SNAPSHOT;
    publish_figures();
    std::lock_guard<std::mutex> l(s_mutex);
    forget_body();
    s_stage.buf.clear();
    s_stage.queued = nullptr;
    s_stage_pending = false;
    open_clear();
    std::lock_guard<std::mutex> q(s_q.m);
    s_q.last.store(s_stage.last);
    s_q.buf.clear();
    s_jr.carry.clear();
    s_jr.need_full = false;
    s_jr.held_counted = 0;
    s_journal_held_bytes = 0;
}

int fs_journal_checkpoint() {
    std::unique_lock<std::mutex> lock(s_jr.wm);
    if (!s_jr.open) return -1;
    return checkpoint_core(false, &lock);
}

fs_journal_figures fs_journal_report() {
    fs_journal_figures f;
    f.on = s_figs.on;
    f.mode = s_jr.mode.load();
    f.bytes = s_figs.bytes;
    f.records = s_figs.records;
    f.syncs = s_figs.syncs;
    f.write_errors = s_figs.write_errors;
    f.sync_errors = s_figs.sync_errors;
    f.compactions = s_jr.compactions;
    f.cut_at_load = s_jr.cut_at_load;
    f.dropped = s_jr.dropped;
    f.sessions_over_at_load = s_jr.sessions_over_at_load;
    f.size = s_figs.size;
    f.generation = s_figs.generation;
    f.last_compaction_ms = s_jr.last_compaction_ms;
    f.last_errno = s_figs.last_errno;
    return f;
}

std::string fs_journal_health_json() {
    const fs_journal_figures f = fs_journal_report();
    if (!f.on) return {};
    char buf[640];
    snprintf(buf, sizeof buf,
             ",\"journal\":{\"mode\":%d,\"generation\":%llu,\"size\":%llu,\"bytes\":%llu,"
             "\"records\":%llu,\"syncs\":%llu,\"write_errors\":%llu,\"sync_errors\":%llu,"
             "\"acks_waiting\":%llu,\"compactions\":%llu,\"last_compaction_ms\":%lld,"
             "\"cut_at_load\":%llu,\"sessions_over_at_load\":%llu,\"dropped\":%llu,"
             "\"failing\":%s}",
             f.mode, (unsigned long long)f.generation, (unsigned long long)f.size,
             (unsigned long long)f.bytes, (unsigned long long)f.records,
             (unsigned long long)f.syncs, (unsigned long long)f.write_errors,
             (unsigned long long)f.sync_errors, (unsigned long long)held_acks_count(),
             (unsigned long long)f.compactions, (long long)f.last_compaction_ms,
             (unsigned long long)f.cut_at_load, (unsigned long long)f.sessions_over_at_load,
             (unsigned long long)f.dropped, f.last_errno ? "true" : "false");
    return buf;
}

std::string fs_journal_metrics_text() {
    const fs_journal_figures f = fs_journal_report();
    if (!f.on) return {};
    std::string o;
    auto metric = [&](const char *name, const char *type, const char *help, unsigned long long v) {
        char buf[400];
        snprintf(buf, sizeof buf, "# HELP %s %s\n# TYPE %s %s\n%s %llu\n", name, help, name, type,
                 name, v);
        o += buf;
    };
    metric("cove_journal_bytes_total", "counter", "Bytes appended to the journal.", f.bytes);
    metric("cove_journal_records_total", "counter", "Records appended to the journal.", f.records);
    metric("cove_journal_syncs_total", "counter",
           "Journal syncs (each covers every record "
           "appended before it).",
           f.syncs);
    metric("cove_journal_errors_total", "counter", "Journal writes and syncs that failed.",
           f.write_errors + f.sync_errors);
    metric("cove_journal_size_bytes", "gauge", "Size of the current journal file.", f.size);
    metric("cove_journal_acks_waiting", "gauge",
           "Acknowledgements waiting for their journal records to be synced.", held_acks_count());
    metric("cove_journal_compactions_total", "counter", "Checkpoints that started a new journal.",
           f.compactions);
    metric("cove_journal_cut_at_load_bytes", "gauge", "Bytes of a torn tail cut at the last start.",
           f.cut_at_load);
    metric("cove_journal_dropped_total", "counter",
           "Records dropped while the disk failed, superseded by a checkpoint.", f.dropped);
    metric("cove_journal_sessions_over_at_load", "gauge",
           "Sessions the last start's replay skipped: the session limit was reached.",
           f.sessions_over_at_load);
    return o;
}
