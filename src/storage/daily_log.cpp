// The daily JSON-lines message log: record format, file names and parts, the
// listing of log files, and the accounting of failed writes. Never takes s_mutex.
//
// Invariants:
//  1. Only code holding s_fs_iomutex opens, writes or closes the log file, so
//     the open-file fields (fs_log_current()) are stable for
//     whoever holds it (the retention sweep relies on that to spare the file).
//  2. A record counts as written once its whole line is in the stream. Every
//     drain ends with a flush; when a write or a flush fails, the records whose
//     bytes did not reach the file (told by the file's size) are moved from
//     "written" to "dropped", so the counters never claim a lost record.
//  3. A file whose last byte is not a line feed (a crash or a failed write cut
//     a record) gets one line feed before the next record is appended, so each
//     complete record stays on a line of its own.
//  4. An empty file never rolls over: a record longer than the part limit is
//     written whole into a part of its own.
#include <dirent.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/utf8.h"
#include "protocol/state/history.h"
#include "storage/daily_log.h"
#include "storage/storage.h"
#include "transport/transport.h"

fs_log_counts s_fs_logstat;

namespace {

// Spent queue items are handed back this many at a time; payload buffers
// larger than this are freed instead of kept.
constexpr uint64_t FS_LOG_RECYCLE_BATCH = 4096;
constexpr uint64_t FS_LOG_KEEP_BLOCK = 1024;

// The writer's state, under s_fs_iomutex: the open file and what the
// running drain knows about it.
struct fs_log_writer : fs_log_open_file {
    // The open file's stream buffer: one file is open at a time, and a drain
    // of small records then costs one write per 64 KiB.
    char stream_buf[65536];
    // End offsets of the records appended to the open file since its stream
    // was last flushed successfully. They all belong to the running drain,
    // since every drain ends with a flush (or with the file abandoned).
    std::vector<int64_t> unflushed;
    // Records of the running drain that a failed flush lost after they had
    // been counted as written, and whether a flush, sync or close failed meanwhile.
    uint64_t lost = 0;
    bool io_failed = false;
    bool in_drain = false;
};
fs_log_writer s_log;

void fs_log_settle(uint64_t written, uint64_t dropped, bool failed) {
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        s_fs_logstat.written += written;
        s_fs_logstat.write_dropped += dropped;
        if (failed) s_fs_stats.write_errors++;
    }
    // Once per drain, however many records were lost.
    if (failed)
        fs_set_warning("storage: daily log write failed (%s); messages dropped", s_fs_cfg.dir);
}

// A write, flush, sync or close failed: a drain reports it once at its end,
// a close outside a drain (broker stop) reports it at once.
void fs_log_note_failure() {
    if (s_log.in_drain)
        s_log.io_failed = true;
    else
        fs_log_settle(0, 0, true);
}

void fs_log_clear_open_state() {
    s_log.fp = nullptr;
    s_log.day[0] = 0;
    s_log.name[0] = 0;
    s_log.bytes = 0;
    s_log.unflushed.clear();
    std::lock_guard<std::mutex> lock(s_fs_qmutex);
    s_fs_logstat.open_path[0] = 0;
}

// The stream is in error: drop what it still buffers instead of letting the
// close write part of it later, see how far the file got, count the records
// beyond that as lost, and close. The next record reopens the file, which
// ends a cut line.
void fs_log_abandon() {
    FILE *fp = s_log.fp;
    __fpurge(fp);
    struct stat st {};
    int64_t on_disk = fstat(fileno(fp), &st) == 0 ? (int64_t)st.st_size : -1;
    for (int64_t end : s_log.unflushed)
        if (on_disk < 0 || end > on_disk) s_log.lost++;
    fclose(fp);
    fs_log_clear_open_state();
    fs_log_note_failure();
}

// Validates the shape "<yyyy-mm-dd>.jsonl" or "<yyyy-mm-dd>.<n>.jsonl" with
// n of one to six digits and at least 2 (a written-out part 1 is refused).
bool fs_log_name_part(std::string_view nm, int *part) {
    constexpr std::string_view ext = ".jsonl";
    if (nm.size() < 16) return false;
    for (size_t i = 0; i < 10; i++) {
        bool ok = (i == 4 || i == 7) ? nm[i] == '-' : (nm[i] >= '0' && nm[i] <= '9');
        if (!ok) return false;
    }
    std::string_view rest = nm.substr(10);
    if (rest == ext) {
        *part = 1;
        return true;
    }
    if (rest[0] != '.') return false;
    size_t i = 1;
    int value = 0;
    while (i < rest.size() && i <= 6 && rest[i] >= '0' && rest[i] <= '9') {
        value = value * 10 + (rest[i] - '0');
        i++;
    }
    if (i == 1 || rest.substr(i) != ext || value < 2) return false;
    *part = value;
    return true;
}

// UTC "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" of a storage-clock time.
void fs_utc_time(int64_t ts_ms, char *out, size_t cap) {
    // Records come in bursts within one second: the text up to the seconds
    // is formatted once per second seen, the milliseconds appended by hand.
    // The cache is read for every record on the writer thread, so it has a
    // cache line of its own, apart from anything the worker writes.
    struct alignas(CACHE_LINE) utc_cache {
        int64_t sec;
        size_t len;
        char text[48];
    };
    static utc_cache cache = {INT64_MIN, 0, {}};
    int64_t sec = ts_ms / 1000;
    int ms = (int)(ts_ms % 1000);
    if (ms < 0) ms = 0;
    if (sec != cache.sec) {
        time_t t = (time_t)sec;
        struct tm tm {};
        if (!gmtime_r(&t, &tm)) {
            snprintf(out, cap, "1970-01-01T00:00:00.000Z");
            return;
        }
        int n = snprintf(cache.text, sizeof cache.text, "%04lld-%02d-%02dT%02d:%02d:%02d.",
                         (long long)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
        if (n <= 0 || (size_t)n >= sizeof cache.text) {
            cache.sec = INT64_MIN;
            snprintf(out, cap, "1970-01-01T00:00:00.000Z");
            return;
        }
        cache.len = (size_t)n;
        cache.sec = sec;
    }
    if (cap < cache.len + 5) {
        if (cap > 0) out[0] = 0;
        return;
    }
    memcpy(out, cache.text, cache.len);
    out[cache.len] = (char)('0' + ms / 100);
    out[cache.len + 1] = (char)('0' + ms / 10 % 10);
    out[cache.len + 2] = (char)('0' + ms % 10);
    out[cache.len + 3] = 'Z';
    out[cache.len + 4] = 0;
}

// The JSON text of one record (heap, caller frees) or null. The payload and
// its Base64 form are referenced, not copied: both outlive the writing.
char *fs_log_record_with(const fs_q_item *it, const yyjson_alc *alc, size_t *len) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(alc);
    if (!doc) return nullptr;
    char *b64 = nullptr;
    char *text = nullptr;
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    const unsigned char *payload = it->payload ? it->payload : (const unsigned char *)"";
    size_t plen = it->payload ? (size_t)it->payload_len : 0;
    bool utf8 = utf8_valid_text(payload, plen);
    char when[64];
    fs_utc_time(it->ts_ms, when, sizeof when);
    bool ok = obj != nullptr;
    if (ok) {
        yyjson_mut_doc_set_root(doc, obj);
        ok = yyjson_mut_obj_add_int(doc, obj, "ts_ms", it->ts_ms) &&
             yyjson_mut_obj_add_strcpy(doc, obj, "time", when);
    }
    if (ok) {
        ok = fs_add_text(doc, obj, "topic", (const unsigned char *)it->topic,
                         strnlen(it->topic, sizeof it->topic)) &&
             yyjson_mut_obj_add_str(doc, obj, "enc", utf8 ? "utf8" : "base64");
    }
    if (ok && utf8) {
        ok = yyjson_mut_obj_add_strn(doc, obj, "payload", (const char *)payload, plen);
    } else if (ok) {
        size_t cap = base64_encoded_size(plen);
        b64 = (char *)malloc(cap);
        ok = b64 != nullptr;
        if (ok) {
            base64_encode(payload, plen, b64, cap);
            ok = yyjson_mut_obj_add_strn(doc, obj, "payload", b64, strlen(b64));
        }
    }
    if (ok) {
        ok = yyjson_mut_obj_add_int(doc, obj, "qos", it->qos) &&
             yyjson_mut_obj_add_bool(doc, obj, "retain", it->retain);
    }
    if (ok) {
        ok = fs_add_text(doc, obj, "client", (const unsigned char *)it->client,
                         strnlen(it->client, sizeof it->client));
    }
    if (ok) {
        text = yyjson_mut_write(doc, 0, len);
    }
    free(b64);
    yyjson_mut_doc_free(doc);
    return text;
}

// The document lives in a fixed buffer set up afresh for every record (its
// copied texts are at most a topic and a label in Base64), so a record costs
// no allocation besides its text; the heap is the fallback.
char *fs_log_record(const fs_q_item *it, size_t *len) {
    alignas(16) static unsigned char pool[16384];
    yyjson_alc alc;
    char *text = nullptr;
    if (yyjson_alc_pool_init(&alc, pool, sizeof pool)) text = fs_log_record_with(it, &alc, len);
    return text ? text : fs_log_record_with(it, nullptr, len);
}

// Opens the file a record of `day` goes to: the highest existing part of that
// day, or the next one when that part is already full.
bool fs_log_reopen(const char *day) {
    int part = 1;
    fs_log_file *list = (fs_log_file *)malloc(sizeof(fs_log_file) * FS_LOG_LIST_MAX);
    if (list) {
        int n = fs_list_logs(list);
        const fs_log_file *last = nullptr;
        for (int i = 0; i < n; i++)
            if (strcmp(list[i].day, day) == 0) last = &list[i];
        if (last) {
            int64_t limit = (int64_t)s_fs_cfg.max_file_mb.load() * FS_MIB;
            part = last->part;
            if (limit > 0 && (int64_t)last->size >= limit) part++;
        }
        free(list);
    }
    return fs_log_open_part(day, part);
}

// Appends one queued message; false when it was lost.
// `limit` is the part size limit in bytes (0: none), read once per drain.
bool fs_log_write_item(const fs_q_item *it, const char *day, int64_t limit) {
    if (!s_log.fp || strcmp(day, s_log.day) != 0) {
        if (!fs_log_reopen(day)) {
            fs_log_close();
            return false;
        }
    }
    size_t len = 0;
    char *text = fs_log_record(it, &len);
    if (!text) {
        fs_log_close();
        return false;
    }
    // The line feed is not counted here, and an empty file never rolls over.
    if (limit > 0 && s_log.bytes > 0 && s_log.bytes + (int64_t)len >= limit &&
        !fs_log_open_part(s_log.day, s_log.part + 1)) {
        free(text);
        fs_log_close();
        return false;
    }
    bool ok = fwrite(text, 1, len, s_log.fp) == len && fputc('\n', s_log.fp) != EOF;
    free(text);
    if (!ok) {
        fs_log_abandon();
        return false;
    }
    s_log.bytes += (int64_t)len + 1;
    s_log.unflushed.push_back(s_log.bytes);
    return true;
}

} // namespace

const fs_log_open_file &fs_log_current() {
    return s_log;
}

void fs_local_day(int64_t ts_ms, char *out) {
    time_t t = (time_t)(ts_ms / 1000);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) {
        snprintf(out, FS_LOG_DAY_CAP, "1970-01-01");
        return;
    }
    snprintf(out, FS_LOG_DAY_CAP, "%04lld-%02d-%02d", (long long)tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday);
}

int fs_logfile_cmp(const void *a, const void *b) {
    const fs_log_file *x = (const fs_log_file *)a;
    const fs_log_file *y = (const fs_log_file *)b;
    int c = memcmp(x->day, y->day, 10);
    if (c != 0) return c;
    return (x->part > y->part) - (x->part < y->part);
}

int fs_list_logs(fs_log_file *out) {
    DIR *dir = opendir(s_fs_cfg.dir);
    if (!dir) return 0;
    int n = 0;
    while (n < FS_LOG_LIST_MAX) {
        struct dirent *e = readdir(dir);
        if (!e) break;
        std::string_view nm(e->d_name);
        int part = 0;
        if (nm.size() >= sizeof out[n].name || !fs_log_name_part(nm, &part)) continue;
        char path[1100];
        fs_join(path, sizeof path, e->d_name);
        struct stat st {};
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        fs_log_file &f = out[n++];
        memcpy(f.name, nm.data(), nm.size());
        f.name[nm.size()] = 0;
        memcpy(f.day, nm.data(), 10);
        f.day[10] = 0;
        f.part = part;
        f.size = (uint64_t)st.st_size;
    }
    closedir(dir);
    qsort(out, (size_t)n, sizeof *out, fs_logfile_cmp);
    return n;
}

bool fs_log_open_part(const char *day, int part) {
    char d[FS_LOG_DAY_CAP];
    snprintf(d, sizeof d, "%s", day); // day may be s_log.day, which the close empties
    fs_log_close();

    char name[FS_LOG_NAME_CAP];
    if (part <= 1)
        snprintf(name, sizeof name, "%s.jsonl", d);
    else
        snprintf(name, sizeof name, "%s.%d.jsonl", d, part);
    char path[1100];
    fs_join(path, sizeof path, name);

    // A last byte other than a line feed means an earlier run stopped inside
    // a record; end that line before appending.
    int last = -1;
    if (FILE *r = fopen(path, "rb")) {
        if (fseek(r, -1, SEEK_END) == 0) last = fgetc(r);
        fclose(r);
    }
    FILE *fp = fopen(path, "ab");
    if (!fp) return false;
    setvbuf(fp, s_log.stream_buf, _IOFBF, sizeof s_log.stream_buf);
    if (last >= 0 && last != '\n' && (fputc('\n', fp) == EOF || fflush(fp) != 0)) {
        fclose(fp);
        return false;
    }
    int64_t pos = 0;
    if (fseek(fp, 0, SEEK_END) == 0) {
        long p = ftell(fp);
        if (p > 0) pos = p;
    }
    s_log.fp = fp;
    s_log.part = part;
    snprintf(s_log.day, sizeof s_log.day, "%s", d);
    snprintf(s_log.name, sizeof s_log.name, "%s", name);
    snprintf(s_log.path, sizeof s_log.path, "%s", path);
    s_log.bytes = pos;
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        memcpy(s_fs_logstat.open_path, s_log.path, sizeof s_fs_logstat.open_path);
    }
    // The sweep counts the new file at the writer's next cycle.
    s_fs.sweep_pending = 1;
    return true;
}

void fs_log_close() {
    FILE *fp = s_log.fp;
    if (!fp) {
        fs_log_clear_open_state();
        return;
    }
    if (fflush(fp) != 0) {
        fs_log_abandon();
        return;
    }
    s_log.unflushed.clear();
    bool failed = fsync(fileno(fp)) != 0;
    if (fclose(fp) != 0) failed = true;
    fs_log_clear_open_state();
    if (failed) fs_log_note_failure();
}

void fs_log_drain() {
    fs_q_item *head;
    {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        head = s_fs_q.head;
        s_fs_q.head = nullptr;
        s_fs_q.tail = nullptr;
        fs_q_atomic(s_fs_q.items).store(0, std::memory_order_relaxed);
        fs_q_atomic(s_fs_q.bytes).store(0, std::memory_order_relaxed);
    }
    if (!head) return;

    s_log.in_drain = true;
    s_log.lost = 0;
    s_log.io_failed = false;
    uint64_t written = 0, dropped = 0;
    bool failed = false;
    // Consecutive records mostly share their second; the local day is
    // computed once per second seen.
    int64_t day_sec = INT64_MIN;
    char day[FS_LOG_DAY_CAP] = "";
    const int64_t limit = (int64_t)s_fs_cfg.max_file_mb.load() * FS_MIB;
    fs_q_item *spent = nullptr, *spent_last = nullptr;
    uint64_t spent_n = 0;
    for (fs_q_item *it = head; it;) {
        fs_q_item *next = it->next;
        int64_t sec = it->ts_ms / 1000;
        if (sec != day_sec) {
            fs_local_day(it->ts_ms, day);
            day_sec = sec;
        }
        if (fs_log_write_item(it, day, limit)) {
            written++;
        } else {
            dropped++;
            failed = true;
        }
        // Spent items go back to the hand-off in batches, their small
        // payload buffers with them.
        if (it->payload != it->block || it->block_cap > FS_LOG_KEEP_BLOCK) {
            fs_q_item_free(it);
        } else {
            it->payload = nullptr;
            it->next = spent;
            spent = it;
            if (!spent_last) spent_last = it;
            if (++spent_n == FS_LOG_RECYCLE_BATCH) {
                fs_q_recycle(spent, spent_last, spent_n);
                spent = spent_last = nullptr;
                spent_n = 0;
            }
        }
        it = next;
    }
    fs_q_recycle(spent, spent_last, spent_n);
    if (s_log.fp) {
        if (fflush(s_log.fp) != 0)
            fs_log_abandon();
        else
            s_log.unflushed.clear();
    }
    uint64_t lost = s_log.lost < written ? s_log.lost : written;
    written -= lost;
    dropped += lost;
    if (s_log.io_failed) failed = true;
    s_log.in_drain = false;
    s_log.lost = 0;
    s_log.io_failed = false;
    fs_log_settle(written, dropped, failed);
}
