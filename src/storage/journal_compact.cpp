// Journal generations: file names, the generation file, the load plan (which
// journals to replay, and for which state files) and the compaction steps
// that turn the journal into a new snapshot. It owns no state; the caller's
// journal_generation says what the files on disk are.
//
// Generation G names a snapshot: journal-G.log holds the changes made after
// the snapshot of generation G was captured. The state files are separate
// files renamed one by one, so a crash can leave some at G and some at G+1;
// each file's generation is therefore decided on its own, by content: the
// generation file records, for each state file, the size and CRC-32C it had
// when generation G+1 was written, and the generation it had before.
//
// A compaction from G to G+1, in this order:
//  1. journal_compact_start, at the moment the state is captured (under the
//     broker lock): journal G is synced, journal G+1 is created (header
//     written to a temporary file, synced, renamed, directory synced) and
//     every later change goes to it. The snapshot holds exactly snapshot G
//     plus journal G. (The new journal starts first, not after the snapshot
//     is written, because changes go on while it is written: they must land
//     in a journal that follows the new snapshot.)
//  2. The caller writes each state file's temporary file and syncs it.
//  3. journal_compact_commit: the generation file for G+1 with each
//     temporary file's fingerprint, through its own temporary file, synced,
//     renamed, directory synced.
//  4. Each temporary file renamed over its state file; then the directory synced.
//  5. Journals older than every state file's generation removed; directory synced.
//
// At load (journal_plan_decide), a state file whose content matches the
// fingerprint recorded for it is at the recorded generation, otherwise at the
// one it had before; its records apply from journals of that generation on.
// A crash:
//  - before 3: the generation file still names G; every file is at G;
//    journals G and G+1 are replayed in order. Nothing lost, nothing twice.
//  - after 3, during 4: renamed files match and take journal G+1 only; the
//    others take G and G+1. Journal G is still there (removed only in 5).
//  - during 5: journals older than every file's generation are left over;
//    the plan lists them as obsolete (to remove) and never replays them.
// A file whose new content equals its old one may be judged either way:
// replaying a journal from the same state gives the same state, so both
// answers load the same thing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/crc32c.h"
#include "storage/journal.h"

bool (*journal_fault_hook)(journal_step step) = nullptr;

namespace {

constexpr std::string_view GEN_MAGIC = "cove journal generation 1\n";
constexpr size_t MISSING_LISTED = 16;
constexpr size_t STORE_NAME_MAX = 255;

// A plain file name of the storage directory: no separator, no blank or
// control character, not "." or "..".
bool store_name_ok(std::string_view n) {
    if (n.empty() || n.size() > STORE_NAME_MAX || n == "." || n == "..") return false;
    for (char c : n)
        if (c == '/' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    return true;
}

bool parse_u64(std::string_view s, int base, uint64_t *v) {
    if (s.empty() || s.size() > 20) return false;
    if (base == 10 && s.size() > 1 && s[0] == '0') return false;
    // Hexadecimal only as the encoder writes it: lower case.
    if (base == 16)
        for (char c : s)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v, base);
    return ec == std::errc() && p == s.data() + s.size();
}

// Splits off the text up to `sep` (not included); false when there is none.
bool take(std::string_view &s, char sep, std::string_view *out) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) return false;
    *out = s.substr(0, i);
    s.remove_prefix(i + 1);
    return true;
}

const journal_store_gen *find_store(const journal_generation &g, std::string_view name) {
    for (auto &s : g.stores)
        if (s.name == name) return &s;
    return nullptr;
}

// Hands a file's bytes to `take` in chunks of up to `chunk` bytes until it
// returns false. 0; 1 when the file does not exist; -1 with errno.
template <class F> int read_chunks(const std::string &path, size_t chunk, F take) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : -1;
    std::vector<uint8_t> buf(chunk);
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -1;
        if (n <= 0 || !take(buf.data(), static_cast<size_t>(n))) break;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

// Reads a small file whole. 0; 1 when it does not exist; -1 with errno; -2 when too large.
int read_small(const std::string &path, std::string *out) {
    out->clear();
    bool too_large = false;
    int rc = read_chunks(path, 4096, [&](const uint8_t *p, size_t n) {
        out->append(reinterpret_cast<const char *>(p), n);
        too_large = out->size() > JOURNAL_GENERATION_FILE_MAX;
        return !too_large;
    });
    return rc == 0 && too_large ? -2 : rc;
}

// The generations of the journal files in dir, ascending. -1 with errno.
int list_journals(const std::string &dir, std::vector<uint64_t> *out) {
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    out->clear();
    while (dirent *e = readdir(d)) {
        uint64_t g;
        if (journal_parse_file_name(e->d_name, &g)) out->push_back(g);
    }
    closedir(d);
    std::sort(out->begin(), out->end());
    return 0;
}

} // namespace

bool journal_fault_point(journal_step step) {
    return journal_fault_hook != nullptr && journal_fault_hook(step);
}

// ---- names -----------------------------------------------------------------

std::string journal_file_name(uint64_t generation) {
    return "journal-" + std::to_string(generation) + ".log";
}

bool journal_parse_file_name(std::string_view name, uint64_t *generation) {
    constexpr std::string_view pre = "journal-", post = ".log";
    if (name.size() <= pre.size() + post.size() || !name.starts_with(pre) || !name.ends_with(post))
        return false;
    return parse_u64(name.substr(pre.size(), name.size() - pre.size() - post.size()), 10,
                     generation);
}

// ---- fingerprints and the generation file ----------------------------------

int journal_fingerprint_file(const std::string &path, journal_fingerprint *fp) {
    *fp = {};
    int rc = read_chunks(path, 1u << 20, [&](const uint8_t *p, size_t n) {
        fp->crc = crc32c(fp->crc, p, n);
        fp->size += n;
        return true;
    });
    if (rc < 0) return -1;
    fp->exists = rc == 0;
    if (!fp->exists) *fp = {};
    return 0;
}

// The text: a magic line, "generation G", one line per store
// "store NAME GEN EXISTS SIZE CRC PREV" (CRC in hex), then "crc X" with the
// CRC-32C of every byte before that line.
std::string journal_generation_encode(const journal_generation &g) {
    std::string t(GEN_MAGIC);
    t += "generation " + std::to_string(g.generation) + "\n";
    for (auto &s : g.stores) {
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", s.fp.crc);
        t += "store " + s.name + " " + std::to_string(s.generation) + " " +
             (s.fp.exists ? "1 " : "0 ") + std::to_string(s.fp.size) + " " + crc + " " +
             std::to_string(s.prev) + "\n";
    }
    char crc[24];
    snprintf(crc, sizeof crc, "crc %08x\n", crc32c(0, t.data(), t.size()));
    return t + crc;
}

bool journal_generation_decode(std::string_view text, journal_generation *g) {
    *g = {};
    size_t tail = text.rfind("crc ");
    if (tail == std::string_view::npos || (tail > 0 && text[tail - 1] != '\n')) return false;
    std::string_view crc_line = text.substr(tail + 4);
    if (crc_line.size() != 9 || crc_line.back() != '\n') return false;
    uint64_t want;
    if (!parse_u64(crc_line.substr(0, 8), 16, &want) || want != crc32c(0, text.data(), tail))
        return false;
    std::string_view body = text.substr(0, tail), line, f;
    if (!body.starts_with(GEN_MAGIC)) return false;
    body.remove_prefix(GEN_MAGIC.size());
    if (!take(body, '\n', &line) || !take(line, ' ', &f) || f != "generation" ||
        !parse_u64(line, 10, &g->generation))
        return false;
    while (!body.empty()) {
        if (!take(body, '\n', &line) || g->stores.size() >= JOURNAL_STORES_MAX) return false;
        journal_store_gen s;
        std::string_view name, gen, ex, size, crc;
        uint64_t crcv;
        if (!take(line, ' ', &f) || f != "store" || !take(line, ' ', &name) ||
            !store_name_ok(name) || !take(line, ' ', &gen) || !parse_u64(gen, 10, &s.generation) ||
            !take(line, ' ', &ex) || (ex != "0" && ex != "1") || !take(line, ' ', &size) ||
            !parse_u64(size, 10, &s.fp.size) || !take(line, ' ', &crc) || crc.size() != 8 ||
            !parse_u64(crc, 16, &crcv) || !parse_u64(line, 10, &s.prev))
            return false;
        if (find_store(*g, name)) return false;
        s.name = std::string(name);
        s.fp.exists = ex == "1";
        s.fp.crc = static_cast<uint32_t>(crcv);
        g->stores.push_back(std::move(s));
    }
    return true;
}

int journal_generation_write(const std::string &dir, const journal_generation &g) {
    std::string text = journal_generation_encode(g);
    return journal_replace_file(dir, JOURNAL_GENERATION_FILE, text.data(), text.size());
}

// ---- the load plan ---------------------------------------------------------

journal_plan
journal_plan_decide(const journal_generation *gen, std::vector<uint64_t> journals,
                    const std::vector<std::pair<std::string, journal_fingerprint>> &files) {
    journal_plan plan;
    std::sort(journals.begin(), journals.end());
    journals.erase(std::unique(journals.begin(), journals.end()), journals.end());
    plan.current.generation = gen ? gen->generation : 0;
    for (auto &[name, fp] : files) {
        if (find_store(plan.current, name)) continue;
        journal_store_gen now;
        now.name = name;
        now.fp = fp;
        const journal_store_gen *rec = gen ? find_store(*gen, name) : nullptr;
        // A file the generation file does not name was not written by a
        // compaction: every journal present is newer than it.
        now.generation = !rec ? 0 : (fp == rec->fp ? rec->generation : rec->prev);
        now.prev = now.generation;
        plan.current.stores.push_back(std::move(now));
    }
    uint64_t lo = plan.current.generation, hi = plan.current.generation;
    if (!plan.current.stores.empty()) {
        lo = hi = plan.current.stores[0].generation;
        for (auto &s : plan.current.stores) {
            lo = std::min(lo, s.generation);
            hi = std::max(hi, s.generation);
        }
    }
    for (uint64_t g : journals)
        (g < lo ? plan.obsolete : plan.replay).push_back(g);
    // Every generation from the oldest a file needs to the newest journal
    // must be there; a gap is changes lost (a warning, the rest still loads).
    if (!plan.replay.empty()) {
        uint64_t expect = lo;
        for (uint64_t g : plan.replay) {
            uint64_t gap = g - expect;
            plan.missing_count += gap;
            for (uint64_t m = expect; m < g && plan.missing.size() < MISSING_LISTED; m++)
                plan.missing.push_back(m);
            expect = g + 1;
        }
        if (plan.missing_count)
            plan.problem = std::to_string(plan.missing_count) +
                           " journal generation(s) missing from " + std::to_string(lo);
    }
    // Appends go to the newest journal only if its records apply to every
    // file; otherwise a new journal of the newest file generation is made.
    if (!journals.empty() && journals.back() >= hi) {
        plan.append = journals.back();
        plan.has_append = true;
    } else {
        plan.append = std::max(hi, journals.empty() ? hi : journals.back() + 1);
    }
    return plan;
}

int journal_plan_load(const std::string &dir, const std::vector<std::string> &stores,
                      journal_plan *plan) {
    std::string text;
    journal_generation gen;
    int got = read_small(dir + "/" + JOURNAL_GENERATION_FILE, &text);
    if (got == -1) return -1;
    bool have_gen = got == 0;
    if (got == -2 || (have_gen && !journal_generation_decode(text, &gen))) {
        *plan = {};
        plan->ok = false;
        plan->problem = std::string(JOURNAL_GENERATION_FILE) + " is damaged";
        return 0;
    }
    std::vector<uint64_t> journals;
    if (list_journals(dir, &journals) != 0) return -1;
    std::vector<std::string> names;
    for (auto &s : stores)
        if (store_name_ok(s)) names.push_back(s);
    if (have_gen)
        for (auto &s : gen.stores)
            names.push_back(s.name);
    std::vector<std::pair<std::string, journal_fingerprint>> files;
    for (auto &n : names) {
        journal_fingerprint fp;
        if (journal_fingerprint_file(dir + "/" + n, &fp) != 0) return -1;
        files.emplace_back(n, fp);
    }
    *plan = journal_plan_decide(have_gen ? &gen : nullptr, std::move(journals), files);
    return 0;
}

uint64_t journal_plan_from(const journal_plan &plan, std::string_view name) {
    const journal_store_gen *s = find_store(plan.current, name);
    return s ? s->generation : 0;
}

int journal_replay(const std::string &dir, const journal_plan &plan,
                   const journal_replay_visitor &visit, journal_replay_result *out,
                   const std::function<void(uint64_t generation)> &done) {
    *out = {};
    for (size_t i = 0; i < plan.replay.size(); i++) {
        uint64_t g = plan.replay[i];
        journal_scan scan;
        int rc = journal_scan_file(
            dir + "/" + journal_file_name(g),
            [&](uint16_t type, std::span<const uint8_t> payload) {
                return visit(g, type, payload);
            },
            &scan, &g,
            [&] {
                if (done) done(g);
            });
        if (rc != 0) {
            out->stopped = true;
            out->stopped_generation = g;
            return -1;
        }
        out->records += scan.records;
        bool last = i + 1 == plan.replay.size();
        if (last) {
            out->read_last = true;
            out->last_scan = scan;
        }
        if (scan.end == journal_end::clean) continue;
        if (scan.end == journal_end::torn_tail && last) {
            out->cut_bytes = scan.cut_bytes;
            out->zero_tail = scan.zero_tail;
            continue;
        }
        // A journal before the last was synced whole before the next one was
        // made: damage there is never a cut write, so nothing after it may apply.
        out->stopped = true;
        out->stopped_generation = g;
        out->stop_scan = scan;
        break;
    }
    return 0;
}

// ---- compaction ------------------------------------------------------------

int journal_compact_start(journal_writer *w, const std::string &dir, int64_t now_ms) {
    // Synced and trimmed: a journal that another follows ends at its last
    // record (a load stops at damage in any journal but the last).
    if (journal_sync(w) != 0 || journal_trim(w) != 0) {
        errno = w->last_errno;
        return -1;
    }
    journal_writer next;
    // The next journal of one that filled up is made with its space reserved.
    next.reserve = w->reserve && journal_size(*w) >= JOURNAL_RESERVE_FROM;
    if (journal_create(&next, dir, w->generation + 1, now_ms) != 0) return -1;
    // The LSNs go on across the switch: everything before it is synced.
    close(w->fd);
    w->fd = next.fd;
    w->path = next.path;
    w->generation = next.generation;
    w->synced_off = next.synced_off;
    w->reserved_end = next.reserved_end;
    w->pending.clear();
    w->written = 0;
    return journal_fault_point(JOURNAL_STEP_NEW_JOURNAL) ? 1 : 0;
}

int journal_compact_commit(const std::string &dir, uint64_t generation,
                           std::span<const journal_snapshot_file> files,
                           journal_generation *state) {
    if (journal_fault_point(JOURNAL_STEP_SNAPSHOT_TEMP)) return 1;
    journal_generation next;
    next.generation = generation;
    for (auto &f : files) {
        if (!store_name_ok(f.name) || find_store(next, f.name)) {
            errno = EINVAL;
            return -1;
        }
        journal_store_gen s;
        s.name = f.name;
        s.generation = generation;
        if (journal_fingerprint_file(dir + "/" + f.temp, &s.fp) != 0) return -1;
        if (!s.fp.exists) {
            errno = ENOENT;
            return -1;
        }
        const journal_store_gen *old = find_store(*state, f.name);
        s.prev = old ? old->generation : 0;
        next.stores.push_back(std::move(s));
    }
    // A file this compaction did not write keeps its generation, and the
    // journals it needs stay.
    for (auto &old : state->stores)
        if (!find_store(next, old.name)) next.stores.push_back(old);
    if (journal_generation_write(dir, next) != 0) return -1;
    // From here `state` follows the disk file by file, so that a failure
    // leaves it true for the next compaction's "before" generations.
    state->generation = generation;
    if (journal_fault_point(JOURNAL_STEP_GENERATION)) return 1;
    for (auto &f : files) {
        std::string temp = dir + "/" + f.temp, path = dir + "/" + f.name;
        if (rename(temp.c_str(), path.c_str()) != 0) return -1;
        const journal_store_gen *done = find_store(next, f.name);
        bool found = false;
        for (auto &s : state->stores)
            if (s.name == f.name) {
                s = *done;
                found = true;
            }
        if (!found) state->stores.push_back(*done);
        if (journal_fault_point(JOURNAL_STEP_RENAMED_ONE)) return 1;
    }
    if (journal_sync_dir(dir) != 0) return -1;
    if (journal_fault_point(JOURNAL_STEP_RENAMED)) return 1;
    uint64_t keep = generation;
    for (auto &s : next.stores)
        keep = std::min(keep, s.generation);
    std::vector<uint64_t> journals;
    if (list_journals(dir, &journals) != 0) return -1;
    for (uint64_t g : journals)
        if (g < keep && unlink((dir + "/" + journal_file_name(g)).c_str()) != 0 && errno != ENOENT)
            return -1;
    if (journal_sync_dir(dir) != 0) return -1;
    if (journal_fault_point(JOURNAL_STEP_OLD_REMOVED)) return 1;
    return 0;
}
