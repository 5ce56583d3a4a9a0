// The durable journal: an append-only file of checksummed change records that
// follows a snapshot, its writer with group commit, its reader, the
// compaction steps that start a new journal, and the record payloads.
// Framing, writer and reader: journal_file.cpp; generations, the load plan and
// compaction: journal_compact.cpp; payload encoding: journal_records.cpp.
//
// A journal file ("journal-G.log", G the generation in decimal):
//   header, 32 bytes, little-endian:
//     0  magic "CoveJrnl" (8 bytes)
//     8  format version, uint32 (JOURNAL_VERSION)
//    12  generation, uint64: the snapshot generation the records follow
//    20  creation time, int64 milliseconds since the epoch
//    28  CRC-32C of bytes 0..27, uint32
//   then records, back to back, each:
//     0  payload length, uint32 (at most JOURNAL_RECORD_MAX)
//     4  record type, uint16 (a journal_type; 0 is never written)
//     6  payload
//   6+n  CRC-32C of the length, type and payload, uint32
//
// Nothing here takes a lock: one thread (the storage writer) owns a
// journal_writer; only its synced_lsn may be read from other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- limits ----------------------------------------------------------------

constexpr uint32_t JOURNAL_VERSION = 1;
constexpr size_t JOURNAL_HEADER_SIZE = 32;
constexpr size_t JOURNAL_RECORD_HEAD = 6;      // length and type
constexpr size_t JOURNAL_RECORD_OVERHEAD = 10; // length, type and CRC
// The largest payload: a longer length field is corruption.
constexpr uint32_t JOURNAL_RECORD_MAX = 64u << 20;
// Bytes appended but not yet synced that a writer holds at most; appends
// beyond it are refused until a sync succeeds (the disk is failing).
constexpr size_t JOURNAL_PENDING_MAX = 256u << 20;
// Bytes the reader checksums at most while deciding whether damage is at the
// tail (JOURNAL_SCAN_BUDGET plus the damaged file's remaining length).
constexpr uint64_t JOURNAL_SCAN_BUDGET = 64u << 20;
// Space a writer with `reserve` set keeps written with zeros after its
// records, once the journal holds JOURNAL_RESERVE_FROM bytes: fewer than
// JOURNAL_RESERVE_LOW left, the file is extended to JOURNAL_RESERVE_AHEAD
// after the records. A sync of records written over such zeros changes no
// file size or extent, so the file system commits no metadata for it (an
// fdatasync of an append waits for the file system's own journal: several
// times slower, and far slower while other files on the disk change).
constexpr uint64_t JOURNAL_RESERVE_FROM = 64u << 10;
constexpr uint64_t JOURNAL_RESERVE_LOW = 1u << 20;
constexpr uint64_t JOURNAL_RESERVE_AHEAD = 4u << 20;
// A torn tail that ends in at least this many zero bytes ends in reserved
// space (or blocks a crash left unwritten): those zeros are no record.
constexpr uint64_t JOURNAL_ZERO_TAIL_MIN = 4096;

// ---- record types ----------------------------------------------------------

// The kinds of change a record holds. The values are part of the file format:
// never renumber, only add at the end (and raise JOURNAL_TYPE_LAST).
enum journal_type : uint16_t {
    JOURNAL_RETAINED_SET = 1,      // retained message stored (replaces the topic's)
    JOURNAL_RETAINED_DELETE = 2,   // retained message removed
    JOURNAL_SESSION_CREATED = 3,   // persistent session created (or its settings changed)
    JOURNAL_SESSION_REMOVED = 4,   // session expired, discarded or taken by a clean start
    JOURNAL_SUB_ADDED = 5,         // subscription added or replaced, with its options
    JOURNAL_SUB_REMOVED = 6,       // subscription removed
    JOURNAL_BODY = 7,              // a message body, written once per journal
    JOURNAL_MSG_QUEUED = 8,        // a body queued for one or more sessions
    JOURNAL_DELIVERY_ACKED = 9,    // a queued message acknowledged by its receiver
    JOURNAL_DELIVERY_DROPPED = 10, // a queued message dropped (expired, queue full)
    JOURNAL_QOS2_STATE = 11,       // a QoS 2 exchange moved on
    JOURNAL_PACKET_ID = 12, // a packet identifier counter moved, or one given to a queued message
    JOURNAL_BRIDGE_QUEUED = 13, // a message queued for a bridge's remote broker
    JOURNAL_BRIDGE_DONE = 14,   // a bridge's queued message delivered or dropped
    JOURNAL_BRIDGE_CUT = 15,    // a checkpoint captured a bridge's queue and numbered it anew
};
constexpr uint16_t JOURNAL_TYPE_LAST = JOURNAL_BRIDGE_CUT;

// The state file a record belongs to, so that a load can replay each store's
// records from its own snapshot's generation (journal_compact.cpp).
enum class journal_store_kind { retained, sessions, bridge };
journal_store_kind journal_store_of(uint16_t type);
constexpr const char *JOURNAL_STORE_RETAINED = "retained.json";
constexpr const char *JOURNAL_STORE_SESSIONS = "sessions.json";

// ---- header ----------------------------------------------------------------

struct journal_header {
    uint32_t version = JOURNAL_VERSION;
    uint64_t generation = 0;
    int64_t created_ms = 0;
};

void journal_header_encode(const journal_header &h, uint8_t out[JOURNAL_HEADER_SIZE]);
// 0, or -1 when the bytes are short, not a journal, of another version or
// fail their checksum (*why says which).
int journal_header_decode(std::span<const uint8_t> in, journal_header *h, const char **why);

// ---- reading ---------------------------------------------------------------

enum class journal_end {
    clean,      // every byte belongs to a whole, valid record
    torn_tail,  // the bytes after the last good record hold no valid record: a cut write
    corrupt,    // a damaged record with valid records after it: replay stopped there
    bad_header, // the header is short, foreign, of another version or damaged
    rejected,   // the visitor refused a valid record (it would not decode)
};
const char *journal_end_name(journal_end e);

struct journal_scan {
    journal_header header;
    journal_end end = journal_end::clean;
    uint64_t records = 0;    // records handed to the visitor and accepted
    uint64_t good_bytes = 0; // file offset after the last accepted record
    uint64_t cut_bytes = 0;  // bytes after good_bytes (cut on open for append)
    // Of a torn tail's cut_bytes, the zeros that end the file when there are
    // at least JOURNAL_ZERO_TAIL_MIN of them (reserved space, no record).
    uint64_t zero_tail = 0;
    const char *why = ""; // what the damage at good_bytes is
};

// Called with each record in order; false stops the scan (journal_end::rejected).
using journal_visitor = std::function<bool(uint16_t type, std::span<const uint8_t> payload)>;

// Scans a whole journal held in memory. Never reads outside the span. With
// `expect` set, a header of another generation is bad_header (a journal
// under a name that is not its own).
journal_scan journal_scan_bytes(std::span<const uint8_t> file, const journal_visitor &visit,
                                const uint64_t *expect = nullptr);
// Scans a journal file. 0 with *out filled (whatever its damage), or -1 with
// errno when the file cannot be opened or read. `done`, when given, is called
// after the scan while the payloads handed to the visitor are still valid.
int journal_scan_file(const std::string &path, const journal_visitor &visit, journal_scan *out,
                      const uint64_t *expect = nullptr,
                      const std::function<void()> &done = nullptr);

// ---- writing ---------------------------------------------------------------

// One open journal. Appends go to `pending` (the bytes after the last synced
// offset); a flush writes what is not yet in the file; a sync makes it
// durable and releases it. Every record gets the next LSN (log sequence
// number, from 1 for each writer); journal_synced_lsn() says up to which
// record everything is on disk, so acknowledgements waiting for an LSN at or
// below it may go.
struct journal_writer {
    int fd = -1;
    std::string path;
    uint64_t generation = 0;
    uint64_t synced_off = 0;      // file bytes known durable (header included)
    std::vector<uint8_t> pending; // bytes from synced_off on, appended and not yet synced
    size_t written = 0;           // how many of `pending` are in the file
    uint64_t appended_lsn = 0;    // LSN of the last record appended
    uint64_t written_lsn = 0;     // of the last record whose bytes are in the file
    std::atomic<uint64_t> synced_lsn{0};
    // Space kept written with zeros after the records (JOURNAL_RESERVE_FROM):
    // set `reserve` before the first append; reserved_end is the file's size
    // when it is larger than synced_off plus what is written.
    bool reserve = false;
    uint64_t reserved_end = 0;
    int last_errno = 0; // errno of the last failed write, truncate or sync, 0 after a success
    // Counters for reports.
    uint64_t records = 0, bytes = 0, syncs = 0, write_errors = 0, sync_errors = 0;
};

// Creates dir/journal-G.log holding only its header (written to a temporary
// file, synced, renamed, directory synced) and opens it for appending. -1
// with errno (EEXIST when a journal of that generation exists).
int journal_create(journal_writer *w, const std::string &dir, uint64_t generation, int64_t now_ms);
// Opens an existing journal for appending: scans it, and when the damage is a
// torn tail cuts it (truncate, sync) so appends follow the last good record.
// *scan tells what was found. -1 with errno on I/O errors; -1 with errno
// EBADMSG when the file is corrupt in the middle or its header is bad or of
// another generation than its name says (the caller keeps the file aside and
// starts another).
int journal_open_append(journal_writer *w, const std::string &path, const journal_visitor &visit,
                        journal_scan *scan);
// The same for a journal whose scan the caller already made (the load's
// replay read it): cuts a torn tail at scan.good_bytes and opens it for
// appending without reading it again. -1 with errno EBADMSG when the scan
// found it damaged otherwise, ESTALE when the file is shorter than the scan
// says; other errno on I/O errors.
int journal_open_scanned(journal_writer *w, const std::string &path, const journal_scan &scan);
// Closes the file; what was not synced is lost (call journal_sync first).
void journal_close(journal_writer *w);
// Gives back the reserved space after the records: the file then ends at its
// last synced record (truncated and synced), as a journal that another
// follows and one closed at a clean stop must. 0, or -1 with w->last_errno.
int journal_trim(journal_writer *w);
// Appends one record to the buffer. Its LSN, or 0 when the payload is larger
// than JOURNAL_RECORD_MAX, the type is unknown, the writer is closed, or
// JOURNAL_PENDING_MAX bytes already wait for a sync.
uint64_t journal_append(journal_writer *w, uint16_t type, std::span<const uint8_t> payload);
// Writes what the file lacks. 0, or -1 with w->last_errno (ENOSPC, EIO...):
// nothing is lost, a later call writes the same bytes again at the same offset.
int journal_flush(journal_writer *w);
// Flushes, then fdatasync. 0 with synced_lsn raised to every record appended
// before the call, or -1 with w->last_errno and synced_lsn unchanged. After a
// failed sync the file's unsynced bytes are not trusted: the next flush
// writes them all again from memory.
int journal_sync(journal_writer *w);
inline uint64_t journal_synced_lsn(const journal_writer &w) {
    return w.synced_lsn.load(std::memory_order_acquire);
}
// File size once everything appended is written (header included).
inline uint64_t journal_size(const journal_writer &w) {
    return w.synced_off + w.pending.size();
}

// File steps shared by the journal's files, each retried on EINTR: every
// byte at an offset through short writes, fdatasync, fsync of a directory.
// 0, or -1 with errno.
int journal_write_all(int fd, const void *buf, size_t n, uint64_t off);
int journal_sync_fd(int fd);
int journal_sync_dir(const std::string &dir);
// dir/name replaced by n bytes: written to name + ".tmp", synced, renamed,
// directory synced. 0, or -1 with errno (the temporary file removed).
int journal_replace_file(const std::string &dir, const std::string &name, const void *data,
                         size_t n);

// ---- generations and compaction (journal_compact.cpp) ----------------------

// "journal-G.log"; the parse takes only names it makes (no sign, no leading zero).
std::string journal_file_name(uint64_t generation);
bool journal_parse_file_name(std::string_view name, uint64_t *generation);
// The small file naming each state file's generation and fingerprint.
constexpr const char *JOURNAL_GENERATION_FILE = "journal.gen";
constexpr size_t JOURNAL_GENERATION_FILE_MAX = 1u << 20;
constexpr size_t JOURNAL_STORES_MAX = 4096;

// What a state file held when a compaction wrote it: its size and CRC-32C.
struct journal_fingerprint {
    bool exists = false;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool operator==(const journal_fingerprint &) const = default;
};
// 0 (a missing file gives exists = false), or -1 with errno.
int journal_fingerprint_file(const std::string &path, journal_fingerprint *fp);

struct journal_store_gen {
    std::string name;        // file name in the storage directory, e.g. "retained.json"
    uint64_t generation = 0; // the generation of the file when it matches fp
    journal_fingerprint fp;
    uint64_t prev = 0; // its generation before that compaction (the file does not match fp)
};
struct journal_generation {
    uint64_t generation = 0;
    std::vector<journal_store_gen> stores;
};
std::string journal_generation_encode(const journal_generation &g);
// false when the text is not a whole, checksummed generation file.
bool journal_generation_decode(std::string_view text, journal_generation *g);
// Written through a temporary file, synced, renamed, directory synced. 0 or -1 with errno.
int journal_generation_write(const std::string &dir, const journal_generation &g);

// What a load does: which journals to read, in order, and from which
// generation on each store's records apply.
struct journal_plan {
    bool ok = true;                 // false: the generation file is damaged; replay nothing
    std::string problem;            // why not ok, or what is missing (a warning)
    std::vector<uint64_t> replay;   // journal generations to read, ascending
    std::vector<uint64_t> obsolete; // journals older than every store needs: remove
    std::vector<uint64_t> missing;  // generations needed but absent (the first 16)
    uint64_t missing_count = 0;     // how many are absent (changes lost)
    journal_generation current;     // each store's effective generation (for the next compaction)
    uint64_t append = 0;            // the journal to append to (valid when has_append)
    bool has_append = false;
};
// Reads the directory: the generation file, the journals present and each
// named store's fingerprint. Stores present in the generation file are
// considered as well. -1 with errno on I/O errors.
int journal_plan_load(const std::string &dir, const std::vector<std::string> &stores,
                      journal_plan *plan);
// The same decision from facts already gathered (gen null: no generation file).
journal_plan
journal_plan_decide(const journal_generation *gen, std::vector<uint64_t> journals,
                    const std::vector<std::pair<std::string, journal_fingerprint>> &files);
// The generation from which records of store `name` apply (0 for a store
// the plan does not know: every journal's records are newer than its file).
uint64_t journal_plan_from(const journal_plan &plan, std::string_view name);

// The replay of a plan: each journal in order through the visitor, which is
// told the journal's generation (so it can skip records of stores whose file
// is newer). Only the last journal may end torn (that is a cut write); any
// other damage stops the replay there and no later journal is read.
struct journal_replay_result {
    uint64_t records = 0;   // records accepted over all journals
    uint64_t cut_bytes = 0; // bytes of the torn tail of the last journal
    uint64_t zero_tail = 0; // of them, the zeros of reserved space (journal_scan)
    bool read_last = false; // the last journal was read whole: last_scan is its scan
    journal_scan last_scan; // (for journal_open_scanned, so it is not read twice)
    bool stopped = false;   // damage stopped the replay (the file named below)
    uint64_t stopped_generation = 0;
    journal_scan stop_scan; // the scan of that journal
};
using journal_replay_visitor =
    std::function<bool(uint64_t generation, uint16_t type, std::span<const uint8_t> payload)>;
// 0, or -1 with errno when a journal could not be read (the result says how far it got).
// `done`, when given, is called with each journal's generation after its
// records, while the payloads handed to the visitor are still valid.
int journal_replay(const std::string &dir, const journal_plan &plan,
                   const journal_replay_visitor &visit, journal_replay_result *out,
                   const std::function<void(uint64_t generation)> &done = nullptr);

// The steps of a compaction, in order; a fault hook may stop after each.
enum journal_step {
    JOURNAL_STEP_NEW_JOURNAL = 1, // journal G+1 created and synced, directory synced
    JOURNAL_STEP_SNAPSHOT_TEMP,   // the caller's snapshot temporary files written and synced
    JOURNAL_STEP_GENERATION,      // generation file for G+1 renamed into place, directory synced
    JOURNAL_STEP_RENAMED_ONE,     // one snapshot file renamed over its old one (once per file)
    JOURNAL_STEP_RENAMED,         // every snapshot file renamed, directory synced
    JOURNAL_STEP_OLD_REMOVED,     // journals older than G+1 removed, directory synced
};
// Tests set this to stop a compaction after a step (return true), as a crash
// would; null (always, outside tests) lets every step run.
extern bool (*journal_fault_hook)(journal_step step);
// Whether the hook asks to stop after `step`.
bool journal_fault_point(journal_step step);
// Tests set this to make every journal sync fail (EIO), as a failing disk
// does; false (always, outside tests) syncs normally.
extern std::atomic<bool> journal_sync_fault;
// Tests set this to keep the journal thread from taking handed-over records
// (as a thread busy with a long sync does); false (always, outside tests).
extern std::atomic<bool> journal_take_pause;
// Whether a sync-mode journal keeps space written ahead of its records
// (journal_writer::reserve); off unless set before the start (tests).
extern std::atomic<bool> journal_reserve_space;

// Step 1: syncs the writer's journal G, then creates journal G+1 and switches
// the writer to it; changes made from now on belong to G+1. Called at the
// moment the state is captured for the snapshot. 0, 1 when the fault hook
// stopped it after the step, -1 with errno (the writer stays on G).
int journal_compact_start(journal_writer *w, const std::string &dir, int64_t now_ms);

// A snapshot file the caller wrote and synced: `temp` becomes `name`.
struct journal_snapshot_file {
    std::string name; // e.g. "retained.json"
    std::string temp; // e.g. "retained.json.tmp", in the same directory
};
// Steps 3 to 6 for generation `generation` (the writer's new one): the
// generation file naming the new files' fingerprints, the renames, the
// removal of older journals. `state` is each store's effective generation
// (from the load plan, or the last commit) and becomes the new one on
// success. 0, 1 when the fault hook stopped it, -1 with errno.
int journal_compact_commit(const std::string &dir, uint64_t generation,
                           std::span<const journal_snapshot_file> files, journal_generation *state);

// ---- record payloads (journal_records.cpp) ---------------------------------

// A bounded reader over one payload with a sticky failure flag: every read
// past the end or out of range fails the reader and gives zero or empty.
struct journal_reader {
    std::span<const uint8_t> in;
    size_t pos = 0;
    bool ok = true;
};
constexpr size_t JOURNAL_VARINT_MAX = 10;
void journal_put_varint(std::string &out, uint64_t v);
void journal_put_bytes(std::string &out, std::string_view b);
void journal_put_u8(std::string &out, uint8_t v);
void journal_put_i64(std::string &out, int64_t v); // zigzag varint
uint64_t journal_get_varint(journal_reader &r, uint64_t max = UINT64_MAX);
std::string_view journal_get_bytes(journal_reader &r, size_t max);
uint8_t journal_get_u8(journal_reader &r, uint8_t max = 255);
int64_t journal_get_i64(journal_reader &r);
// Whether the reader kept every bound and consumed the whole payload.
bool journal_reader_done(const journal_reader &r);

constexpr size_t JOURNAL_TOPIC_MAX = 65535;
constexpr size_t JOURNAL_CLIENT_ID_MAX = 65535;
constexpr size_t JOURNAL_PROPS_MAX = 268435455;
constexpr size_t JOURNAL_TARGETS_MAX = 1u << 20;
constexpr uint64_t JOURNAL_BRIDGE_QUEUE_MAX = 1ull << 32; // messages one bridge's queue holds

// Decoded records are views into the payload they came from.
struct journal_retained_set {
    std::string_view topic, payload, props; // props: MQTT 5 properties kept with it
    uint8_t qos = 0;
    int64_t updated_ms = 0;
    int64_t expiry_ms = 0; // 0: never
};
struct journal_retained_delete {
    std::string_view topic;
};
struct journal_session_created {
    std::string_view client_id;
    uint8_t protocol = 4;  // MQTT protocol level of the connection that made it
    uint32_t expiry_s = 0; // session expiry interval (MQTT 5), 0xFFFFFFFF: never
    int64_t created_ms = 0;
};
enum journal_session_reason : uint8_t {
    JOURNAL_SESSION_EXPIRED = 1,
    JOURNAL_SESSION_DISCARDED = 2, // removed by the host or by the session limit
    JOURNAL_SESSION_CLEAN_START = 3,
};
struct journal_session_removed {
    std::string_view client_id;
    uint8_t reason = JOURNAL_SESSION_DISCARDED;
};
struct journal_sub_added {
    std::string_view client_id, filter, share_group; // share_group empty: not shared
    uint8_t qos = 0;
    uint8_t opts = 0;    // MQTT 5 subscription options (no local, retain as published, handling)
    uint32_t sub_id = 0; // subscription identifier, 0: none
};
struct journal_sub_removed {
    std::string_view client_id, filter, share_group;
};
// A body's id is the writer's own and valid within one journal file: the
// JOURNAL_BODY record comes before every record that names it.
struct journal_body {
    uint64_t id = 0;
    std::string_view topic, payload, props;
    uint8_t qos = 0;
    bool retain = false;
    int64_t expiry_ms = 0;
};
struct journal_target {
    std::string_view client_id;
    uint16_t packet_id = 0; // 0: none yet (QoS 0, or not yet sent)
    uint8_t qos = 0;
};
struct journal_msg_queued {
    uint64_t body_id = 0;
    std::vector<journal_target> targets;
};
enum journal_drop_reason : uint8_t {
    JOURNAL_DROP_EXPIRED = 1,
    JOURNAL_DROP_QUEUE_FULL = 2,
    JOURNAL_DROP_REFUSED = 3, // the receiver refused it (MQTT 5 reason code)
};
struct journal_delivery {
    std::string_view client_id;
    uint16_t packet_id = 0;
    uint64_t body_id = 0; // 0 when identified by the packet identifier alone
    uint8_t reason = 0;   // dropped: a journal_drop_reason; acked: 0
};
enum journal_qos2_step : uint8_t {
    JOURNAL_QOS2_IN_RECEIVED = 1,  // inbound PUBLISH taken, PUBREC sent, awaiting PUBREL
    JOURNAL_QOS2_IN_RELEASED = 2,  // inbound PUBREL taken, PUBCOMP sent
    JOURNAL_QOS2_OUT_RECEIVED = 3, // outbound PUBREC taken, PUBREL pending
    JOURNAL_QOS2_OUT_COMPLETE = 4, // outbound PUBCOMP taken
};
struct journal_qos2 {
    std::string_view client_id;
    uint16_t packet_id = 0;
    uint8_t step = JOURNAL_QOS2_IN_RECEIVED;
};
// Without a client: the broker-wide counter. With one: the identifier
// (packet_id, never 0) a message queued for that session got when its
// delivery started after it was queued, the message named as in a delivery
// record (body_id its content fingerprint), so that a resend after a restart
// carries the same identifier; next is the counter after it.
struct journal_packet_id {
    std::string_view client_id; // empty: the broker-wide counter
    uint16_t next = 1;
    uint16_t packet_id = 0; // with a client only
    uint64_t body_id = 0;
};
// A bridge's queued message is named by its number (seq, from 1) within the
// bridge's queue: the loader of bridge-NAME.json numbers the file's messages
// 1..n in file order, a checkpoint numbers the live queue the same way as it
// captures it (and hands over a JOURNAL_BRIDGE_CUT), and every message
// queued after gets the next number.
struct journal_bridge_queued {
    std::string_view bridge, topic, payload, props; // topic: as it goes to the remote
    uint64_t seq = 0;
    uint8_t qos = 0;
    bool retain = false;
    int64_t expiry_ms = 0; // 0: never
};
struct journal_bridge_done {
    std::string_view bridge;
    uint64_t seq = 0;
};
// The queue as a checkpoint captured it, `count` messages numbered 1..count
// in queue order; the next queued message is count + 1.
struct journal_bridge_cut {
    std::string_view bridge;
    uint64_t count = 0;
};

// Encoders append the payload to `out` and return the record type.
uint16_t journal_encode(std::string &out, const journal_retained_set &r);
uint16_t journal_encode(std::string &out, const journal_retained_delete &r);
uint16_t journal_encode(std::string &out, const journal_session_created &r);
uint16_t journal_encode(std::string &out, const journal_session_removed &r);
uint16_t journal_encode(std::string &out, const journal_sub_added &r);
uint16_t journal_encode(std::string &out, const journal_sub_removed &r);
uint16_t journal_encode(std::string &out, const journal_body &r);
uint16_t journal_encode(std::string &out, const journal_msg_queued &r);
// The same for one target, as the broker writes them (no vector to fill).
uint16_t journal_encode_queued_one(std::string &out, uint64_t body_id, const journal_target &t);
// acked: JOURNAL_DELIVERY_ACKED, dropped: JOURNAL_DELIVERY_DROPPED (by `dropped`).
uint16_t journal_encode(std::string &out, const journal_delivery &r, bool dropped);
uint16_t journal_encode(std::string &out, const journal_qos2 &r);
uint16_t journal_encode(std::string &out, const journal_packet_id &r);
uint16_t journal_encode(std::string &out, const journal_bridge_queued &r);
uint16_t journal_encode(std::string &out, const journal_bridge_done &r);
uint16_t journal_encode(std::string &out, const journal_bridge_cut &r);

// Decoders: true when the payload is exactly one well-formed record of that
// kind within every limit above; the views point into `in`.
bool journal_decode(std::span<const uint8_t> in, journal_retained_set *r);
bool journal_decode(std::span<const uint8_t> in, journal_retained_delete *r);
bool journal_decode(std::span<const uint8_t> in, journal_session_created *r);
bool journal_decode(std::span<const uint8_t> in, journal_session_removed *r);
bool journal_decode(std::span<const uint8_t> in, journal_sub_added *r);
bool journal_decode(std::span<const uint8_t> in, journal_sub_removed *r);
bool journal_decode(std::span<const uint8_t> in, journal_body *r);
bool journal_decode(std::span<const uint8_t> in, journal_msg_queued *r);
bool journal_decode(std::span<const uint8_t> in, journal_delivery *r);
bool journal_decode(std::span<const uint8_t> in, journal_qos2 *r);
bool journal_decode(std::span<const uint8_t> in, journal_packet_id *r);
bool journal_decode(std::span<const uint8_t> in, journal_bridge_queued *r);
bool journal_decode(std::span<const uint8_t> in, journal_bridge_done *r);
bool journal_decode(std::span<const uint8_t> in, journal_bridge_cut *r);
// Decodes a payload of the given type into a readable one-line text (for
// tools and the fuzz target); false when it does not decode.
bool journal_describe(uint16_t type, std::span<const uint8_t> in, std::string *text);
