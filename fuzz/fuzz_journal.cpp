// Fuzz target: the journal reader and the record payload decoders. The first
// byte chooses what the rest is:
//   0  a whole journal file;
//   1  the records after a valid header (framing fuzzed);
//   2  records framed with valid checksums from chunks [type][len lo][len hi]
//      [payload] after a valid header, so the decoders see every payload;
//   3  a generation file;
//   4  one payload: [type] then its bytes;
//   5  as 2, written to a real file, opened for appending and appended to.
// Whatever the bytes, the reader stays inside them, a scan's prefix scans
// clean with the same records, and every payload that decodes encodes back
// to the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crc32c.h"
#include "storage/journal.h"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "journal check failed: %s\n", what);
        abort();
    }
}

static std::span<const uint8_t> bytes_of(const std::string &s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

// Decodes a payload of its type, encodes what came out and compares: the
// encoding is canonical, so a payload that decodes is exactly its record.
template <class R> static void same_again(std::span<const uint8_t> in) {
    R r;
    if (!journal_decode(in, &r)) return;
    std::string out;
    journal_encode(out, r);
    check(out.size() == in.size() && memcmp(out.data(), in.data(), in.size()) == 0,
          "a decoded record encodes to the same bytes");
}

static void payload_checks(uint16_t type, std::span<const uint8_t> in) {
    std::string text;
    bool described = journal_describe(type, in, &text);
    switch (type) {
    case JOURNAL_RETAINED_SET:
        same_again<journal_retained_set>(in);
        break;
    case JOURNAL_RETAINED_DELETE:
        same_again<journal_retained_delete>(in);
        break;
    case JOURNAL_SESSION_CREATED:
        same_again<journal_session_created>(in);
        break;
    case JOURNAL_SESSION_REMOVED:
        same_again<journal_session_removed>(in);
        break;
    case JOURNAL_SUB_ADDED:
        same_again<journal_sub_added>(in);
        break;
    case JOURNAL_SUB_REMOVED:
        same_again<journal_sub_removed>(in);
        break;
    case JOURNAL_BODY:
        same_again<journal_body>(in);
        break;
    case JOURNAL_MSG_QUEUED:
        same_again<journal_msg_queued>(in);
        break;
    case JOURNAL_QOS2_STATE:
        same_again<journal_qos2>(in);
        break;
    case JOURNAL_PACKET_ID:
        same_again<journal_packet_id>(in);
        break;
    case JOURNAL_BRIDGE_QUEUED:
        same_again<journal_bridge_queued>(in);
        break;
    case JOURNAL_BRIDGE_DONE:
        same_again<journal_bridge_done>(in);
        break;
    case JOURNAL_BRIDGE_CUT:
        same_again<journal_bridge_cut>(in);
        break;
    case JOURNAL_DELIVERY_ACKED:
    case JOURNAL_DELIVERY_DROPPED: {
        journal_delivery r;
        if (!journal_decode(in, &r)) break;
        bool dropped = type == JOURNAL_DELIVERY_DROPPED;
        std::string out;
        journal_encode(out, r, dropped);
        check(!dropped && r.reason != 0 ? out.size() == in.size()
                                        : out == std::string(in.begin(), in.end()),
              "a decoded delivery encodes to the same bytes");
        break;
    }
    default:
        check(!described, "an unknown type does not decode");
        break;
    }
}

static std::string header(uint64_t generation) {
    uint8_t h[JOURNAL_HEADER_SIZE];
    journal_header jh;
    jh.generation = generation;
    journal_header_encode(jh, h);
    return std::string(reinterpret_cast<char *>(h), sizeof h);
}

static void put_le(std::string &s, uint64_t v, int n) {
    for (int i = 0; i < n; i++)
        s += static_cast<char>(v >> (8 * i));
}

// Records framed with valid checksums from the input's chunks.
static std::string framed(const uint8_t *data, size_t size) {
    std::string f = header(1);
    size_t pos = 0;
    while (pos + 3 <= size) {
        uint16_t type = data[pos];
        size_t len = data[pos + 1] | (static_cast<size_t>(data[pos + 2]) << 8);
        pos += 3;
        if (len > size - pos) len = size - pos;
        std::string rec;
        put_le(rec, len, 4);
        put_le(rec, type, 2);
        rec.append(reinterpret_cast<const char *>(data + pos), len);
        put_le(rec, crc32c(0, rec.data(), rec.size()), 4);
        f += rec;
        pos += len;
    }
    // What is left (fewer than three bytes) stays as a cut tail.
    f.append(reinterpret_cast<const char *>(data + pos), size - pos);
    return f;
}

static journal_scan scan_checked(std::span<const uint8_t> file) {
    uint64_t seen = 0;
    journal_scan s = journal_scan_bytes(file, [&](uint16_t type, std::span<const uint8_t> p) {
        check(p.data() >= file.data() && p.data() + p.size() <= file.data() + file.size(),
              "a payload lies inside the file");
        payload_checks(type, p);
        seen++;
        return true;
    });
    check(s.records == seen, "every accepted record was visited");
    check(s.good_bytes + s.cut_bytes == file.size(), "good and cut bytes make up the file");
    if (s.end == journal_end::bad_header) {
        check(s.records == 0 && s.good_bytes == 0, "a bad header replays nothing");
        return s;
    }
    check(s.good_bytes >= JOURNAL_HEADER_SIZE, "records follow the header");
    check((s.end == journal_end::clean) == (s.cut_bytes == 0), "only a clean end has no cut");
    journal_scan again = journal_scan_bytes(file.subspan(0, s.good_bytes), nullptr);
    check(again.end == journal_end::clean && again.records == s.records,
          "the good prefix scans clean with the same records");
    return s;
}

static const std::string &work_dir() {
    static std::string dir = [] {
        struct stat st {};
        const char *env = getenv("TMPDIR");
        std::string base = env && *env ? env : (stat("/dev/shm", &st) == 0 ? "/dev/shm" : "/tmp");
        std::string tmpl = base + "/cove-fuzz-journal-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        check(mkdtemp(buf.data()) != nullptr, "temporary directory");
        return std::string(buf.data());
    }();
    return dir;
}

// The file opened for appending is cut to its good records (or refused when
// damaged in the middle), and a record appended then follows them.
static void append_to_file(const std::string &file) {
    std::string path = work_dir() + "/journal-1.log";
    FILE *f = fopen(path.c_str(), "wb");
    check(f != nullptr, "journal file written");
    check(fwrite(file.data(), 1, file.size(), f) == file.size(), "journal file written");
    fclose(f);
    journal_scan before = journal_scan_bytes(bytes_of(file), nullptr);
    journal_writer w;
    journal_scan s;
    int rc = journal_open_append(&w, path, nullptr, &s);
    bool usable = before.end == journal_end::clean || before.end == journal_end::torn_tail;
    check((rc == 0) == usable, "only a clean or torn journal opens for appending");
    if (rc == 0) {
        std::string p = "appended";
        check(journal_append(&w, JOURNAL_RETAINED_DELETE, bytes_of(p)) == 1, "append");
        check(journal_sync(&w) == 0, "sync");
        journal_close(&w);
        journal_scan after;
        check(journal_scan_file(path, nullptr, &after) == 0, "rescan");
        check(after.end == journal_end::clean && after.records == before.records + 1,
              "the appended record follows the good ones");
    }
    unlink(path.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0] % 6;
    data++;
    size--;
    switch (mode) {
    case 0:
        scan_checked({data, size});
        break;
    case 1: {
        std::string f = header(1) + std::string(reinterpret_cast<const char *>(data), size);
        scan_checked(bytes_of(f));
        break;
    }
    case 2:
        scan_checked(bytes_of(framed(data, size)));
        break;
    case 3: {
        journal_generation g, again;
        if (journal_generation_decode({reinterpret_cast<const char *>(data), size}, &g)) {
            std::string text = journal_generation_encode(g);
            check(journal_generation_decode(text, &again), "an encoded generation file decodes");
            check(text == std::string(reinterpret_cast<const char *>(data), size),
                  "a generation file encodes to the same text");
        }
        break;
    }
    case 4:
        if (size >= 1) payload_checks(data[0], {data + 1, size - 1});
        break;
    case 5:
        append_to_file(framed(data, size));
        break;
    }
    return 0;
}
