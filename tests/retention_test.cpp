// Retention sweep of the daily logs: age by local day, total size oldest
// first, the open file spared, the counters, and limits applied by the writer.
#include <algorithm>
#include <set>

#include "cove.h"
#include "log_dir.h"
#include "test_support.h"

using namespace ct;

namespace {

constexpr int64_t KIB = 1024;

class Retention : public LogDirTest {
  protected:
    // The base class goes first, then the limits are set to known values. A test that leaves them
    // alone uses small files, far below the size limit, so only the 30 days matter to it.
    void SetUp() override {
        LogDirTest::SetUp();
        s_fs_cfg.ret_days = 30;
        s_fs_cfg.max_total_mb = 1024;
    }
    void TearDown() override {
        // The offset is reset here so that later tests run on the real time again.
        s_fs_cfg.clock_offset_s = 0;
        LogDirTest::TearDown();
    }
    // Moves the storage clock to noon of the given local day.
    void today_is(int y, int m, int d) {
        // The offset must be zero before the difference is taken, because fs_now_ms already
        // includes it. Without this, a second call for the same day would compute about 0 and put
        // the clock back to the real date.
        s_fs_cfg.clock_offset_s = 0;
        s_fs_cfg.clock_offset_s = (local_ms(y, m, d, 12) - fs_now_ms()) / 1000;
        char day[FS_LOG_DAY_CAP];
        fs_local_day(fs_now_ms(), day);
        char want[16];
        snprintf(want, sizeof want, "%04d-%02d-%02d", y, m, d);
        // A fatal failure leaves only this helper, not the test that called it.
        ASSERT_STREQ(want, day);
    }
    // Returns bare names in a set, so the order in which the directory lists them does not matter.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(dir))
            out.insert(e.path().filename());
        return out;
    }
    // The sweep runs with s_fs_iomutex held. Callers must not hold it already, since this locks it
    // again; the same goes for open_log.
    void sweep() {
        std::lock_guard<std::mutex> io(s_fs_iomutex);
        fs_retention_sweep();
    }
    void open_log(const char *day, int part) {
        std::lock_guard<std::mutex> io(s_fs_iomutex);
        ASSERT_TRUE(fs_log_open_part(day, part));
    }
    struct sweep_counts {
        uint64_t files, bytes, deleted;
    };
    // Reads the three numbers under one lock, so they belong to the same sweep. The first two
    // describe the latest sweep, while the deleted count keeps growing, so tests compare it before
    // and after.
    static sweep_counts counters() {
        std::lock_guard<std::mutex> lock(s_fs_qmutex);
        return {s_fs_logstat.files, s_fs_logstat.total_bytes, s_fs_logstat.deleted};
    }
};

} // namespace

TEST_F(Retention, ByAge) {
    struct {
        // A limit of N days keeps today and the N days before it. With today at 2024-05-31, a
        // limit of 1 keeps the 30th and drops both parts of the 29th; a limit of 30 keeps May 1
        // and drops April 30. A file dated in the future stays.
        int days;
        std::vector<std::string> present, kept;
    } cases[] = {
        {1,
         {"2024-05-28.jsonl", "2024-05-29.jsonl", "2024-05-29.2.jsonl", "2024-05-30.jsonl",
          "2024-05-31.jsonl"},
         {"2024-05-30.jsonl", "2024-05-31.jsonl"}},
        {30,
         {"2023-12-31.jsonl", "2024-04-29.jsonl", "2024-04-30.jsonl", "2024-05-01.jsonl",
          "2024-05-15.3.jsonl", "2024-05-31.jsonl", "2024-06-02.jsonl"},
         {"2024-05-01.jsonl", "2024-05-15.3.jsonl", "2024-05-31.jsonl", "2024-06-02.jsonl"}},
        // No age limit and no size limit: nothing goes, the counts are still made.
        {0, {"2000-01-01.jsonl", "2024-05-31.jsonl"}, {"2000-01-01.jsonl", "2024-05-31.jsonl"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.days);
        for (auto &e : std::filesystem::directory_iterator(dir))
            std::filesystem::remove(e.path());
        today_is(2024, 5, 31);
        s_fs_cfg.ret_days = c.days;
        // Zero turns the size limit off, so age alone decides in this test.
        s_fs_cfg.max_total_mb = 0;
        for (auto &n : c.present)
            write_all(path(n), "{}\n");
        write_all(path("notes.txt"), "not a log"); // never touched
        sweep_counts before = counters();
        sweep();
        // The foreign file must survive, yet it does not appear in the counts below.
        std::set<std::string> want(c.kept.begin(), c.kept.end());
        want.insert("notes.txt");
        EXPECT_EQ(want, files());
        sweep_counts after = counters();
        EXPECT_EQ(c.kept.size(), after.files);
        // Each log holds the three bytes written above.
        EXPECT_EQ(3 * c.kept.size(), after.bytes);
        EXPECT_EQ(c.present.size() - c.kept.size(), after.deleted - before.deleted);
    }
}

TEST_F(Retention, BySizeOldestFirstSparingTheOpenFile) {
    // Sizes are chosen around the limit of 1 MiB, which is 1024 KiB. In the first case 1800 KiB
    // drop to 1200 and then to 600, so two files go. Two files of 512 KiB reach the limit without
    // passing it, so both stay.
    struct {
        const char *name;
        std::vector<std::pair<std::string, int64_t>> present; // oldest first
        // The open file counts towards the total but is never removed. In the last case the 1300
        // KiB are over the limit, the open oldest file is passed over, and dropping the next one
        // leaves 700 KiB.
        const char *open_day;
        int open_part;
        std::vector<std::string> kept;
    } cases[] = {
        {"three 600 KiB files, the newest open",
         {{"2024-05-29.jsonl", 600 * KIB},
          {"2024-05-30.jsonl", 600 * KIB},
          {"2024-05-31.jsonl", 600 * KIB}},
         "2024-05-31",
         1,
         {"2024-05-31.jsonl"}},
        {"exactly at the limit",
         {{"2024-05-30.jsonl", 512 * KIB}, {"2024-05-31.jsonl", 512 * KIB}},
         "2024-05-31",
         1,
         {"2024-05-30.jsonl", "2024-05-31.jsonl"}},
        {"part 1 of a day goes before its part 2",
         {{"2024-05-30.jsonl", 600 * KIB},
          {"2024-05-30.2.jsonl", 600 * KIB},
          {"2024-05-31.jsonl", 100 * KIB}},
         "2024-05-31",
         1,
         {"2024-05-30.2.jsonl", "2024-05-31.jsonl"}},
        {"the open file alone is over the limit",
         {{"2024-05-29.jsonl", 10 * KIB},
          {"2024-05-30.jsonl", 10 * KIB},
          {"2024-05-31.jsonl", 2048 * KIB}},
         "2024-05-31",
         1,
         {"2024-05-31.jsonl"}},
        {"the open file is spared even when it is the oldest",
         {{"2024-05-29.jsonl", 400 * KIB},
          {"2024-05-30.jsonl", 600 * KIB},
          {"2024-05-31.jsonl", 300 * KIB}},
         "2024-05-29",
         1,
         {"2024-05-29.jsonl", "2024-05-31.jsonl"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The log opened by the previous case is closed before its file is deleted, or it
            // would still be the spared one. The inner block releases the lock, which open_log and
            // sweep take themselves.
            std::lock_guard<std::mutex> io(s_fs_iomutex);
            fs_log_close();
        }
        for (auto &e : std::filesystem::directory_iterator(dir))
            std::filesystem::remove(e.path());
        today_is(2024, 5, 31);
        s_fs_cfg.ret_days = 0;
        s_fs_cfg.max_total_mb = 1;
        for (auto &[n, size] : c.present)
            make_sized(path(n), size);
        // Opened only after the files exist, so the log continues a file of the wanted size.
        open_log(c.open_day, c.open_part);
        sweep_counts before = counters();
        sweep();
        std::set<std::string> want(c.kept.begin(), c.kept.end());
        EXPECT_EQ(want, files());
        // Adds up the sizes of the files expected to stay, to compare with the counter.
        uint64_t bytes = 0;
        for (auto &[n, size] : c.present)
            if (want.count(n)) bytes += size;
        sweep_counts after = counters();
        EXPECT_EQ(c.kept.size(), after.files);
        EXPECT_EQ(bytes, after.bytes);
        EXPECT_EQ(c.present.size() - c.kept.size(), after.deleted - before.deleted);
    }
}

TEST_F(Retention, TheOpenFileIsSparedFromTheAgeLimit) {
    // The clock was moved forward after the file was opened.
    make_sized(path("2024-04-01.jsonl"), 100);
    // One day newer but not open, so this file goes while the older open one stays.
    make_sized(path("2024-04-02.jsonl"), 100);
    open_log("2024-04-01", 1);
    today_is(2024, 5, 31);
    sweep();
    EXPECT_EQ((std::set<std::string>{"2024-04-01.jsonl"}), files());
    // A spared file is still counted, with its bytes.
    EXPECT_EQ(1u, counters().files);
    EXPECT_EQ(100u, counters().bytes);
}

TEST_F(Retention, SweepStateAndFailures) {
    make_sized(path("2000-01-01.jsonl"), 10);
    // Not usable: only the pending flag and the time of the sweep change.
    s_fs.usable = false;
    // Set to values that the sweep must change, so the checks below show that it ran.
    s_fs.sweep_pending = 1;
    s_fs.last_sweep_ms = 0;
    sweep();
    EXPECT_EQ(0, s_fs.sweep_pending.load());
    EXPECT_GE(s_fs.last_sweep_ms.load(), fs_now_ms() - 5000);
    EXPECT_TRUE(exists(path("2000-01-01.jsonl")));
    EXPECT_EQ(0u, counters().files);
    // Usable: the counts are made (and the old file goes).
    s_fs.usable = true;
    // A file dated today joins the old one, so the sweep has one to keep and one to delete.
    make_sized(path("2024-05-31.jsonl"), 10);
    today_is(2024, 5, 31);
    sweep();
    EXPECT_FALSE(exists(path("2000-01-01.jsonl")));
    EXPECT_EQ(1u, counters().files);
    EXPECT_EQ(10u, counters().bytes);
    EXPECT_EQ(1u, counters().deleted);
    // A directory that cannot be listed: nothing deleted, the counts become 0.
    snprintf(s_fs_cfg.dir, sizeof s_fs_cfg.dir, "%s", path("missing").c_str());
    // Only the configured path changed. The running total of deletions must outlive the failed
    // listing, while the two counts describe what was found, which is nothing.
    sweep();
    EXPECT_EQ(0u, counters().files);
    EXPECT_EQ(0u, counters().bytes);
    EXPECT_EQ(1u, counters().deleted);
}

// With the broker running, a limit change reaches the writer's next cycle.
TEST_F(Retention, TheWriterAppliesNewLimitsAtItsNextCycle) {
    // Both files are decades past the limit set later, so the real clock can be used.
    make_sized(path("2000-01-01.jsonl"), 10);
    make_sized(path("2000-01-02.jsonl"), 10);
    ASSERT_EQ(0, mqtt_set_storage_dir(dir.c_str()));
    mqtt_set_log_enabled(1);
    mqtt_set_log_limits(0, 0, -1); // keep everything for now
    int port = free_tcp_port();
    ASSERT_EQ(0, mqtt_broker_start(port, 0, nullptr)) << mqtt_last_error();
    // The first cycle sweeps at once (pending since load) and counts the files.
    EXPECT_TRUE(wait_until(3000, [] { return counters().files == 2; }));
    EXPECT_TRUE(exists(path("2000-01-01.jsonl")));
    mqtt_set_log_limits(30, -1, -1);
    // Polled, because the broker's writer does the sweep at its own pace and not inside the call
    // that sets the limits.
    EXPECT_TRUE(wait_until(3000, [&] { return !exists(path("2000-01-02.jsonl")); }));
    EXPECT_FALSE(exists(path("2000-01-01.jsonl")));
    EXPECT_EQ(0u, counters().files);
    EXPECT_EQ(2u, counters().deleted);
    // Stopped before the fixture is torn down, so the writer no longer works on the directory.
    EXPECT_EQ(0, mqtt_broker_stop());
}
