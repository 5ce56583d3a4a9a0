// The journal file: header and record framing, the writer (buffer, flush,
// sync, LSNs for group commit) and the reader that decides where a damaged
// journal ends. The format is described in journal.h.
//
// Invariants:
//  1. Bytes reach a journal only by appending at the end of the last written
//     record. A crash can therefore leave only (a) whole records, then (b) at
//     the end, a prefix of the bytes written after the last completed sync,
//     possibly with blocks of zeros or stale data where the file system had
//     not written them. It never damages bytes that a completed sync covered.
//  2. A journal's header is written whole before the file gets its name
//     (temporary file, sync, rename, directory sync), so a journal with a
//     short or damaged header was not made by a crash: it is bad_header and
//     nothing of it is replayed.
//  3. The first record that is short, longer than JOURNAL_RECORD_MAX, of an
//     unknown type or whose CRC-32C does not match ends the replay: nothing
//     at or after it is ever applied, whatever follows.
//  4. That record is a torn tail when no valid record (known type, length
//     within the file, matching CRC) starts at any later byte offset: the
//     shape invariant 1 allows a crash to leave. The tail is cut (counted in
//     cut_bytes) and a journal opened for appending is truncated there.
//  5. When a valid record does start after it, the damage is corruption
//     (bit rot, a bad block, a foreign write): the scan reports corrupt with
//     the records applied so far, and the caller keeps the file aside. When
//     the search for a later record would checksum more than
//     JOURNAL_SCAN_BUDGET plus the remaining length, the damage is reported
//     as corrupt too: keeping a file aside is the answer that loses nothing.
//  6. The writer keeps every byte after the last synced offset in memory
//     until a sync succeeds. A failed write is truncated back (best effort)
//     and written again from the same offset by the next flush; after a
//     failed fdatasync the file's unsynced bytes are not trusted (the kernel
//     may have dropped them) and are all written again. synced_lsn rises only
//     after a successful fdatasync, so an acknowledgement waiting for an LSN
//     never goes out for a record the disk did not take.
//  7. A writer with `reserve` keeps zeros written after its records (see
//     JOURNAL_RESERVE_FROM): records then overwrite zeros, and a crash leaves
//     a torn tail of zeros, which the reader cuts as any torn tail (and counts
//     in zero_tail). Trimmed before another journal follows and at close.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/crc32c.h"
#include "storage/journal.h"

namespace {

constexpr uint8_t JOURNAL_MAGIC[8] = {'C', 'o', 'v', 'e', 'J', 'r', 'n', 'l'};
// Above this the writer's buffer gives its memory back after a sync.
constexpr size_t JOURNAL_KEEP_CAPACITY = 4u << 20;

void put_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t *p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Where a record at `off` ends, when it is whole and valid; null *why then.
struct record_view {
    size_t total = 0; // framing included
    uint16_t type = 0;
    std::span<const uint8_t> payload;
    const char *why = nullptr;
};

record_view record_at(std::span<const uint8_t> f, size_t off) {
    record_view r;
    size_t left = f.size() - off;
    if (left < JOURNAL_RECORD_HEAD) {
        r.why = "record header cut short";
        return r;
    }
    const uint8_t *p = f.data() + off;
    uint64_t len = get_le(p, 4);
    r.type = static_cast<uint16_t>(get_le(p + 4, 2));
    if (len > JOURNAL_RECORD_MAX) {
        r.why = "record length beyond the limit";
        return r;
    }
    if (left - JOURNAL_RECORD_HEAD < len + 4) {
        r.why = "record cut short";
        return r;
    }
    uint32_t want = static_cast<uint32_t>(get_le(p + JOURNAL_RECORD_HEAD + len, 4));
    if (crc32c(0, p, JOURNAL_RECORD_HEAD + len) != want) {
        r.why = "record checksum mismatch";
        return r;
    }
    if (r.type == 0 || r.type > JOURNAL_TYPE_LAST) {
        r.why = "record of an unknown type";
        return r;
    }
    r.total = JOURNAL_RECORD_OVERHEAD + len;
    r.payload = f.subspan(off + JOURNAL_RECORD_HEAD, len);
    return r;
}

// Invariants 4 and 5: whether a valid record starts after the damaged one at
// `bad`. Candidates are sifted by their type and length before any checksum.
bool later_record_exists(std::span<const uint8_t> f, size_t bad) {
    uint64_t budget = JOURNAL_SCAN_BUDGET + (f.size() - bad);
    for (size_t p = bad + 1; p + JOURNAL_RECORD_OVERHEAD <= f.size(); p++) {
        const uint8_t *h = f.data() + p;
        uint64_t len = get_le(h, 4);
        uint64_t type = get_le(h + 4, 2);
        if (type == 0 || type > JOURNAL_TYPE_LAST || len > JOURNAL_RECORD_MAX) continue;
        if (len + JOURNAL_RECORD_OVERHEAD > f.size() - p) continue;
        if (budget < JOURNAL_RECORD_HEAD + len) return true;
        budget -= JOURNAL_RECORD_HEAD + len;
        if (record_at(f, p).why == nullptr) return true;
    }
    return false;
}

// Every byte of buf at offset off, through short writes and signals.
int pwrite_all(int fd, const uint8_t *buf, size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t k = pwrite(fd, buf, n, static_cast<off_t>(off));
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (k == 0) {
            errno = EIO;
            return -1;
        }
        buf += k;
        n -= static_cast<size_t>(k);
        off += static_cast<uint64_t>(k);
    }
    return 0;
}

// Invariant 7: zeros written after the records up to JOURNAL_RESERVE_AHEAD
// once fewer than JOURNAL_RESERVE_LOW are left (best effort: a failure gives
// the space back and is tried again at a later flush).
void reserve_ahead(journal_writer *w, uint64_t end) {
    if (!w->reserve || (end < JOURNAL_RESERVE_FROM && w->reserved_end <= end) ||
        w->reserved_end >= end + JOURNAL_RESERVE_LOW)
        return;
    static const uint8_t zeros[64 << 10] = {};
    const uint64_t from = std::max(w->reserved_end, end), to = end + JOURNAL_RESERVE_AHEAD;
    for (uint64_t at = from; at < to; at += sizeof zeros) {
        if (pwrite_all(w->fd, zeros, std::min<uint64_t>(sizeof zeros, to - at), at) != 0) {
            while (ftruncate(w->fd, static_cast<off_t>(from)) != 0 && errno == EINTR) {
            }
            return;
        }
    }
    w->reserved_end = to;
}

int sync_fd(int fd) {
    int rc;
    do
        rc = fdatasync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int sync_dir(const std::string &dir) {
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    int rc;
    do
        rc = fsync(dfd);
    while (rc != 0 && errno == EINTR);
    int saved = errno;
    close(dfd);
    errno = saved;
    return rc;
}

// A whole file mapped for reading (or held empty), unmapped on scope exit.
struct mapped_file {
    const uint8_t *data = nullptr;
    size_t size = 0;
    ~mapped_file() {
        if (data) munmap(const_cast<uint8_t *>(data), size);
    }
    int map(int fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return -1;
        size = static_cast<size_t>(st.st_size);
        if (size == 0) return 0;
        // Read whole, so the scan takes no page fault per page.
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) return -1;
        data = static_cast<const uint8_t *>(p);
        return 0;
    }
    std::span<const uint8_t> bytes() const { return {data, size}; }
};

void writer_attach(journal_writer *w, int fd, std::string path, uint64_t generation,
                   uint64_t size) {
    w->fd = fd;
    w->path = std::move(path);
    w->generation = generation;
    w->synced_off = size;
    w->reserved_end = size;
    w->pending.clear();
    w->written = 0;
    w->appended_lsn = 0;
    w->written_lsn = 0;
    w->synced_lsn.store(0, std::memory_order_release);
    w->last_errno = 0;
}

} // namespace

// ---- header ----------------------------------------------------------------

void journal_header_encode(const journal_header &h, uint8_t out[JOURNAL_HEADER_SIZE]) {
    memcpy(out, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    put_le(out + 8, h.version, 4);
    put_le(out + 12, h.generation, 8);
    put_le(out + 20, static_cast<uint64_t>(h.created_ms), 8);
    put_le(out + 28, crc32c(0, out, 28), 4);
}

int journal_header_decode(std::span<const uint8_t> in, journal_header *h, const char **why) {
    const char *w = nullptr;
    if (in.size() < JOURNAL_HEADER_SIZE)
        w = "journal header cut short";
    else if (memcmp(in.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC) != 0)
        w = "not a journal file";
    else if (crc32c(0, in.data(), 28) != get_le(in.data() + 28, 4))
        w = "journal header checksum mismatch";
    else if (get_le(in.data() + 8, 4) != JOURNAL_VERSION)
        w = "journal format version not supported";
    if (why) *why = w ? w : "";
    if (w) return -1;
    h->version = static_cast<uint32_t>(get_le(in.data() + 8, 4));
    h->generation = get_le(in.data() + 12, 8);
    h->created_ms = static_cast<int64_t>(get_le(in.data() + 20, 8));
    return 0;
}

// ---- reading ---------------------------------------------------------------

const char *journal_end_name(journal_end e) {
    switch (e) {
    case journal_end::clean:
        return "clean";
    case journal_end::torn_tail:
        return "torn tail";
    case journal_end::corrupt:
        return "corrupt";
    case journal_end::bad_header:
        return "bad header";
    case journal_end::rejected:
        return "rejected record";
    }
    return "?";
}

journal_scan journal_scan_bytes(std::span<const uint8_t> f, const journal_visitor &visit,
                                const uint64_t *expect) {
    journal_scan s;
    bool head_ok = journal_header_decode(f, &s.header, &s.why) == 0;
    if (head_ok && expect && s.header.generation != *expect) {
        s.why = "journal generation differs from its file name";
        head_ok = false;
    }
    if (!head_ok) {
        s.end = journal_end::bad_header;
        s.cut_bytes = f.size();
        return s;
    }
    size_t off = JOURNAL_HEADER_SIZE;
    while (off < f.size()) {
        record_view r = record_at(f, off);
        if (r.why) {
            s.why = r.why;
            s.end = later_record_exists(f, off) ? journal_end::corrupt : journal_end::torn_tail;
            break;
        }
        if (visit && !visit(r.type, r.payload)) {
            s.why = "record refused by the loader";
            s.end = journal_end::rejected;
            break;
        }
        s.records++;
        off += r.total;
    }
    s.good_bytes = off;
    s.cut_bytes = f.size() - off;
    if (s.end == journal_end::torn_tail) {
        size_t z = f.size();
        while (z > off && f[z - 1] == 0)
            z--;
        if (f.size() - z >= JOURNAL_ZERO_TAIL_MIN) s.zero_tail = f.size() - z;
    }
    return s;
}

int journal_scan_file(const std::string &path, const journal_visitor &visit, journal_scan *out,
                      const uint64_t *expect, const std::function<void()> &done) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // The journal that a start goes on appending to is synced before its
    // first append (journal_open_scanned): bytes the kernel has not yet
    // written (a broker killed within its sync interval, a copied directory)
    // are synced on a thread of its own while the records are applied, so
    // that sync has little left to wait for. Best effort (that sync reports
    // errors); it changes no byte, and the thread ends before the scan returns.
    const int sync_fd_copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::thread syncer;
    if (sync_fd_copy >= 0) {
        try {
            syncer = std::thread([sync_fd_copy] {
                (void)sync_fd(sync_fd_copy);
                close(sync_fd_copy);
            });
        } catch (const std::system_error &) {
            close(sync_fd_copy);
        }
    }
    struct join_at_exit {
        std::thread &t;
        ~join_at_exit() {
            if (t.joinable()) t.join();
        }
    } join{syncer};
    mapped_file m;
    int rc = m.map(fd);
    int saved = errno;
    close(fd);
    if (rc != 0) {
        errno = saved;
        return -1;
    }
    *out = journal_scan_bytes(m.bytes(), visit, expect);
    if (done) done();
    return 0;
}

// ---- writing ---------------------------------------------------------------

int journal_create(journal_writer *w, const std::string &dir, uint64_t generation, int64_t now_ms) {
    std::string path = dir + "/" + journal_file_name(generation);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    uint8_t head[JOURNAL_HEADER_SIZE];
    journal_header h;
    h.generation = generation;
    h.created_ms = now_ms;
    journal_header_encode(h, head);
    // A writer that reserves space gets it in the same file, synced with the header.
    std::string image((const char *)head, sizeof head);
    if (w->reserve) image.resize(sizeof head + JOURNAL_RESERVE_AHEAD, '\0');
    // When only the directory sync fails the file exists: open it with journal_open_append.
    if (journal_replace_file(dir, journal_file_name(generation), image.data(), image.size()) != 0)
        return -1;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    writer_attach(w, fd, path, generation, JOURNAL_HEADER_SIZE);
    w->reserved_end = image.size();
    return 0;
}

int journal_open_append(journal_writer *w, const std::string &path, const journal_visitor &visit,
                        journal_scan *scan) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    {
        mapped_file m;
        if (m.map(fd) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        uint64_t named;
        size_t slash = path.rfind('/');
        bool has_name = journal_parse_file_name(
            slash == std::string::npos ? path : std::string_view(path).substr(slash + 1), &named);
        *scan = journal_scan_bytes(m.bytes(), visit, has_name ? &named : nullptr);
    }
    if (scan->end != journal_end::clean && scan->end != journal_end::torn_tail) {
        close(fd);
        errno = EBADMSG;
        return -1;
    }
    if ((scan->cut_bytes && ftruncate(fd, static_cast<off_t>(scan->good_bytes)) != 0) ||
        sync_fd(fd) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    writer_attach(w, fd, path, scan->header.generation, scan->good_bytes);
    return 0;
}

int journal_open_scanned(journal_writer *w, const std::string &path, const journal_scan &scan) {
    if (scan.end != journal_end::clean && scan.end != journal_end::torn_tail) {
        errno = EBADMSG;
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    int rc = fstat(fd, &st);
    if (rc == 0 && static_cast<uint64_t>(st.st_size) != scan.good_bytes + scan.cut_bytes) {
        errno = ESTALE; // not the file that was scanned
        rc = -1;
    }
    if (rc == 0 && ((scan.cut_bytes && ftruncate(fd, static_cast<off_t>(scan.good_bytes)) != 0) ||
                    sync_fd(fd) != 0))
        rc = -1;
    if (rc != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    writer_attach(w, fd, path, scan.header.generation, scan.good_bytes);
    return 0;
}

void journal_close(journal_writer *w) {
    if (w->fd >= 0) close(w->fd);
    w->fd = -1;
    w->pending.clear();
    w->pending.shrink_to_fit();
    w->written = 0;
}

uint64_t journal_append(journal_writer *w, uint16_t type, std::span<const uint8_t> payload) {
    if (w->fd < 0 || type == 0 || type > JOURNAL_TYPE_LAST) {
        errno = EINVAL;
        return 0;
    }
    if (payload.size() > JOURNAL_RECORD_MAX) {
        errno = EMSGSIZE;
        return 0;
    }
    size_t need = JOURNAL_RECORD_OVERHEAD + payload.size();
    if (w->pending.size() + need > JOURNAL_PENDING_MAX) {
        errno = ENOBUFS;
        return 0;
    }
    size_t at = w->pending.size();
    w->pending.resize(at + need);
    uint8_t *p = w->pending.data() + at;
    put_le(p, payload.size(), 4);
    put_le(p + 4, type, 2);
    if (!payload.empty()) memcpy(p + JOURNAL_RECORD_HEAD, payload.data(), payload.size());
    put_le(p + JOURNAL_RECORD_HEAD + payload.size(),
           crc32c(0, p, JOURNAL_RECORD_HEAD + payload.size()), 4);
    w->records++;
    return ++w->appended_lsn;
}

int journal_flush(journal_writer *w) {
    if (w->fd < 0) {
        w->last_errno = EBADF;
        return -1;
    }
    if (w->written == w->pending.size()) return 0;
    size_t n = w->pending.size() - w->written;
    uint64_t off = w->synced_off + w->written;
    if (pwrite_all(w->fd, w->pending.data() + w->written, n, off) != 0) {
        w->last_errno = errno;
        w->write_errors++;
        // Invariant 6: a part written before the error is taken back where
        // possible; if not, the next flush overwrites it with the same bytes.
        while (ftruncate(w->fd, static_cast<off_t>(off)) != 0 && errno == EINTR) {
        }
        w->reserved_end = std::min(w->reserved_end, off);
        return -1;
    }
    w->bytes += n;
    w->written = w->pending.size();
    w->written_lsn = w->appended_lsn;
    w->last_errno = 0;
    reserve_ahead(w, off + n);
    return 0;
}

int journal_trim(journal_writer *w) {
    if (w->fd < 0 || w->reserved_end <= journal_size(*w)) return 0;
    int rc;
    while ((rc = ftruncate(w->fd, static_cast<off_t>(journal_size(*w)))) != 0 && errno == EINTR) {
    }
    if (rc != 0 || sync_fd(w->fd) != 0) {
        w->last_errno = errno;
        return -1;
    }
    w->reserved_end = journal_size(*w);
    return 0;
}

std::atomic<bool> journal_sync_fault{false};

int journal_sync(journal_writer *w) {
    if (journal_flush(w) != 0) return -1;
    if (w->pending.empty()) return 0; // nothing since the last sync
    if (journal_sync_fault.load(std::memory_order_relaxed) ? (errno = EIO, true)
                                                           : sync_fd(w->fd) != 0) {
        w->last_errno = errno;
        w->sync_errors++;
        w->written = 0; // invariant 6: write everything unsynced again
        w->written_lsn = journal_synced_lsn(*w);
        w->reserved_end = w->synced_off; // the zeros after it are not trusted either
        return -1;
    }
    w->syncs++;
    w->synced_off += w->pending.size();
    w->pending.clear();
    if (w->pending.capacity() > JOURNAL_KEEP_CAPACITY) w->pending.shrink_to_fit();
    w->written = 0;
    w->synced_lsn.store(w->written_lsn, std::memory_order_release);
    w->last_errno = 0;
    return 0;
}

int journal_write_all(int fd, const void *buf, size_t n, uint64_t off) {
    return pwrite_all(fd, static_cast<const uint8_t *>(buf), n, off);
}
int journal_sync_fd(int fd) {
    return sync_fd(fd);
}
int journal_sync_dir(const std::string &dir) {
    return sync_dir(dir);
}

int journal_replace_file(const std::string &dir, const std::string &name, const void *data,
                         size_t n) {
    std::string path = dir + "/" + name, temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (journal_write_all(fd, data, n, 0) != 0 || sync_fd(fd) != 0) {
        int saved = errno;
        close(fd);
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    close(fd);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    return sync_dir(dir);
}
