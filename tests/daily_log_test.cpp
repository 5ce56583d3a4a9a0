// Daily message log: record format, file names and parts, rollover, restart
// continuation, cut-line repair, listing rules, day change, write failures.
#include <signal.h>
#include <sys/resource.h>

#include <yyjson.h>

#include "core/base64.h"
#include "core/core.h"
#include "cove.h"
#include "log_dir.h"
#include "protocol/routing/routing.h"
#include "test_support.h"

using namespace ct;

namespace {

// Puts records with chosen timestamps into the log queue, drains it in the test itself and then
// checks the files, the state of the open log and the counters. The day in a file name comes from
// the record's own timestamp in local time, so fixed times give fixed names. Tables that reuse one
// day close the log under s_fs_iomutex before they replace its files, so that the next drain
// starts from what is on disk. The last tests feed the queue through log_message and through a
// running broker instead.
class DailyLog : public LogDirTest {
  protected:
    // The limit of 64 MiB is set after the base set-up; tests about rollover put in a smaller one
    // or 0.
    void SetUp() override {
        LogDirTest::SetUp();
        s_fs_cfg.max_file_mb = 64;
    }
    // GoogleTest also runs this after a failed ASSERT, so a test that stops with the clock moved
    // does not pass its offset on to the next.
    void TearDown() override {
        s_fs_cfg.clock_offset_s = 0;
        LogDirTest::TearDown();
    }
};

// 2024-05-01T20:00:00.123Z, which is 2024-05-02 in the test's zone (UTC+9).
constexpr int64_t T0 = 1714593600123;

// Holds one parsed log line. root points into doc, which the destructor frees, so pass the object
// by reference and do not use root after it is gone. The keys are copies.
struct parsed {
    std::vector<std::string> keys;
    yyjson_doc *doc = nullptr;
    yyjson_val *root = nullptr;
    ~parsed() { yyjson_doc_free(doc); }
    std::string str(const char *key) const {
        yyjson_val *v = yyjson_obj_get(root, key);
        return v && yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<none>";
    }
};

// Returns void because ASSERT macros need that, and hands its result back through p. Give it a
// fresh object: doc is overwritten without being freed, and keys are appended to those already
// there.
void parse_line(const std::string &line, parsed &p) {
    p.doc = yyjson_read(line.data(), line.size(), 0);
    ASSERT_NE(nullptr, p.doc) << line;
    p.root = yyjson_doc_get_root(p.doc);
    ASSERT_TRUE(yyjson_is_obj(p.root));
    // Walks the members in the order they are written, so that tests can check the order of the
    // fields as well as their values.
    yyjson_obj_iter it = yyjson_obj_iter_with(p.root);
    while (yyjson_val *k = yyjson_obj_iter_next(&it))
        p.keys.push_back(yyjson_get_str(k));
}

std::string b64_decode(const std::string &s) {
    size_t n = 0;
    // The decoder returns an allocated buffer that is freed here. A null result becomes an empty
    // string.
    unsigned char *b = base64_decode(s.data(), s.size(), &n);
    std::string out(b ? (const char *)b : "", b ? n : 0);
    free(b);
    return out;
}

// The exact text of a record with an ASCII payload, for sizing records.
std::string record_text(int64_t ts, const std::string &when, const std::string &payload) {
    // The payload goes in unescaped, so it has to be text that JSON writes unchanged. Topic, QoS,
    // retain and client match what enqueue uses when they are left out.
    return "{\"ts_ms\":" + std::to_string(ts) + ",\"time\":\"" + when +
           "\",\"topic\":\"t\",\"enc\":\"utf8\",\"payload\":\"" + payload +
           "\",\"qos\":0,\"retain\":false,\"client\":\"c1\"}";
}
// A payload that makes the record exactly `len` bytes long (without the line feed).
std::string payload_for_length(size_t len) {
    // With an empty payload the record takes 132 bytes, so a length of 700 gives 568 times x. A
    // length below 132 would wrap around in the unsigned subtraction.
    size_t overhead = record_text(T0, "2024-05-01T20:00:00.123Z", "").size();
    return std::string(len - overhead, 'x');
}

} // namespace

TEST_F(DailyLog, FirstRecordOfADayCreatesThePlainFile) {
    enqueue(T0, "a/b", "hello", 1, true, "c1");
    drain();
    const std::string want =
        "{\"ts_ms\":1714593600123,\"time\":\"2024-05-01T20:00:00.123Z\",\"topic\":\"a/b\","
        "\"enc\":\"utf8\",\"payload\":\"hello\",\"qos\":1,\"retain\":true,\"client\":\"c1\"}\n";
    EXPECT_EQ(want, read_all(path("2024-05-02.jsonl")));
    EXPECT_FALSE(exists(path("2024-05-01.jsonl"))); // the day is local, not UTC
    EXPECT_EQ(1u, counts().written);
    EXPECT_EQ(0u, counts().errors);
    EXPECT_STREQ("2024-05-02", fs_log_current().day);
    EXPECT_STREQ("2024-05-02.jsonl", fs_log_current().name);
    EXPECT_EQ(path("2024-05-02.jsonl"), s_fs_logstat.open_path);
    // The byte count includes the line feed that ends the record.
    EXPECT_EQ((int64_t)want.size(), fs_log_current().bytes);
    EXPECT_EQ(1, s_fs.sweep_pending.load()); // opening a file asks for a sweep
    // The queue was taken whole.
    EXPECT_EQ(nullptr, s_fs_q.head);
    EXPECT_EQ(0u, s_fs_q.items);
    EXPECT_EQ(0u, s_fs_q.bytes);
}

TEST_F(DailyLog, TimeFieldAndLocalDayConversions) {
    // The days follow from UTC+9: 14:59:59.999Z is the last millisecond of May 1, and 23:00Z is
    // already 08:00 on May 2. For -1500 the division truncates to -1 second, hence 23:59:59, and
    // the remainder of -500 is written as 000.
    struct {
        int64_t ts;
        const char *time, *day;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z", "1970-01-01"},
        {999, "1970-01-01T00:00:00.999Z", "1970-01-01"},
        {T0, "2024-05-01T20:00:00.123Z", "2024-05-02"},
        {1714604399999, "2024-05-01T22:59:59.999Z", "2024-05-02"},
        {1714604400000, "2024-05-01T23:00:00.000Z", "2024-05-02"},
        {1714575599999, "2024-05-01T14:59:59.999Z", "2024-05-01"}, // 23:59:59.999 local
        {-1500, "1969-12-31T23:59:59.000Z", "1970-01-01"},         // negative remainder gives 0 ms
    };
    for (auto &c : cases) {
        char day[FS_LOG_DAY_CAP];
        fs_local_day(c.ts, day);
        EXPECT_STREQ(c.day, day) << c.ts;
        enqueue(c.ts, "t", "");
        drain();
        std::string text = read_all(path(std::string(c.day) + ".jsonl"));
        // Several cases fall on the same day and append to the same file, so the record just
        // written is the last line.
        auto lines = lines_of(text);
        ASSERT_FALSE(lines.empty());
        parsed p;
        parse_line(lines.back(), p);
        EXPECT_EQ(c.time, p.str("time")) << c.ts;
        EXPECT_EQ(c.ts, yyjson_get_sint(yyjson_obj_get(p.root, "ts_ms")));
    }
}

TEST_F(DailyLog, RolloverAtTheFileLimit) {
    // The limit is 1,048,576 bytes and the file starts at 1,048,000. A record of 700 would bring
    // it to 1,048,700 and rolls over; one of 500 gives 1,048,500 and stays, and its line feed
    // makes the 1,048,501 checked below.
    struct {
        size_t record_len;
        bool rolls;
    } cases[] = {{700, true}, {500, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.record_len);
        {
            // The log is closed before its files are removed. Otherwise the drain could go on with
            // the stream and byte count of the previous case.
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        std::filesystem::remove(path("2024-05-02.jsonl"));
        std::filesystem::remove(path("2024-05-02.2.jsonl"));
        s_fs_cfg.max_file_mb = 1;
        make_sized(path("2024-05-02.jsonl"), 1048000);
        enqueue(T0, "t", payload_for_length(c.record_len));
        drain();
        if (c.rolls) {
            EXPECT_EQ(1048000u, std::filesystem::file_size(path("2024-05-02.jsonl")));
            std::string part2 = read_all(path("2024-05-02.2.jsonl"));
            // Part 2 holds the record and its line feed and nothing else: a record is not split
            // between parts.
            EXPECT_EQ(c.record_len + 1, part2.size());
            EXPECT_EQ(2, fs_log_current().part);
            EXPECT_STREQ("2024-05-02.2.jsonl", fs_log_current().name);
        } else {
            EXPECT_FALSE(exists(path("2024-05-02.2.jsonl")));
            EXPECT_EQ(1048501u, std::filesystem::file_size(path("2024-05-02.jsonl")));
            EXPECT_EQ(1, fs_log_current().part);
        }
    }
}

// The limit at the byte. Before a record of L bytes goes into a part of B
// bytes, the part rolls over when B + L (the line feed not counted) reaches
// the limit: a part grows to the limit exactly and no further, and a part at
// the limit, written now or found at a reopen, gets no further record.
TEST_F(DailyLog, RolloverAtTheExactLimit) {
    const int64_t limit = FS_MIB;
    const size_t len = 600;
    // With a limit of 1,048,576 and records of 600, the first case starts at 1,047,975. Adding 600
    // gives 1,048,575, still below the limit, and the line feed fills the part exactly. One byte
    // more at the start and the sum reaches the limit, so the record goes to part 2. In the last
    // case the line feed that ends the cut line brings the part to the limit, and the record rolls
    // over after all.
    struct {
        const char *what;
        int64_t part1; // size of the existing part 1
        bool cut;      // its last byte is not a line feed
        int records;
        int64_t want1; // size of part 1 afterwards
        size_t want2;  // records in part 2 afterwards
    } cases[] = {
        {"one byte below: the record fills the part exactly", limit - (int64_t)len - 1, false, 1,
         limit, 0},
        {"a part filled exactly takes no further record", limit - (int64_t)len - 1, false, 2, limit,
         1},
        {"the record would reach the limit: rolls first", limit - (int64_t)len, false, 1,
         limit - (int64_t)len, 1},
        {"a cut part found at the limit is left alone", limit, true, 1, limit, 1},
        {"a cut part one byte below is reopened and ended", limit - 1, true, 1, limit, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        std::filesystem::remove(path("2024-05-02.jsonl"));
        std::filesystem::remove(path("2024-05-02.2.jsonl"));
        s_fs_cfg.max_file_mb = 1;
        make_sized(path("2024-05-02.jsonl"), c.part1);
        if (c.cut) {
            // Opened for update so that the last byte is replaced in place and the size stays as
            // made.
            FILE *f = fopen(path("2024-05-02.jsonl").c_str(), "r+b");
            ASSERT_NE(nullptr, f);
            fseek(f, -1, SEEK_END);
            fputc('x', f);
            fclose(f);
        }
        for (int i = 0; i < c.records; i++)
            enqueue(T0, "t", payload_for_length(len));
        drain();
        EXPECT_EQ(c.want1, (int64_t)std::filesystem::file_size(path("2024-05-02.jsonl")));
        if (c.want2 == 0) {
            EXPECT_FALSE(exists(path("2024-05-02.2.jsonl")));
            EXPECT_EQ(1, fs_log_current().part);
        } else {
            std::string part2 = read_all(path("2024-05-02.2.jsonl"));
            // A record in part 2 takes 601 bytes with its line feed.
            EXPECT_EQ(c.want2 * (len + 1), part2.size());
            EXPECT_EQ(2, fs_log_current().part);
        }
        // Rolling over must not cost a record.
        EXPECT_EQ((uint64_t)0, counts().dropped);
    }
}

TEST_F(DailyLog, AnEmptyFileNeverRollsAndLimitZeroNeverRolls) {
    s_fs_cfg.max_file_mb = 1;
    std::string big(1536 * 1024, 'y'); // one record longer than the limit
    enqueue(T0, "t", big);
    // Part 1 is already past the limit after the big record, so even a short one goes to part 2.
    enqueue(T0, "t", "small");
    drain();
    auto part1 = lines_of(read_all(path("2024-05-02.jsonl")));
    ASSERT_EQ(1u, part1.size()); // written whole into the empty part 1
    EXPECT_GT(part1[0].size(), big.size());
    auto part2 = lines_of(read_all(path("2024-05-02.2.jsonl")));
    ASSERT_EQ(1u, part2.size());
    EXPECT_NE(std::string::npos, part2[0].find("\"small\""));

    // With no limit the day stays in one part, also across a reopen.
    s_fs_cfg.max_file_mb = 0;
    {
        std::lock_guard<std::mutex> io(s_fs_iomutex);
        fs_log_close();
    }
    // Stands in for a file left by an earlier run, three times as long as the limit used above. It
    // is a single line, which the count below subtracts.
    make_sized(path("2024-05-03.jsonl"), 3 * FS_MIB);
    int64_t next_day = T0 + 86400000;
    enqueue(next_day, "t", big);
    enqueue(next_day, "t", big);
    drain();
    EXPECT_FALSE(exists(path("2024-05-03.2.jsonl")));
    EXPECT_EQ(2u, lines_of(read_all(path("2024-05-03.jsonl"))).size() -
                      1); // after the first 3 MiB line
    // Two records from the first half and two from the second.
    EXPECT_EQ(4u, counts().written);
}

TEST_F(DailyLog, ContinuesInTheHighestPartAfterARestart) {
    // The limit is the 64 MiB from SetUp. Part 2 with 3 MiB has room and is continued, while at 64
    // MiB it is full and part 3 is started. Part 1 is larger than the limit in both cases and
    // plays no role, because the highest part decides.
    struct {
        int64_t part2_size;
        int want_part;
        const char *want_name;
    } cases[] = {{3 * FS_MIB, 2, "2024-05-02.2.jsonl"}, {64 * FS_MIB, 3, "2024-05-02.3.jsonl"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.want_part);
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        std::filesystem::remove(path("2024-05-02.3.jsonl"));
        make_sized(path("2024-05-02.jsonl"), 70 * FS_MIB);
        make_sized(path("2024-05-02.2.jsonl"), c.part2_size);
        make_sized(path("2024-05-01.9.jsonl"), 10); // another day's part does not count
        enqueue(T0, "t", "after restart");
        drain();
        EXPECT_EQ(c.want_part, fs_log_current().part);
        EXPECT_STREQ(c.want_name, fs_log_current().name);
        // The unchanged size shows that nothing was appended to part 1.
        EXPECT_EQ(70 * FS_MIB, (int64_t)std::filesystem::file_size(path("2024-05-02.jsonl")));
        std::string last = lines_of(read_all(path(c.want_name))).back();
        EXPECT_NE(std::string::npos, last.find("after restart"));
    }
}

TEST_F(DailyLog, ACutLastLineIsEndedBeforeTheNextRecord) {
    // A line feed is added only when the file has content that does not end in one. An empty file
    // and one that ends in a complete line are left as they are.
    struct {
        const char *before;
        const char *prefix;
    } cases[] = {{"{\"ts_ms\":17", "{\"ts_ms\":17\n"}, {"", ""}, {"{}\n", "{}\n"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.before);
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        write_all(path("2024-05-02.jsonl"), c.before);
        enqueue(T0, "t", "p");
        drain();
        std::string want =
            std::string(c.prefix) + record_text(T0, "2024-05-01T20:00:00.123Z", "p") + "\n";
        EXPECT_EQ(want, read_all(path("2024-05-02.jsonl")));
        // The count covers what was there before as well. For the cut line that is 11 bytes, the
        // added line feed and a record of 134 with its own, 146 in all.
        EXPECT_EQ((int64_t)want.size(), fs_log_current().bytes);
    }
}

TEST_F(DailyLog, PayloadEncodings) {
    // Valid UTF-8 stays text, with control characters escaped by JSON. A payload goes to base64
    // when it is not valid UTF-8 or when it contains a NUL, although "a\0b" would be valid.
    struct {
        std::string payload;
        const char *enc;
        std::string field; // "payload" as it must read back
    } cases[] = {
        {"", "utf8", ""},
        {"h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80", "utf8",
         "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"tab\tquote\" back\\ esc\x1b", "utf8", "tab\tquote\" back\\ esc\x1b"},
        {std::string("a\0b", 3), "base64", "YQBi"},
        {"\xff\xfe", "base64", "//4="},
        {"\xc0\x80", "base64", "wIA="},     // overlong NUL
        {"\xed\xa0\x80", "base64", "7aCA"}, // surrogate
        {"caf\xc3", "base64", "Y2Fmww=="},  // cut sequence
    };
    for (auto &c : cases)
        enqueue(T0, "t", c.payload, 1, false, "pub");
    drain();
    auto lines = lines_of(read_all(path("2024-05-02.jsonl")));
    ASSERT_EQ(std::size(cases), lines.size());
    // The order of the fields is part of the format and is compared too.
    const std::vector<std::string> order = {"ts_ms",   "time", "topic",  "enc",
                                            "payload", "qos",  "retain", "client"};
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        parsed p;
        parse_line(lines[i], p);
        EXPECT_EQ(order, p.keys);
        EXPECT_EQ(cases[i].enc, p.str("enc"));
        EXPECT_EQ(cases[i].field, p.str("payload"));
        // Decodes by the enc field, as a reader of the log would, and must arrive at the bytes
        // that were queued.
        std::string back =
            std::string(cases[i].enc) == "base64" ? b64_decode(p.str("payload")) : p.str("payload");
        EXPECT_EQ(cases[i].payload, back);
        EXPECT_EQ(1, yyjson_get_int(yyjson_obj_get(p.root, "qos")));
        EXPECT_TRUE(yyjson_is_false(yyjson_obj_get(p.root, "retain")));
    }
}

TEST_F(DailyLog, TextFieldsThatAreNotUtf8AreWrittenInBase64) {
    // Topic and client are each checked on their own, and the payload keeps its own enc. A field
    // that is not UTF-8 changes its name to topic_b64 or client_b64 and the plain name is left
    // out, so a reader can tell the two forms apart.
    enqueue(T0, "s/\xff", "x", 0, false, "\xe9t\xe9");
    enqueue(T0, "ok/topic", "x", 0, false, "broker");
    // The longest texts, none of them UTF-8.
    enqueue(T0, std::string(255, '\xff'), std::string(5000, '\xfe'), 0, false,
            std::string(127, '\x80'));
    drain();
    auto lines = lines_of(read_all(path("2024-05-02.jsonl")));
    ASSERT_EQ(3u, lines.size());
    parsed c;
    parse_line(lines[2], c);
    // Base64 makes 340 characters of the 255, 172 of the 127 and 6,668 of the 5,000 bytes;
    // decoding them again shows that none was cut.
    EXPECT_EQ(std::string(255, '\xff'), b64_decode(c.str("topic_b64")));
    EXPECT_EQ(std::string(127, '\x80'), b64_decode(c.str("client_b64")));
    EXPECT_EQ(std::string(5000, '\xfe'), b64_decode(c.str("payload")));
    parsed a, b;
    parse_line(lines[0], a);
    parse_line(lines[1], b);
    EXPECT_EQ((std::vector<std::string>{"ts_ms", "time", "topic_b64", "enc", "payload", "qos",
                                        "retain", "client_b64"}),
              a.keys);
    EXPECT_EQ("cy//", a.str("topic_b64"));
    EXPECT_EQ("s/\xff", b64_decode(a.str("topic_b64")));
    EXPECT_EQ("6XTp", a.str("client_b64"));
    EXPECT_EQ("ok/topic", b.str("topic"));
    EXPECT_EQ("broker", b.str("client"));
}

TEST_F(DailyLog, ListingAcceptsOnlyLogFileNamesAndSortsThem) {
    // A name is a date of digits, optionally a part number of up to six digits, and .jsonl. The
    // calendar is not checked, so 9999-99-99 passes. Part numbers start at 2, leading zeros
    // allowed, because part 1 is the plain file; that is why .1, .01 and .0 are refused.
    for (const char *n :
         {"2024-05-01.jsonl", "2024-05-01.02.jsonl", "2024-05-01.10.jsonl", "2024-05-01.9.jsonl",
          "2024-04-30.jsonl", "2024-05-01.000003.jsonl", "9999-99-99.jsonl",
          // refused:
          "2024-05-01.1.jsonl", "2024-05-01.01.jsonl", "2024-05-01.0.jsonl", "2024-05-01.jsonl.bak",
          "notes.jsonl", "2024-05-01.1234567.jsonl", "2024x05-01.jsonl", "2024-05-0a.jsonl",
          "2024-05-01..jsonl", "2024-05-01.2.json", "2024-05-01.2.jsonlx", "2024-05-01_2.jsonl"})
        write_all(path(n), "{}\n");
    std::filesystem::create_directory(path("2024-05-02.jsonl")); // not a regular file
    std::filesystem::create_symlink("/dev/null", path("2024-05-03.jsonl"));
    std::vector<fs_log_file> list(FS_LOG_LIST_MAX);
    int n = fs_list_logs(list.data());
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < n; i++) {
        got.emplace_back(list[i].name, list[i].part);
        EXPECT_EQ(std::string(list[i].name, 10), list[i].day);
        // The three bytes that write_all put into each file.
        EXPECT_EQ(3u, list[i].size);
    }
    // Sorted by day and then by part as a number: as text, 10 would come before 9 and 000003
    // before 02.
    std::vector<std::pair<std::string, int>> want = {
        {"2024-04-30.jsonl", 1},        {"2024-05-01.jsonl", 1},   {"2024-05-01.02.jsonl", 2},
        {"2024-05-01.000003.jsonl", 3}, {"2024-05-01.9.jsonl", 9}, {"2024-05-01.10.jsonl", 10},
        {"9999-99-99.jsonl", 1}};
    EXPECT_EQ(want, got);

    // A directory that cannot be opened lists nothing.
    snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", path("missing").c_str());
    EXPECT_EQ(0, fs_list_logs(list.data()));
}

TEST_F(DailyLog, ADayChangeThroughTheClockOffsetSwitchesFiles) {
    char today[FS_LOG_DAY_CAP], tomorrow[FS_LOG_DAY_CAP];
    int64_t now = fs_now_ms();
    fs_local_day(now, today);
    enqueue(fs_now_ms(), "t", "today");
    EXPECT_EQ(0, mqtt_debug_set_clock_offset(86400));
    int64_t later = fs_now_ms();
    // At least a full day, since the real clock also moves on between the two readings.
    EXPECT_GE(later - now, 86400000);
    fs_local_day(later, tomorrow);
    ASSERT_STRNE(today, tomorrow);
    enqueue(later, "t", "tomorrow");
    // A single drain writes both records, so the switch to another file happens between two
    // records of the same batch.
    drain();
    EXPECT_STREQ(tomorrow, fs_log_current().day);
    auto a = lines_of(read_all(path(std::string(today) + ".jsonl")));
    auto b = lines_of(read_all(path(std::string(tomorrow) + ".jsonl")));
    ASSERT_EQ(1u, a.size());
    ASSERT_EQ(1u, b.size());
    EXPECT_NE(std::string::npos, b[0].find("\"tomorrow\""));
    // Moving the clock back switches back to the earlier day's file.
    mqtt_debug_set_clock_offset(0);
    enqueue(fs_now_ms(), "t", "back");
    drain();
    EXPECT_STREQ(today, fs_log_current().day);
    // The earlier day's file is reopened and appended to, not started over.
    EXPECT_EQ(2u, lines_of(read_all(path(std::string(today) + ".jsonl"))).size());
    EXPECT_EQ(3u, counts().written);
}

TEST_F(DailyLog, AFileThatCannotBeOpenedDropsTheDrainsRecordsWithOneWarning) {
    std::string missing = path("gone");
    // Points the log at a directory that does not exist, which makes opening the file fail.
    snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", missing.c_str());
    for (int i = 0; i < 3; i++)
        enqueue(T0, "t", "lost");
    drain();
    log_counts c = counts();
    EXPECT_EQ(0u, c.written);
    EXPECT_EQ(3u, c.dropped);
    EXPECT_EQ(1u, c.errors); // one per failing drain
    // The warning names the directory and appears both in the storage status and as the last
    // error.
    std::string warn = "storage: daily log write failed (" + missing + "); messages dropped";
    EXPECT_EQ(warn, s_fs_stats.warning);
    EXPECT_EQ(warn, mqtt_last_error());
    EXPECT_EQ(nullptr, fs_log_current().fp);
    // Once the directory exists again the next drain writes.
    ASSERT_TRUE(std::filesystem::create_directory(missing));
    enqueue(T0, "t", "kept");
    drain();
    c = counts();
    EXPECT_EQ(1u, c.written);
    // Still 1: the drain that succeeds adds no error and does not reset the count.
    EXPECT_EQ(1u, c.errors);
    EXPECT_EQ(1u, lines_of(read_all(missing + "/2024-05-02.jsonl")).size());
}

// The file may grow no further than a size limit (as on a full disk): the
// records that reached it count as written, the rest as dropped, and the cut
// line is ended when the file is reopened. The limit is hit at the drain's
// final flush, or by a write in the middle of the drain.
TEST_F(DailyLog, AFailedWriteCountsOnlyTheRecordsThatReachedTheFile) {
    // The default action of this signal ends the process. When it is ignored, a write past the
    // limit fails with an error instead, which is what a full disk looks like to the log.
    signal(SIGXFSZ, SIG_IGN);
    // In the first case the 200 records would need 36,490 bytes. Records 0 to 99 take 18,190 and
    // nine more of 183 bytes bring the file to 19,837, so 109 are complete, 163 bytes of the next
    // one fit and 91 count as dropped.
    struct {
        rlim_t limit;
        int records; // about 140 bytes each: all in the stream buffer, or well beyond it
    } cases[] = {{20000, 200}, {100000, 1000}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.limit);
        {
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        std::filesystem::remove(path("2024-05-02.jsonl"));
        // The counters run on from case to case, so the checks below compare differences.
        log_counts before = counts();
        rlimit old{};
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
        rlimit small = old;
        // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one
        // again afterwards.
        small.rlim_cur = c.limit;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        for (int i = 0; i < c.records; i++)
            enqueue(T0, "t", "record " + std::to_string(i) + std::string(40, '.'));
        drain();
        // The limit holds for the whole process, so it is lifted before anything else needs to
        // write a file.
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &old));
        std::string text = read_all(path("2024-05-02.jsonl"));
        EXPECT_EQ(c.limit, text.size());
        // Makes sure the limit fell inside a record; without a cut line the repair below would not
        // be tested.
        EXPECT_NE('\n', text.back());
        uint64_t complete = std::count(text.begin(), text.end(), '\n');
        log_counts after = counts();
        EXPECT_EQ(complete, after.written - before.written);
        // A record counts either as written or as dropped, so the two together must give the
        // number queued.
        EXPECT_EQ((uint64_t)c.records,
                  after.written + after.dropped - before.written - before.dropped);
        EXPECT_GT(after.dropped, before.dropped);
        EXPECT_EQ(before.errors + 1, after.errors); // once per failing drain
        EXPECT_NE(std::string::npos,
                  std::string(s_fs_stats.warning).find("daily log write failed"));
        EXPECT_EQ(nullptr, fs_log_current().fp);

        // The failed drain closed the file. This one reopens it, ends the cut line and appends the
        // new record behind it.
        enqueue(T0, "t", "after");
        drain();
        auto lines = lines_of(read_all(path("2024-05-02.jsonl")));
        ASSERT_EQ(complete + 2, lines.size()); // complete records, the cut one, the new one
        for (size_t i = 0; i < lines.size(); i++) {
            yyjson_doc *d = yyjson_read(lines[i].data(), lines[i].size(), 0);
            EXPECT_EQ(i != complete, d != nullptr) << i; // only the cut line is not JSON
            yyjson_doc_free(d);
        }
        EXPECT_NE(std::string::npos, lines.back().find("\"after\""));
        EXPECT_EQ(after.written + 1, counts().written);
        EXPECT_EQ(after.errors, counts().errors);
    }
}

TEST_F(DailyLog, CloseSyncsAndKeepsTheLastPath) {
    enqueue(T0, "t", "x");
    drain();
    ASSERT_NE(nullptr, fs_log_current().fp);
    {
        std::lock_guard<std::mutex> io(s_fs_iomutex);
        fs_log_close();
    }
    EXPECT_EQ(nullptr, fs_log_current().fp);
    // Day, name, byte count and open path are cleared by the close, whereas path and part still
    // tell which file was written last.
    EXPECT_STREQ("", fs_log_current().day);
    EXPECT_STREQ("", fs_log_current().name);
    EXPECT_EQ(0, fs_log_current().bytes);
    EXPECT_STREQ("", s_fs_logstat.open_path);
    EXPECT_EQ(path("2024-05-02.jsonl"), fs_log_current().path);
    EXPECT_EQ(1, fs_log_current().part);
    // An empty drain opens nothing and counts nothing.
    drain();
    EXPECT_EQ(nullptr, fs_log_current().fp);
    EXPECT_EQ(1u, counts().written);
}

// The queue limits with real messages handed off by the history ring and
// written by the drain: 50,000 items, and 64 MiB of payload exactly.
TEST_F(DailyLog, QueueLimitsThroughTheHandOffAndTheDrain) {
    // No broker is running here, so the test switches storage and logging on by hand and off again
    // at the end.
    s_fs.active = 1;
    s_fs.log_on = 1;
    uint64_t dropped0 = counts().dropped;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        // Runs to 50,000 inclusive, one message more than the queue takes. The newest is the one
        // dropped, so the file ends with 49999.
        for (int i = 0; i <= 50000; i++) {
            std::string p = std::to_string(i);
            log_message("q/items", (const uint8_t *)p.data(), p.size(), 0, 0, "c");
        }
    }
    EXPECT_EQ(50000u, s_fs_q.items);
    EXPECT_EQ(dropped0 + 1, counts().dropped);
    drain();
    // log_message stamps the messages with the current time, so the day is taken from the open log
    // and not from T0.
    auto lines = lines_of(read_all(path(std::string(fs_log_current().day) + ".jsonl")));
    ASSERT_EQ(50000u, lines.size());
    EXPECT_NE(std::string::npos, lines.front().find("\"payload\":\"0\""));
    EXPECT_NE(std::string::npos, lines.back().find("\"payload\":\"49999\""));
    EXPECT_EQ(50000u, counts().written);

    // One byte short of 64 MiB. The next message of one byte fills the queue exactly, and the one
    // after it is dropped although only three items were offered.
    std::string big(67108864 - 1, 'b');
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        log_message("q/bytes", (const uint8_t *)big.data(), big.size(), 0, 0, "c");
        log_message("q/bytes", (const uint8_t *)"1", 1, 0, 0, "c"); // exactly 64 MiB queued
        log_message("q/bytes", (const uint8_t *)"2", 1, 0, 0, "c"); // one byte more
        history_clear();
    }
    // The queued items keep their payloads after the history has been cleared.
    EXPECT_EQ(2u, s_fs_q.items);
    EXPECT_EQ(67108864u, s_fs_q.bytes);
    EXPECT_EQ(dropped0 + 2, counts().dropped);
    drain();
    EXPECT_EQ(50002u, counts().written);
    s_fs.active = 0;
    s_fs.log_on = 0;
}

// Written items go back to the hand-off and carry nothing of their old
// message into the next one.
TEST_F(DailyLog, SpentItemsAreReusedWithoutStaleData) {
    s_fs.active = 1;
    s_fs.log_on = 1;
    // A long topic, a long payload and set flags, so that anything left over in a reused item
    // would show in the short messages that follow.
    std::string long_topic(200, 't'), big(2000, 'B');
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        log_message(long_topic.c_str(), (const uint8_t *)"first payload", 13, 1, 1, "client-one");
        log_message("big", (const uint8_t *)big.data(), big.size(), 0, 0, "c");
    }
    // Remembers the address of the first item, to recognise it when it is used again.
    const fs_q_item *first = s_fs_q.head;
    drain();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        log_message("s", nullptr, 0, 0, 0, "c2");
        log_message("s", (const uint8_t *)"xy", 2, 0, 0, "c3");
    }
    EXPECT_EQ(first, s_fs_q.head); // the first item came back and was taken again
    // The item that carried "first payload" must not keep it for a message that has none.
    EXPECT_EQ(nullptr, s_fs_q.head->payload);
    drain();
    auto lines = lines_of(read_all(path(std::string(fs_log_current().day) + ".jsonl")));
    ASSERT_EQ(4u, lines.size());
    parsed a, b;
    parse_line(lines[2], a);
    parse_line(lines[3], b);
    EXPECT_EQ("s", a.str("topic"));
    EXPECT_EQ("", a.str("payload"));
    EXPECT_EQ("c2", a.str("client"));
    // The first message had QoS 1 and the retain flag set; neither may carry over.
    EXPECT_EQ(0, yyjson_get_int(yyjson_obj_get(a.root, "qos")));
    EXPECT_TRUE(yyjson_is_false(yyjson_obj_get(a.root, "retain")));
    EXPECT_EQ("xy", b.str("payload"));
    EXPECT_EQ("c3", b.str("client"));
    EXPECT_EQ(4u, counts().written);
    s_fs.active = 0;
    s_fs.log_on = 0;
    // Gives up the items kept for reuse, so that later tests do not start with them.
    fs_q_release_spares();
}

// Through the running broker: host publishes are logged, a flush writes them
// at once, and moving the storage clock a day ahead starts the next day's
// file while the polled history keeps real times.
TEST_F(DailyLog, HostPublishesAcrossADayChangeWithTheBrokerRunning) {
    // Directory and logging are set before the broker starts, so the first publish is already
    // logged.
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.c_str()));
    mqtt_set_log_enabled(1);
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    char today[FS_LOG_DAY_CAP], tomorrow[FS_LOG_DAY_CAP];
    fs_local_day(fs_now_ms(), today);
    ASSERT_EQ(0, mqtt_publish("day/one", "before", 0, 0));
    ASSERT_EQ(0, mqtt_storage_flush()); // drains now, no waiting for the writer
    auto a = lines_of(read_all(path(std::string(today) + ".jsonl")));
    ASSERT_EQ(1u, a.size());
    mqtt_debug_set_clock_offset(86400);
    fs_local_day(fs_now_ms(), tomorrow);
    ASSERT_EQ(0, mqtt_publish("day/two", "after", 1, 0));
    ASSERT_EQ(0, mqtt_storage_flush());
    auto b = lines_of(read_all(path(std::string(tomorrow) + ".jsonl")));
    ASSERT_EQ(1u, b.size());
    parsed pa, pb;
    parse_line(a[0], pa);
    parse_line(b[0], pb);
    // A message published by the host has no client connection and is logged under the name
    // "broker".
    EXPECT_EQ("broker", pb.str("client"));
    EXPECT_EQ("after", pb.str("payload"));
    int64_t gap = yyjson_get_sint(yyjson_obj_get(pb.root, "ts_ms")) -
                  yyjson_get_sint(yyjson_obj_get(pa.root, "ts_ms"));
    EXPECT_GE(gap, 86400000);
    // Allows a minute for the time between the two publishes. A larger gap would mean that the
    // offset was applied more than once.
    EXPECT_LT(gap, 86400000 + 60000);
    // The history ring is not moved by the storage clock.
    std::string poll = mqtt_poll_messages_json(10);
    yyjson_doc *d = yyjson_read(poll.data(), poll.size(), 0);
    ASSERT_NE(nullptr, d);
    yyjson_val *last = yyjson_arr_get_last(yyjson_doc_get_root(d));
    ASSERT_NE(nullptr, last);
    yyjson_val *ts = yyjson_obj_get(last, "timestamp");
    ASSERT_NE(nullptr, ts);
    // Here the timestamp is in seconds, unlike ts_ms in the log. With the storage offset applied
    // it would be 86,400 off, far outside the 60 allowed.
    EXPECT_LE(std::llabs(yyjson_get_sint(ts) - (int64_t)time(nullptr)), 60);
    yyjson_doc_free(d);
    mqtt_debug_set_clock_offset(0);
    EXPECT_EQ(0, mqtt_broker_stop());
}
