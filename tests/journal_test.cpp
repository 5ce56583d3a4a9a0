// The durable journal on real files: CRC-32C vectors, the payload encoding,
// writing and replaying records, torn tails cut at every byte, corruption in
// the middle and in the header, a full disk, and compaction stopped after
// each of its steps with a small state of two files standing in for the
// broker's.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/crc32c.h"
#include "storage/journal.h"
#include "storage_test_support.h"

using namespace ct;

namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

int open_fds() {
    return static_cast<int>(list_dir("/proc/self/fd").size());
}

// Every test leaves no descriptor behind.
class Journal : public ::testing::Test {
  protected:
    void SetUp() override { fds_ = open_fds(); }
    void TearDown() override {
        journal_fault_hook = nullptr;
        EXPECT_EQ(fds_, open_fds()) << "a descriptor was left open";
    }
    TempDir d;

  private:
    int fds_ = 0;
};

// A record as the tests write them: its type and payload.
struct rec {
    uint16_t type;
    std::string payload;
    bool operator==(const rec &) const = default;
};

std::vector<rec> scan_all(const std::string &path, journal_scan *out) {
    std::vector<rec> got;
    EXPECT_EQ(0, journal_scan_file(
                     path,
                     [&](uint16_t t, std::span<const uint8_t> p) {
                         got.push_back({t, std::string(p.begin(), p.end())});
                         return true;
                     },
                     out));
    return got;
}

// n records of 1..400 bytes, each naming its index, with varied types.
std::vector<rec> sample_records(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<rec> v;
    for (size_t i = 0; i < n; i++) {
        std::string p = "r" + std::to_string(i) + ":";
        p.resize(1 + rng() % 400, static_cast<char>('a' + i % 26));
        v.push_back({static_cast<uint16_t>(1 + rng() % JOURNAL_TYPE_LAST), p});
    }
    return v;
}

// A journal of generation 1 in dir holding recs, synced and closed. Returns
// the file offset after each record.
std::vector<uint64_t> write_journal(const std::string &dir, const std::vector<rec> &recs,
                                    uint64_t generation = 1) {
    journal_writer w;
    EXPECT_EQ(0, journal_create(&w, dir, generation, 1700000000000));
    std::vector<uint64_t> ends;
    for (auto &r : recs) {
        EXPECT_NE(0u, journal_append(&w, r.type, bytes_of(r.payload)));
        ends.push_back(journal_size(w));
    }
    EXPECT_EQ(0, journal_sync(&w));
    journal_close(&w);
    return ends;
}

uint64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : ~0ull;
}

void flip_byte(const std::string &path, uint64_t at) {
    std::string t = read_file(path);
    ASSERT_LT(at, t.size());
    t[at] = static_cast<char>(t[at] ^ 0x5A);
    ASSERT_TRUE(write_file(path, t));
}

// ---- CRC-32C ---------------------------------------------------------------

// RFC 3720 B.4 and the common check value, through both implementations,
// then both against each other over every alignment and split of a buffer.
TEST(Crc32c, KnownValuesAndAgreement) {
    std::string zeros(32, '\0'), ones(32, '\xFF'), up, down;
    for (int i = 0; i < 32; i++) {
        up += static_cast<char>(i);
        down += static_cast<char>(31 - i);
    }
    const uint8_t scsi_read[48] = {0x01, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0,
                                   0x14, 0,    0, 0, 0, 0, 4, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x18,
                                   0x28, 0,    0, 0, 0, 0, 0, 0, 2, 0, 0, 0,    0, 0, 0, 0};
    struct vec {
        std::string data;
        uint32_t crc;
    } cases[] = {{zeros, 0x8A9136AA},
                 {ones, 0x62A8AB43},
                 {up, 0x46DD794E},
                 {down, 0x113FDB5C},
                 {std::string(reinterpret_cast<const char *>(scsi_read), 48), 0xD9963A56},
                 {"123456789", 0xE3069283},
                 {"", 0}};
    for (auto &c : cases) {
        EXPECT_EQ(c.crc, crc32c(0, c.data.data(), c.data.size())) << c.data.size() << " bytes";
        EXPECT_EQ(c.crc, crc32c_portable(0, c.data.data(), c.data.size()))
            << c.data.size() << " bytes";
    }
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(300);
    for (auto &b : buf)
        b = static_cast<uint8_t>(rng());
    for (size_t off = 0; off < 9; off++)
        for (size_t split = 0; split <= 290; split += 17) {
            const uint8_t *p = buf.data() + off;
            size_t n = buf.size() - off;
            uint32_t whole = crc32c_portable(0, p, n);
            EXPECT_EQ(whole, crc32c(0, p, n));
            EXPECT_EQ(whole, crc32c(crc32c(0, p, split), p + split, n - split));
            EXPECT_EQ(whole, crc32c_portable(crc32c_portable(0, p, split), p + split, n - split));
        }
    std::printf("crc32c: %s\n", crc32c_hardware() ? "SSE4.2 instruction" : "table");
}

// ---- payload encoding ------------------------------------------------------

TEST(JournalEncoding, VarintsAndBoundsOfTheReader) {
    for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 63, ~0ull}) {
        std::string s;
        journal_put_varint(s, v);
        journal_reader r{bytes_of(s)};
        EXPECT_EQ(v, journal_get_varint(r));
        EXPECT_TRUE(journal_reader_done(r)) << v;
    }
    for (int64_t v : std::vector<int64_t>{INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX}) {
        std::string s;
        journal_put_i64(s, v);
        journal_reader r{bytes_of(s)};
        EXPECT_EQ(v, journal_get_i64(r));
        EXPECT_TRUE(journal_reader_done(r)) << v;
    }
    // Encodings the reader refuses: cut short, overlong, past 64 bits, past a bound.
    struct bad {
        std::string in;
        uint64_t max;
        const char *what;
    } cases[] = {{"", UINT64_MAX, "empty"},
                 {"\x80", UINT64_MAX, "continuation without a next byte"},
                 {"\x81\x00", UINT64_MAX, "overlong zero last byte"},
                 {std::string(9, '\xFF') + "\x02", UINT64_MAX, "beyond 64 bits"},
                 {std::string(10, '\xFF') + "\x01", UINT64_MAX, "eleven bytes"},
                 {"\x80\x02", 255, "above the caller's bound"}};
    for (auto &c : cases) {
        journal_reader r{bytes_of(c.in)};
        EXPECT_EQ(0u, journal_get_varint(r, c.max)) << c.what;
        EXPECT_FALSE(r.ok) << c.what;
    }
    // A byte string longer than what is left, or than its bound; the failure sticks.
    journal_reader r{bytes_of("\x05"
                              "abc")};
    EXPECT_TRUE(journal_get_bytes(r, 100).empty());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(0, journal_get_u8(r));
    journal_reader r2{bytes_of("\x03"
                               "abc")};
    EXPECT_TRUE(journal_get_bytes(r2, 2).empty());
    EXPECT_FALSE(r2.ok);
}

// Encodes one record of each kind, decodes it back (field by field through
// a description and the typed view), and checks that every cut, an extra
// byte and each out-of-range value are refused.
TEST(JournalEncoding, EveryRecordKindRoundTripsAndRejectsDamage) {
    std::string big(70000, 'x');
    std::vector<std::pair<uint16_t, std::string>> made;
    auto add = [&](auto r, auto check) {
        std::string out;
        uint16_t t = journal_encode(out, r);
        decltype(r) back;
        ASSERT_TRUE(journal_decode(bytes_of(out), &back)) << "type " << t;
        check(back);
        made.emplace_back(t, out);
    };
    add(journal_retained_set{"a/b", big, "\x01\x01", 2, 1700000000123, -5}, [&](auto &b) {
        EXPECT_EQ("a/b", b.topic);
        EXPECT_EQ(big, b.payload);
        EXPECT_EQ("\x01\x01", b.props);
        EXPECT_EQ(2, b.qos);
        EXPECT_EQ(1700000000123, b.updated_ms);
        EXPECT_EQ(-5, b.expiry_ms);
    });
    add(journal_retained_delete{"a/b"}, [](auto &b) { EXPECT_EQ("a/b", b.topic); });
    add(journal_session_created{"client-1", 5, 0xFFFFFFFF, 42}, [](auto &b) {
        EXPECT_EQ("client-1", b.client_id);
        EXPECT_EQ(5, b.protocol);
        EXPECT_EQ(0xFFFFFFFFu, b.expiry_s);
        EXPECT_EQ(42, b.created_ms);
    });
    add(journal_session_removed{"client-1", JOURNAL_SESSION_EXPIRED}, [](auto &b) {
        EXPECT_EQ("client-1", b.client_id);
        EXPECT_EQ(JOURNAL_SESSION_EXPIRED, b.reason);
    });
    add(journal_sub_added{"c", "s/+/t", "grp", 1, 0x2C, 268435455}, [](auto &b) {
        EXPECT_EQ("s/+/t", b.filter);
        EXPECT_EQ("grp", b.share_group);
        EXPECT_EQ(1, b.qos);
        EXPECT_EQ(0x2C, b.opts);
        EXPECT_EQ(268435455u, b.sub_id);
    });
    add(journal_sub_removed{"c", "s/#", ""}, [](auto &b) {
        EXPECT_EQ("s/#", b.filter);
        EXPECT_TRUE(b.share_group.empty());
    });
    add(journal_body{99, "t", "payload", "", 1, true, 77}, [](auto &b) {
        EXPECT_EQ(99u, b.id);
        EXPECT_EQ("payload", b.payload);
        EXPECT_TRUE(b.retain);
        EXPECT_EQ(77, b.expiry_ms);
    });
    journal_msg_queued q;
    q.body_id = 99;
    q.targets = {{"a", 1, 1}, {"bb", 65535, 2}, {"ccc", 0, 0}};
    add(q, [](auto &b) {
        ASSERT_EQ(3u, b.targets.size());
        EXPECT_EQ("bb", b.targets[1].client_id);
        EXPECT_EQ(65535, b.targets[1].packet_id);
        EXPECT_EQ(2, b.targets[1].qos);
    });
    add(journal_qos2{"c", 7, JOURNAL_QOS2_OUT_RECEIVED}, [](auto &b) {
        EXPECT_EQ(7, b.packet_id);
        EXPECT_EQ(JOURNAL_QOS2_OUT_RECEIVED, b.step);
    });
    add(journal_packet_id{"", 513}, [](auto &b) {
        EXPECT_TRUE(b.client_id.empty());
        EXPECT_EQ(513, b.next);
    });
    add(journal_packet_id{"c", 9, 8, 0x1234567890ull}, [](auto &b) {
        EXPECT_EQ("c", b.client_id);
        EXPECT_EQ(8, b.packet_id);
        EXPECT_EQ(0x1234567890ull, b.body_id);
    });
    const std::string_view props("\x03\x00\x01x", 4); // Payload Format Indicator 0, then 'x'
    add(journal_bridge_queued{"up", "t/1", "p", props, 123456789012ull, 1, false, 1700000000999},
        [&](auto &b) {
            EXPECT_EQ("up", b.bridge);
            EXPECT_EQ(123456789012ull, b.seq);
            EXPECT_EQ("t/1", b.topic);
            EXPECT_EQ(props, b.props);
            EXPECT_EQ(1700000000999, b.expiry_ms);
        });
    add(journal_bridge_done{"up", 5}, [](auto &b) { EXPECT_EQ(5u, b.seq); });
    add(journal_bridge_cut{"up", 0}, [](auto &b) { EXPECT_EQ(0u, b.count); });
    for (bool dropped : {false, true}) {
        std::string out;
        journal_delivery del{"c", 12, 99, static_cast<uint8_t>(dropped ? JOURNAL_DROP_EXPIRED : 0)};
        uint16_t t = journal_encode(out, del, dropped);
        EXPECT_EQ(dropped ? JOURNAL_DELIVERY_DROPPED : JOURNAL_DELIVERY_ACKED, t);
        journal_delivery back;
        ASSERT_TRUE(journal_decode(bytes_of(out), &back));
        EXPECT_EQ(12, back.packet_id);
        EXPECT_EQ(del.reason, back.reason);
        made.emplace_back(t, out);
    }
    std::vector<bool> seen(JOURNAL_TYPE_LAST + 1);
    for (auto &[t, p] : made) {
        seen[t] = true;
        std::string text;
        EXPECT_TRUE(journal_describe(t, bytes_of(p), &text)) << t;
        for (size_t cut = 0; cut < p.size(); cut += (p.size() > 300 ? 997 : 1))
            EXPECT_FALSE(journal_describe(t, bytes_of(p.substr(0, cut)), &text))
                << "type " << t << " cut to " << cut;
        EXPECT_FALSE(journal_describe(t, bytes_of(p + "!"), &text)) << "type " << t;
    }
    for (uint16_t t = 1; t <= JOURNAL_TYPE_LAST; t++)
        EXPECT_TRUE(seen[t]) << "no round trip for type " << t;

    // Values outside their ranges, each encoded and refused.
    auto refused = [](auto r) {
        std::string out;
        journal_encode(out, r);
        decltype(r) back;
        return !journal_decode(bytes_of(out), &back);
    };
    EXPECT_TRUE(refused(journal_retained_set{"t", "p", "", 3}));
    EXPECT_TRUE(refused(journal_retained_set{"", "p", "", 0}));
    EXPECT_TRUE(refused(journal_session_created{"c", 2}));
    EXPECT_TRUE(refused(journal_session_created{"", 4}));
    EXPECT_TRUE(refused(journal_session_removed{"c", 0}));
    EXPECT_TRUE(refused(journal_session_removed{"c", 4}));
    EXPECT_TRUE(refused(journal_sub_added{"c", "f", "", 0, 0x30})); // retain handling 3
    EXPECT_TRUE(refused(journal_sub_added{"c", "f", "", 0, 0x01}));
    EXPECT_TRUE(refused(journal_sub_added{"c", "f", "", 0, 0, 268435456}));
    EXPECT_TRUE(refused(journal_body{0, "t", "p"}));
    EXPECT_TRUE(refused(journal_qos2{"c", 0, JOURNAL_QOS2_IN_RECEIVED}));
    EXPECT_TRUE(refused(journal_qos2{"c", 1, 5}));
    EXPECT_TRUE(refused(journal_packet_id{"", 0}));
    EXPECT_TRUE(refused(journal_packet_id{"c", 9})); // a session's record names an identifier
    EXPECT_TRUE(refused(journal_msg_queued{1, {}}));
    EXPECT_TRUE(refused(journal_bridge_done{"", 1}));
    EXPECT_TRUE(refused(journal_bridge_done{"up", 0})); // numbers start at 1
    EXPECT_TRUE(refused(journal_bridge_queued{"up", "t", "p", "", 0, 1}));
    EXPECT_TRUE(refused(journal_bridge_queued{"up", "t", "p", "", 1, 3}));
    EXPECT_TRUE(refused(journal_bridge_queued{"up", "t", "p", "", 1, 1, false, -1}));
    EXPECT_TRUE(refused(journal_bridge_cut{"", 1}));
    // A target count far beyond the bytes that follow is refused before any reservation.
    std::string huge;
    journal_put_varint(huge, 1);
    journal_put_varint(huge, JOURNAL_TARGETS_MAX);
    huge += "\x01"
            "a\x01\x01";
    journal_msg_queued back;
    EXPECT_FALSE(journal_decode(bytes_of(huge), &back));

    EXPECT_EQ(journal_store_kind::retained, journal_store_of(JOURNAL_RETAINED_DELETE));
    EXPECT_EQ(journal_store_kind::sessions, journal_store_of(JOURNAL_MSG_QUEUED));
    EXPECT_EQ(journal_store_kind::bridge, journal_store_of(JOURNAL_BRIDGE_DONE));
}

// ---- writing and reading ---------------------------------------------------

// Thousands of records in batches: LSNs rise by one, only a sync raises the
// synced LSN, and the file replays every record in order; reopened for
// appending, it keeps them and takes more.
TEST_F(Journal, RecordsRoundTripWithGroupCommit) {
    std::vector<rec> recs = sample_records(5000, 1);
    journal_writer w;
    ASSERT_EQ(0, journal_create(&w, d.path(), 4, 1700000000000));
    journal_writer other;
    EXPECT_EQ(-1, journal_create(&other, d.path(), 4, 0));
    EXPECT_EQ(EEXIST, errno) << "an existing journal is never replaced";
    uint64_t lsn = 0, synced = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        uint64_t got = journal_append(&w, recs[i].type, bytes_of(recs[i].payload));
        ASSERT_EQ(++lsn, got);
        if (i % 100 == 50) {
            ASSERT_EQ(0, journal_flush(&w));
            EXPECT_EQ(synced, journal_synced_lsn(w)) << "a flush alone does not count as synced";
        }
        if (i % 100 == 99) {
            ASSERT_EQ(0, journal_sync(&w));
            EXPECT_EQ(lsn, journal_synced_lsn(w));
            synced = lsn;
        }
    }
    EXPECT_EQ(0u, journal_append(&w, 0, {}));
    EXPECT_EQ(0u, journal_append(&w, JOURNAL_TYPE_LAST + 1, {}));
    EXPECT_EQ(0, journal_sync(&w));
    uint64_t syncs = w.syncs;
    EXPECT_EQ(0, journal_sync(&w));
    EXPECT_EQ(syncs, w.syncs) << "nothing new: no fdatasync";
    journal_close(&w);

    std::string path = d.file("journal-4.log");
    journal_scan s;
    EXPECT_EQ(recs, scan_all(path, &s));
    EXPECT_EQ(journal_end::clean, s.end);
    EXPECT_EQ(4u, s.header.generation);
    EXPECT_EQ(1700000000000, s.header.created_ms);
    EXPECT_EQ(0u, s.cut_bytes);

    ASSERT_EQ(0, journal_open_append(&w, path, nullptr, &s));
    EXPECT_EQ(5000u, s.records);
    std::string empty;
    EXPECT_EQ(1u, journal_append(&w, JOURNAL_PACKET_ID, bytes_of(empty)));
    ASSERT_EQ(0, journal_sync(&w));
    journal_close(&w);
    recs.push_back({JOURNAL_PACKET_ID, ""});
    EXPECT_EQ(recs, scan_all(path, &s));
    EXPECT_EQ(journal_end::clean, s.end);

    // A record of the largest size is taken; one byte more is refused.
    std::string max(JOURNAL_RECORD_MAX, 'm');
    ASSERT_EQ(0, journal_open_append(&w, path, nullptr, &s));
    EXPECT_NE(0u, journal_append(&w, JOURNAL_BODY, bytes_of(max)));
    max += 'm';
    EXPECT_EQ(0u, journal_append(&w, JOURNAL_BODY, bytes_of(max)));
    EXPECT_EQ(EMSGSIZE, errno);
    ASSERT_EQ(0, journal_sync(&w));
    journal_close(&w);
    EXPECT_EQ(recs.size() + 1, scan_all(path, &s).size());
    EXPECT_EQ(journal_end::clean, s.end);
}

// The last record cut at every byte: the records before it load, the cut is
// counted, and opening for append truncates there so new records follow the
// last good one. A tail of zeros (blocks the crash left unwritten) is cut too.
TEST_F(Journal, TornTailCutAtEveryByteOfTheLastRecord) {
    std::vector<rec> recs = sample_records(20, 2);
    recs.back().payload.resize(200, 'z');
    std::string path = d.file("journal-1.log");
    std::vector<uint64_t> ends = write_journal(d.path(), recs);
    std::string whole = read_file(path);
    uint64_t boundary = ends[ends.size() - 2];
    std::vector<rec> before(recs.begin(), recs.end() - 1);
    for (uint64_t cut = boundary; cut < whole.size(); cut++) {
        ASSERT_TRUE(write_file(path, whole.substr(0, cut)));
        journal_scan s;
        ASSERT_EQ(before, scan_all(path, &s)) << "cut at " << cut;
        ASSERT_EQ(cut == boundary ? journal_end::clean : journal_end::torn_tail, s.end)
            << "cut at " << cut;
        ASSERT_EQ(boundary, s.good_bytes);
        ASSERT_EQ(cut - boundary, s.cut_bytes);

        // Opened by its own scan, or (every other cut) with the scan just made,
        // as the load does after its replay read the file.
        journal_writer w;
        if (cut % 2) {
            ASSERT_EQ(0, journal_open_scanned(&w, path, s)) << "cut at " << cut;
        } else {
            ASSERT_EQ(0, journal_open_append(&w, path, nullptr, &s)) << "cut at " << cut;
        }
        ASSERT_EQ(19u, s.records);
        ASSERT_EQ(boundary, file_size(path));
        std::string extra = "after the cut";
        ASSERT_EQ(1u, journal_append(&w, JOURNAL_RETAINED_DELETE, bytes_of(extra)));
        ASSERT_EQ(0, journal_sync(&w));
        journal_close(&w);
        std::vector<rec> want = before;
        want.push_back({JOURNAL_RETAINED_DELETE, extra});
        ASSERT_EQ(want, scan_all(path, &s)) << "cut at " << cut;
        ASSERT_EQ(journal_end::clean, s.end);
    }
    ASSERT_TRUE(write_file(path, whole + std::string(8192, '\0')));
    journal_scan s;
    EXPECT_EQ(recs, scan_all(path, &s));
    EXPECT_EQ(journal_end::torn_tail, s.end);
    EXPECT_EQ(8192u, s.cut_bytes);
    // A scan that no longer describes the file is refused, the file left alone.
    ASSERT_TRUE(write_file(path, whole));
    journal_writer w;
    EXPECT_EQ(-1, journal_open_scanned(&w, path, s));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ(whole.size(), file_size(path));
    journal_scan damaged = s;
    damaged.end = journal_end::corrupt;
    EXPECT_EQ(-1, journal_open_scanned(&w, path, damaged));
    EXPECT_EQ(EBADMSG, errno);
}

// One byte changed inside a record with records after it (in its length,
// type, payload or checksum): the replay stops at that record with the count
// of those before, the damage is corruption (not a tail), and the file is
// refused for appending and left as it was. The same change in the last
// record is a torn tail.
TEST_F(Journal, DamageInTheMiddleStopsTheReplayThere) {
    std::vector<rec> recs = sample_records(50, 3);
    std::string path = d.file("journal-1.log");
    std::vector<uint64_t> ends = write_journal(d.path(), recs);
    std::string whole = read_file(path);
    for (size_t at : {0u, 17u, 31u}) {
        uint64_t start = at ? ends[at - 1] : JOURNAL_HEADER_SIZE;
        uint64_t len = ends[at] - start;
        for (uint64_t off :
             {uint64_t(0), uint64_t(3), uint64_t(4), uint64_t(8), len / 2, len - 1}) {
            ASSERT_TRUE(write_file(path, whole));
            flip_byte(path, start + off);
            std::string damaged = read_file(path);
            journal_scan s;
            std::vector<rec> got = scan_all(path, &s);
            ASSERT_EQ(at, got.size()) << "record " << at << " byte " << off;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), recs.begin()));
            EXPECT_EQ(journal_end::corrupt, s.end) << "record " << at << " byte " << off;
            EXPECT_EQ(start, s.good_bytes);
            EXPECT_NE(std::string(""), s.why);
            journal_writer w;
            EXPECT_EQ(-1, journal_open_append(&w, path, nullptr, &s));
            EXPECT_EQ(EBADMSG, errno);
            EXPECT_EQ(damaged, read_file(path)) << "a corrupt journal is not cut";
        }
    }
    ASSERT_TRUE(write_file(path, whole));
    flip_byte(path, ends[48] + 10);
    journal_scan s;
    EXPECT_EQ(49u, scan_all(path, &s).size());
    EXPECT_EQ(journal_end::torn_tail, s.end);

    // A length field beyond the limit in the middle is corruption as well.
    std::string t = whole;
    uint64_t at = ends[9];
    uint32_t huge = JOURNAL_RECORD_MAX + 1;
    memcpy(&t[at], &huge, 4);
    ASSERT_TRUE(write_file(path, t));
    EXPECT_EQ(10u, scan_all(path, &s).size());
    EXPECT_EQ(journal_end::corrupt, s.end);
    EXPECT_STREQ("record length beyond the limit", s.why);
    // At the very end, with nothing after it, it is a torn tail.
    ASSERT_TRUE(write_file(path, whole + std::string(reinterpret_cast<char *>(&huge), 4) + "\x01"));
    EXPECT_EQ(50u, scan_all(path, &s).size());
    EXPECT_EQ(journal_end::torn_tail, s.end);
}

// Headers that are short, foreign, of another version, damaged or of
// another generation than the file's name: nothing is replayed and the file
// is refused for appending.
TEST_F(Journal, BadHeadersReplayNothing) {
    std::vector<rec> recs = sample_records(3, 4);
    write_journal(d.path(), recs, 7);
    std::string good = read_file(d.file("journal-7.log"));
    std::string v2 = good;
    v2[8] = 2;
    uint32_t c = crc32c(0, v2.data(), 28);
    memcpy(&v2[28], &c, 4);
    struct hcase {
        std::string name, bytes;
        const char *why;
    } cases[] = {{"journal-7.log", "", "journal header cut short"},
                 {"journal-7.log", good.substr(0, 31), "journal header cut short"},
                 {"journal-7.log", "X" + good.substr(1), "not a journal file"},
                 {"journal-7.log", v2, "journal format version not supported"},
                 {"journal-7.log", good.substr(0, 12) + "\x08" + good.substr(13),
                  "journal header checksum mismatch"},
                 {"journal-8.log", good, "journal generation differs from its file name"}};
    for (auto &hc : cases) {
        std::string path = d.file(hc.name);
        ASSERT_TRUE(write_file(path, hc.bytes));
        journal_scan s;
        uint64_t expect = hc.name == "journal-8.log" ? 8 : 7;
        int visited = 0;
        ASSERT_EQ(0, journal_scan_file(
                         path, [&](uint16_t, std::span<const uint8_t>) { return ++visited > 0; },
                         &s, &expect));
        EXPECT_EQ(journal_end::bad_header, s.end) << hc.why;
        EXPECT_STREQ(hc.why, s.why);
        EXPECT_EQ(0, visited);
        journal_writer w;
        EXPECT_EQ(-1, journal_open_append(&w, path, nullptr, &s)) << hc.why;
        EXPECT_EQ(EBADMSG, errno);
        unlink(path.c_str());
    }
}

// ---- a full disk -----------------------------------------------------------

bool private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The disk fills while records wait: the sync fails with ENOSPC, the synced
// LSN stays, a part written before the error is taken back, and the file
// holds only the synced records. Once space returns, the retry writes the
// rest and the file replays every record once, in order.
TEST_F(Journal, FullDiskIsReportedAndRetried) {
    (void)private_mounts(); // where it works, the mount vanishes with the process
    std::string at = d.file("disk");
    ASSERT_EQ(0, mkdir(at.c_str(), 0755));
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "this test mounts a tmpfs (needs root with CAP_SYS_ADMIN): "
                     << strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount_at_end{at};
    std::vector<rec> recs;
    for (int i = 0; i < 600; i++)
        recs.push_back(
            {JOURNAL_RETAINED_SET, "record " + std::to_string(i) + std::string(190, '.')});
    journal_writer w;
    ASSERT_EQ(0, journal_create(&w, at, 1, 0));
    for (int i = 0; i < 100; i++)
        journal_append(&w, recs[i].type, bytes_of(recs[i].payload));
    ASSERT_EQ(0, journal_sync(&w));
    EXPECT_EQ(100u, journal_synced_lsn(w));
    uint64_t synced_size = journal_size(w);

    // Every free block taken, then two pages given back, so that the next
    // write is cut short before it fails.
    std::string filler = at + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    off_t filled = 0;
    ssize_t k;
    while ((k = write(fd, block.data(), block.size())) > 0)
        filled += k;
    ASSERT_EQ(ENOSPC, errno);
    ASSERT_EQ(0, ftruncate(fd, filled - 8192));
    close(fd);

    for (int i = 100; i < 600; i++)
        ASSERT_EQ(uint64_t(i + 1), journal_append(&w, recs[i].type, bytes_of(recs[i].payload)));
    for (int attempt = 0; attempt < 2; attempt++) {
        EXPECT_EQ(-1, journal_sync(&w));
        EXPECT_EQ(ENOSPC, w.last_errno);
        EXPECT_EQ(100u, journal_synced_lsn(w)) << "nothing unwritten counts as synced";
        EXPECT_EQ(synced_size, file_size(w.path)) << "the cut write is taken back";
        journal_scan s;
        std::vector<rec> now = scan_all(w.path, &s);
        EXPECT_EQ(journal_end::clean, s.end);
        EXPECT_EQ(std::vector<rec>(recs.begin(), recs.begin() + 100), now);
    }
    EXPECT_GE(w.write_errors, 2u);

    ASSERT_EQ(0, unlink(filler.c_str()));
    ASSERT_EQ(0, journal_sync(&w));
    EXPECT_EQ(600u, journal_synced_lsn(w));
    EXPECT_EQ(0, w.last_errno);
    std::string path = w.path;
    journal_close(&w);
    journal_scan s;
    EXPECT_EQ(recs, scan_all(path, &s)) << "every record once, in order";
    EXPECT_EQ(journal_end::clean, s.end);
}

// ---- generations and compaction --------------------------------------------

TEST_F(Journal, FileNamesAndGenerationFile) {
    uint64_t g = 0;
    EXPECT_EQ("journal-0.log", journal_file_name(0));
    EXPECT_TRUE(journal_parse_file_name(journal_file_name(~0ull), &g));
    EXPECT_EQ(~0ull, g);
    for (const char *bad : {"journal-.log", "journal-01.log", "journal-+1.log", "journal-1.log.tmp",
                            "journal-18446744073709551616.log", "journal-1x.log", "xjournal-1.log"})
        EXPECT_FALSE(journal_parse_file_name(bad, &g)) << bad;

    journal_generation gen;
    gen.generation = 12;
    gen.stores = {{"retained.json", 12, {true, 1234, 0xDEADBEEF}, 11},
                  {"sessions.json", 12, {false, 0, 0}, 12}};
    std::string text = journal_generation_encode(gen);
    journal_generation back;
    ASSERT_TRUE(journal_generation_decode(text, &back)) << text;
    EXPECT_EQ(12u, back.generation);
    ASSERT_EQ(2u, back.stores.size());
    EXPECT_EQ(gen.stores[0].fp, back.stores[0].fp);
    EXPECT_EQ(11u, back.stores[0].prev);
    EXPECT_FALSE(back.stores[1].fp.exists);
    for (size_t i = 0; i < text.size(); i++) {
        std::string t = text;
        t[i] = static_cast<char>(t[i] ^ 0x01);
        EXPECT_FALSE(journal_generation_decode(t, &back)) << "byte " << i;
        EXPECT_FALSE(journal_generation_decode(text.substr(0, i), &back)) << "cut at " << i;
    }
    gen.stores[0].name = "../x";
    EXPECT_FALSE(journal_generation_decode(journal_generation_encode(gen), &back));
    gen.stores[0].name = "retained.json";
    ASSERT_EQ(0, journal_generation_write(d.path(), gen));
    EXPECT_EQ(text, read_file(d.file(JOURNAL_GENERATION_FILE)));
    EXPECT_FALSE(path_exists(d.file(std::string(JOURNAL_GENERATION_FILE) + ".tmp")));
}

// The load decision from the generation file, the journals present and each
// file's fingerprint.
TEST(JournalPlan, DecidesWhatToReplay) {
    journal_fingerprint a{true, 10, 1}, b{true, 20, 2}, old{true, 5, 9};
    journal_generation g3;
    g3.generation = 3;
    g3.stores = {{"retained.json", 3, a, 2}, {"sessions.json", 3, b, 2}};
    struct pcase {
        const char *what;
        const journal_generation *gen;
        std::vector<uint64_t> journals;
        std::vector<std::pair<std::string, journal_fingerprint>> files;
        std::vector<uint64_t> replay, obsolete, missing;
        uint64_t from_retained, from_sessions, append;
        bool has_append;
    } cases[] = {
        {"a directory of snapshots only",
         nullptr,
         {},
         {{"retained.json", old}},
         {},
         {},
         {},
         0,
         0,
         0,
         false},
        {"the first journal, before any compaction",
         nullptr,
         {0},
         {{"retained.json", old}},
         {0},
         {},
         {},
         0,
         0,
         0,
         true},
        {"both files renamed, old journal left over",
         &g3,
         {2, 3},
         {{"retained.json", a}, {"sessions.json", b}},
         {3},
         {2},
         {},
         3,
         3,
         3,
         true},
        {"one file renamed",
         &g3,
         {2, 3},
         {{"retained.json", a}, {"sessions.json", old}},
         {2, 3},
         {},
         {},
         3,
         2,
         3,
         true},
        {"no file renamed yet",
         &g3,
         {2, 3},
         {{"retained.json", old}, {"sessions.json", old}},
         {2, 3},
         {},
         {},
         2,
         2,
         3,
         true},
        {"a journal in between is gone",
         &g3,
         {2, 5},
         {{"retained.json", old}, {"sessions.json", b}},
         {2, 5},
         {},
         {3, 4},
         2,
         3,
         5,
         true},
        {"the journal the files need is gone",
         &g3,
         {2},
         {{"retained.json", a}, {"sessions.json", b}},
         {},
         {2},
         {},
         3,
         3,
         3,
         false},
    };
    for (auto &c : cases) {
        journal_plan p = journal_plan_decide(c.gen, c.journals, c.files);
        EXPECT_TRUE(p.ok) << c.what;
        EXPECT_EQ(c.replay, p.replay) << c.what;
        EXPECT_EQ(c.obsolete, p.obsolete) << c.what;
        EXPECT_EQ(c.missing, p.missing) << c.what;
        EXPECT_EQ(c.missing.size(), p.missing_count) << c.what;
        EXPECT_EQ(c.missing.empty(), p.problem.empty()) << c.what;
        EXPECT_EQ(c.from_retained, journal_plan_from(p, "retained.json")) << c.what;
        EXPECT_EQ(c.from_sessions, journal_plan_from(p, "sessions.json")) << c.what;
        EXPECT_EQ(c.append, p.append) << c.what;
        EXPECT_EQ(c.has_append, p.has_append) << c.what;
    }
}

// Only the last journal may end torn; damage in an earlier one stops the
// replay there, and no record of a later journal is applied.
TEST_F(Journal, ReplayStopsAtDamageBeforeTheLastJournal) {
    std::vector<rec> r1 = sample_records(10, 5), r2 = sample_records(10, 6);
    std::vector<uint64_t> e1 = write_journal(d.path(), r1, 1);
    write_journal(d.path(), r2, 2);
    journal_plan plan = journal_plan_decide(nullptr, {1, 2}, {});
    auto replay = [&](journal_replay_result *res) {
        std::vector<std::pair<uint64_t, rec>> got;
        EXPECT_EQ(0, journal_replay(
                         d.path(), plan,
                         [&](uint64_t g, uint16_t t, std::span<const uint8_t> p) {
                             got.push_back({g, {t, std::string(p.begin(), p.end())}});
                             return true;
                         },
                         res));
        return got;
    };
    journal_replay_result res;
    EXPECT_EQ(20u, replay(&res).size());
    EXPECT_FALSE(res.stopped);

    std::string j2 = d.file("journal-2.log");
    std::string whole2 = read_file(j2);
    truncate(j2.c_str(), static_cast<off_t>(whole2.size() - 3));
    EXPECT_EQ(19u, replay(&res).size());
    EXPECT_FALSE(res.stopped) << "the last journal's torn tail is cut";
    EXPECT_GT(res.cut_bytes, 0u);
    ASSERT_TRUE(write_file(j2, whole2));

    std::string j1 = d.file("journal-1.log");
    truncate(j1.c_str(), static_cast<off_t>(e1.back() - 3));
    auto got = replay(&res);
    EXPECT_EQ(9u, got.size());
    EXPECT_EQ(9u, res.records);
    EXPECT_TRUE(res.stopped) << "a torn earlier journal is damage";
    EXPECT_EQ(1u, res.stopped_generation);
    EXPECT_EQ(journal_end::torn_tail, res.stop_scan.end);
    for (auto &[g, r] : got)
        EXPECT_EQ(1u, g);
}

// ---- compaction interrupted at each step -----------------------------------

// The stand-in for the broker's state: two files of counters, changed by
// records that add to a key (RETAINED_SET records for "retained.json",
// SESSION_CREATED records for "sessions.json"), so a record applied twice
// or lost changes the sums.
using counters = std::map<std::string, int64_t>;
struct fake_state {
    counters files[2];
    bool operator==(const fake_state &) const = default;
};
const std::string FAKE_FILES[2] = {JOURNAL_STORE_RETAINED, JOURNAL_STORE_SESSIONS};

int fake_file_of(uint16_t type) {
    return journal_store_of(type) == journal_store_kind::retained ? 0 : 1;
}

bool fake_apply(fake_state &st, uint16_t type, std::span<const uint8_t> p) {
    if (type == JOURNAL_RETAINED_SET) {
        journal_retained_set r;
        if (!journal_decode(p, &r)) return false;
        st.files[0][std::string(r.topic)] += std::stoll(std::string(r.payload));
        return true;
    }
    journal_session_created r;
    if (type != JOURNAL_SESSION_CREATED || !journal_decode(p, &r)) return false;
    st.files[1][std::string(r.client_id)] += r.created_ms;
    return true;
}

std::string fake_text(const counters &c) {
    std::string t;
    for (auto &[k, v] : c)
        t += k + "=" + std::to_string(v) + "\n";
    return t;
}

counters fake_parse(const std::string &t) {
    counters c;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t eq = t.find('=', pos), nl = t.find('\n', pos);
        c[t.substr(pos, eq - pos)] = std::stoll(t.substr(eq + 1, nl - eq - 1));
        pos = nl + 1;
    }
    return c;
}

void write_synced(const std::string &path, const std::string &text) {
    ASSERT_TRUE(write_file(path, text));
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fsync(fd));
    close(fd);
}

// A broker of the fake state: load, changes (each synced), compaction.
struct fake_broker {
    std::string dir;
    journal_writer w;
    journal_generation gen; // each file's generation on disk
    fake_state mem;
    std::mt19937 rng{11};
    journal_plan plan;
    journal_replay_result replayed;

    ~fake_broker() { journal_close(&w); }

    // Snapshot files, then each journal's records for the files older than it.
    void start() {
        std::vector<std::string> names(FAKE_FILES, FAKE_FILES + 2);
        ASSERT_EQ(0, journal_plan_load(dir, names, &plan));
        ASSERT_TRUE(plan.ok) << plan.problem;
        ASSERT_EQ(0u, plan.missing_count) << plan.problem;
        for (int i = 0; i < 2; i++)
            mem.files[i] = fake_parse(read_file(dir + "/" + FAKE_FILES[i]));
        ASSERT_EQ(0, journal_replay(
                         dir, plan,
                         [&](uint64_t g, uint16_t t, std::span<const uint8_t> p) {
                             if (g < journal_plan_from(plan, FAKE_FILES[fake_file_of(t)]))
                                 return true;
                             return fake_apply(mem, t, p);
                         },
                         &replayed));
        ASSERT_FALSE(replayed.stopped);
        for (uint64_t g : plan.obsolete)
            unlink((dir + "/" + journal_file_name(g)).c_str());
        gen = plan.current;
        journal_scan scan;
        std::string path = dir + "/" + journal_file_name(plan.append);
        if (plan.has_append)
            ASSERT_EQ(0, journal_open_append(&w, path, nullptr, &scan));
        else
            ASSERT_EQ(0, journal_create(&w, dir, plan.append, 0));
    }
    void change(int n) {
        for (int i = 0; i < n; i++) {
            int f = static_cast<int>(rng() % 2);
            std::string key = "k" + std::to_string(rng() % 7);
            int64_t delta = 1 + static_cast<int64_t>(rng() % 1000);
            mem.files[f][key] += delta;
            std::string out;
            uint16_t t = f == 0
                             ? journal_encode(out, journal_retained_set{key, std::to_string(delta)})
                             : journal_encode(out, journal_session_created{key, 4, 0, delta});
            ASSERT_NE(0u, journal_append(&w, t, bytes_of(out)));
        }
        ASSERT_EQ(0, journal_sync(&w));
    }
    // 0 when every step ran, 1 when the fault hook stopped it (a crash).
    int compact() {
        int rc = journal_compact_start(&w, dir, 0);
        EXPECT_GE(rc, 0);
        if (rc != 0) return rc;
        fake_state captured = mem;
        change(5); // changes go on while the snapshot is written
        std::vector<journal_snapshot_file> files;
        for (int i = 0; i < 2; i++) {
            write_synced(dir + "/" + FAKE_FILES[i] + ".tmp", fake_text(captured.files[i]));
            files.push_back({FAKE_FILES[i], FAKE_FILES[i] + ".tmp"});
        }
        rc = journal_compact_commit(dir, w.generation, files, &gen);
        EXPECT_GE(rc, 0) << strerror(errno);
        return rc;
    }
};

journal_step g_stop_step;
int g_stop_nth, g_seen;
bool stop_at(journal_step s) {
    return s == g_stop_step && ++g_seen == g_stop_nth;
}

std::vector<std::string> journals_in(const std::string &dir) {
    std::vector<std::string> out;
    uint64_t g;
    for (auto &n : list_dir(dir))
        if (journal_parse_file_name(n, &g)) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
}

// A compaction stopped after each of its steps (as by a crash), on a
// directory that already went through one: the next start loads exactly the
// state of every synced change, once; after a further complete compaction
// and another start it still does, and one journal is left.
TEST_F(Journal, CompactionStoppedAfterEachStepLosesNothingAndRepeatsNothing) {
    struct stop {
        journal_step step;
        int nth;
        const char *what;
    } stops[] = {{JOURNAL_STEP_NEW_JOURNAL, 1, "new journal made"},
                 {JOURNAL_STEP_SNAPSHOT_TEMP, 1, "snapshot temporary files written"},
                 {JOURNAL_STEP_GENERATION, 1, "generation file written"},
                 {JOURNAL_STEP_RENAMED_ONE, 1, "first file renamed"},
                 {JOURNAL_STEP_RENAMED_ONE, 2, "second file renamed"},
                 {JOURNAL_STEP_RENAMED, 1, "directory synced after the renames"},
                 {JOURNAL_STEP_OLD_REMOVED, 1, "old journal removed"},
                 {JOURNAL_STEP_NEW_JOURNAL, 0, "no stop"}};
    for (auto &st : stops) {
        SCOPED_TRACE(st.what);
        TempDir td;
        fake_state expected;
        {
            fake_broker b{td.path()};
            b.start();
            b.change(40);
            ASSERT_EQ(0, b.compact());
            b.change(30);
            g_stop_step = st.step;
            g_stop_nth = st.nth;
            g_seen = 0;
            journal_fault_hook = stop_at;
            ASSERT_EQ(st.nth ? 1 : 0, b.compact());
            journal_fault_hook = nullptr;
            expected = b.mem;
        } // the process ends here: everything changed was synced
        {
            fake_broker b{td.path()};
            b.start();
            ASSERT_EQ(expected, b.mem);
            b.change(25);
            ASSERT_EQ(0, b.compact());
            EXPECT_EQ(1u, journals_in(td.path()).size()) << "older journals removed";
            b.change(10);
            expected = b.mem;
        }
        fake_broker b{td.path()};
        b.start();
        EXPECT_EQ(expected, b.mem);
        EXPECT_EQ(15u, b.replayed.records) << "only the journal after the last snapshot";
    }
}

} // namespace
