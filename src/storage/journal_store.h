// The journal kept while the broker runs (journal_store.cpp): the durability
// setting, the records the stores hand over, the journal thread that writes
// and syncs them, the checkpoints (compactions) and the load at start; the
// replay of records into memory is journal_replay.cpp.
//
// Lock order: s_fs_iomutex, the journal's writer lock, s_mutex, its queue lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr int FS_DURABILITY_SNAPSHOT = 0; // whole-state snapshots only (the default)
constexpr int FS_DURABILITY_JOURNAL = 1;  // journal, synced within FS_JOURNAL_SYNC_MS
constexpr int FS_DURABILITY_SYNC = 2;     // journal; acknowledgements wait for the sync
// Mode 1: records wait at most this long for a sync, which leaves a slow
// fdatasync most of the 250 ms promised.
constexpr int FS_JOURNAL_SYNC_MS = 100;
// A journal larger than the larger of this and twice the last checkpoint is compacted.
constexpr uint64_t FS_JOURNAL_COMPACT_MIN = 64ull << 20;
// Bytes of records held in memory for the disk (taken from the stores and
// refused by the writer, plus the writer's unsynced ones) at most: beyond it
// they are dropped and a checkpoint of the whole state supersedes them.
constexpr size_t FS_JOURNAL_HELD_MAX = 64u << 20;
// After such a drop, how often the checkpoint is tried while the disk fails.
constexpr int64_t FS_JOURNAL_RETRY_MS = 500;

// mqtt_set_durability: 0, or -1 (last error set) for an unknown mode or while running.
int fs_set_durability(int mode);
int fs_durability();

// Start (s_mutex held, before the worker runs): the load plan, the replay of
// the journals into memory when `replay` (a fresh load of the files), and the
// journal opened for appending in modes 1 and 2. In mode 0 journals found are
// replayed, checkpointed and removed.
void fs_journal_prepare(bool replay);
// Start step after fs_prepare_at_start: the journal thread (modes 1 and 2).
void fs_journal_start();
// Stop steps, after the worker was joined: the thread ends (what it holds is
// written and synced); fs_journal_close after the final checkpoint.
void fs_journal_stop_thread();
void fs_journal_close();
// Whether the running broker keeps a journal (snapshots are then checkpoints).
bool fs_journal_keeps();
// A checkpoint: both stores written as snapshot files that follow a new
// journal generation. Caller holds s_fs_iomutex, never s_mutex. 0 or -1.
int fs_journal_checkpoint();

// Report members for the health report (",\"journal\":{...}") and metrics.
struct fs_journal_figures {
    bool on = false;
    int mode = 0;
    uint64_t bytes = 0, records = 0, syncs = 0, write_errors = 0, sync_errors = 0;
    uint64_t acks_waiting = 0, compactions = 0, cut_at_load = 0, size = 0, generation = 0;
    uint64_t dropped = 0;               // records dropped for a checkpoint (FS_JOURNAL_HELD_MAX)
    uint64_t sessions_over_at_load = 0; // sessions the replay skipped: beyond MAX_SESSIONS
    int64_t last_compaction_ms = 0;
    int last_errno = 0;
};
fs_journal_figures fs_journal_report();
// The journal's members for the health report (`,"journal":{...}`) and its
// metrics text; both empty while no journal is kept (mode 0 reports stay as they were).
std::string fs_journal_health_json();
std::string fs_journal_metrics_text();

// The content fingerprint naming a queued message in delivery records: the
// CRC-32C of its topic and payload, and the payload length.
uint64_t fs_journal_fingerprint(const char *topic, size_t topic_len, const uint8_t *data,
                                size_t len);

// A retained record decoded and waiting its turn in the replay's short
// pipeline (journal_replay.cpp), its views into the journal being read.
struct fs_replay_retained {
    std::string_view topic, payload, props;
    uint64_t hash = 0;
    int64_t updated_ms = 0, expiry_ms = 0;
    uint8_t qos = 0;
    bool remove = false;
};
constexpr size_t FS_REPLAY_AHEAD = 16;

// Replay (journal_replay.cpp): applies one record to the state in memory
// (s_mutex held, nothing journaled meanwhile). False when the payload does
// not decode. The context carries the body the following records name, and
// the retained records not yet applied: successive retained changes are
// applied a few records behind their reading, in order, so that the cache
// lines of each are fetched while the ones before it are applied. Call
// fs_journal_apply_pending before the bytes of the journal being read go
// (any other record applies the waiting ones first).
struct fs_replay_ctx {
    struct msg_body *body = nullptr; // the last JOURNAL_BODY record's body (one reference)
    uint64_t body_id = 0;
    bool body_retain = false;
    uint64_t max_body_id = 0;
    uint64_t skipped = 0;       // records that named what memory does not hold
    uint64_t sessions_over = 0; // sessions not created: MAX_SESSIONS reached
    fs_replay_retained ahead[FS_REPLAY_AHEAD];
    size_t ahead_first = 0, ahead_n = 0; // a ring: the oldest, how many
};
bool fs_journal_apply(fs_replay_ctx &ctx, uint16_t type, std::span<const uint8_t> payload);
void fs_journal_apply_pending(fs_replay_ctx &ctx);
void fs_replay_ctx_free(fs_replay_ctx &ctx);

// ---- The bridges' outbound queues (bridge/bridge_journal.cpp) ----
// Their files ("bridge-NAME.json") are state files like the two above: the
// load plan decides their generation, a checkpoint writes them with the
// others, and their records (JOURNAL_BRIDGE_*) replay into the queues after
// the files are loaded. Under s_mutex, except the writing of the files.
struct journal_plan;
struct journal_generation;
struct journal_snapshot_file;

// The state file name of each configured bridge.
std::vector<std::string> bridge_journal_store_names();
// Each bridge's queue loaded from its file for this start, before the
// replay and before any checkpoint; with `fresh` false (memory is newer than
// the files) a queue this process already holds is kept.
void bridge_journal_load(bool fresh);

struct fs_bridge_replay {
    struct seen {
        const void *bridge;
        uint64_t from;    // the generation of its file: older journals do not apply
        uint64_t cut_gen; // the journal of its last JOURNAL_BRIDGE_CUT, +1 (0: none yet)
    };
    std::vector<seen> bridges;
    uint64_t skipped = 0;           // records naming a message the queue does not hold
    uint64_t unconfigured = 0;      // records of bridges not configured
    std::string unconfigured_names; // the first of them, for the warning
};
// Applies one bridge record of journal `generation`. False when it does not decode.
bool bridge_journal_apply(fs_bridge_replay &ctx, const journal_plan &plan, uint64_t generation,
                          uint16_t type, std::span<const uint8_t> payload);
// After the replay: the warning about bridges not configured.
void bridge_journal_replayed(const fs_bridge_replay &ctx);

// A checkpoint's capture of every bridge queue, taken in the hold of s_mutex
// that cuts the journal, after the cut: each queue is numbered anew and a
// JOURNAL_BRIDGE_CUT handed over for it. Null without memory.
struct fs_bridge_capture;
fs_bridge_capture *bridge_journal_capture();
void bridge_journal_capture_free(fs_bridge_capture *c);
// Writes each captured queue to "bridge-NAME.json.tmp", synced, and lists it
// in files; frees c. False (the bridges' temporary files removed) on errors.
bool bridge_journal_write_temps(fs_bridge_capture *c, std::vector<journal_snapshot_file> *files);
// Before a checkpoint's commit: the generation file forgets the files of
// bridges no longer configured, so the journals they needed are not kept for them.
void bridge_journal_prune(journal_generation *gen, const std::vector<journal_snapshot_file> &files);
